// Desktop notifications of the service's notices for the signed-in account. While an account
// is attached the center polls the notices on a one-shot timer (120 s while the VPN is on, else
// 300 s), shows each new notice on the desktop, acknowledges what it showed and keeps a cursor
// per account. It also marks the support chat's unread count stale every 30 s in the
// foreground, shows a notice for an assistant reply that comes in the background, keeps the
// service told of the desktop's notification permission and caches the assistant switch.
// Clicks reach the home screen as NoticeTap values; one that comes while nobody listens is
// held once.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/auth/auth_state.h"
#include "core/notifications/notice_records.h"
#include "core/platform/lifecycle.h"
#include "features/android_auto/connection/auto_status.h"
#include "features/notifications/notice_tap.h"

namespace vesk {

class DesktopNotifier;
class NotificationsApi;
class Prefs;

class NotificationCenter {
 public:
  struct Ports {
    // Null: the main loop.
    Scheduler* scheduler = nullptr;
    Prefs* prefs = nullptr;
    std::function<AuthState()> auth;
    std::function<Task<AutoStatus>()> vpnStatus;
    // The notifications API as the shared client is now.
    std::function<std::shared_ptr<NotificationsApi>()> api;
    // None until the window first reports.
    std::function<std::optional<AppState>()> appState;
    // Marks the support chat's unread count stale.
    std::function<void()> unreadStale;
    // The version number and the build number of the running app.
    std::string appVersion;
    std::string buildNumber;
    // A fresh, not yet started notification component.
    std::function<std::shared_ptr<DesktopNotifier>()> makeNotifier;
    // Brings the app's window forward.
    std::function<void()> raiseWindow;
    // The toolkit's test mode: nothing is attached, asked or shown.
    bool testMode = false;
  };

  // A center without ports: it does nothing (for tests of its callers).
  NotificationCenter();
  explicit NotificationCenter(Ports ports);
  virtual ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Every tap, delivered on a later loop turn.
  [[nodiscard]] sigc::connection taps(std::function<void(const NoticeTap&)> listener);
  // The tap that came while nobody listened, once.
  std::optional<NoticeTap> takePendingTap();

  // Starts the center for the account of auth; the same account again polls at once.
  virtual void attach(const AuthAuthenticated& auth);
  // Forgets the account and the pending tap and stops both timers.
  virtual void detach();
  void pollNow();
  // A reply of the assistant chat (its text, as the service sent it).
  virtual void assistantReplied(const std::string& text);

  // On this desktop notifications need no permission.
  std::string permission() const { return "granted"; }
  // Starts the notification component: "granted", or "unknown" when it cannot start.
  Task<std::string> requestPermission();
  bool openSystemSettings() const { return false; }
  Task<void> askOnce(AuthState state);
  Task<void> syncPermission(AuthAuthenticated auth);

  // The account's switches; API failures reach the caller.
  Task<NoticePrefs> loadPrefs(AuthAuthenticated auth);
  Task<NoticePrefs> savePrefs(AuthAuthenticated auth, std::map<std::string, bool> switches);

  // For tests.
  std::optional<int64_t> attachedAccount() const;
  bool polling() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The center for the app's run, created on the first read.
NotificationCenter& notificationCenterProvider();
// Tests put their own center in place (not owned); nullptr goes back to the app's.
void overrideNotificationCenter(NotificationCenter* center);

// The assistant reply's notice text: trimmed, white space runs as one space, at most 180 code
// points (177 and an ellipsis when longer).
std::string assistantNoticeBody(const std::string& text);
// Whether an "update" notice of `version` is for an app newer than `appVersion`.
bool updateNoticeApplies(const std::optional<std::string>& version, const std::string& appVersion);

}  // namespace vesk
