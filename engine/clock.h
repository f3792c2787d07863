// Time as the engine sees it: Unix milliseconds in a signed 64-bit integer, so a lease end up to
// the year 9999 neither overflows nor wraps into the past. Tests drive a clock of their own.
#pragma once

#include <cstdint>
#include <optional>

namespace vesk::engine {

class Waiter;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t nowMs() const = 0;
  std::int64_t nowSeconds() const;
  // Blocks until the waiter is notified or the clock reaches deadlineMs (none: no limit).
  virtual void wait(Waiter& waiter, std::optional<std::int64_t> deadlineMs) = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t nowMs() const override;
  void wait(Waiter& waiter, std::optional<std::int64_t> deadlineMs) override;
};

}  // namespace vesk::engine
