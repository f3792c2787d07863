#include "engine/clock.h"

#include <algorithm>
#include <chrono>

#include "engine/waiter.h"

namespace vesk::engine {

namespace {
// Waits in slices, so a far deadline never becomes a huge duration and a change of the wall
// clock is noticed within a minute.
constexpr std::int64_t kSliceMs = 60'000;
}  // namespace

std::int64_t Clock::nowSeconds() const {
  std::int64_t ms = nowMs();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::int64_t SystemClock::nowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::wait(Waiter& waiter, std::optional<std::int64_t> deadlineMs) {
  for (;;) {
    std::int64_t slice = kSliceMs;
    if (deadlineMs) {
      std::int64_t left = *deadlineMs - nowMs();
      if (left <= 0) return;
      slice = std::min(slice, left);
    }
    if (waiter.waitFor(slice)) return;
  }
}

}  // namespace vesk::engine
