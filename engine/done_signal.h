// A one-time signal: raised once, then stays raised (the end of a core).
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "engine/listeners.h"

namespace vesk::engine {

class DoneSignal {
 public:
  void raise() {
    if (raised_.exchange(true)) return;
    listeners_.notifyAll();
  }
  bool raised() const { return raised_.load(); }

  // The callback also runs at once when the signal is already raised.
  Listeners::Id subscribe(std::function<void()> callback) {
    Listeners::Id id = listeners_.add(callback);
    if (raised()) callback();
    return id;
  }
  void unsubscribe(Listeners::Id id) { listeners_.remove(id); }

 private:
  std::atomic<bool> raised_{false};
  Listeners listeners_;
};

}  // namespace vesk::engine
