/*
 * Reads a Retry-After value, either a count of seconds or an HTTP date, into seconds from a
 * wall-clock time the caller passes in. retryAfterSeconds fetches the header and parseRetryAfter
 * picks the form by the first character. Dates go through three layout parsers, which step over
 * the text with a Scan and hand the parts to toUnix for range checks and conversion. Text that
 * does not fit gives nullopt, not an exception.
 */
#include "core/net/retry_after.h"

#include <array>
#include <limits>

namespace vesk::net {

namespace {

// Longer values are not a date or a delay that anybody sends; they are not read at all.
constexpr size_t kMaxValueLength = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A cursor over the date text; every step consumes exactly what it matched.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }

  // A failed match leaves the position alone, which lets oneOf try the next name and asctimeDate
  // try another layout of the day.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Exactly `count` digits.
  std::optional<int> digits(size_t count) {
    // Checked before reading, so the loop stays inside the text; pos_ moves only once all the
    // digits have matched.
    if (pos_ + count > s_.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = s_[pos_ + i];
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  // One of the names; its index.
  template <size_t N>
  std::optional<int> oneOf(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March: 6 November gives (153 * 8 + 2) / 5 + 6 - 1 = 250.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 moves day zero to 1970-01-01. For that date era is 4
  // and doe is 135080, so the sum is 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<int64_t> toUnix(int year, int month0, int day, int h, int m, int s) {
  static constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month0 is an index into kMonths, 0 to 11, so it fits the table; February gains a day in leap
  // years.
  int length = kLength[month0] + (month0 == 1 && leap(year) ? 1 : 0);
  // 60 is a leap second; it reads as the next second's time.
  if (day < 1 || day > length || h > 23 || m > 59 || s > 60) return std::nullopt;
  return daysFromCivil(year, month0 + 1, day) * 86400 + h * 3600 + m * 60 + s;
}

// Two-digit numbers as read, so an hour of 99 can stand here; toUnix does the range checks.
struct Clock {
  int h, m, s;
};

std::optional<Clock> timeOfDay(Scan& in) {
  auto h = in.digits(2);
  if (!h || !in.literal(":")) return std::nullopt;
  auto m = in.digits(2);
  if (!m || !in.literal(":")) return std::nullopt;
  auto s = in.digits(2);
  if (!s) return std::nullopt;
  return Clock{*h, *m, *s};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> imfFixdate(std::string_view text) {
  // The weekday has to be a known name but is not compared with the date. The example above gives
  // day 9075, and 9075 * 86400 + 31777 = 784111777.
  Scan in(text);
  if (!in.oneOf(kDays) || !in.literal(", ")) return std::nullopt;
  auto day = in.digits(2);
  if (!day || !in.literal(" ")) return std::nullopt;
  auto month = in.oneOf(kMonths);
  if (!month || !in.literal(" ")) return std::nullopt;
  auto year = in.digits(4);
  if (!year || !in.literal(" ")) return std::nullopt;
  auto t = timeOfDay(in);
  if (!t || !in.literal(" GMT") || !in.done()) return std::nullopt;
  return toUnix(*year, *month, *day, t->h, t->m, t->s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> rfc850(std::string_view text, int64_t nowWallMs) {
  Scan in(text);
  if (!in.oneOf(kLongDays) || !in.literal(", ")) return std::nullopt;
  auto day = in.digits(2);
  if (!day || !in.literal("-")) return std::nullopt;
  auto month = in.oneOf(kMonths);
  if (!month || !in.literal("-")) return std::nullopt;
  auto yy = in.digits(2);
  if (!yy || !in.literal(" ")) return std::nullopt;
  auto t = timeOfDay(in);
  if (!t || !in.literal(" GMT") || !in.done()) return std::nullopt;
  const int64_t nowYear = 1970 + nowWallMs / 1000 / 31556952;  // the mean Gregorian year
  // The two digits are first put into the current century. With nowYear 2025, 94 becomes 2094,
  // which is beyond 2075 and so turns into 1994, while 30 stays 2030.
  int64_t year = nowYear - nowYear % 100 + *yy;
  if (year > nowYear + 50) year -= 100;
  return toUnix(static_cast<int>(year), *month, *day, t->h, t->m, t->s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> asctimeDate(std::string_view text) {
  Scan in(text);
  if (!in.oneOf(kDays) || !in.literal(" ")) return std::nullopt;
  auto month = in.oneOf(kMonths);
  if (!month || !in.literal(" ")) return std::nullopt;
  std::optional<int> day;
  // A day below ten is padded with a second space, so it has one digit here; "Nov 16" takes the
  // other branch.
  if (in.literal(" ")) {
    day = in.digits(1);
  } else {
    day = in.digits(2);
  }
  if (!day || !in.literal(" ")) return std::nullopt;
  auto t = timeOfDay(in);
  if (!t || !in.literal(" ")) return std::nullopt;
  auto year = in.digits(4);
  if (!year || !in.done()) return std::nullopt;
  return toUnix(*year, *month, *day, t->h, t->m, t->s);
}

}  // namespace

std::optional<int64_t> parseHttpDate(std::string_view text, int64_t nowWallMs) {
  if (text.size() > kMaxValueLength) return std::nullopt;
  // Each parser starts again from the beginning of the text. "Sunday, ..." passes the short name
  // "Sun" in the first one, fails at the comma, and is then read by rfc850.
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text, nowWallMs)) return t;
  return asctimeDate(text);
}

std::optional<int64_t> parseDelaySeconds(std::string_view value) {
  value = trimSpace(value);
  if (value.empty() || value.size() > kMaxValueLength) return std::nullopt;
  int64_t seconds = 0;
  for (char c : value) {
    // Digits only: a sign, a decimal point or a trailing unit refuses the whole value.
    if (!isDigit(c)) return std::nullopt;
    const int digit = c - '0';
    // True exactly when seconds * 10 + digit would overflow. The result then sticks at the largest
    // int64_t, so twenty nines read as a very long delay, not as an error or a negative number.
    if (seconds > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      seconds = std::numeric_limits<int64_t>::max();
    } else if (seconds != std::numeric_limits<int64_t>::max()) {
      seconds = seconds * 10 + digit;
    }
  }
  return seconds;
}

std::optional<int64_t> parseRetryAfter(std::string_view value, int64_t nowWallMs) {
  value = trimSpace(value);
  if (value.empty() || value.size() > kMaxValueLength) return std::nullopt;
  // The accepted dates begin with a weekday name, so a leading digit settles the form; "120 GMT"
  // fails and is not tried as a date.
  if (isDigit(value.front())) return parseDelaySeconds(value);
  auto at = parseHttpDate(value, nowWallMs);
  if (!at) return std::nullopt;
  // The year has at most four digits, so the product fits. A date 1500 ms ahead gives 2; one 1500
  // ms past gives -1, so callers must expect zero and negative results.
  const int64_t diffMs = *at * 1000 - nowWallMs;
  // Rounded up: waiting a little longer than asked is fine, shorter is not.
  return diffMs > 0 ? (diffMs + 999) / 1000 : -((-diffMs) / 1000);
}

std::optional<int64_t> retryAfterSeconds(const HttpHeaders& headers, int64_t nowWallMs) {
  auto value = headers.get("retry-after");
  // An absent header and an unreadable one look the same to the caller.
  if (!value) return std::nullopt;
  return parseRetryAfter(*value, nowWallMs);
}

}  // namespace vesk::net
