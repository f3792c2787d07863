// Watches the traffic frames of one container connection: when one of its routes first carries
// real traffic (and how fast), and whether the manually chosen route has stalled.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vesk {

class ContainerTraffic {
 public:
  // What the watch reads of its container connection.
  struct Connection {
    // The route revision of the connection profile's route directory.
    std::optional<std::string> routeRevision;
    // Outbound tag to route id.
    std::map<std::string, std::string> tags;
    // The manual route's id, when the user chose one.
    std::optional<std::string> selectedRouteId;
  };

  struct FirstData {
    // Bits per second, only when enough bytes came over a long enough time.
    std::optional<int64_t> throughputBps;
    std::string routeId;
    bool operator==(const FirstData&) const = default;
  };

  // `startMs`: the home screen's elapsed time when the connection started.
  explicit ContainerTraffic(int64_t startMs) : startMs_(startMs) {}

  int64_t startMs() const { return startMs_; }

  // The first data of a route of this connection, once per report.
  std::optional<FirstData> observe(const nlohmann::json* frame, const Connection& connection);
  // Allows another first-data report after the service did not take one; twice at most.
  void retryReport();
  // True when the manual route has sent without receiving for a minute and should be checked.
  bool needsHealthCheck(const nlohmann::json* frame, const Connection& connection, int64_t nowMs);
  // Records a health check; true once the route failed two checks in a row.
  bool failedHealthCheck(bool passed);

 private:
  struct Baseline {
    int64_t rxBytes = 0;
    int64_t txBytes = 0;
    int64_t sampledMs = 0;
  };
  struct HealthBaseline {
    std::optional<std::string> epoch;
    int64_t rxBytes = 0;
    int64_t txBytes = 0;
    int64_t atMs = 0;
  };

  int64_t startMs_;
  std::map<std::string, Baseline> baselines_;
  std::optional<std::string> epoch_;
  HealthBaseline health_;
  int failedChecks_ = 0;
  bool reported_ = false;
  int reportRetries_ = 0;
};

}  // namespace vesk
