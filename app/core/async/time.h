// Sleeps and time limits on an injected scheduler.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <variant>

#include "core/async/cancel.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"

namespace vesk {

struct TimeoutError : std::runtime_error {
  TimeoutError() : std::runtime_error("timed out") {}
};

// true when the time passed, false when the token cancelled the sleep first.
inline Task<bool> sleep(Scheduler& scheduler, int64_t ms, CancelToken token = {}) {
  if (token.cancelled()) co_return false;
  Completer<bool> done;
  TimerId id = scheduler.after(ms, [done]() mutable { done.complete(true); });
  auto reg = token.onCancel([&scheduler, id, done]() mutable {
    scheduler.cancel(id);
    done.complete(false);
  });
  co_return co_await done;
}

// The task's value, or nothing when ms pass first. The task keeps running after a time-out
// (nothing can stop it from outside) but its late result is dropped, never applied.
template <class T>
Task<std::optional<T>> withTimeout(Scheduler& scheduler, int64_t ms, Task<T> task) {
  Completer<T> result = launch(std::move(task));
  if (!result.isCompleted()) {
    Completer<std::monostate> first;
    auto relay = [](Completer<T> r, Completer<std::monostate> f) -> Task<void> {
      try {
        co_await r;
      } catch (...) {
      }
      f.complete({});
    };
    spawn(relay(result, first), "waiting within a time limit");
    TimerId id = scheduler.after(ms, [first]() mutable { first.complete({}); });
    co_await first;
    scheduler.cancel(id);
  }
  if (!result.isCompleted()) co_return std::nullopt;
  co_return co_await result;
}

// true when the task finished in time.
inline Task<bool> withTimeout(Scheduler& scheduler, int64_t ms, Task<void> task) {
  auto wrapped = [](Task<void> t) -> Task<std::monostate> {
    co_await std::move(t);
    co_return std::monostate{};
  };
  auto r = co_await withTimeout(scheduler, ms, wrapped(std::move(task)));
  co_return r.has_value();
}

// Like withTimeout, but a time-out is thrown as TimeoutError.
template <class T>
Task<T> timeout(Scheduler& scheduler, int64_t ms, Task<T> task) {
  auto r = co_await withTimeout(scheduler, ms, std::move(task));
  if (!r) throw TimeoutError();
  co_return std::move(*r);
}

}  // namespace vesk
