// The application states the app's components follow, mapped from the one window, and the
// exit request: the single way the app quits, which first awaits what must be stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/scheduler.h"
#include "core/async/task.h"

namespace vesk {

enum class AppState {
  kResumed,   // shown and focused
  kInactive,  // shown, focus elsewhere
  kHidden,    // iconified or hidden (a window in the tray)
  kDetached,  // the application is shutting down; final
};

const char* appStateName(AppState state);

// What the window is like at one moment.
struct WindowFacts {
  bool shown = false;
  bool focused = false;
  bool iconified = false;
};

// Iconified or not shown is hidden, whatever the focus says; shown is resumed with the focus
// and inactive without.
AppState appStateFor(const WindowFacts& facts);

class Lifecycle {
 public:
  struct Impl;

  // Drops its registration when it goes away (also safe after the Lifecycle is gone).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Lifecycle;
    Registration(std::weak_ptr<Impl> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::weak_ptr<Impl> owner_;
    uint64_t id_ = 0;
  };

  using StateListener = std::function<void(AppState)>;
  using ExitHook = std::function<Task<void>()>;

  // A hook that has not finished after this long no longer holds the exit up: a stuck stop
  // must not leave the user with an app that cannot quit.
  static constexpr int64_t kExitHookLimitMs = 30'000;

  explicit Lifecycle(Scheduler& scheduler, int64_t exitHookLimitMs = kExitHookLimitMs);
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // None until the window first reports.
  std::optional<AppState> state() const;

  // Called with every new state (not with the present one).
  [[nodiscard]] Registration onStateChanged(StateListener listener);

  // Exit hooks run one after another in the order they were added, each awaited; a failing
  // or stuck hook is logged and the next one runs.
  [[nodiscard]] Registration addExitHook(ExitHook hook);

  // What allows the exit once the hooks are done (the window binding quits the application).
  void setExitAction(std::function<void()> action);
  // What shows the user at once that the app is going, before any hook runs (the window
  // binding hides the window): the hooks' work may take a while, the user need not watch it.
  void setExitStartAction(std::function<void()> action);

  // Fed by the window binding.
  void windowChanged(const WindowFacts& facts);
  // Application shutdown: the state becomes detached for good; nothing can wait here.
  void detach();

  // Runs the exit hooks and then the exit action, once: a second request awaits the first.
  Task<void> requestExit();
  bool exitRequested() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The app's lifecycle on the main loop.
Lifecycle& appLifecycle();

}  // namespace vesk
