// A one-slot queue between two tasks: a newer item replaces an unread one, so the reader always
// gets the newest item and the writer never waits.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/listeners.h"

namespace vesk::engine {

template <class T>
class Mailbox {
 public:
  void put(T item) {
    {
      std::lock_guard lock(mutex_);
      slot_ = std::move(item);
    }
    listeners_.notifyAll();
  }

  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  Listeners::Id subscribe(std::function<void()> callback) {
    return listeners_.add(std::move(callback));
  }
  void unsubscribe(Listeners::Id id) { listeners_.remove(id); }

 private:
  std::mutex mutex_;
  std::optional<T> slot_;
  Listeners listeners_;
};

}  // namespace vesk::engine
