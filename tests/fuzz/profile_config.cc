// The service's profile as the core configuration: any body gives either a configuration that
// reads as JSON or an error, never both, and the runtime comparison takes any pair.
#include <cstdlib>

#include "common/json_read.h"
#include "engine/profile.h"
#include "engine/traffic.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::engine;
  auto body = vesk::fuzz::text(data, size);
  const std::string rev = "aaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string net = "bbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string r1 = "0123456789abcdef01234567";
  const std::string r2 = "fedcba9876543210fedcba98";
  const std::int64_t now = 1'700'000'000;
  const std::vector<LoadHint> hints = {{rev, net, r1, now + 60, 5000, "down"}};
  const std::vector<LoadProbeHint> probes = {{r2, r1, rev, now + 60, "up", "wifi"}};
  for (bool ipv6Off : {false, true}) {
    auto result = forTunnelWithHints(body, "linux", hints, probes, {now, ipv6Off});
    if (result.configuration.empty() == result.error.empty()) std::abort();
    if (result.configuration.empty()) continue;
    if (!vesk::json::parseOrdered(result.configuration)) std::abort();
    if (!sameRuntimeConfig(result.configuration, result.configuration)) std::abort();
    (void)sameRuntimeConfig(result.configuration, body);
    (void)configRevision(result.configuration);
  }
  (void)sameFingerprint(body, body);
  return 0;
}
