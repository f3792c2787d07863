// Single flight: while one run is in flight, further callers join it and get its outcome.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/async/completer.h"
#include "core/async/task.h"

namespace vesk {

template <class T>
class SingleFlight {
 public:
  SingleFlight() : inner_(std::make_shared<Inner>()) {}

  bool inFlight() const { return inner_->current.has_value(); }

  // Starts start() unless a run is in flight; either way awaits that run's outcome.
  Task<T> run(std::function<Task<T>()> start) {
    if (inner_->current) {
      Completer<T> joined = *inner_->current;
      co_return co_await joined;
    }
    Completer<T> mine;
    inner_->current = mine;
    spawn(drive(inner_, mine, start()), "running a shared task");
    co_return co_await mine;
  }

 private:
  struct Inner {
    std::optional<Completer<T>> current;
  };

  static Task<void> drive(std::shared_ptr<Inner> inner, Completer<T> done, Task<T> work) {
    std::exception_ptr error;
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(work));
    } catch (...) {
      error = std::current_exception();
    }
    // Cleared before the waiters resume, so one of them may start the next run.
    if (inner->current && inner->current->sameAs(done)) inner->current.reset();
    if (error) {
      done.fail(error);
    } else {
      done.complete(std::move(*value));
    }
  }

  std::shared_ptr<Inner> inner_;
};

// A counter that outdates every operation begun under an older value.
class Generation {
 public:
  uint64_t value() const { return value_; }
  uint64_t bump() { return ++value_; }
  bool isCurrent(uint64_t seen) const { return seen == value_; }

 private:
  uint64_t value_ = 0;
};

}  // namespace vesk
