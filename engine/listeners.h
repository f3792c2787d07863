// A set of callbacks that a source calls when it changes (a request arrives, a core ends, the run
// is cancelled). Callbacks run on the notifying thread, outside the set's lock.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vesk::engine {

class Listeners {
 public:
  using Id = int;

  Id add(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(++last_, std::move(callback));
    return last_;
  }

  void remove(Id id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const auto& e) { return e.first == id; });
  }

  void notifyAll() const {
    std::vector<std::function<void()>> copy;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : entries_) copy.push_back(e.second);
    }
    for (auto& f : copy) f();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Id, std::function<void()>>> entries_;
  Id last_ = 0;
};

}  // namespace vesk::engine
