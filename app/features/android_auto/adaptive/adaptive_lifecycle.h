// Drives the background measurements from the application lifecycle and the sign-in state:
// a view around the session gate that shows its child unchanged.
#pragma once

#include <gtkmm/eventbox.h>
#include <sigc++/connection.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/async/scheduler.h"
#include "core/platform/lifecycle.h"
#include "features/android_auto/adaptive/adaptive_measurements.h"
#include "features/android_auto/adaptive/quality_link.h"

namespace vesk {

class AdaptiveLifecycleState {
 public:
  // Tick gaps while resumed and while hidden or inactive.
  static constexpr int64_t kResumedTickMs = 6'000;
  static constexpr int64_t kBackgroundTickMs = 1'200'000;

  struct Ports {
    // Null: nothing is driven (the view only shows its child).
    std::shared_ptr<AdaptiveMeasurements> measurements;
    Lifecycle* lifecycle = nullptr;
    Scheduler* scheduler = nullptr;
    // The session of the present sign-in state, and a way to hear of its changes.
    std::function<std::optional<QualitySession>()> session;
    std::function<sigc::connection(std::function<void()>)> onSessionChanged;
  };

  explicit AdaptiveLifecycleState(Ports ports);
  // Stops the timer, stops listening and stops measuring.
  ~AdaptiveLifecycleState();
  AdaptiveLifecycleState(const AdaptiveLifecycleState&) = delete;
  AdaptiveLifecycleState& operator=(const AdaptiveLifecycleState&) = delete;

 private:
  void onState(AppState state);
  void every(int64_t ms);
  void cancelTimer();

  Ports ports_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TimerId timer_ = 0;
  Lifecycle::Registration registration_;
  sigc::connection sessionChanged_;
};

// The app's ports: the app's measurements, lifecycle, main loop and sign-in state holder.
AdaptiveLifecycleState::Ports appAdaptiveLifecyclePorts();

class AdaptiveLifecycle : public Gtk::EventBox {
 public:
  // Without measurements in the ports the view only holds its child.
  explicit AdaptiveLifecycle(Gtk::Widget& child, AdaptiveLifecycleState::Ports ports = {});
  ~AdaptiveLifecycle() override;

 private:
  std::unique_ptr<AdaptiveLifecycleState> state_;
};

}  // namespace vesk
