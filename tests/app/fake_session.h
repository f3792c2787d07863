// Fakes for the session gate's seams: a sign-in state the test moves by hand, a VPN
// controller and a notification center that count their calls.
#pragma once

#include <sigc++/signal.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/async/task.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/notifications/notification_center.h"
#include "startup/session_source.h"

namespace vesk::test {

// Plays the session, the VPN and the notifications for the session gate and counts the calls it
// makes on them. FakeSession holds one view, and set() stores the new view before it emits, so a
// listener that reads state() sees the change. Its retry and its two ways of signing out count
// themselves first and then go through set() as well.
class FakeSession : public SessionSource {
 public:
  int retries = 0;
  int logouts = 0;
  int signOuts = 0;

  SessionView state() const override { return state_; }
  sigc::connection onChanged(std::function<void()> listener) override {
    return changed_.connect(std::move(listener));
  }
  void set(SessionView next) {
    state_ = std::move(next);
    changed_.emit();
  }
  // Drops any account shown before: the id goes back to 0 and the email to empty.
  void set(SessionKind kind) { set(SessionView{kind, 0, ""}); }
  void signIn(int64_t id, std::string email = "") {
    set(SessionView{SessionKind::kAuthenticated, id, std::move(email)});
  }

  Task<void> retrySavedSession() override {
    ++retries;
    set(SessionKind::kInitial);
    co_return;
  }
  Task<void> logout() override {
    ++logouts;
    set(SessionKind::kUnauthenticated);
    co_return;
  }
  Task<void> signOutThisDevice() override {
    ++signOuts;
    set(SessionKind::kUnauthenticated);
    co_return;
  }

 private:
  SessionView state_;
  sigc::signal<void()> changed_;
};

class FakeVpn : public AutoVpn {
 public:
  int stops = 0;
  bool fail = false;
  Task<void> stop() override {
    ++stops;
    // Counted before the throw, so a failed stop still shows in `stops`.
    if (fail) throw std::runtime_error("engine gone");
    co_return;
  }
};

class FakeNotifications : public NotificationCenter {
 public:
  int detaches = 0;
  void detach() override { ++detaches; }
};

}  // namespace vesk::test
