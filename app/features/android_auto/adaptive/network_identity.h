// Reads which network carries the default route: the routing tables under /proc, the
// interfaces under /sys and NetworkManager's connection id of the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "features/android_auto/adaptive/quality_link.h"

namespace vesk {

struct NetworkPaths {
  // Prefixed to /proc/... and /sys/...; empty: the machine's own (tests give a fixture tree).
  std::string root{};
  std::string nmcli = "/usr/bin/nmcli";
  int64_t nmcliLimitMs = 1000;
  // Null: the main loop.
  Scheduler* scheduler = nullptr;
};

struct DefaultRoute {
  std::string interface;
  // The table's own text, unchanged.
  std::string gateway;
  bool operator==(const DefaultRoute&) const = default;
};

// Names that tunnels and VPNs use (this app's own adapter included), without regard to case.
bool isVpnLikeInterface(std::string_view name);

// The default route of /proc/net/route (header line first) and of /proc/net/ipv6_route (no
// header); beneath tunnels, routes over VPN-like interfaces are left out.
std::optional<DefaultRoute> ipv4DefaultRoute(std::string_view table, bool beneathTunnels);
std::optional<DefaultRoute> ipv6DefaultRoute(std::string_view table, bool beneathTunnels);

// Reads the system afresh on every call. With `beneathTunnels` off, any VPN-like interface
// gives the fallback value; with it on, the network beneath the tunnels is named. A routing
// table that cannot be read, or an nmcli that exists but cannot be started, fails the task.
Task<QualityLink> readQualityLink(NetworkPaths paths, bool beneathTunnels);

}  // namespace vesk
