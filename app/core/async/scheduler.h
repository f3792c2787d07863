// Time and timers, injected so logic runs on the main loop in the app and on a virtual
// clock in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace vesk {

using TimerId = uint64_t;

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Monotonic milliseconds: for durations and deadlines.
  virtual int64_t nowMs() const = 0;
  // Milliseconds since the epoch: for stored times and expiries.
  virtual int64_t wallMs() const = 0;

  // Runs fn once after delayMs (0: on the next loop turn, never inside this call).
  virtual TimerId after(int64_t delayMs, std::function<void()> fn) = 0;
  // A timer that has fired or was cancelled is ignored.
  virtual void cancel(TimerId id) = 0;
};

// The GLib main loop of the default context.
class MainLoopScheduler final : public Scheduler {
 public:
  int64_t nowMs() const override;
  int64_t wallMs() const override;
  TimerId after(int64_t delayMs, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  static MainLoopScheduler& instance();
};

// Virtual time for tests: nothing runs until the test advances the clock; timers fire in
// time order, and in order of creation for equal times.
class VirtualScheduler final : public Scheduler {
 public:
  explicit VirtualScheduler(int64_t wallStartMs = 1'700'000'000'000) : wallBase_(wallStartMs) {}

  int64_t nowMs() const override { return now_; }
  int64_t wallMs() const override { return wallBase_ + now_; }
  TimerId after(int64_t delayMs, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  // Runs every timer due up to now+ms, moving the clock to each timer's time as it fires.
  void advance(int64_t ms);
  // Runs what is due now (zero-delay work included), repeatedly, until nothing is due.
  void runPending() { advance(0); }
  // Moves the wall clock alone (the user changed the system time).
  void shiftWall(int64_t ms) { wallBase_ += ms; }
  size_t pendingCount() const { return timers_.size(); }
  // Time of the next timer, or -1.
  int64_t nextDueMs() const;

 private:
  int64_t now_ = 0;
  int64_t wallBase_;
  TimerId nextId_ = 1;
  // (due, id) -> fn; the id breaks ties in creation order.
  std::map<std::pair<int64_t, TimerId>, std::function<void()>> timers_;
};

}  // namespace vesk
