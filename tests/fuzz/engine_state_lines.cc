// The engine's state lines as the app reads them: any line reads as one kind, never a crash;
// traffic carries an object and an error's reason has the shape of a code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "features/android_auto/connection/engine_state_line.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = vesk::EngineStateLine::Kind;
  auto line = vesk::EngineStateLine::read(vesk::fuzz::text(data, size));
  if (line.kind == Kind::traffic && !line.stats.is_object()) std::abort();
  if (line.kind != Kind::traffic && !line.stats.is_null()) std::abort();
  if (line.reason) {
    if (line.kind != Kind::error || line.reason->size() < 2 || line.reason->size() > 24)
      std::abort();
    for (char c : *line.reason)
      if (!((c >= 'a' && c <= 'z') || c == '_')) std::abort();
  }
  (void)line.stats.dump();
  return 0;
}
