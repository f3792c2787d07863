// The load probe hints answer: any body gives a hint or none, never a crash, and a hint always
// names two different routes of the profile for the network and direction asked about.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "features/android_auto/adaptive/load_probe_answer.h"
#include "fuzz/fuzz_input.h"

namespace {

const vesk::LoadDirectory& directory() {
  static const vesk::LoadDirectory d = *vesk::LoadDirectory::parse(nlohmann::json::parse(R"({
    "veskLoadQuality": true, "veskRouteRevision": "0123456789abcdef01234567",
    "veskRoutes": {
      "a": {"routeId": "aaaaaaaaaaaaaaaaaaaaaaaa", "tech": "vless"},
      "last-a": {"routeId": "aaaaaaaaaaaaaaaaaaaaaaaa", "tech": "vless"},
      "b": {"routeId": "bbbbbbbbbbbbbbbbbbbbbbbb", "tech": "hysteria2"},
      "c": {"routeId": "cccccccccccccccccccccccc", "tech": "vless"}}})"));
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vesk::fuzz::text(data, size);
  const auto tags = directory().preferredTags();
  for (const char* direction : {"down", "up"}) {
    auto hint = vesk::probeHintFromAnswer(body, direction, "wifi", directory(), 1700000900);
    if (!hint) continue;
    const std::string from = hint->at("fromId"), to = hint->at("routeId");
    if (from == to || !tags.count(from) || !tags.count(to)) std::abort();
    if (hint->at("direction") != direction || hint->at("network") != "wifi") std::abort();
  }
  return 0;
}
