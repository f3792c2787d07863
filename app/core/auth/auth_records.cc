/*
 * Reads the account API's JSON records strictly. The authjson helpers turn a missing or mistyped
 * member into an exception that names the record and the key, so the fromJson readers hold no
 * error handling for it and either return a complete record or throw. Members that the app does
 * not keep are still checked, so a changed answer is noticed here.
 */
#include "core/auth/auth_records.h"

#include <glib.h>

#include "common/json_read.h"
#include "core/model/failures.h"

namespace vesk {

namespace authjson {

namespace {

[[noreturn]] void typeFailure(std::string_view record, std::string_view key,
                              std::string_view wanted) {
  throw JsonTypeFailure(std::string(record) + ": \"" + std::string(key) + "\" is not " +
                        std::string(wanted));
}

// The value read, or a type failure that names what the key should have held.
template <class T>
T required(std::optional<T> value, std::string_view record, std::string_view key,
           std::string_view wanted) {
  // The readers report both an absent key and a wrong type as no value, so the two give the same
  // message.
  if (!value) typeFailure(record, key, wanted);
  return *std::move(value);
}

}  // namespace

const nlohmann::json& requireObject(const nlohmann::json& json, std::string_view record) {
  if (!json.is_object()) throw JsonTypeFailure(std::string(record) + ": not a JSON object");
  return json;
}

int64_t requireInt(const nlohmann::json& json, std::string_view record, std::string_view key) {
  return required(json::readInt(json, key), record, key, "an integer");
}

std::string requireString(const nlohmann::json& json, std::string_view record,
                          std::string_view key) {
  return required(json::readString(json, key), record, key, "a text");
}

bool requireBool(const nlohmann::json& json, std::string_view record, std::string_view key) {
  return required(json::readBool(json, key), record, key, "a bool");
}

// The type is checked first: a number here is a type failure, while "" is a format failure.
std::string requireToken(const nlohmann::json& json, std::string_view record,
                         std::string_view key) {
  std::string v = requireString(json, record, key);
  // An empty token would be stored as a session that can never be used.
  if (v.empty()) {
    throw FormatFailure(std::string(record) + ": \"" + std::string(key) + "\" is empty");
  }
  return v;
}

// A text, null or absent (both give none); any other type is a type failure.
std::optional<std::string> optionalString(const nlohmann::json& json, std::string_view record,
                                          std::string_view key) {
  const nlohmann::json* v = json::member(json, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) typeFailure(record, key, "a text or null");
  return v->get<std::string>();
}

}  // namespace authjson

using namespace authjson;

// Any value other than email gives "telegram".
std::string_view nameOf(LoginMethod method) {
  return method == LoginMethod::email ? "email" : "telegram";
}

Account Account::fromJson(const nlohmann::json& json) {
  constexpr std::string_view kRecord = "Account";
  requireObject(json, kRecord);
  Account a;
  a.accountId = requireInt(json, kRecord, "id");
  a.email = optionalString(json, kRecord, "email").value_or("");
  a.emailVerified = requireBool(json, kRecord, "email_verified");
  // The locale is not stored, but an answer without it is refused.
  requireString(json, kRecord, "locale");
  a.hasTelegram = requireBool(json, kRecord, "has_telegram");
  return a;
}

void DeviceInfo::fromJson(const nlohmann::json& json) {
  constexpr std::string_view kRecord = "DeviceInfo";
  requireObject(json, kRecord);
  requireInt(json, kRecord, "id");
  requireString(json, kRecord, "platform");
  optionalString(json, kRecord, "name");
}

SubscriptionSummary SubscriptionSummary::fromJson(const nlohmann::json& json) {
  constexpr std::string_view kRecord = "SubscriptionSummary";
  requireObject(json, kRecord);
  // This must be tested apart, because optionalString treats an absent key like null. An absent
  // expiry is a format failure; an explicit null is accepted and leaves expiresAt empty.
  if (!json.contains("expires_at")) throw FormatFailure("Missing subscription expiry");
  requireInt(json, kRecord, "id");
  SubscriptionSummary s;
  s.status = requireString(json, kRecord, "status");
  if (auto text = optionalString(json, kRecord, "expires_at")) {
    s.expiresAt = parseIsoDateTime(*text);
    // A text that is present but unreadable must not pass as null, which would look like a
    // subscription without an expiry.
    if (!s.expiresAt) throw FormatFailure("Invalid subscription expiry");
  }
  requireInt(json, kRecord, "max_devices");
  return s;
}

// Whole seconds and the fraction are added up: "1970-01-01T00:00:01.5Z" gives 1 * 1000 + 500000 /
// 1000 = 1500.
std::optional<int64_t> parseIsoDateTime(const std::string& text) {
  // GLib gets a C string below, which ends at the first NUL, so a text with one inside would be
  // judged by its first part alone.
  if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
      text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string full = text;
  // A date alone stands for its midnight.
  if (full.size() == 10 && full[4] == '-' && full[7] == '-') full += "T00:00:00";
  // Without an offset the time is local, as the service's other clients read it.
  GTimeZone* local = g_time_zone_new_local();
  // The zone applies when the text has no offset of its own. The date-time holds its own reference
  // to it, so ours is released before the null test and neither path leaks.
  GDateTime* dt = g_date_time_new_from_iso8601(full.c_str(), local);
  g_time_zone_unref(local);
  if (!dt) return std::nullopt;
  // GDateTime holds years 1 to 9999 only, so this stays far inside 64 bits.
  const int64_t ms = g_date_time_to_unix(dt) * 1000 + g_date_time_get_microsecond(dt) / 1000;
  g_date_time_unref(dt);
  return ms;
}

}  // namespace vesk
