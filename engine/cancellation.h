// The cancellation of a run or of one step of it: cancelled once, with an optional cause that
// the exit path reads, and an optional deadline (Unix ms) that the step's waits honour. A child
// is cancelled with its parent and keeps the earlier of the two deadlines; dropping the child
// releases it from the parent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/listeners.h"

namespace vesk::engine {

class Clock;

class Cancellation {
 public:
  Cancellation();

  Cancellation child(std::optional<std::int64_t> deadlineMs) const;

  // The first cancellation wins; later ones change neither the state nor the cause.
  void cancel(std::string cause = {}) const;
  bool cancelled() const;
  std::string cause() const;
  std::optional<std::int64_t> deadlineMs() const;
  // Cancelled, or the deadline has been reached on the given clock.
  bool done(const Clock& clock) const;

  // The callback runs once on cancellation (at once when already cancelled).
  Listeners::Id subscribe(std::function<void()> callback) const;
  void unsubscribe(Listeners::Id id) const;

 private:
  struct State;
  explicit Cancellation(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vesk::engine
