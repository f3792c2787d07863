// The session gate's view of the sign-in state holder.
#pragma once

#include "core/auth/auth_state.h"
#include "startup/session_source.h"

namespace vesk {

class AuthNotifier;

// What the gate needs of a sign-in state.
SessionView sessionViewOf(const AuthState& state);

class AuthSession final : public SessionSource {
 public:
  explicit AuthSession(AuthNotifier& notifier) : notifier_(notifier) {}

  SessionView state() const override;
  sigc::connection onChanged(std::function<void()> listener) override;
  Task<void> retrySavedSession() override;
  Task<void> logout() override;
  Task<void> signOutThisDevice() override;

 private:
  AuthNotifier& notifier_;
};

}  // namespace vesk
