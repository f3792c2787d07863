/*
 * Polls the service for an attached account's notices, shows them on the desktop and hands clicks
 * to listeners. Attaching an account starts an unread timer, the notifier and the first poll; each
 * poll fetches, shows, acknowledges, stores a cursor and sets the timer for the next. Running
 * tasks share ownership of one state object, while timers and click handlers hold it weakly.
 * Because the account can change during an await, the tasks compare it again before they go on.
 * Assistant replies, permission sync and notice preferences use the same state.
 */
#include "features/notifications/notification_center.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "core/async/completer.h"
#include "core/diag/log.h"
#include "core/i18n/tr.h"
#include "core/notifications/notifications_api.h"
#include "core/platform/app_prefs.h"
#include "core/platform/prefs.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/auth/auth_notifier.h"
#include "features/chat/support_unread.h"
#include "features/notifications/desktop_notifier.h"
#include "features/update/update_manifest.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

constexpr int64_t kUnreadPeriodMs = 30'000;
constexpr int64_t kConnectedPollMs = 120'000;
constexpr int64_t kIdlePollMs = 300'000;
constexpr uint32_t kNotificationIdMask = 0x3FFFFFFF;
// The assistant's ids count down from here, 1073741808 to 1073740809. They lie near the top of the
// 30-bit range that the mask leaves for the service's notices.
constexpr int64_t kAssistantFirstId = 1073741808;
constexpr size_t kAssistantBodyMax = 180;

// Both keys carry the account id, so accounts on one machine keep separate cursors and permission
// records.
std::string cursorKey(int64_t accountId) { return "notify_cursor_" + std::to_string(accountId); }
std::string permissionSentKey(int64_t accountId) {
  return "notify_permission_sent_" + std::to_string(accountId);
}

// Runs `step`, logging instead of passing on whatever it throws.
template <class F>
Task<void> quietly(const char* what, F step) {
  try {
    // The step is held by value in this frame, so what a lambda captured lives until its task
    // ends.
    Task<void> running = step();
    co_await std::move(running);
  } catch (...) {
    diag::caught(what);
  }
}

// Three or more dot-separated runs of ASCII digits: exactly "N.N.N".
bool isThreePartVersion(const std::string& text) {
  // Counts the dots; run is the length of the current digit group. "1.2.3" ends with two dots and
  // an open group and passes, while "1.2", "1..3" and "1.2.3." fail.
  int parts = 0;
  size_t run = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++run;
    } else if (c == '.' && run > 0) {
      ++parts;
      run = 0;
    } else {
      return false;
    }
  }
  return run > 0 && parts == 2;
}

}  // namespace

// Joins the text into one line: each run of white space becomes one space and both ends are
// trimmed, so "  a \n b " gives "a b". Invalid UTF-8 is replaced first, because the stepping below
// needs valid text.
std::string assistantNoticeBody(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out;
  bool space = false;
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    // U+FEFF is not white space to GLib, so it is named here.
    if (g_unichar_isspace(c) || c == 0xFEFF) {
      space = true;
      continue;
    }
    // The space is written when the next visible character comes, so none is left at the end.
    if (space && !out.empty()) out += ' ';
    space = false;
    const gchar* next = g_utf8_next_char(p);
    out.append(p, static_cast<size_t>(next - p));
  }
  g_free(valid);
  const glong length = g_utf8_strlen(out.c_str(), -1);
  if (static_cast<size_t>(length) <= kAssistantBodyMax) return out;
  // Length and cut count characters, not bytes, so no character is split. A text of 181 characters
  // keeps 177 and gains the ellipsis, 178 in all; one of 180 stays whole.
  const gchar* cut = g_utf8_offset_to_pointer(out.c_str(), kAssistantBodyMax - 3);
  return std::string(out.c_str(), cut) + "\u2026";
}

// An absent version, or one not of the form N.N.N, does not apply, and neither does the running
// version itself.
bool updateNoticeApplies(const std::optional<std::string>& version, const std::string& appVersion) {
  return version && isThreePartVersion(*version) &&
         update::compareVersions(*version, appVersion) > 0;
}

struct NotificationCenter::State : std::enable_shared_from_this<State> {
  Ports ports;
  Scheduler* sched = nullptr;
  sigc::signal<void(const NoticeTap&)> tapSignal;
  // The latest click that found no listener; a newer one replaces it.
  std::optional<NoticeTap> pending;
  // The account being polled. Empty means detached, which stops polls from being scheduled again.
  std::optional<int64_t> attached;
  TimerId pollTimer = 0;
  TimerId unreadTimer = 0;
  bool pollRunning = false;
  int64_t assistantCounter = 0;
  // Set after a successful init, so a notifier found here is ready for use.
  std::shared_ptr<DesktopNotifier> notifier;
  // The start of the component while one runs; the callers of that moment share it.
  std::optional<Signal> starting;
  // The permission sync of each account while one runs: attach and askOnce both sync right
  // after a sign-in, and the second waits for the first instead of sending again.
  std::map<int64_t, Signal> permissionSyncs;

  void cancelPollTimer() {
    if (pollTimer) sched->cancel(pollTimer);
    pollTimer = 0;
  }
  void cancelUnreadTimer() {
    if (unreadTimer) sched->cancel(unreadTimer);
    unreadTimer = 0;
  }

  // Does not cancel an earlier timer, so the caller has to. The callback arms the next round
  // itself, and the weak pointer ends the chain once the state is gone.
  void armUnread() {
    std::weak_ptr<State> weak = weak_from_this();
    unreadTimer = sched->after(kUnreadPeriodMs, [weak] {
      auto self = weak.lock();
      if (!self) return;
      // The timer has fired, so its id is cleared before anything can try to cancel it.
      self->unreadTimer = 0;
      if (self->ports.appState && self->ports.appState() == AppState::kResumed &&
          self->ports.unreadStale) {
        self->ports.unreadStale();
      }
      self->armUnread();
    });
  }

  // Keeps a single poll timer: whoever schedules last sets the time of the next poll.
  void schedule(int64_t delayMs) {
    cancelPollTimer();
    std::weak_ptr<State> weak = weak_from_this();
    pollTimer = sched->after(delayMs, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->pollTimer = 0;
      spawn(poll(self), "polling the notices");
    });
  }

  std::optional<AuthAuthenticated> signedIn() const {
    if (!ports.auth) return std::nullopt;
    AuthState state = ports.auth();
    if (auto* auth = std::get_if<AuthAuthenticated>(&state)) return *auth;
    return std::nullopt;
  }

  // Without a listener the tap waits in pending for takePendingTap. With one it is emitted on a
  // later turn of the scheduler, after the click callback has returned.
  void tapped(std::optional<NoticeTap> tap) {
    if (!tap) return;
    if (tapSignal.empty()) {
      pending = std::move(tap);
      return;
    }
    std::weak_ptr<State> weak = weak_from_this();
    sched->after(0, [weak, tap = *tap] {
      if (auto self = weak.lock()) self->tapSignal.emit(tap);
    });
  }

  void clicked(const std::string& payload) {
    // The window comes forward even when the payload cannot be decoded.
    if (ports.raiseWindow) ports.raiseWindow();
    tapped(NoticeTap::decode(payload));
  }

  // Starts the component unless it is held; a failure leaves none, so the next call tries again.
  static Task<void> initPlugin(std::shared_ptr<State> self) {
    if (self->notifier) co_return;
    if (self->starting) {
      // Copied, because the caller that runs the start clears the member before this wait ends.
      Signal running = *self->starting;
      co_await running;
      co_return;
    }
    Signal done;
    self->starting = done;
    try {
      if (!self->ports.makeNotifier) throw std::runtime_error("no notification component");
      auto notifier = self->ports.makeNotifier();
      // The state owns the notifier and the notifier owns this handler, so a strong pointer would
      // keep both alive for ever.
      std::weak_ptr<State> weak = self;
      DesktopNotifier::ClickHandler onClick = [weak](const std::string& payload) {
        if (auto state = weak.lock()) state->clicked(payload);
      };
      Task<void> starting = notifier->init(tr("Открыть", "Open", "打开"), std::move(onClick));
      co_await std::move(starting);
      // The notifier is stored and the start cleared before the waiters are released, so they find
      // it ready.
      self->notifier = std::move(notifier);
      self->starting.reset();
      done.complete({});
    } catch (...) {
      self->starting.reset();
      // Callers that joined get the same exception as the one that started.
      done.fail(std::current_exception());
      throw;
    }
  }

  static Task<void> show(std::shared_ptr<State> self, uint32_t id, std::string title,
                         std::string body, NoticeTap tap) {
    Task<void> starting = initPlugin(self);
    co_await std::move(starting);
    // The local pointer keeps the notifier alive until the call is finished.
    auto notifier = self->notifier;
    Task<void> showing = notifier->show(id, std::move(title), std::move(body), tap.encode());
    co_await std::move(showing);
  }

  // A notifier that cannot start does not end polling. The first poll then comes after 300 seconds
  // instead of at once, and showing a notice tries the start again.
  static Task<void> startPolling(std::shared_ptr<State> self, int64_t accountId) {
    bool started = true;
    try {
      Task<void> starting = initPlugin(self);
      co_await std::move(starting);
    } catch (const std::exception& e) {
      g_warning("desktop notifications unavailable: %s", e.what());
      started = false;
    }
    // The account may have been detached or changed while the notifier started; another account's
    // attach does its own scheduling.
    if (self->attached != accountId) co_return;
    self->schedule(started ? 0 : kIdlePollMs);
  }

  static Task<void> poll(std::shared_ptr<State> self) {
    // One poll at a time. pollNow during a running poll does nothing, and the running one sets the
    // next timer when it ends.
    if (self->pollRunning) co_return;
    self->pollRunning = true;
    std::optional<AuthAuthenticated> auth;
    try {
      auth = self->signedIn();
    } catch (const std::exception& e) {
      g_debug("sign-in state unreadable for the notice poll: %s", e.what());
    }
    // An empty attached differs from any account id, so a detached state ends here as well. While
    // attached, a sign-in that does not match yet is looked at again after the idle period.
    if (!auth || auth->account.accountId != self->attached) {
      self->pollRunning = false;
      if (self->attached) self->schedule(kIdlePollMs);
      co_return;
    }
    // Five minutes, or two with the VPN connected; an unreadable status keeps the five.
    int64_t next = kIdlePollMs;
    try {
      Task<AutoStatus> reading = self->ports.vpnStatus();
      if (co_await std::move(reading) == AutoStatus::connected) next = kConnectedPollMs;
    } catch (const std::exception& e) {
      g_debug("VPN status unreadable for the notice poll: %s", e.what());
    }
    try {
      Task<void> walking = walk(self, *auth);
      co_await std::move(walking);
    } catch (const std::exception& e) {
      g_debug("notice poll failed: %s", e.what());
    } catch (...) {
      g_debug("notice poll failed");
    }
    // Cleared after failures too, otherwise no later poll would get past the check at the top.
    self->pollRunning = false;
    if (self->attached) self->schedule(next);
  }

  // One fetch, its notices shown, then the acknowledgement and only after it the cursor: a
  // cursor stored before a failed acknowledgement would skip notices the service still holds
  // as unshown.
  static Task<void> walk(std::shared_ptr<State> self, AuthAuthenticated auth) {
    const int64_t accountId = auth.account.accountId;
    Prefs* prefs = self->ports.prefs;
    // No stored cursor, as on an account's first poll, is passed on as none.
    std::optional<int64_t> cursor = prefs ? prefs->getInt(cursorKey(accountId)) : std::nullopt;
    auto api = self->ports.api();
    const std::string version = self->ports.appVersion + "+" + self->ports.buildNumber;
    Task<NoticeBatch> fetching = api->fetch(auth, cursor, version);
    NoticeBatch batch = co_await std::move(fetching);
    std::vector<int64_t> shown;
    for (const AppNotice& notice : batch.items) {
      // Leaving here skips both the acknowledgement and the cursor, so the notices already shown
      // count as not delivered.
      if (self->attached != accountId) co_return;
      // A skipped update notice is not acknowledged, yet the cursor stored below belongs to the
      // whole batch.
      if (notice.kind == "update" && !updateNoticeApplies(notice.version, self->ports.appVersion)) {
        continue;
      }
      NoticeTap tap{notice.action, notice.url};
      // Keeps the low 30 bits: id 1073741825 becomes 1. The same notice always gets the same
      // number, so showing it again after a failed acknowledgement replaces the one still on
      // screen.
      const uint32_t id = static_cast<uint32_t>(notice.id) & kNotificationIdMask;
      Task<void> showing = show(self, id, notice.title, notice.body, std::move(tap));
      co_await std::move(showing);
      // Reached when show has succeeded. If it throws, the walk ends without acknowledgement or
      // cursor, and the next poll fetches again from the old cursor. The full id is recorded, not
      // the masked one.
      shown.push_back(notice.id);
    }
    if (!shown.empty()) {
      Task<void> acking = api->ack(auth, shown);
      co_await std::move(acking);
    }
    if (prefs && !prefs->setInt(cursorKey(accountId), batch.cursor)) {
      g_warning("the notice cursor could not be stored");
    }
  }

  // No dialog is shown: being able to start the notifier counts as permission, and a failure gives
  // "unknown".
  static Task<std::string> requestPermission(std::shared_ptr<State> self) {
    try {
      Task<void> starting = initPlugin(self);
      co_await std::move(starting);
    } catch (const std::exception& e) {
      g_debug("desktop notifications unavailable: %s", e.what());
      co_return "unknown";
    }
    co_return "granted";
  }

  // The service learns whether the desktop may show notifications; a failure leaves the key
  // unwritten, so the next call sends again.
  static Task<void> syncPermission(std::shared_ptr<State> self, AuthAuthenticated auth) {
    const std::string now = "granted";
    const std::string key = permissionSentKey(auth.account.accountId);
    Prefs* prefs = self->ports.prefs;
    // Already sent for this account, so the service is not asked again.
    if (prefs && prefs->getString(key) == now) co_return;
    if (!self->ports.api) co_return;
    const int64_t accountId = auth.account.accountId;
    if (auto running = self->permissionSyncs.find(accountId);
        running != self->permissionSyncs.end()) {
      // Copied, since the running sync erases its map entry before it completes the signal.
      Signal joined = running->second;
      co_await joined;
      co_return;
    }
    Signal done;
    // Entered before the first await, so a second caller finds it.
    self->permissionSyncs.emplace(accountId, done);
    try {
      auto api = self->ports.api();
      // The empty switches argument sends the permission alone.
      Task<NoticePrefs> saving = api->savePrefs(auth, std::nullopt, now);
      co_await std::move(saving);
      if (prefs && !prefs->setString(key, now)) g_debug("the sent permission could not be noted");
    } catch (const std::exception& e) {
      g_debug("notification permission not sent: %s", e.what());
    } catch (...) {
      g_debug("notification permission not sent");
    }
    // Reached after failures as well. The signal is completed rather than failed, so a joined
    // caller returns normally even if nothing was sent; the missing key is what brings about the
    // next attempt.
    self->permissionSyncs.erase(accountId);
    done.complete({});
  }

  // Keeps the switch locally because assistantReplied decides without a request to the service.
  void cache(const NoticePrefs& prefs) {
    if (ports.prefs && !ports.prefs->setBool("notify_assistant_on", prefs.on())) {
      g_debug("the assistant notice switch could not be cached");
    }
  }
};

namespace {

// Test mode makes attach, assistantReplied and askOnce return at once; loadPrefs and savePrefs do
// not look at it.
NotificationCenter::Ports inertPorts() {
  NotificationCenter::Ports ports;
  ports.testMode = true;
  return ports;
}

}  // namespace

NotificationCenter::NotificationCenter() : NotificationCenter(inertPorts()) {}

NotificationCenter::NotificationCenter(Ports ports) : state_(std::make_shared<State>()) {
  state_->ports = std::move(ports);
  state_->sched =
      state_->ports.scheduler ? state_->ports.scheduler : &MainLoopScheduler::instance();
}

// Tasks still running may hold the state after this. With attached empty they schedule no further
// poll, and clearing the signal drops the listeners, whose objects may be gone.
NotificationCenter::~NotificationCenter() {
  state_->cancelPollTimer();
  state_->cancelUnreadTimer();
  state_->attached.reset();
  state_->tapSignal.clear();
}

sigc::connection NotificationCenter::taps(std::function<void(const NoticeTap&)> listener) {
  return state_->tapSignal.connect(std::move(listener));
}

// Hands the tap over once. Connecting through taps does not replay it, so a new listener has to
// ask here.
std::optional<NoticeTap> NotificationCenter::takePendingTap() {
  return std::exchange(state_->pending, std::nullopt);
}

void NotificationCenter::attach(const AuthAuthenticated& auth) {
  auto& s = *state_;
  if (s.ports.testMode) return;
  const int64_t accountId = auth.account.accountId;
  // Attaching the same account again just polls now; its timers and permission sync are left as
  // they are.
  if (s.attached == accountId) {
    pollNow();
    return;
  }
  s.attached = accountId;
  s.cancelUnreadTimer();
  s.armUnread();
  spawn(State::startPolling(state_, accountId), "starting the notice poll");
  spawn(State::syncPermission(state_, auth), "sending the notification permission");
}

// A poll in progress is not cancelled. It stops before its next notice, or finds no account at its
// end and sets no timer.
void NotificationCenter::detach() {
  auto& s = *state_;
  s.cancelUnreadTimer();
  s.attached.reset();
  s.pending.reset();
  s.cancelPollTimer();
}

void NotificationCenter::pollNow() {
  if (state_->attached) spawn(State::poll(state_), "polling the notices");
}

void NotificationCenter::assistantReplied(const std::string& text) {
  auto self = state_;
  if (self->ports.testMode) return;
  try {
    // With the app in front the reply is already visible, so no notice is made.
    if (self->ports.appState && self->ports.appState() == AppState::kResumed) return;
    if (!self->signedIn()) return;
    // Just a stored false suppresses the notice; a switch never cached counts as on.
    if (self->ports.prefs && self->ports.prefs->getBool("notify_assistant_on") == false) return;
    std::string body = assistantNoticeBody(text);
    // Replies take a thousand ids in turn, so several can stand side by side. Counter 999 gives
    // 1073740809, and 1000 starts over at 1073741808, replacing the first if it is still on
    // screen.
    const uint32_t id = static_cast<uint32_t>(kAssistantFirstId - self->assistantCounter % 1000);
    ++self->assistantCounter;
    std::string title = tr("Ассистент ответил", "The assistant replied", "助手已回复");
    spawn(quietly("assistant reply notice",
                  [self, id, title, body]() {
                    return State::show(self, id, title, body, NoticeTap{"open", std::nullopt});
                  }),
          "showing the assistant reply notice");
  } catch (const std::exception& e) {
    g_debug("assistant reply notice failed: %s", e.what());
  }
}

Task<std::string> NotificationCenter::requestPermission() {
  return State::requestPermission(state_);
}

Task<void> NotificationCenter::askOnce(AuthState state) {
  auto self = state_;
  if (self->ports.testMode) co_return;
  try {
    Prefs* prefs = self->ports.prefs;
    const bool asked = prefs && prefs->getBool("notify_permission_asked") == true;
    // On this desktop the permission is always granted, so this comes down to the sync.
    if (!asked && permission() != "granted") {
      // Noted before asking, so a request that fails is not repeated at the next sign-in.
      if (prefs) prefs->setBool("notify_permission_asked", true);
      Task<std::string> asking = State::requestPermission(self);
      co_await std::move(asking);
    }
    if (auto* auth = std::get_if<AuthAuthenticated>(&state)) {
      Task<void> syncing = State::syncPermission(self, *auth);
      co_await std::move(syncing);
    }
  } catch (const std::exception& e) {
    g_debug("notification permission step failed: %s", e.what());
  }
}

Task<void> NotificationCenter::syncPermission(AuthAuthenticated auth) {
  return State::syncPermission(state_, std::move(auth));
}

Task<NoticePrefs> NotificationCenter::loadPrefs(AuthAuthenticated auth) {
  auto self = state_;
  auto api = self->ports.api();
  Task<NoticePrefs> loading = api->prefs(std::move(auth));
  NoticePrefs prefs = co_await std::move(loading);
  // Cached after a successful load; a failure goes to the caller and leaves the old switch in
  // place.
  self->cache(prefs);
  co_return prefs;
}

Task<NoticePrefs> NotificationCenter::savePrefs(AuthAuthenticated auth,
                                                std::map<std::string, bool> switches) {
  auto self = state_;
  auto api = self->ports.api();
  // The empty last argument leaves the permission out of the request. What is cached and returned
  // is the service's answer, not the switches that were sent.
  Task<NoticePrefs> saving = api->savePrefs(std::move(auth), std::move(switches), std::nullopt);
  NoticePrefs prefs = co_await std::move(saving);
  self->cache(prefs);
  co_return prefs;
}

std::optional<int64_t> NotificationCenter::attachedAccount() const { return state_->attached; }
bool NotificationCenter::polling() const { return state_->pollRunning; }

namespace {

NotificationCenter*& overridden() {
  static NotificationCenter* center = nullptr;
  return center;
}

// Brings the application's window forward, from the tray or from behind other windows.
void raiseAppWindow() {
  GApplication* app = g_application_get_default();
  if (!app || !GTK_IS_APPLICATION(app)) return;
  // The list belongs to GTK and must not be freed. Its first window is the one that last had the
  // focus.
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(app));
  if (!windows) return;
  GtkWindow* window = GTK_WINDOW(windows->data);
  // A minimised window needs restoring and a hidden one showing before present can bring it to the
  // front.
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

NotificationCenter::Ports appPorts() {
  NotificationCenter::Ports ports;
  ports.prefs = &appPrefs();
  // The providers are called at each use, so the ports follow the current state instead of a copy
  // taken here.
  ports.auth = [] { return authNotifierProvider().state(); };
  ports.vpnStatus = [] { return autoVpnProvider().status(); };
  ports.api = notificationsApiProvider;
  ports.appState = [] { return appLifecycle().state(); };
  ports.unreadStale = [] { supportUnreadProvider().invalidate(); };
  ports.appVersion = std::string(deployment::kAppVersion);
  ports.buildNumber = std::string(deployment::kBuildNumber);
  ports.makeNotifier = [] { return std::make_shared<BusNotifier>(BusNotifier::Options{}); };
  ports.raiseWindow = raiseAppWindow;
  // The variable's presence is what counts; an empty value turns test mode on too.
  ports.testMode = std::getenv("VESK_TEST_MODE") != nullptr;
  return ports;
}

}  // namespace

NotificationCenter& notificationCenterProvider() {
  // Checked on each call, before the app's own center is built, so an override set early keeps
  // that one from being created.
  if (overridden()) return *overridden();
  // Created at the first use and never deleted, so its destructor does not run at exit.
  static NotificationCenter* center = new NotificationCenter(appPorts());
  return *center;
}

// The caller keeps ownership and must pass null before destroying the center; null brings the
// app's own one back.
void overrideNotificationCenter(NotificationCenter* center) { overridden() = center; }

}  // namespace vesk
