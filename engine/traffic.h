// Traffic frames: the statistics that the core writes on its standard output, checked field by
// field, stamped with the time they were read and the configuration's route revision, and
// forwarded to the app as traffic lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/io.h"
#include "engine/mailbox.h"

namespace vesk::engine {

class Clock;

struct TrafficRow {
  std::string tag;
  std::string tech;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  bool operator==(const TrafficRow&) const = default;
};

struct TrafficSample {
  std::int64_t atMs = 0;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  bool operator==(const TrafficSample&) const = default;
};

struct EngineHour {
  std::string tag;
  std::int64_t hour = 0;
  std::int64_t rx = 0;
  std::int64_t tx = 0;
  bool operator==(const EngineHour&) const = default;
};

struct EngineRouteEvent {
  std::string tag;
  std::string phase;
  std::int64_t at = 0;
  std::int64_t seq = 0;
  bool operator==(const EngineRouteEvent&) const = default;
};

struct LoadAlternative {
  std::string route;
  std::string tech;
  std::optional<std::int64_t> bps;
  bool operator==(const LoadAlternative&) const = default;
};

struct LoadEvent {
  std::string id;
  std::int64_t at = 0;
  std::string route;
  std::string tech;
  std::optional<std::int64_t> passiveBps;
  std::optional<std::int64_t> confirmedBeforeBps;
  std::optional<LoadAlternative> alternative;
  std::string outcome;
  std::string direction;
  std::string network;
  std::string networkContext;

  bool valid() const;
  bool operator==(const LoadEvent&) const = default;
};

struct TrafficFrame {
  std::optional<std::int64_t> nativeTime;
  std::map<std::string, std::int64_t> lastRx;
  std::vector<EngineHour> hourly;
  std::vector<EngineRouteEvent> routeEvents;
  std::vector<LoadEvent> loadEvents;
  std::optional<std::int64_t> sampledMs;
  std::vector<TrafficSample> history;
  std::string epoch;
  std::string routeRevision;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  std::vector<TrafficRow> routes;
  // When the engine read the frame (Unix ms); travels with it but is never written.
  std::int64_t readAtMs = 0;

  bool operator==(const TrafficFrame&) const = default;
};

inline constexpr std::string_view kStatsPrefix = "@vesk-stats ";
inline constexpr std::size_t kMaxStatsLineBytes = 131072;

// The record in field order, as the value of "stats" in a traffic line.
nlohmann::ordered_json encodeFrame(const TrafficFrame& frame);

// The JSON after "@vesk-stats " as a checked frame (not yet stamped); nullopt drops the line.
std::optional<TrafficFrame> decodeFrame(std::string_view json);

// The "loadEvents" reader: never fails; the valid ones among the last 24 entries.
std::vector<LoadEvent> readLoadEvents(const nlohmann::json& value);

// Reads the core's output until it ends or fails: statistics lines become frames in the queue
// (the newest replaces an unread one), every other line goes to otherLine with its line feed.
void scanTraffic(ByteReader& coreOutput, const std::string& routeRevision,
                 Mailbox<TrafficFrame>& frames,
                 const std::function<void(std::string_view)>& otherLine, const Clock& clock);

// The configuration's meta route revision when it is 24 lower-case hex characters, else empty.
std::string configRevision(std::string_view configuration);

}  // namespace vesk::engine
