// The API hosts' health answer as the origin race reads it: any body is a healthy answer or
// not, never a crash, and only a 200 can be one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/net/api_health.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vesk::fuzz::text(data, size);
  const bool healthy = vesk::net::isHealthAnswer(200, body);
  if (vesk::net::isHealthAnswer(503, body)) std::abort();
  if (healthy && body.empty()) std::abort();
  return 0;
}
