// The routing tables the network identity reads (/proc/net/route and /proc/net/ipv6_route):
// any text gives a default route or none, never a crash, and a route it gives names an
// interface, and no VPN-like one when it looks beneath the tunnels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "features/android_auto/adaptive/network_identity.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view table = vesk::fuzz::text(data, size);
  for (bool beneath : {false, true}) {
    for (auto read : {vesk::ipv4DefaultRoute, vesk::ipv6DefaultRoute}) {
      auto route = read(table, beneath);
      if (!route) continue;
      if (route->interface.empty() || route->gateway.empty()) std::abort();
      if (beneath && vesk::isVpnLikeInterface(route->interface)) std::abort();
    }
  }
  return 0;
}
