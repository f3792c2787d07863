// Which outbound route carries the traffic now, and how to name it: fed the engine's latest
// traffic frame every second while the VPN is on.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "features/android_auto/connection/route_directory.h"

namespace vesk {

struct TrafficView {
  std::optional<std::string> activeTag;
  std::optional<RouteDisplay> route;
  bool severalRoutes = false;

  bool operator==(const TrafficView&) const = default;
};

class TrafficTracker {
 public:
  // `frame`: the engine's traffic frame as it came ("stats" of a traffic line), or nullptr.
  // `nowMs`: the home screen's monotonic clock. Gives the new view, or the current one when
  // nothing changed.
  const TrafficView& update(const nlohmann::json* frame, const RouteDirectory& directory,
                            int64_t nowMs);
  // Forgets the run's counters; without `keepRoute` also the route shown and what lookups found.
  void reset(bool keepRoute);
  // A country that a lookup found for a tag; kept until the frame's key changes.
  void observed(const std::string& tag, const std::string& countryCode);

  const TrafficView& view() const { return view_; }
  const std::optional<std::string>& epoch() const { return epoch_; }

 private:
  // A route counts as carrying traffic only while these three stay the same.
  struct Key {
    std::string epoch;
    std::optional<std::string> frameRevision;
    std::optional<std::string> directoryRevision;
    bool operator==(const Key&) const = default;
  };

  std::map<std::string, int64_t> totals_;
  std::optional<std::string> epoch_;
  std::map<std::string, std::string> observed_;
  std::optional<int64_t> rxBytes_;
  std::optional<int64_t> txBytes_;
  std::optional<int64_t> updatedAtMs_;
  std::optional<Key> key_;
  TrafficView view_;
};

}  // namespace vesk
