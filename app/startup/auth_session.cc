/*
 * Adapts the auth notifier to the interface the session gate reads. Each auth state is reduced to
 * a kind and, when signed in, the account's id and email. Nothing is cached: state() converts
 * whatever the notifier holds at the time of the call.
 */
#include "startup/auth_session.h"

#include "features/auth/auth_notifier.h"

namespace vesk {

SessionView sessionViewOf(const AuthState& state) {
  struct Visit {
    SessionView operator()(const AuthInitial&) const { return {SessionKind::kInitial, 0, ""}; }
    SessionView operator()(const AuthAuthenticated& a) const {
      return {SessionKind::kAuthenticated, a.account.accountId, a.account.email};
    }
    SessionView operator()(const AuthUnauthenticated&) const {
      return {SessionKind::kUnauthenticated, 0, ""};
    }
    SessionView operator()(const SavedSessionUnavailable&) const {
      return {SessionKind::kSavedSessionUnavailable, 0, ""};
    }
  };
  // Visit has no catch-all overload, so a state added to AuthState needs its own kind here.
  return std::visit(Visit{}, state);
}

SessionView AuthSession::state() const { return sessionViewOf(notifier_.state()); }

sigc::connection AuthSession::onChanged(std::function<void()> listener) {
  return notifier_.signalChanged().connect(
      [listener = std::move(listener)](const AuthState&) { listener(); });
}

Task<void> AuthSession::retrySavedSession() { return notifier_.retrySavedSession(); }
Task<void> AuthSession::logout() { return notifier_.logout(); }
Task<void> AuthSession::signOutThisDevice() { return notifier_.signOutThisDevice(); }

}  // namespace vesk
