// The one reader of the "retry-after" header: delay seconds or an HTTP date. Each caller
// applies its own default and clamp to the value it gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/net/http_headers.h"

namespace vesk::net {

// Seconds to wait from `nowWallMs` (Unix ms). Delay seconds are whole decimal digits and
// saturate at INT64_MAX; an HTTP date (IMF-fixdate, the obsolete RFC 850 and asctime forms)
// gives the seconds until that time, rounded up, so a past date gives zero or less. Anything
// else, a negative number included, is unreadable (nullopt).
std::optional<int64_t> parseRetryAfter(std::string_view value, int64_t nowWallMs);

// The delay-seconds form alone, read as above; an HTTP date is unreadable here. For answers
// whose wait is only ever a whole count of seconds.
std::optional<int64_t> parseDelaySeconds(std::string_view value);

// The first "retry-after" field read as above; nullopt when absent or unreadable.
std::optional<int64_t> retryAfterSeconds(const HttpHeaders& headers, int64_t nowWallMs);

// An HTTP date as Unix seconds (GMT). `nowWallMs` places the two-digit years of the RFC 850
// form: a year more than 50 years ahead is read as the last one with those digits.
std::optional<int64_t> parseHttpDate(std::string_view text, int64_t nowWallMs);

}  // namespace vesk::net
