/*
 * Checks how a Retry-After value becomes a wait in seconds. A table runs parseRetryAfter against a
 * fixed current time, so that dates give exact differences; further tests take the delay parser
 * and the date parser separately, and then the lookup in a response's headers. An empty result
 * means that the value could not be read, which differs from 0 and from the negative wait that a
 * past date gives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/net/retry_after.h"

namespace vesk::net {
namespace {

// 2026-12-17 14:00:00 UTC.
constexpr int64_t kNow = 1797516000000;

// Empty seconds mean that the value must be refused.
struct Case {
  std::string value;
  std::optional<int64_t> seconds;
};

class RetryAfterTest : public ::testing::TestWithParam<Case> {};

TEST_P(RetryAfterTest, ReadsSecondsOrHttpDate) {
  EXPECT_EQ(parseRetryAfter(GetParam().value, kNow), GetParam().seconds) << GetParam().value;
}

// The clock is in milliseconds and the result in seconds. 1 January 2027 is 14 days and 10 hours
// after kNow: 14 * 86400 + 36000 = 1245600. A digit string too large for 64 bits is capped at
// INT64_MAX instead of refused, and 2147483648 is one more than a signed 32-bit integer holds.
// Tests are named by index because the values contain characters that gtest does not allow in
// names.
INSTANTIATE_TEST_SUITE_P(Values, RetryAfterTest,
                         ::testing::Values(Case{"120", 120}, Case{"0", 0}, Case{" 17 ", 17},
                                           Case{"007", 7},
                                           Case{"99999999999999999999999", INT64_MAX},
                                           Case{"2147483648", 2147483648}, Case{"-5", std::nullopt},
                                           Case{"+5", std::nullopt}, Case{"1.5", std::nullopt},
                                           Case{"5s", std::nullopt}, Case{"", std::nullopt},
                                           Case{"   ", std::nullopt}, Case{"soon", std::nullopt},
                                           // IMF-fixdate, 90 s ahead.
                                           Case{"Thu, 17 Dec 2026 14:01:30 GMT", 90},
                                           // The obsolete forms of the same time.
                                           Case{"Thursday, 17-Dec-26 14:01:30 GMT", 90},
                                           Case{"Thu Dec 17 14:01:30 2026", 90},
                                           Case{"Fri Jan  1 00:00:00 2027", 1245600},
                                           // A past date gives a wait of zero or less.
                                           Case{"Thu, 17 Dec 2026 13:59:00 GMT", -60},
                                           Case{"Thu, 17 Dec 2026 14:00:00 GMT", 0},
                                           // Wrong zone, month, day or layout.
                                           Case{"Thu, 17 Dec 2026 14:01:30 UTC", std::nullopt},
                                           Case{"Thu, 17 Dek 2026 14:01:30 GMT", std::nullopt},
                                           Case{"Thu, 31 Nov 2026 14:01:30 GMT", std::nullopt},
                                           Case{"Thu, 17 Dec 2026 24:01:30 GMT", std::nullopt},
                                           Case{"thu, 17 Dec 2026 14:01:30 GMT", std::nullopt},
                                           Case{"Thu, 17 Dec 2026 14:01:30 GMT x", std::nullopt},
                                           Case{"Thu,17 Dec 2026 14:01:30 GMT", std::nullopt}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(RetryAfterDelay, OnlyWholeSeconds) {
  EXPECT_EQ(parseDelaySeconds("17"), 17);
  EXPECT_EQ(parseDelaySeconds(" 0\t"), 0);
  EXPECT_EQ(parseDelaySeconds("99999999999999999999999"), INT64_MAX);
  // Dates are refused here even when well formed; only parseRetryAfter accepts both forms.
  for (const char* value : {"", "1.5", "-3", "+3", "17s", "Thu, 17 Dec 2026 14:01:30 GMT",
                            "Thu Dec 17 14:01:30 2026"}) {
    EXPECT_EQ(parseDelaySeconds(value), std::nullopt) << value;
  }
}

TEST(RetryAfterDate, LeapDayAndTwoDigitYears) {
  // The result is in Unix seconds although the current time is passed in milliseconds.
  EXPECT_EQ(parseHttpDate("Thu, 29 Feb 2024 00:00:00 GMT", kNow), 1709164800);
  EXPECT_EQ(parseHttpDate("Fri, 29 Feb 2025 00:00:00 GMT", kNow), std::nullopt);
  // The current time settles the century: seen from 2026, the year 94 as 2094 would be more than
  // 50 years ahead, so it is read as 1994. All three layouts name the same instant.
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT", kNow), 784111777);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", kNow), 784111777);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994", kNow), 784111777);
}

TEST(RetryAfterHeader, FirstFieldAnyCase) {
  // Both spellings match, so the order decides: 30 is returned, not 60.
  HttpHeaders headers{{"Retry-After", "30"}, {"retry-after", "60"}};
  EXPECT_EQ(retryAfterSeconds(headers, kNow), 30);
  EXPECT_EQ(retryAfterSeconds(HttpHeaders{}, kNow), std::nullopt);
  EXPECT_EQ(retryAfterSeconds(HttpHeaders{{"retry-after", "x"}}, kNow), std::nullopt);
}

}  // namespace
}  // namespace vesk::net
