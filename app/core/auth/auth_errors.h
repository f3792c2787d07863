// The typed failures of the sign-in and account API clients.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {

enum class AuthErrorCode {
  otpWrong,
  otpExpired,
  otpExhausted,
  otpCooldown,
  orvoEmailTooLong,
  botStartRequired,
  emailSendFailed,
  refreshInvalid,
  accountInactive,
  unknown,
  network,
};

// "AuthErrorCode." followed by the member name.
std::string toString(AuthErrorCode code);
// The code for a server code text; every other text, and none, is `unknown`.
AuthErrorCode authErrorCodeFor(std::optional<std::string_view> serverCode);

class AuthApiException : public std::runtime_error {
 public:
  AuthApiException(AuthErrorCode code, std::string message,
                   std::optional<int64_t> retryAfterSeconds = std::nullopt,
                   std::optional<int> httpStatus = std::nullopt);

  AuthErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  std::optional<int64_t> retryAfterSeconds() const { return retryAfter_; }
  std::optional<int> httpStatus() const { return status_; }

 private:
  AuthErrorCode code_;
  std::string message_;
  std::optional<int64_t> retryAfter_;
  std::optional<int> status_;
};

enum class AccountErrorCode { network, unauthorized, unknown };

// "AccountErrorCode." followed by the member name.
std::string toString(AccountErrorCode code);

class AccountApiException : public std::runtime_error {
 public:
  AccountApiException(AccountErrorCode code, std::string message);

  AccountErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  AccountErrorCode code_;
  std::string message_;
};

}  // namespace vesk
