// The core's standard output: statistics lines become checked frames, every other line passes
// through whole. Any bytes, split anywhere, end the scan without a crash.
#include <cstdlib>

#include "engine/clock.h"
#include "engine/mailbox.h"
#include "engine/traffic.h"
#include "fuzz/fuzz_input.h"

namespace {

class FixedClock final : public vesk::engine::Clock {
 public:
  std::int64_t nowMs() const override { return 1'700'000'000'000; }
  void wait(vesk::engine::Waiter&, std::optional<std::int64_t>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::engine;
  auto input = vesk::fuzz::text(data, size);
  vesk::fuzz::ChunkedInput reader(input);
  Mailbox<TrafficFrame> frames;
  FixedClock clock;
  std::size_t passed = 0;
  scanTraffic(
      reader, "aaaaaaaaaaaaaaaaaaaaaaaa", frames,
      [&](std::string_view line) { passed += line.size(); }, clock);
  if (passed > input.size() + 1) std::abort();
  if (auto frame = frames.take()) (void)encodeFrame(*frame).dump();
  // One statistics document on its own, as the decoder sees it.
  if (auto frame = decodeFrame(input)) (void)encodeFrame(*frame).dump();
  return 0;
}
