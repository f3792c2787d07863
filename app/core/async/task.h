// Coroutine tasks for the app's one event loop.
//
// A Task is lazy: it starts when it is awaited (or handed to spawn) and resumes its awaiter
// directly when it finishes. Every resumption happens on the thread that drives the GLib main
// loop, so app code never locks. Exceptions travel to the awaiter.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/diag/log.h"

namespace vesk {

template <class T>
class Task;

namespace detail {

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    auto next = h.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

}  // namespace detail

namespace detail {

// Owns a coroutine frame and makes it awaitable; the value side lives in the promise.
template <class Promise>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }

 protected:
  explicit TaskHandle(std::coroutine_handle<Promise> h) : handle_(h) {}
  Promise& promise() const { return handle_.promise(); }
  void rethrowIfFailed() const {
    if (handle_.promise().error) std::rethrow_exception(handle_.promise().error);
  }

 private:
  std::coroutine_handle<Promise> handle_;
};

template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

struct VoidPromise : PromiseBase {
  Task<void> get_return_object();
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task : public detail::TaskHandle<detail::ValuePromise<T>> {
  using Base = detail::TaskHandle<detail::ValuePromise<T>>;

 public:
  using promise_type = detail::ValuePromise<T>;

  T await_resume() {
    this->rethrowIfFailed();
    return std::move(*this->promise().value);
  }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> h) : Base(h) {}
};

template <>
class [[nodiscard]] Task<void> : public detail::TaskHandle<detail::VoidPromise> {
 public:
  using promise_type = detail::VoidPromise;

  void await_resume() { rethrowIfFailed(); }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> h) : TaskHandle(h) {}
};

namespace detail {

template <class T>
Task<T> ValuePromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<ValuePromise<T>>::from_promise(*this));
}

inline Task<void> VoidPromise::get_return_object() {
  return Task<void>(std::coroutine_handle<VoidPromise>::from_promise(*this));
}

}  // namespace detail

namespace detail {

// An eager coroutine that owns itself: it frees its frame when it finishes.
struct Detached {
  struct promise_type {
    Detached get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept {}
  };
};

template <class T>
Detached runDetached(Task<T> task, std::string operation, diag::SourcePlace where) {
  // Background work never throws to anyone: a failure here has no caller to reach, so it
  // goes to the log instead, under the name its starter gave it.
  try {
    co_await std::move(task);
  } catch (...) {
    diag::caught(operation, where);
  }
}

}  // namespace detail

// Starts a task now and lets it run to its end on its own; its result is dropped. `operation`
// names the work in a few plain words for the log line of a failure.
template <class T>
void spawn(Task<T> task, std::string_view operation,
           diag::SourcePlace where = diag::SourcePlace::current()) {
  detail::runDetached(std::move(task), std::string(operation), where);
}

// A task that is already finished with a value.
template <class T>
Task<T> ready(T value) {
  co_return value;
}

}  // namespace vesk
