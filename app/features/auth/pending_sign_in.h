// The code request of a sign-in that is waiting for its code, as stored between runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/auth_records.h"

namespace vesk {

struct PendingSignIn {
  std::string id;
  LoginMethod method = LoginMethod::telegram;
  int64_t digits = 6;
  std::string challenge;
  int64_t resend = 0;
  int64_t expires = 0;

  // The stored text: {"id", "method", "digits", "challenge", "resend", "expires"}.
  std::string encode() const;
  // Strict: every member present with its type; otherwise the entry is unreadable.
  static std::optional<PendingSignIn> decode(std::string_view text);

  bool operator==(const PendingSignIn&) const = default;
};

}  // namespace vesk
