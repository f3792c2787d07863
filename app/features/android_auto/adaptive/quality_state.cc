/*
 * Works on the stored measurement state as an ordered JSON tree. allowanceLeft() and record()
 * repair the tree in place where a part is missing or of the wrong type, while anyProven() and
 * bestRoute() only look at it. scoredEntry() builds the next history entry from the previous one;
 * its hit count grows with each success and falls to 0 on a failure, and both lookups take a count
 * of 2 as proof of a route.
 */
#include "features/android_auto/adaptive/quality_state.h"

#include <algorithm>
#include <cmath>

#include "common/json_read.h"
#include "common/text.h"

namespace vesk::quality_state {

namespace {

constexpr int64_t kFixedAllowance = 64;
constexpr int64_t kMobileAllowance = 8;
constexpr size_t kMaxNetworks = 48;
constexpr int64_t kHistoryMs = 604'800'000;
constexpr int64_t kMaxStoredCount = int64_t{1} << 40;

bool isRouteKey(std::string_view s) { return isLowerHex(s, 24); }

// Lower is better. An entry with no technology ranks with hysteria2; one whose value is not a
// string ranks last.
int techRank(const Json& entry) {
  const Json* tech = json::member(entry, "tech");
  if (tech && tech->is_string() && tech->get<std::string>() == "vless") return 0;
  if (!tech || (tech->is_string() && tech->get<std::string>() == "hysteria2")) return 1;
  return 2;
}

}  // namespace

std::optional<Json> read(std::string_view text) {
  auto value = json::parseOrdered(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

int64_t storedInt(const Json& object, std::string_view key) {
  return json::readInt(object, key).value_or(0);
}

int64_t storedCount(const Json& object, std::string_view key) {
  int64_t v = storedInt(object, key);
  return v < 0 || v > kMaxStoredCount ? 0 : v;
}

int64_t allowanceLeft(Json& state, const std::string& utcDay, bool mobile) {
  // A missing day counts as another day too, so an empty state starts with zeroed counters.
  if (json::readString(state, "day") != utcDay) {
    state["day"] = utcDay;
    state["mobile"] = 0;
    state["fixed"] = 0;
  }
  // Can be negative: a stored count of 70 against the fixed 64 gives -6.
  return mobile ? kMobileAllowance - storedCount(state, "mobile")
                : kFixedAllowance - storedCount(state, "fixed");
}

Json& record(Json& state, const std::string& key) {
  if (!state.contains("networks") || !state["networks"].is_object()) {
    state["networks"] = Json::object();
  }
  Json& networks = state["networks"];
  // Only a new key makes room, and one record goes per call. A record without a "seen" time counts
  // as 0, so it goes before those with a positive time.
  if (!networks.contains(key) && networks.size() > kMaxNetworks - 1) {
    auto oldest = networks.end();
    int64_t oldestSeen = 0;
    for (auto it = networks.begin(); it != networks.end(); ++it) {
      int64_t seen = storedInt(it.value(), "seen");
      if (oldest == networks.end() || seen < oldestSeen) {
        oldest = it;
        oldestSeen = seen;
      }
    }
    networks.erase(oldest);
  }
  // The reference points into the state. ordered_json keeps its members in a vector, so adding or
  // erasing a network can invalidate it.
  Json& rec = networks[key];
  if (!rec.is_object()) rec = Json::object();
  return rec;
}

void pruneHistory(Json& history, int64_t nowMs) {
  // Compared with the week's start: a stored time taken from now could go past the range.
  const int64_t weekAgo = nowMs - kHistoryMs;
  for (auto it = history.begin(); it != history.end();) {
    if (!it.value().is_object() || storedInt(it.value(), "at") < weekAgo) {
      it = history.erase(it);
    } else {
      ++it;
    }
  }
}

Json scoredEntry(const Json* previous, bool ok, int64_t ms, int64_t transferMs,
                 const std::string& tech, int64_t nowMs) {
  const bool hasPrevious = previous && previous->is_object();
  const int64_t hits =
      hasPrevious ? std::clamp<int64_t>(storedInt(*previous, "hits"), 0, kMaxStoredCount) : 0;
  std::optional<int64_t> score = hasPrevious ? json::readInt(*previous, "score") : std::nullopt;
  int64_t newScore = ms + transferMs;
  // The old score weighs two thirds: 300 followed by a measurement of 150 gives (600 + 150) / 3 =
  // 250. After a failure hits is 0, so the next success starts from its own time alone.
  if (ok && score && hits > 0) {
    const double s = std::clamp<double>(static_cast<double>(*score), -1e12, 1e12);
    newScore = std::llround((2 * s + static_cast<double>(ms + transferMs)) / 3);
  }
  return Json{{"at", nowMs}, {"tech", tech}, {"hits", ok ? hits + 1 : 0}, {"score", newScore}};
}

bool anyProven(const Json& state) {
  const Json* networks = json::member(state, "networks");
  if (!networks || !networks->is_object()) return false;
  for (const auto& [k, rec] : networks->items()) {
    const Json* history = json::member(rec, "history");
    if (!history || !history->is_object()) continue;
    for (const auto& [rk, entry] : history->items()) {
      if (entry.is_object() && storedInt(entry, "hits") >= 2) return true;
    }
  }
  return false;
}

std::optional<std::string> bestRoute(const Json& history, int64_t nowMs) {
  if (!history.is_object()) return std::nullopt;
  std::optional<std::string> best;
  int bestRank = 0;
  int64_t bestScore = 0;
  for (const auto& [key, entry] : history.items()) {
    if (!isRouteKey(key) || !entry.is_object() || storedInt(entry, "hits") < 2 ||
        storedInt(entry, "at") <= nowMs - kHistoryMs) {
      continue;
    }
    int r = techRank(entry);
    int64_t score = storedInt(entry, "score");
    // Technology outweighs speed: vless at 900 beats hysteria2 at 100. On a full tie the entry
    // stored first stays.
    if (!best || r < bestRank || (r == bestRank && score < bestScore)) {
      best = key;
      bestRank = r;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace vesk::quality_state
