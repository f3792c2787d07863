/*
 * A flag under a mutex carries the wake-up: notify sets it and waitFor clears it, so several
 * notifications before one wait collapse into a single wake.
 */
#include "engine/waiter.h"

#include <chrono>

namespace vesk::engine {

void Waiter::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Waiter::waitFor(std::int64_t maxMs) {
  std::unique_lock lock(mutex_);
  if (maxMs < 0) {
    cv_.wait(lock, [this] { return pending_; });
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(maxMs), [this] { return pending_; })) {
    return false;
  }
  pending_ = false;
  return true;
}

std::function<void()> Waiter::notifier() {
  // A weak reference, so a callback held by an event source does not keep the waiter alive.
  std::weak_ptr<Waiter> weak = weak_from_this();
  return [weak] {
    if (auto self = weak.lock()) self->notify();
  };
}

}  // namespace vesk::engine
