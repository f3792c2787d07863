#include "core/platform/lifecycle.h"

#include <glib.h>

#include <exception>
#include <map>
#include <utility>
#include <variant>

#include "core/async/completer.h"
#include "core/async/time.h"
#include "core/diag/log.h"

namespace vesk {

const char* appStateName(AppState state) {
  switch (state) {
    case AppState::kResumed:
      return "resumed";
    case AppState::kInactive:
      return "inactive";
    case AppState::kHidden:
      return "hidden";
    case AppState::kDetached:
      return "detached";
  }
  return "unknown";
}

AppState appStateFor(const WindowFacts& facts) {
  if (!facts.shown || facts.iconified) return AppState::kHidden;
  return facts.focused ? AppState::kResumed : AppState::kInactive;
}

struct Lifecycle::Impl {
  Impl(Scheduler& s, int64_t limit) : scheduler(s), hookLimitMs(limit) {}

  Scheduler& scheduler;
  const int64_t hookLimitMs;
  std::optional<AppState> state;
  // One id sequence for both maps, so ids also give the order of registration.
  uint64_t nextId = 1;
  std::map<uint64_t, StateListener> listeners;
  std::map<uint64_t, ExitHook> exitHooks;
  std::function<void()> exitAction;
  std::function<void()> exitStartAction;
  std::optional<Signal> exitDone;

  void drop(uint64_t id) {
    listeners.erase(id);
    exitHooks.erase(id);
  }

  void moveTo(AppState next) {
    if (state == next) return;
    state = next;
    // A listener may add or drop listeners: each one still registered when its turn comes is
    // called, those added meanwhile wait for the next change.
    const uint64_t last = nextId;
    for (auto it = listeners.begin(); it != listeners.end() && it->first < last;) {
      const uint64_t id = it->first;
      StateListener fn = it->second;  // the registration may go while it runs
      fn(next);
      it = listeners.upper_bound(id);
    }
  }
};

Lifecycle::Registration::Registration(Registration&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

Lifecycle::Registration& Lifecycle::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Lifecycle::Registration::reset() {
  if (auto owner = owner_.lock(); owner && id_) owner->drop(id_);
  owner_.reset();
  id_ = 0;
}

Lifecycle::Lifecycle(Scheduler& scheduler, int64_t exitHookLimitMs)
    : impl_(std::make_shared<Impl>(scheduler, exitHookLimitMs)) {}

Lifecycle::~Lifecycle() = default;

std::optional<AppState> Lifecycle::state() const { return impl_->state; }

Lifecycle::Registration Lifecycle::onStateChanged(StateListener listener) {
  uint64_t id = impl_->nextId++;
  impl_->listeners.emplace(id, std::move(listener));
  return Registration(impl_, id);
}

Lifecycle::Registration Lifecycle::addExitHook(ExitHook hook) {
  uint64_t id = impl_->nextId++;
  impl_->exitHooks.emplace(id, std::move(hook));
  return Registration(impl_, id);
}

void Lifecycle::setExitAction(std::function<void()> action) {
  impl_->exitAction = std::move(action);
}

void Lifecycle::setExitStartAction(std::function<void()> action) {
  impl_->exitStartAction = std::move(action);
}

void Lifecycle::windowChanged(const WindowFacts& facts) {
  if (impl_->state == AppState::kDetached) return;
  impl_->moveTo(appStateFor(facts));
}

void Lifecycle::detach() { impl_->moveTo(AppState::kDetached); }

bool Lifecycle::exitRequested() const { return impl_->exitDone.has_value(); }

namespace {

Task<void> runExit(std::shared_ptr<Lifecycle::Impl> impl, Signal done) {
  if (impl->exitStartAction) {
    auto action = impl->exitStartAction;
    action();
  }
  // Hooks are looked up one at a time: a hook dropped while an earlier one runs (its owner
  // went away) is not called.
  uint64_t after = 0;
  for (;;) {
    auto it = impl->exitHooks.upper_bound(after);
    if (it == impl->exitHooks.end()) break;
    after = it->first;
    Lifecycle::ExitHook hook = it->second;
    try {
      // A hook that fails or runs past its limit must not keep the app from quitting.
      co_await withTimeout(impl->scheduler, impl->hookLimitMs, hook());
    } catch (...) {
      vesk::diag::caught("quitting");
    }
  }
  if (impl->exitAction) {
    auto action = impl->exitAction;
    action();
  }
  done.complete({});
}

}  // namespace

Task<void> Lifecycle::requestExit() {
  if (!impl_->exitDone) {
    impl_->exitDone.emplace();
    spawn(runExit(impl_, *impl_->exitDone), "quitting");
  }
  Signal done = *impl_->exitDone;
  co_await done;
}

Lifecycle& appLifecycle() {
  static Lifecycle lifecycle(MainLoopScheduler::instance());
  return lifecycle;
}

}  // namespace vesk
