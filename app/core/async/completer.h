// A one-shot result that any number of coroutines can await, completed from callbacks
// (GIO, sockets, timers). Completing twice keeps the first outcome: this is how a late
// result is dropped.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/task.h"

namespace vesk {

template <class T>
class Completer {
  static_assert(!std::is_void_v<T>, "use Completer<std::monostate> for a signal without a value");

  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
    bool done() const { return value.has_value() || error; }
  };

 public:
  Completer() : state_(std::make_shared<State>()) {}

  bool isCompleted() const { return state_->done(); }
  bool sameAs(const Completer& other) const { return state_ == other.state_; }

  // Waiters resume inside this call, in the order they began to wait.
  void complete(T value) {
    if (state_->done()) return;
    state_->value.emplace(std::move(value));
    resumeAll();
  }
  void fail(std::exception_ptr error) {
    if (state_->done()) return;
    state_->error = error ? error : std::make_exception_ptr(std::logic_error("failed"));
    resumeAll();
  }

  // The value when completed with one; rethrows a failure; null while pending.
  const T* peek() const {
    if (state_->error) std::rethrow_exception(state_->error);
    return state_->value ? &*state_->value : nullptr;
  }

  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->done(); }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    T await_resume() const {
      if (state->error) std::rethrow_exception(state->error);
      return *state->value;
    }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

  Task<T> wait() const {
    auto self = *this;
    co_return co_await self;
  }

 private:
  void resumeAll() {
    auto waiters = std::move(state_->waiters);
    state_->waiters.clear();
    auto keep = state_;
    for (auto h : waiters) h.resume();
  }

  std::shared_ptr<State> state_;
};

using Signal = Completer<std::monostate>;

// Starts a task now and gives its outcome as a completer (tests and bridges read it).
template <class T>
Completer<T> launch(Task<T> task) {
  Completer<T> out;
  spawn(
      [](Task<T> t, Completer<T> c) -> Task<void> {
        try {
          c.complete(co_await std::move(t));
        } catch (...) {
          c.fail(std::current_exception());
        }
      }(std::move(task), out),
      "running a launched task");
  return out;
}

inline Completer<std::monostate> launch(Task<void> task) {
  Completer<std::monostate> out;
  spawn(
      [](Task<void> t, Completer<std::monostate> c) -> Task<void> {
        try {
          co_await std::move(t);
          c.complete({});
        } catch (...) {
          c.fail(std::current_exception());
        }
      }(std::move(task), out),
      "running a launched task");
  return out;
}

}  // namespace vesk
