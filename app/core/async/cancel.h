// Cooperative cancellation: a source cancels, tokens observe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace vesk {

namespace detail {
// One state is shared by a source and its tokens; registrations hold it weakly. Ids start at 1,
// which leaves 0 to mean "nothing registered", and the ordered map makes callbacks run in the
// order they were registered.
struct CancelState {
  bool cancelled = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};
}  // namespace detail

class CancelToken;

// Unregisters its callback when it goes away, so a finished operation is never called back.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
      id_ = o.id_;
      o.id_ = 0;
    }
    return *this;
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }

  void reset() {
    // After cancel() or the death of the state there is nothing left to erase, so a late or
    // repeated reset does nothing.
    if (auto s = state_.lock(); s && id_) s->callbacks.erase(id_);
    state_.reset();
    id_ = 0;
  }

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

// A token that never cancels when default-constructed.
class CancelToken {
 public:
  CancelToken() = default;
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}

  bool cancelled() const { return state_ && state_->cancelled; }
  bool canCancel() const { return state_ != nullptr; }

  // Calls fn once on cancellation; at once when already cancelled.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const {
    if (!state_) return {};
    if (state_->cancelled) {
      // fn runs inside this call, before the caller holds a registration, so it must not depend on
      // one.
      fn();
      return {};
    }
    uint64_t id = state_->nextId++;
    state_->callbacks.emplace(id, std::move(fn));
    return CancelRegistration(state_, id);
  }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

class CancelSource {
 public:
  CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

  CancelToken token() const { return CancelToken(state_); }
  bool cancelled() const { return state_->cancelled; }

  void cancel() {
    if (state_->cancelled) return;
    // Set before any callback runs: a nested cancel() then returns at once, and an onCancel() made
    // from a callback runs its fn immediately.
    state_->cancelled = true;
    // The map is emptied into a local first, because a callback may destroy registrations, and
    // their erase would otherwise change the map under this loop.
    auto callbacks = std::move(state_->callbacks);
    state_->callbacks.clear();
    for (auto& [id, fn] : callbacks) fn();
  }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace vesk
