// What the session gate reads of the sign-in state holder, and the three operations its
// screens call. The holder of the sign-in session sits behind it, so the gate's logic runs
// with a fake in tests.
#pragma once

#include <sigc++/connection.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/async/task.h"

namespace vesk {

enum class SessionKind {
  kInitial,                  // the saved session is being read
  kAuthenticated,            // signed in
  kUnauthenticated,          // nobody is signed in
  kSavedSessionUnavailable,  // a saved session exists but the keyring could not give it
};

struct SessionView {
  SessionKind kind = SessionKind::kInitial;
  // Only with kAuthenticated.
  int64_t accountId = 0;
  std::string accountEmail;

  bool operator==(const SessionView&) const = default;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;

  virtual SessionView state() const = 0;
  // Called after every change of the state.
  virtual sigc::connection onChanged(std::function<void()> listener) = 0;

  virtual Task<void> retrySavedSession() = 0;
  // Ends the session locally ("Sign in again").
  virtual Task<void> logout() = 0;
  // The user's sign-out.
  virtual Task<void> signOutThisDevice() = 0;
};

}  // namespace vesk
