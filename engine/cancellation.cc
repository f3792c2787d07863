/*
 * Keeps the shared state behind a Cancellation handle; copies of a handle act on the same state.
 * Cancelling marks the state under its mutex, then runs the listeners, and a child is simply one
 * more listener on its parent. Ownership runs upwards: a child holds its parent strongly, while
 * the parent's listener holds the child weakly.
 */
#include "engine/cancellation.h"

#include <algorithm>
#include <mutex>

#include "engine/clock.h"

namespace vesk::engine {

struct Cancellation::State {
  mutable std::mutex mutex;
  bool cancelled = false;
  std::string cause;
  std::optional<std::int64_t> deadlineMs;
  Listeners listeners;
  std::shared_ptr<State> parent;
  Listeners::Id parentListener = 0;

  ~State() {
    if (parent) parent->listeners.remove(parentListener);
  }

  void cancel(std::string why) {
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      cause = std::move(why);
    }
    // Called with the mutex released: a child's listener reads this state's cause, which takes the
    // same mutex and would otherwise deadlock.
    listeners.notifyAll();
  }
};

Cancellation::Cancellation() : state_(std::make_shared<State>()) {}

Cancellation::Cancellation(std::shared_ptr<State> state) : state_(std::move(state)) {}

Cancellation Cancellation::child(std::optional<std::int64_t> deadlineMs) const {
  auto s = std::make_shared<State>();
  s->deadlineMs = state_->deadlineMs;
  // The earlier one wins: under a parent deadline of 5000, asking for 8000 gives 5000.
  if (deadlineMs)
    s->deadlineMs = s->deadlineMs ? std::min(*s->deadlineMs, *deadlineMs) : deadlineMs;
  s->parent = state_;
  std::weak_ptr<State> weak = s;
  auto forward = [weak, parent = std::weak_ptr<State>(state_)] {
    auto self = weak.lock();
    auto p = parent.lock();
    if (self) self->cancel(p ? Cancellation(p).cause() : std::string());
  };
  s->parentListener = state_->listeners.add(forward);
  // Catches a parent cancelled before the listener was added. If both ways fire, the second
  // changes nothing.
  if (cancelled()) s->cancel(cause());
  return Cancellation(std::move(s));
}

void Cancellation::cancel(std::string cause) const { state_->cancel(std::move(cause)); }

bool Cancellation::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::string Cancellation::cause() const {
  std::lock_guard lock(state_->mutex);
  return state_->cause;
}

std::optional<std::int64_t> Cancellation::deadlineMs() const { return state_->deadlineMs; }

bool Cancellation::done(const Clock& clock) const {
  if (cancelled()) return true;
  return state_->deadlineMs && clock.nowMs() >= *state_->deadlineMs;
}

Listeners::Id Cancellation::subscribe(std::function<void()> callback) const {
  // Added before looking, so a cancellation in between is not missed.
  Listeners::Id id = state_->listeners.add(callback);
  if (cancelled()) callback();
  return id;
}

void Cancellation::unsubscribe(Listeners::Id id) const { state_->listeners.remove(id); }

}  // namespace vesk::engine
