// Whether a tray host shows this process's item: the check against a stand-in watcher on a
// private session bus of the test's own.
#include "core/platform/tray_item_check.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "support/fake_watcher.h"

namespace vesk {
namespace {

using test::FakeWatcher;

// Runs linuxTrayItemRegistered against a FakeWatcher on a private bus, so no desktop session is
// needed. The fixture's own connection gives this process a unique bus name, which the watcher
// then lists as a tray item; the check has to trace that name back to a process id. A test scripts
// the watcher, runs the check and compares the verdict. Some also watch the bus itself, to see
// which questions were asked or that the check's connection is gone. The bus must be up before the
// connection and the watcher, and both go before it stops.
class TrayItemCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that cannot start a bus daemon skips these tests instead of failing them.
    if (bus_.address().empty()) GTEST_SKIP() << "no private bus could be started";
    // A connection of the test: its unique name belongs to this process.
    own_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(own_, nullptr);
    // GDBus can end the process when a bus connection closes; the end of the private bus must not
    // take the test run with it.
    g_dbus_connection_set_exit_on_close(own_, FALSE);
    ownName_ = g_dbus_connection_get_unique_name(own_);
  }

  void TearDown() override {
    watcher_.reset();
    // Also runs after a skipped or failed SetUp, when there is no connection to close.
    if (own_) {
      g_dbus_connection_close_sync(own_, nullptr, nullptr);
      g_object_unref(own_);
    }
  }

  // Replaces any earlier watcher, so a returned reference is valid only until the next call or a
  // reset.
  FakeWatcher& watch(FakeWatcher::Script script) {
    watcher_ = std::make_unique<FakeWatcher>(bus_.address(), std::move(script));
    EXPECT_TRUE(watcher_->start());
    return *watcher_;
  }

  // Asks about this process unless told otherwise, and always on the private bus.
  bool check(int64_t pid = getpid()) {
    TrayItemCheckOptions options;
    options.busAddress = bus_.address();
    return blockOn(linuxTrayItemRegistered(pid, options));
  }

  // Asks the bus daemon directly. A failed call counts as no owner.
  bool nameHasOwner(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        own_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    // The "b" format writes a gboolean, which is wider than a C++ bool, so the variable must have
    // this type.
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has;
  }

  // Declared before the watcher, so it is destroyed after it and the bus outlives its client.
  test::PrivateBusDaemon bus_;
  GDBusConnection* own_ = nullptr;
  std::string ownName_;
  std::unique_ptr<FakeWatcher> watcher_;
};

TEST_F(TrayItemCheckTest, NoWatcherOrNoBusIsNoHost) {
  // The bus works but nobody plays the watcher. The second half has no bus at all; both must give
  // false rather than an error.
  EXPECT_FALSE(check());
  TrayItemCheckOptions nowhere;
  nowhere.busAddress = "unix:path=/nonexistent/vesk-no-bus";
  EXPECT_FALSE(blockOn(linuxTrayItemRegistered(getpid(), nowhere)));
}

TEST_F(TrayItemCheckTest, FindsThisProcessByTheBusNameOfItsItem) {
  struct Case {
    const char* what;
    std::vector<std::string> items;
    bool registered;
  };
  const std::string own = ownName_;
  // With a unique name such as :1.5, the forms tried are :1.5 alone, :1.5/path and :1.5@/path. Bad
  // entries come before the good one in the fourth case, so one that cannot be resolved must not
  // end the search. The bus daemon's own name resolves to another process and must not count.
  const Case cases[] = {
      {"bus name alone", {own}, true},
      {"bus name and object path", {own + "/StatusNotifierItem"}, true},
      {"bus name, @ and object path", {own + "@/org/ayatana/NotificationItem/vesk"}, true},
      {"after names that are gone, unknown or empty",
       {":1.9999/StatusNotifierItem", "org.example.Gone/x", "/StatusNotifierItem", "@/x", "",
        "not a bus name", own + "/StatusNotifierItem"},
       true},
      {"only another process's item", {"org.freedesktop.DBus/StatusNotifierItem"}, false},
      {"no items", {}, false},
  };
  auto& watcher = watch({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The watcher stays up and answers from the changed script, so each check must read the list
    // afresh.
    watcher.script().items = c.items;
    EXPECT_EQ(check(), c.registered);
  }
  // Another pid than ours is not us.
  watcher.script().items = std::vector<std::string>{own};
  EXPECT_FALSE(check(getpid() + 100000));
  EXPECT_TRUE(check(getpid()));
}

// Counts the process id questions that cross the bus, through a monitor connection.
class PidQuestions {
 public:
  explicit PidQuestions(const std::string& address) {
    monitor_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Leaves monitoring_ false, and the caller skips its test.
    if (!monitor_) return;
    g_dbus_connection_set_exit_on_close(monitor_, FALSE);
    // Added before the connection becomes a monitor, so no copied call can slip past it.
    g_dbus_connection_add_filter(monitor_, &PidQuestions::filter, this, nullptr);
    const char* rules[] = {"type='method_call',member='GetConnectionUnixProcessID'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) {
      monitoring_ = true;
      g_variant_unref(reply);
    }
  }
  ~PidQuestions() {
    if (!monitor_) return;
    g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
    g_object_unref(monitor_);
  }
  bool monitoring() const { return monitoring_; }

  // Questions about `name` so far: a last question about `marker`, asked from `own` after the
  // check, shows that every earlier one has reached the monitor.
  int about(GDBusConnection* own, const std::string& name, const std::string& marker) {
    // Only the question matters; its reply is dropped.
    GVariant* reply = g_dbus_connection_call_sync(
        own, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", marker.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    // Up to 2000 waits of 1 ms, about two seconds. The -1 after that equals no real count, so a
    // marker that never shows up fails the test.
    for (int i = 0; i < 2000; ++i) {
      {
        // Held in its own block, so it is free during the sleep and the filter can add names.
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::count(names_.begin(), names_.end(), marker) > 0) {
          return static_cast<int>(std::count(names_.begin(), names_.end(), name));
        }
      }
      g_usleep(1000);
    }
    return -1;
  }

 private:
  // On the connection's worker thread.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    // Copies of other connections' calls: taken here, so that this connection never answers
    // them (a monitor that sends is cut off by the bus).
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    auto* questions = static_cast<PidQuestions*>(self);
    const char* member = g_dbus_message_get_member(message);
    GVariant* body = g_dbus_message_get_body(message);
    if (member && std::string(member) == "GetConnectionUnixProcessID" && body &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
      const char* name = nullptr;
      // "&s" borrows the text from the message, so it is copied into names_ before the message is
      // released.
      g_variant_get(body, "(&s)", &name);
      std::lock_guard<std::mutex> lock(questions->mutex_);
      questions->names_.emplace_back(name);
    }
    // The filter owns the message it is given: returning null swallows it, and the reference must
    // be dropped here.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* monitor_ = nullptr;
  bool monitoring_ = false;
  std::mutex mutex_;
  std::vector<std::string> names_;
};

TEST_F(TrayItemCheckTest, ABusNameListedTwiceIsAskedOnce) {
  auto& watcher = watch({});
  // Two different entries whose bus name is the same once the text from the slash or the @ is cut
  // off.
  watcher.script().items =
      std::vector<std::string>{"org.example.Gone/StatusNotifierItem", "org.example.Gone@/x/y"};
  PidQuestions questions(bus_.address());
  if (!questions.monitoring()) GTEST_SKIP() << "the bus refused a monitor";
  EXPECT_FALSE(check());
  // Two would mean one question per entry. This process's own name serves as marker, as the list
  // does not hold it.
  EXPECT_EQ(questions.about(own_, "org.example.Gone", ownName_), 1);
}

TEST_F(TrayItemCheckTest, WatcherAnswersThatShowNoHost) {
  struct Case {
    const char* what;
    FakeWatcher::Script script;
  };
  // Every case lists an item that would match, so a false result can only come from the faulty
  // answer.
  const std::vector<std::string> items{ownName_};
  FakeWatcher::Script noHost;
  noHost.hostRegistered = false;
  FakeWatcher::Script hostMissing;
  // The property is left out altogether, unlike noHost, where it is there and false.
  hostMissing.hostRegistered = std::nullopt;
  FakeWatcher::Script hostText;
  hostText.hostAsString = true;
  FakeWatcher::Script itemsText;
  itemsText.itemsAsString = true;
  FakeWatcher::Script itemsMissing;
  itemsMissing.itemsMissing = true;
  FakeWatcher::Script refused;
  refused.errorReply = true;
  const Case cases[] = {
      {"host not registered", noHost},      {"host property missing", hostMissing},
      {"host property a string", hostText}, {"items with the signature s", itemsText},
      {"items missing", itemsMissing},      {"error reply", refused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = c.script;
    script.items = items;
    watch(script);
    EXPECT_FALSE(check());
    // Takes this watcher off the bus before the next case brings its own.
    watcher_.reset();
  }
  // The same items with a proper answer do count.
  FakeWatcher::Script fine;
  fine.items = items;
  watch(fine);
  EXPECT_TRUE(check());
}

TEST_F(TrayItemCheckTest, ASilentWatcherEndsTheCheckAtTwoSecondsAndTheConnectionCloses) {
  FakeWatcher::Script silent;
  silent.silent = true;
  silent.items = std::vector<std::string>{ownName_};
  auto& watcher = watch(silent);
  // The timeout runs on this clock, so the test moves through two seconds without waiting for
  // them.
  VirtualScheduler clock;
  TrayItemCheckOptions options;
  options.busAddress = bus_.address();
  options.scheduler = &clock;
  // Started without blocking, because the test has to act while the check is still waiting.
  auto result = launch(linuxTrayItemRegistered(getpid(), options));
  // The check must be waiting for the watcher's answer before the clock moves. The read also
  // reveals the bus name of the check's own connection.
  ASSERT_TRUE(test::runUntil([&] { return watcher.propertyReads() == 1; }));
  const std::string checker = watcher.lastCaller();
  ASSERT_FALSE(checker.empty());
  EXPECT_TRUE(nameHasOwner(checker));
  // 1999 ms is just short of the limit; one more makes 2000 and must end the check with false.
  clock.advance(1999);
  EXPECT_FALSE(result.isCompleted());
  clock.advance(1);
  ASSERT_TRUE(result.isCompleted());
  EXPECT_FALSE(*result.peek());
  // The check's own connection goes away with it.
  EXPECT_TRUE(test::runUntil([&] { return !nameHasOwner(checker); }));
}

TEST_F(TrayItemCheckTest, EveryCheckClosesItsConnection) {
  FakeWatcher::Script script;
  script.items = std::vector<std::string>{ownName_};
  auto& watcher = watch(script);
  EXPECT_TRUE(check());
  const std::string checker = watcher.lastCaller();
  // Polled, since the bus may notice the closed connection a little after the check returns. Here
  // the check succeeded; the silent watcher covers the timeout.
  EXPECT_TRUE(test::runUntil([&] { return !nameHasOwner(checker); }));
}

TEST(TrayItemBusName, IsTheTextUpToTheFirstAtOrSlash) {
  // Whichever separator comes first decides: "a/b@c" is cut at the slash and "a@b/c" at the @,
  // both leaving "a". Text that starts with a separator leaves an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {":1.42", ":1.42"},
      {":1.42/StatusNotifierItem", ":1.42"},
      {"org.kde.Item@/a/b", "org.kde.Item"},
      {"a/b@c", "a"},
      {"a@b/c", "a"},
      {"/StatusNotifierItem", ""},
      {"", ""},
  };
  for (auto [text, name] : cases) EXPECT_EQ(trayItemBusName(text), name) << text;
}

}  // namespace
}  // namespace vesk
