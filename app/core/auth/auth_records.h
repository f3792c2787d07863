// The records of the sign-in and account API and their strict JSON readers. A reader throws
// JsonTypeFailure when a required member is missing or of another type, and FormatFailure
// when a text does not have the form it must have; neither is an API failure.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

enum class LoginMethod { email, telegram };

// Preference that keeps a code request across restarts until the code expires; the sign-in
// screen writes it, a sign-out or deletion removes it.
inline constexpr const char* kTelegramOtpPendingKey = "app_telegram_otp_pending";

// "email" or "telegram": the names the sign-in state stores.
std::string_view nameOf(LoginMethod method);

struct Account {
  int64_t accountId = 0;
  // Empty when the service gives none.
  std::string email;
  bool emailVerified = false;
  bool hasTelegram = false;

  static Account fromJson(const nlohmann::json& json);
  bool operator==(const Account&) const = default;
};

struct RefreshResult {
  std::string accessToken;
  std::string refreshToken;
};

struct VerifyResult {
  std::string accessToken;
  std::string refreshToken;
  Account account;
};

// The service's record of the signed-in device; read only to check its form.
struct DeviceInfo {
  static void fromJson(const nlohmann::json& json);
};

struct SubscriptionSummary {
  std::string status;
  // Milliseconds since the Unix epoch.
  std::optional<int64_t> expiresAt;

  static SubscriptionSummary fromJson(const nlohmann::json& json);
};

struct AccountDetails {
  std::optional<SubscriptionSummary> subscription;
};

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

// An ISO 8601 date-time ("2025-03-01T10:00:00Z", with an offset, or local time without one;
// a date alone is its midnight) as milliseconds since the Unix epoch; none when the text is
// not one. Integer milliseconds hold every year from 1 to 9999, where the system clock's
// nanoseconds end in 2262 (and "no end" is often written as a year far later).
std::optional<int64_t> parseIsoDateTime(const std::string& text);

namespace authjson {

// Strict member readers: they throw JsonTypeFailure naming the record and the key.
const nlohmann::json& requireObject(const nlohmann::json& json, std::string_view record);
int64_t requireInt(const nlohmann::json& json, std::string_view record, std::string_view key);
std::string requireString(const nlohmann::json& json, std::string_view record,
                          std::string_view key);
bool requireBool(const nlohmann::json& json, std::string_view record, std::string_view key);
// A text that must not be empty (a token): an empty one is a format failure.
std::string requireToken(const nlohmann::json& json, std::string_view record, std::string_view key);

}  // namespace authjson

}  // namespace vesk
