// The stored offline lease: any text goes through base64, gzip (with its inflate cap), the strict
// JSON reader and the lease checks without a crash; a profile comes only from a whole lease.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "features/android_auto/connection/mobile_lease.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vesk::AuthAuthenticated auth;
  auth.account.accountId = 5;
  // {"sub":"5","device_id":7,"device_generation":3}
  auth.accessToken = "e30.eyJzdWIiOiI1IiwiZGV2aWNlX2lkIjo3LCJkZXZpY2VfZ2VuZXJhdGlvbiI6M30.c2ln";
  if (!vesk::MobileLease::device(auth)) std::abort();

  // The text as a stored lease, and as a lease document already decoded.
  std::optional<nlohmann::ordered_json> lease = vesk::MobileLease::decodeStored(text);
  if (!lease) lease = vesk::json::parseOrdered(text);
  if (lease) {
    for (const char* country : {"", "RU", "DE"}) {
      auto profile = vesk::MobileLease::select(*lease, auth, std::string(country), 1700000000);
      if (profile && profile->refreshIntervalSeconds() != 120) std::abort();
    }
  }
  // The text as an access token.
  auth.accessToken = std::string(text);
  (void)vesk::MobileLease::device(auth);
  return 0;
}
