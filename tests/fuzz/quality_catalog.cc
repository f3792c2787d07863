// What the service asks the app to measure, and the measurable routes of a profile: any input
// gives a catalog that keeps its rules (or none), and routes with distinct 24-hex keys (or the
// one failure for a text that is no object), never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "common/text.h"
#include "features/android_auto/adaptive/quality_catalog.h"
#include "features/android_auto/adaptive/quality_route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = std::string_view(reinterpret_cast<const char*>(data), size);
  if (auto value = vesk::json::parse(text)) {
    const std::vector<std::string> domains = {"probe.example.net"};
    if (auto catalog = vesk::QualityCatalog::decode(*value, domains)) {
      if (catalog->nodes.empty() || catalog->hints.size() > 64) std::abort();
      for (const auto& node : catalog->nodes) {
        if (!vesk::isServiceTestHost(node.host, domains)) std::abort();
        for (const auto& route : node.routes) {
          if (!vesk::isLowerHex(route, 24)) std::abort();
        }
      }
    }
  }
  try {
    std::set<std::string> keys;
    for (const auto& route : vesk::QualityRoute::parse(text)) {
      if (!vesk::isLowerHex(route.key, 24) || !vesk::isLowerHex(route.addressId, 24) ||
          route.tag.empty())
        std::abort();
      if (!keys.insert(route.key).second) std::abort();
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
