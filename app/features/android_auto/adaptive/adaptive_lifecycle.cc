/*
 * Turns lifecycle and sign-in changes into calls on the measurements. Each state change cancels
 * the timer, sets the foreground flag and, unless the app is detached, starts a repeating tick at
 * the pace of that state. A session change updates the session and ticks at once. The widget owns
 * this driver, so removing the widget stops the measuring.
 */
#include "features/android_auto/adaptive/adaptive_lifecycle.h"

#include "features/auth/auth_notifier.h"

namespace vesk {

AdaptiveLifecycleState::AdaptiveLifecycleState(Ports ports) : ports_(std::move(ports)) {
  if (!ports_.scheduler) ports_.scheduler = &MainLoopScheduler::instance();
  auto& m = *ports_.measurements;
  if (ports_.lifecycle) {
    registration_ = ports_.lifecycle->onStateChanged([this](AppState s) { onState(s); });
  }
  // Set before the first onState below, so the first tick already knows the account.
  m.session(ports_.session ? ports_.session() : std::nullopt);
  if (ports_.onSessionChanged) {
    sessionChanged_ = ports_.onSessionChanged([this] {
      auto measurements = ports_.measurements;
      measurements->session(ports_.session ? ports_.session() : std::nullopt);
      spawn(measurements->tick(), "measuring the network");
    });
  }
  std::optional<AppState> present = ports_.lifecycle ? ports_.lifecycle->state() : std::nullopt;
  // With no known state the app counts as resumed, so measuring starts at once.
  onState(present.value_or(AppState::kResumed));
}

AdaptiveLifecycleState::~AdaptiveLifecycleState() {
  *alive_ = false;
  // The timer and both listeners go first, so none of them can turn measuring on again after
  // foreground(false).
  cancelTimer();
  registration_.reset();
  sessionChanged_.disconnect();
  ports_.measurements->foreground(false);
}

void AdaptiveLifecycleState::cancelTimer() {
  if (timer_) ports_.scheduler->cancel(timer_);
  timer_ = 0;
}

void AdaptiveLifecycleState::every(int64_t ms) {
  std::weak_ptr<bool> alive = alive_;
  timer_ = ports_.scheduler->after(ms, [this, alive, ms] {
    if (!alive.lock()) return;
    // The fired id is cleared and the next timer set before the tick starts, so the repetition
    // does not depend on how the tick ends.
    timer_ = 0;
    every(ms);
    spawn(ports_.measurements->tick(), "measuring the network");
  });
}

void AdaptiveLifecycleState::onState(AppState state) {
  auto measurements = ports_.measurements;
  // Leaves at most one timer running, whatever the order of states.
  cancelTimer();
  switch (state) {
    case AppState::kResumed:
      measurements->foreground(true);
      spawn(measurements->tick(), "measuring the network");
      every(kResumedTickMs);
      break;
    case AppState::kInactive:
    case AppState::kHidden:
      // Two changes: whatever runs is dropped, and measuring goes on at the slow pace.
      measurements->foreground(false);
      measurements->foreground(true);
      every(kBackgroundTickMs);
      break;
    case AppState::kDetached:
      measurements->foreground(false);
      break;
  }
}

AdaptiveLifecycleState::Ports appAdaptiveLifecyclePorts() {
  AdaptiveLifecycleState::Ports ports;
  ports.measurements = adaptiveProvider();
  ports.lifecycle = &appLifecycle();
  ports.scheduler = &MainLoopScheduler::instance();
  ports.session = [] { return qualitySessionFrom(authNotifierProvider().state()); };
  ports.onSessionChanged = [](std::function<void()> listener) {
    return authNotifierProvider().signalChanged().connect(
        [listener = std::move(listener)](const AuthState&) { listener(); });
  };
  return ports;
}

AdaptiveLifecycle::AdaptiveLifecycle(Gtk::Widget& child, AdaptiveLifecycleState::Ports ports) {
  set_visible_window(false);
  add(child);
  // Without measurements no driver is made, since its constructor dereferences them.
  if (ports.measurements) state_ = std::make_unique<AdaptiveLifecycleState>(std::move(ports));
}

AdaptiveLifecycle::~AdaptiveLifecycle() = default;

}  // namespace vesk
