// The sign-in state of the app: a closed family, read by branching on the alternative.
#pragma once

#include <string>
#include <variant>

#include "core/auth/auth_records.h"

namespace vesk {

// The saved session is being read.
struct AuthInitial {
  bool operator==(const AuthInitial&) const = default;
};

// Signed in.
struct AuthAuthenticated {
  LoginMethod loginMethod = LoginMethod::telegram;
  Account account;
  std::string accessToken;
  std::string refreshToken;

  // The same method and account with another token pair.
  AuthAuthenticated copyWith(std::string access, std::string refresh) const {
    return AuthAuthenticated{loginMethod, account, std::move(access), std::move(refresh)};
  }
  bool operator==(const AuthAuthenticated&) const = default;
};

// Nobody is signed in.
struct AuthUnauthenticated {
  bool operator==(const AuthUnauthenticated&) const = default;
};

// A saved session exists but the keyring could not give it.
struct SavedSessionUnavailable {
  bool operator==(const SavedSessionUnavailable&) const = default;
};

using AuthState =
    std::variant<AuthInitial, AuthAuthenticated, AuthUnauthenticated, SavedSessionUnavailable>;

}  // namespace vesk
