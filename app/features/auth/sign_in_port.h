// What the sign-in screen calls out to: login-method discovery, the code request and the
// verification of a code.
//
// MIRROR: until the sign-in API client (core/auth/) is in this tree, the records and errors
// it defines are mirrored below with the same names and members. When it lands, replace the
// marked block with includes of "core/auth/auth_errors.h" and "core/auth/auth_records.h".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/async/task.h"

namespace vesk {

// ---- BEGIN MIRROR of core/auth records and errors ----

enum class LoginMethod { email, telegram };

// Which sign-in kinds the service offers besides the numeric Telegram ID.
struct LoginMethods {
  bool email = false;
  bool username = false;
  bool operator==(const LoginMethods&) const = default;
};

// The answer to a code request.
struct LoginCodeChallenge {
  int64_t digits = 6;
  int64_t expiresIn = 600;
  std::string id;
  int64_t resendAfter = 0;
};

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

class AuthApiException : public std::runtime_error {
 public:
  AuthApiException(AuthErrorCode code, std::string message,
                   std::optional<int64_t> retryAfterSeconds = std::nullopt,
                   std::optional<int> httpStatus = std::nullopt)
      : std::runtime_error(message),
        code_(code),
        message_(std::move(message)),
        retryAfter_(retryAfterSeconds),
        status_(httpStatus) {}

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

// ---- END MIRROR ----

// The three calls of the sign-in screen. In the app: AuthApi.loginMethods,
// AuthApi.requestLoginCode and AuthNotifier.verifyLoginCode. Failures of the code calls are
// AuthApiException for the service's answers; anything else is a general failure.
class SignInPort {
 public:
  virtual ~SignInPort() = default;

  virtual Task<LoginMethods> loginMethods() = 0;
  virtual Task<LoginCodeChallenge> requestLoginCode(LoginMethod method, std::string login) = 0;
  // Completes once the session holds the new sign-in (the screen then goes away).
  virtual Task<void> verifyLoginCode(LoginMethod method, std::string challengeId,
                                     std::string code) = 0;
};

}  // namespace vesk
