// The profile's meta block: any text gives a block or none, and a block is an object.
#include <cstdlib>

#include "engine/load.h"
#include "fuzz/fuzz_input.h"

// Runs the input through trustedLoadMeta twice, with fixed hints and with none, and aborts on a
// non-object block so the fuzzer reports it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::engine;
  auto meta = vesk::fuzz::text(data, size);
  const std::string rev = "aaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string net = "bbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string r1 = "0123456789abcdef01234567";
  const std::string r2 = "fedcba9876543210fedcba98";
  const std::int64_t now = 1'700'000'000;
  // Expiring at now + 60, 1'700'000'060, keeps these ahead of the clock passed below.
  const std::vector<LoadHint> hints = {{rev, net, r1, now + 60, 5000, "down"},
                                       {rev, net, r2, now + 60, 7000, "up"}};
  const std::vector<LoadProbeHint> probes = {{r2, r1, rev, now + 60, "up", "wifi"}};
  // The empty vectors are typed so both pairs deduce one type, as the braced list requires.
  for (const auto& [h, p] : {std::pair{hints, probes},
                             std::pair{std::vector<LoadHint>{}, std::vector<LoadProbeHint>{}}}) {
    auto block = trustedLoadMeta(meta, h, p, now);
    if (block && !block->is_object()) std::abort();
  }
  return 0;
}
