// Desktop notifications through a mock notification daemon (python3-dbusmock) on a private
// bus of the test's own: what the daemon is asked to show, and a click on it travelling back
// through the notification center to the home screen's ports.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/memory_prefs.h"
#include "app/notification_fakes.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"
#include "features/android_auto/home/home_notices.h"
#include "features/notifications/desktop_notifier.h"
#include "features/notifications/notification_center.h"
#include "support/main_loop.h"
#include "support/private_keyring.h"
#include "vesk/deployment.h"

namespace vesk {

// Runs a notification center with a real bus notifier against the mock daemon and checks both
// directions. A batch queued in the fake API is fetched once the account is attached, becomes
// Notify calls on the private bus, and is then acknowledged. A click returns as an ActionInvoked
// signal, raises the window and arrives as a tap at the home ports. Time is virtual, so polling
// moves only when a test pumps or advances the scheduler, while bus traffic needs the real main
// loop. The fixture's start() has to come first, since it builds the center from the daemon's
// address.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using test::FakeNotificationsApi;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";

// The mock daemon on a private bus; both end with this object.
class MockDaemon {
 public:
  // The mock is killed and waited for before the connection is released. The bus is a member, so
  // it is torn down only after this body has run.
  ~MockDaemon() {
    if (mock_) {
      g_subprocess_force_exit(mock_);
      g_subprocess_wait(mock_, nullptr, nullptr);
      g_object_unref(mock_);
    }
    if (conn_) g_object_unref(conn_);
  }

  // `capabilities`: the daemon's list, space-separated; empty: the template's own.
  bool start(const std::string& capabilities = {}) {
    if (!bus_.startBus()) return false;
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        bus_.busAddress().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn_) {
      g_error_free(error);
      return false;
    }
    // With exit-on-close off, the end of the private bus cannot take the test process down with
    // it.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    // Points the mock at the private bus, so it claims the notification name there and not on the
    // desktop's own session.
    g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", bus_.busAddress().c_str(),
                                 TRUE);
    // The template takes its parameters as JSON: "body actions" becomes {"capabilities": "body
    // actions"}.
    const std::string parameters = R"({"capabilities": ")" + capabilities + R"("})";
    if (capabilities.empty()) {
      mock_ = g_subprocess_launcher_spawn(launcher, nullptr, "/usr/bin/python3", "-m", "dbusmock",
                                          "--template", "notification_daemon", nullptr);
    } else {
      mock_ = g_subprocess_launcher_spawn(launcher, nullptr, "/usr/bin/python3", "-m", "dbusmock",
                                          "--template", "notification_daemon", "-p",
                                          parameters.c_str(), nullptr);
    }
    g_object_unref(launcher);
    if (!mock_) return false;
    bool owned = false;
    // A successful spawn only means that Python was launched. The daemon can be called once its
    // name has an owner, which this watch reports through the main loop.
    guint watch = g_bus_watch_name_on_connection(
        conn_, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer flag) {
          *static_cast<bool*>(flag) = true;
        },
        nullptr, &owned, nullptr);
    const bool up = test::runUntil([&] { return owned; }, 30);
    // The watch holds the address of the local flag, so it has to go before this function returns.
    g_bus_unwatch_name(watch);
    return up;
  }

  const std::string& address() const { return bus_.busAddress(); }
  GDBusConnection* connection() const { return conn_; }

  // The arguments of every Notify call so far.
  std::vector<GVariant*> notifyCalls() {
    // The reply lists one (tav) entry per call: a timestamp, then the arguments as an array of
    // variants. A failed call yields an empty list, which the tests' size checks catch.
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, kName, kPath, kMockIface, "GetMethodCalls", g_variant_new("(s)", "Notify"),
        G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    std::vector<GVariant*> out;
    if (!reply) return out;
    GVariant* calls = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* call = g_variant_get_child_value(calls, i);
      // This takes a reference of its own, so the arguments outlive the reply. The caller must
      // unref each element.
      out.push_back(g_variant_get_child_value(call, 1));
      g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(reply);
    return out;
  }

  // The daemon itself reports a click on a notification.
  void click(uint32_t serverId) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(serverId));
    g_variant_builder_add(&args, "v", g_variant_new_string("default"));
    // The mock is asked to emit the signal itself, so the sender is the real owner of the name.
    // "us" is the signal's signature: the notification id and the action key. Building the call's
    // parameters consumes the args builder.
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, kName, kPath, kMockIface, "EmitSignal",
                                    g_variant_new("(sssav)", kName, "ActionInvoked", "us", &args),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  // Someone else on the bus claims a click.
  void spoofClick(uint32_t serverId) {
    // This goes out on the test's own connection, so path, interface and arguments match a real
    // click and only the sender differs. The flush sends it before any later click is requested.
    g_dbus_connection_emit_signal(conn_, nullptr, kPath, kName, "ActionInvoked",
                                  g_variant_new("(us)", serverId, "default"), nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  testing::PrivateKeyring bus_;
  GDBusConnection* conn_ = nullptr;
  GSubprocess* mock_ = nullptr;
};

// Each argument is boxed in a variant of its own and must be unwrapped before its string can be
// read. The text is copied because the pointer belongs to the inner value.
std::string stringAt(GVariant* args, gsize i) {
  GVariant* v = g_variant_get_child_value(args, i);
  GVariant* inner = g_variant_get_variant(v);
  std::string out = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(v);
  return out;
}

// Unwraps like stringAt but hands over the inner value itself, which the caller must unref.
GVariant* valueAt(GVariant* args, gsize i) {
  GVariant* v = g_variant_get_child_value(args, i);
  GVariant* inner = g_variant_get_variant(v);
  g_variant_unref(v);
  return inner;
}

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void start(const std::string& capabilities = {}) {
    // The tests compare against English text, such as the "Open" label.
    AppLangTestAccess::set(AppLang::en);
    ASSERT_TRUE(daemon_.start(capabilities)) << "the mock notification daemon did not start";
    NotificationCenter::Ports ports;
    ports.scheduler = &sched_;
    ports.prefs = &prefs_;
    ports.auth = [this] { return auth_; };
    ports.vpnStatus = []() -> Task<AutoStatus> { co_return AutoStatus::disconnected; };
    ports.api = [this] { return api_; };
    ports.appState = [] { return std::optional<AppState>(AppState::kHidden); };
    ports.appVersion = "1.3.9";
    ports.buildNumber = "7";
    const std::string address = daemon_.address();
    // The address is captured by value, so the factory does not depend on the local string after
    // start() returns.
    ports.makeNotifier = [address] {
      return std::make_shared<BusNotifier>(BusNotifier::Options{address});
    };
    ports.raiseWindow = [this] { ++raised_; };
    center_ = std::make_unique<NotificationCenter>(std::move(ports));
    bindHomeNotices(home_, *center_);
  }

  // Runs the virtual clock's due work and the real loop until `done`.
  bool until(const std::function<bool()>& done) {
    return test::runUntil(
        [&] {
          // The main loop does not drive the virtual scheduler, so its work is pumped before each
          // check of the condition.
          sched_.runPending();
          return done();
        },
        30);
  }

  // The auth port reads auth_ and the poll takes from batches, so both are filled before
  // attaching. The wait ends at the first acknowledgement attempt, even one set to fail. The 42 is
  // the cursor that the first test finds stored for account 9.
  void attachAndShow(std::vector<AppNotice> notices) {
    auth_ = account_;
    api_->batches.push_back(FakeNotificationsApi::batch(std::move(notices), 42));
    center_->attach(account_);
    ASSERT_TRUE(until([&] { return !api_->acks.empty(); }));
  }

  MockDaemon daemon_;
  VirtualScheduler sched_;
  test::MemoryPrefs prefs_;
  std::shared_ptr<FakeNotificationsApi> api_ = std::make_shared<FakeNotificationsApi>();
  AuthAuthenticated account_ = [] {
    AuthAuthenticated a;
    a.account.accountId = 9;
    a.accessToken = "tok";
    return a;
  }();
  AuthState auth_ = AuthUnauthenticated{};
  int raised_ = 0;
  // Declared after the daemon, scheduler, prefs and API, so it is destroyed while the objects its
  // ports refer to still exist.
  std::unique_ptr<NotificationCenter> center_;
  AutoHomeState::Ports home_;
};

TEST_F(DesktopNotificationsTest, ANoticeIsShownWithItsTitleBodyAndOpenAction) {
  start();
  AppNotice n = test::notice(5);
  n.title = "Renew <soon>";
  n.body = "Ends in <b>3</b> days & more";
  attachAndShow({n});
  auto calls = daemon_.notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  GVariant* args = calls[0];
  // Notify's arguments run in order: application name, id to replace, icon, title, body, actions,
  // hints. A replaced id of 0 asks for a new notification.
  EXPECT_EQ(stringAt(args, 0), "Vesk Dovi");
  GVariant* replaces = valueAt(args, 1);
  EXPECT_EQ(g_variant_get_uint32(replaces), 0u);
  g_variant_unref(replaces);
  EXPECT_EQ(stringAt(args, 2), std::string(deployment::kAppId));
  // Only the body may carry markup, so the title arrives unescaped.
  EXPECT_EQ(stringAt(args, 3), "Renew <soon>");
  // The daemon announces body markup, so the body is escaped to show as sent.
  EXPECT_EQ(stringAt(args, 4), "Ends in &lt;b&gt;3&lt;/b&gt; days &amp; more");
  GVariant* actions = valueAt(args, 5);
  gsize count = 0;
  const gchar** list = g_variant_get_strv(actions, &count);
  // Actions are a flat list of key and label pairs, so two strings make one action.
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(list[0], "default");
  EXPECT_STREQ(list[1], "Open");
  // Only the array is freed here; its strings belong to the variant released next.
  g_free(list);
  g_variant_unref(actions);
  GVariant* hints = valueAt(args, 6);
  GVariant* entry = g_variant_lookup_value(hints, "desktop-entry", G_VARIANT_TYPE_STRING);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(g_variant_get_string(entry, nullptr), std::string(deployment::kAppId).c_str());
  g_variant_unref(entry);
  g_variant_unref(hints);
  for (GVariant* call : calls) g_variant_unref(call);
  EXPECT_EQ(api_->acks[0], (std::vector<int64_t>{5}));
  EXPECT_EQ(prefs_.getInt("notify_cursor_9"), 42);
}

TEST_F(DesktopNotificationsTest, APlainTextDaemonGetsTheBodyAsItIs) {
  // This list leaves out body-markup, so escaping would put literal entities on the screen.
  start("body actions");
  AppNotice n = test::notice(5);
  n.body = "a <b> & c";
  attachAndShow({n});
  auto calls = daemon_.notifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(stringAt(calls[0], 4), "a <b> & c");
  for (GVariant* call : calls) g_variant_unref(call);
}

TEST_F(DesktopNotificationsTest, AClickReachesTheHomeScreenAsANoticeTap) {
  start();
  std::vector<HomeNoticeTap> taps;
  sigc::connection listening =
      home_.noticeTaps([&](const HomeNoticeTap& tap) { taps.push_back(tap); });
  AppNotice n = test::notice(5);
  n.action = "url";
  n.url = "https://vesk.example/news";
  attachAndShow({n, test::notice(6)});

  // A claim from anyone but the daemon is no click.
  daemon_.spoofClick(1);
  // Notice 5 became notification 1 and notice 6 became 2. The forged click names 1, so if it were
  // accepted, a "url" tap would come first. Clicking 2 before 1 makes the first tap one without an
  // action, and the raise count must stay at 2.
  daemon_.click(2);
  ASSERT_TRUE(until([&] { return !taps.empty(); }));
  daemon_.click(1);
  ASSERT_TRUE(until([&] { return taps.size() == 2; }));
  EXPECT_EQ(taps[0].action, std::nullopt);
  EXPECT_EQ(taps[1].action, "url");
  EXPECT_EQ(taps[1].url, "https://vesk.example/news");
  EXPECT_EQ(raised_, 2);
  listening.disconnect();
}

TEST_F(DesktopNotificationsTest, AClickWhileNobodyListensIsHeldOnce) {
  start();
  AppNotice n = test::notice(5);
  n.action = "renew";
  attachAndShow({n});
  daemon_.click(1);
  std::optional<HomeNoticeTap> held;
  ASSERT_TRUE(until([&] {
    // Taking the tap empties the slot, so a found one is kept and not asked for again.
    if (!held) held = home_.takePendingTap();
    return held.has_value();
  }));
  EXPECT_EQ(held->action, "renew");
  EXPECT_EQ(held->url, std::nullopt);
  EXPECT_EQ(home_.takePendingTap().has_value(), false);
  EXPECT_EQ(raised_, 1);
}

TEST_F(DesktopNotificationsTest, ANoticeShownAgainReplacesItsNotification) {
  start();
  // The acknowledgement fails, so the next poll shows the same notice again.
  api_->failAck = true;
  attachAndShow({test::notice(5)});
  api_->failAck = false;
  // The repeat is queued before the clock moves, so the poll that falls due within the 300,000 ms
  // finds it.
  api_->batches.push_back(FakeNotificationsApi::batch({test::notice(5)}, 42));
  sched_.advance(300'000);
  ASSERT_TRUE(until([&] { return api_->acks.size() == 2; }));
  auto calls = daemon_.notifyCalls();
  ASSERT_EQ(calls.size(), 2u);
  GVariant* first = valueAt(calls[0], 1);
  GVariant* second = valueAt(calls[1], 1);
  EXPECT_EQ(g_variant_get_uint32(first), 0u);
  // The daemon numbered the first one 1.
  EXPECT_EQ(g_variant_get_uint32(second), 1u);
  g_variant_unref(first);
  g_variant_unref(second);
  for (GVariant* call : calls) g_variant_unref(call);
}

TEST_F(DesktopNotificationsTest, WithoutADaemonTheComponentDoesNotStart) {
  testing::PrivateKeyring bus;
  ASSERT_TRUE(bus.startBus());
  BusNotifier notifier(BusNotifier::Options{bus.busAddress()});
  bool failed = false;
  bool done = false;
  // The objects are passed as parameters because a coroutine keeps those in its frame, while a
  // lambda's captures would die with the temporary closure. Setting d on both paths ends the wait
  // whether or not init throws, and f tells which happened.
  spawn(
      [](BusNotifier& n, bool& f, bool& d) -> Task<void> {
        try {
          Task<void> starting = n.init("Open", [](const std::string&) {});
          co_await std::move(starting);
        } catch (const std::exception&) {
          f = true;
        }
        d = true;
      }(notifier, failed, done),
      "a test step");
  ASSERT_TRUE(test::runUntil([&] { return done; }, 30));
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace vesk
