// The lease header of the profile answer ("Subscription-Userinfo"): any text gives either a
// lease end inside the allowed range, no lease end, or one of the two lease errors.
#include <cstdlib>

#include "engine/fetch.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::engine;
  LeaseRead read = expiryHeader(vesk::fuzz::text(data, size));
  if (read.leaseEnd) {
    if (!read.error.empty()) std::abort();
    if (*read.leaseEnd <= 0 || *read.leaseEnd > 253402300799) std::abort();
  } else if (!read.error.empty() && read.error != "invalid lease" &&
             read.error != "missing expiry") {
    std::abort();
  }
  return 0;
}
