// The offline lease of a cellular network: a connection profile kept in the secure credential
// store that the app may start when the service cannot be reached. Nothing in the app writes
// one; the reader only finds a lease that was placed under its key.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/auth/auth_state.h"
#include "features/android_auto/connection/auto_profile.h"

namespace vesk {

class Prefs;
class SecureStore;

// The device named in the access token.
struct DeviceClaims {
  int64_t deviceId = 0;
  int64_t generation = 0;
  bool operator==(const DeviceClaims&) const = default;
};

class MobileLease {
 public:
  // Stored text and inflated document limits: a longer text is refused, and inflating stops
  // (and gives nothing) past the document limit.
  static constexpr size_t kMaxStoredChars = 350000;
  static constexpr size_t kMaxInflatedBytes = 4 << 20;

  struct Ports {
    SecureStore* store = nullptr;
    Prefs* prefs = nullptr;
    Scheduler* scheduler = nullptr;
  };

  // The lease's profile for this account and device on a cellular network; none on any failure.
  static Task<std::optional<AutoProfile>> read(AuthAuthenticated auth, std::string transport,
                                               std::optional<std::string> country, Ports ports);
  // The profile of a valid lease document for this network country at `nowSeconds`.
  static std::optional<AutoProfile> select(const nlohmann::ordered_json& lease,
                                           const AuthAuthenticated& auth,
                                           const std::optional<std::string>& country,
                                           int64_t nowSeconds);
  // The lease document of a stored text: base64 of gzip of UTF-8 JSON; none when any step fails
  // or a limit is passed.
  static std::optional<nlohmann::ordered_json> decodeStored(std::string_view text);
  // The claims of the access token ("sub", "device_id", "device_generation"); none when the
  // token does not carry them for this account.
  static std::optional<DeviceClaims> device(const AuthAuthenticated& auth);
  // The revocation version of the account's lease key (0 when none).
  static int64_t version(const AuthAuthenticated& auth);

  // Process-wide revocations and denials: a revoked or denied key hides its lease, also from a
  // read in flight. No part of the app raises them today.
  static int64_t versionOf(const std::string& key);
  static bool denied(const std::string& key);
  static void revoke(const std::string& key);
  static void deny(const std::string& key);
  static void resetForTest();

  // "dovi_mobile_lease_" account "_" device "_" generation; none without device claims.
  static std::optional<std::string> key(const AuthAuthenticated& auth);
};

}  // namespace vesk
