// Turns the ending signals into calls on a thread of our own: the first one ends the run, any
// later one is the last resort. The signals are blocked in the creating thread, and threads
// started afterwards inherit that, so they are only ever taken here.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace vesk::engine {

class SignalWatcher {
 public:
  SignalWatcher(std::vector<int> signals, std::function<void(int)> onFirst,
                std::function<void(int)> onLater);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // False when the signals could not be watched (they then keep their default action).
  bool watching() const { return signalFd_ >= 0; }

 private:
  void run();

  std::function<void(int)> onFirst_;
  std::function<void(int)> onLater_;
  int signalFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace vesk::engine
