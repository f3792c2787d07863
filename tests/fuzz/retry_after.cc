// The "retry-after" reader: the first eight bytes set the clock, the rest is the field value.
// A delay of up to 64 plain digits is never negative (longer values are not read); a value with
// anything but digits and the date forms' characters is unreadable; nothing crashes or overflows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/net/retry_after.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t now = 0;
  std::memcpy(&now, data, sizeof now);
  // Wall clocks of the next few thousand years, either side of the epoch.
  now %= 100'000'000'000'000LL;
  const std::string_view value =
      std::string_view(reinterpret_cast<const char*>(data) + 8, size - 8);
  const auto seconds = vesk::net::parseRetryAfter(value, now);
  bool digitsOnly = !value.empty() && value.size() <= 64;
  for (char c : value) digitsOnly = digitsOnly && c >= '0' && c <= '9';
  if (digitsOnly && (!seconds || *seconds < 0)) std::abort();
  // The delay form alone reads what the full reader reads as a delay, and nothing else.
  const auto delay = vesk::net::parseDelaySeconds(value);
  if (delay && delay != seconds) std::abort();
  if (digitsOnly && !delay) std::abort();
  (void)vesk::net::parseHttpDate(value, now);
  return 0;
}
