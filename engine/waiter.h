// One wait over many event sources: every source notifies the waiter, and the owner re-checks
// all of its sources after each wake. A notification that comes while the owner is busy is kept,
// so none is lost between a check and the next wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vesk::engine {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  void notify();
  // Waits until notified (true, and the notification is consumed) or until maxMs of real time
  // have passed (false). A negative maxMs waits without a limit.
  bool waitFor(std::int64_t maxMs);
  // A callback that notifies this waiter for as long as it lives.
  std::function<void()> notifier();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace vesk::engine
