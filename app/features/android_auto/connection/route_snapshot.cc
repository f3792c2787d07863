/*
 * Decodes a route container into a checked snapshot and answers queries on it.
 * RouteSnapshot::decode passes each element to ContainerRoute::decode, and one bad or repeated
 * route rejects the whole document, while a bad probe list is only left empty. The lifetime runs
 * from the clock reading taken at the end of decoding. The snapshot keeps the clock's address, so
 * the clock must outlive every copy on which fresh() is called.
 */
#include "features/android_auto/connection/route_snapshot.h"

#include <algorithm>
#include <set>

#include "common/json_read.h"
#include "common/text.h"
#include "core/i18n/countries.h"
#include "features/android_auto/connection/route_directory.h"

namespace vesk {
namespace {

constexpr int64_t kMaxTtlSeconds = 900;
constexpr int64_t kDefaultTtlSeconds = 120;
constexpr size_t kMaxProbeRoutes = 8;
constexpr int64_t kMinKeep = 16;
constexpr int64_t kMaxKeep = 64;

bool isTrue(const nlohmann::json& object, std::string_view key) {
  return json::readBool(object, key) == true;
}

}  // namespace

std::optional<ContainerRoute> ContainerRoute::decode(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto routeId = json::readString(object, "routeId");
  auto generation = json::readString(object, "generation");
  auto technology = json::readString(object, "technology");
  auto basis = json::readString(object, "basis");
  if (!routeId || !isLowerHex(*routeId, 24) || !generation || !isLowerHex(*generation, 24) ||
      !technology || !basis) {
    return std::nullopt;
  }
  // Only a "personal" or "tested" route can become confirmed; "regional" and "starter" are
  // accepted but stay unconfirmed, and any other basis rejects the route.
  const bool ranked = *basis == "personal" || *basis == "tested";
  if (!ranked && *basis != "regional" && *basis != "starter") return std::nullopt;

  ContainerRoute route;
  route.routeId_ = std::move(*routeId);
  route.generation_ = std::move(*generation);
  if (auto name = json::readString(object, "countryName")) {
    std::string_view trimmed = trimAsciiSpace(*name);
    if (!trimmed.empty()) route.countryName_ = std::string(trimmed);
  }
  // A name without a label is kept as it came. That also lets a stored record decode unchanged:
  // "VLESS XHTTP" is no table key, and cacheMetadata writes no "transport", so the suffix is not
  // added twice.
  route.technology_ = readableTechnology(*technology).value_or(*technology);
  if (json::readString(object, "transport") == "xhttp") route.technology_ += " XHTTP";
  if (ranked) {
    const nlohmann::json* confirmed = json::member(object, "confirmed");
    // An absent or null "confirmed" counts as true; false or a value of another type does not.
    route.confirmed_ =
        !confirmed || confirmed->is_null() || (confirmed->is_boolean() && confirmed->get<bool>());
  }
  const nlohmann::json* country = json::member(object, "country");
  route.countryCode_ = country ? normalizeCountryCode(*country) : std::nullopt;
  // The name serves only when the code gives nothing, so countryName_ has to be set before this
  // step.
  if (!route.countryCode_) route.countryCode_ = countryCodeForRussianName(route.countryName_);
  return route;
}

std::optional<std::string> ContainerRoute::advancedCountry() const {
  if (!countryCode_) return std::nullopt;
  // Both names can be missing, so a route with a code may still give none, and advancedRoutes then
  // leaves it out.
  if (auto name = countryNameFor(*countryCode_)) return name;
  return countryName_;
}

nlohmann::ordered_json ContainerRoute::cacheMetadata() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["routeId"] = routeId_;
  out["generation"] = generation_;
  out["technology"] = technology_;
  out["countryName"] = countryName_ ? nlohmann::ordered_json(*countryName_) : nullptr;
  out["country"] = countryCode_ ? nlohmann::ordered_json(*countryCode_) : nullptr;
  // The four bases shrink to two that decode back to the same flag: a confirmed "personal" route
  // is stored as "tested", and with no "confirmed" member it reads as confirmed again.
  out["basis"] = confirmed_ ? "tested" : "starter";
  return out;
}

std::optional<RouteSnapshot> RouteSnapshot::decode(const nlohmann::json& document,
                                                   std::optional<int64_t> serverTime,
                                                   const Scheduler& clock) {
  if (!document.is_object() || isTrue(document, "shadow")) return std::nullopt;
  auto containerId = json::readString(document, "containerId");
  auto revision = json::readString(document, "revision");
  auto validUntil = json::readInt(document, "validUntil");
  const nlohmann::json* routes = json::member(document, "routes");
  if (!containerId || !revision || !isLowerHex(*revision, 24) || !validUntil || !routes ||
      !routes->is_array()) {
    return std::nullopt;
  }

  RouteSnapshot snapshot;
  std::set<std::string> ids;
  for (const auto& element : *routes) {
    auto route = ContainerRoute::decode(element);
    if (!route || !ids.insert(route->routeId()).second) return std::nullopt;
    snapshot.routes_.push_back(std::move(*route));
  }
  // A list that is absent, not an array or longer than 8 entries leaves probeRoutes_ empty without
  // failing the snapshot.
  if (const nlohmann::json* probes = json::member(document, "probeRoutes");
      probes && probes->is_array() && probes->size() <= kMaxProbeRoutes) {
    std::vector<std::string> list;
    for (const auto& probe : *probes) {
      auto id = json::asString(probe);
      if (!id || !isLowerHex(*id, 24)) {
        // One bad id discards the good ones before it too. Ids are not compared with routes_, and
        // repeats are kept.
        list.clear();
        break;
      }
      list.push_back(std::move(*id));
    }
    snapshot.probeRoutes_ = std::move(list);
  }

  int64_t ttl = 0;
  // A "validUntil" of zero or less leaves the lifetime at 0, even when "ttlSeconds" is given.
  if (*validUntil > 0) {
    // An explicit lifetime wins over the computed one. Without it, validUntil 1000 and serverTime
    // 400 give 600 seconds, while validUntil 2000 gives 1600, which is cut to 900 below; a server
    // time past validUntil ends at 0.
    if (auto given = json::readInt(document, "ttlSeconds")) {
      ttl = *given;
    } else if (!serverTime) {
      ttl = kDefaultTtlSeconds;
    } else {
      // Both are clamped first so the difference cannot overflow.
      ttl = std::clamp<int64_t>(*validUntil, -(int64_t{1} << 40), int64_t{1} << 40) -
            std::clamp<int64_t>(*serverTime, -(int64_t{1} << 40), int64_t{1} << 40);
    }
  }
  snapshot.ttlSeconds_ = std::clamp<int64_t>(ttl, 0, kMaxTtlSeconds);
  snapshot.containerId_ = std::move(*containerId);
  snapshot.revision_ = std::move(*revision);
  snapshot.probeCountrySupported_ = isTrue(document, "probeCountrySupported");
  snapshot.attemptHistory_ = isTrue(document, "attemptHistory");
  if (auto keep = json::readInt(document, "maxKeepRoutes")) {
    // A given 10 becomes 16 and 100 becomes 64; without the member the field's default of 16
    // stands.
    snapshot.maxKeepRoutes_ = std::clamp(*keep, kMinKeep, kMaxKeep);
  }
  snapshot.clock_ = &clock;
  snapshot.builtAtMs_ = clock.nowMs();
  return snapshot;
}

bool RouteSnapshot::fresh() const {
  // The bound is strict: with 120 seconds the snapshot is fresh at 119999 ms and stale at 120000.
  // The 900 second cap keeps the product far from overflow.
  return clock_ && clock_->nowMs() - builtAtMs_ < ttlSeconds_ * 1000;
}

std::vector<ContainerRoute> RouteSnapshot::confirmedRoutes() const {
  std::vector<ContainerRoute> out;
  for (const auto& r : routes_) {
    if (r.confirmed()) out.push_back(r);
  }
  return out;
}

std::vector<ContainerRoute> RouteSnapshot::advancedRoutes() const {
  std::vector<ContainerRoute> out;
  for (const auto& r : routes_) {
    if (r.confirmed() && r.advancedCountry()) out.push_back(r);
  }
  return out;
}

std::optional<std::string> RouteSnapshot::confirmedGenerationOf(std::string_view routeId) const {
  for (const auto& r : routes_) {
    // Ids are unique within a snapshot, so an unconfirmed match means none will be found.
    if (r.confirmed() && r.routeId() == routeId) return r.generation();
  }
  return std::nullopt;
}

}  // namespace vesk
