/*
 * Turns sign-in and account failures into text and typed exceptions. One table serves sign-in
 * codes both ways: the server's text selects a code, and a code selects the member name that its
 * exception puts into what().
 */
#include "core/auth/auth_errors.h"

#include <array>
#include <utility>

namespace vesk {

namespace {

struct CodeName {
  AuthErrorCode code;
  std::string_view member;
  std::string_view server;  // empty: never sent by the service
};

// An enumerator without a row here would print as "AuthErrorCode.unknown", and its server text
// would map to unknown, so a new code needs its row as well.
constexpr std::array<CodeName, 11> kAuthCodes{{
    {AuthErrorCode::otpWrong, "otpWrong", "OTP_WRONG"},
    {AuthErrorCode::otpExpired, "otpExpired", "OTP_EXPIRED"},
    {AuthErrorCode::otpExhausted, "otpExhausted", "OTP_EXHAUSTED"},
    {AuthErrorCode::otpCooldown, "otpCooldown", "OTP_COOLDOWN"},
    {AuthErrorCode::orvoEmailTooLong, "orvoEmailTooLong", "ORVO_EMAIL_TOO_LONG"},
    {AuthErrorCode::botStartRequired, "botStartRequired", "BOT_START_REQUIRED"},
    {AuthErrorCode::emailSendFailed, "emailSendFailed", "EMAIL_SEND_FAILED"},
    {AuthErrorCode::refreshInvalid, "refreshInvalid", "REFRESH_INVALID"},
    {AuthErrorCode::accountInactive, "accountInactive", "ACCOUNT_INACTIVE"},
    {AuthErrorCode::unknown, "unknown", ""},
    {AuthErrorCode::network, "network", ""},
}};

}  // namespace

std::string toString(AuthErrorCode code) {
  for (const auto& c : kAuthCodes) {
    if (c.code == code) return "AuthErrorCode." + std::string(c.member);
  }
  return "AuthErrorCode.unknown";
}

AuthErrorCode authErrorCodeFor(std::optional<std::string_view> serverCode) {
  // Two rows have an empty server text, so an empty code is settled here and does not depend on
  // the order of the rows.
  if (!serverCode || serverCode->empty()) return AuthErrorCode::unknown;
  for (const auto& c : kAuthCodes) {
    if (c.server == *serverCode) return c.code;
  }
  return AuthErrorCode::unknown;
}

// The base class is built first and copies the message into what(); only then is the message moved
// into message_. The base must not read it after that move.
AuthApiException::AuthApiException(AuthErrorCode code, std::string message,
                                   std::optional<int64_t> retryAfterSeconds,
                                   std::optional<int> httpStatus)
    : std::runtime_error("AuthApiException(" + toString(code) + ", " + message + ")"),
      code_(code),
      message_(std::move(message)),
      retryAfter_(retryAfterSeconds),
      status_(httpStatus) {}

std::string toString(AccountErrorCode code) {
  // A value outside the enumeration also ends at the last return.
  switch (code) {
    case AccountErrorCode::network:
      return "AccountErrorCode.network";
    case AccountErrorCode::unauthorized:
      return "AccountErrorCode.unauthorized";
    case AccountErrorCode::unknown:
      break;
  }
  return "AccountErrorCode.unknown";
}

AccountApiException::AccountApiException(AccountErrorCode code, std::string message)
    : std::runtime_error("AccountApiException(" + toString(code) + ", " + message + ")"),
      code_(code),
      message_(std::move(message)) {}

}  // namespace vesk
