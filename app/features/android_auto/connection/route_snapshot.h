// The route container of one network as the service hands it out: its routes, the routes worth
// probing and how long the answer stays good. Both types are built only by their decoders, which
// take answers from the service and records from the preferences store.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/scheduler.h"

namespace vesk {

class ContainerRoute {
 public:
  // None unless the object has every member in its form.
  static std::optional<ContainerRoute> decode(const nlohmann::json& object);

  const std::string& routeId() const { return routeId_; }
  const std::string& generation() const { return generation_; }
  // The technology as the app shows it ("VLESS XHTTP").
  const std::string& technology() const { return technology_; }
  const std::optional<std::string>& countryName() const { return countryName_; }
  const std::optional<std::string>& countryCode() const { return countryCode_; }
  bool confirmed() const { return confirmed_; }

  // The country name shown for a route that has a country code: the app's own name for the
  // code, else the service's name; none without a code.
  std::optional<std::string> advancedCountry() const;
  // The form the route takes in a stored snapshot record.
  nlohmann::ordered_json cacheMetadata() const;

  bool operator==(const ContainerRoute&) const = default;

 private:
  ContainerRoute() = default;

  std::string routeId_;
  std::string generation_;
  std::string technology_;
  std::optional<std::string> countryName_;
  std::optional<std::string> countryCode_;
  bool confirmed_ = false;
};

class RouteSnapshot {
 public:
  // Also the largest answer or record the decoder is given (the readers cut larger ones).
  static constexpr size_t kMaxBytes = 1 << 20;

  // None when any rule fails. `serverTime`: the answer's date in Unix seconds (none for a
  // stored record). `clock` dates the snapshot; its freshness is measured on it.
  static std::optional<RouteSnapshot> decode(const nlohmann::json& document,
                                             std::optional<int64_t> serverTime,
                                             const Scheduler& clock);

  int64_t ttlSeconds() const { return ttlSeconds_; }
  const std::string& containerId() const { return containerId_; }
  const std::string& revision() const { return revision_; }
  const std::vector<ContainerRoute>& routes() const { return routes_; }
  const std::vector<std::string>& probeRoutes() const { return probeRoutes_; }
  bool probeCountrySupported() const { return probeCountrySupported_; }
  bool attemptHistory() const { return attemptHistory_; }
  int64_t maxKeepRoutes() const { return maxKeepRoutes_; }

  // Younger than its time to live.
  bool fresh() const;
  std::vector<ContainerRoute> confirmedRoutes() const;
  // Confirmed routes that have a country to show.
  std::vector<ContainerRoute> advancedRoutes() const;
  std::optional<std::string> confirmedGenerationOf(std::string_view routeId) const;

 private:
  RouteSnapshot() = default;

  const Scheduler* clock_ = nullptr;
  int64_t builtAtMs_ = 0;
  int64_t ttlSeconds_ = 0;
  std::string containerId_;
  std::string revision_;
  std::vector<ContainerRoute> routes_;
  std::vector<std::string> probeRoutes_;
  bool probeCountrySupported_ = false;
  bool attemptHistory_ = false;
  int64_t maxKeepRoutes_ = 16;
};

}  // namespace vesk
