// A connection through a route container: the profile the VPN controller starts, the ticket the
// service gave for it and what the app reports about it later.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/async/scheduler.h"
#include "features/android_auto/connection/auto_profile.h"
#include "features/android_auto/connection/route_snapshot.h"

namespace vesk {

struct ContainerConnection {
  AutoProfile profile;
  std::string ticket;
  // The snapshot that the request named.
  std::string containerId;
  // The generation of the route containers when the request started.
  uint64_t networkGeneration = 0;
  // Outbound tag to route id, from the profile's meta.
  std::map<std::string, std::string> tags;
  // The route asked for in manual mode.
  std::optional<ContainerRoute> selectedRoute;
  std::optional<std::string> failureReceipt;
  // Unix seconds, as the service dated the attempt.
  std::optional<int64_t> attemptIssuedAt;
  // The attempt stopwatch: started when the connection was built, on this clock.
  const Scheduler* clock = nullptr;
  int64_t startedAtMs = 0;

  int64_t elapsedMs() const { return clock ? clock->nowMs() - startedAtMs : 0; }
  // The service-anchored time of now: issued-at plus the stopwatch, in Unix ms.
  std::optional<int64_t> anchoredNowMs() const {
    if (!attemptIssuedAt) return std::nullopt;
    return *attemptIssuedAt * 1000 + elapsedMs();
  }
};

}  // namespace vesk
