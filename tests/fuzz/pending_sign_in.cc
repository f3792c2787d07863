// The stored pending sign-in: any stored text decodes or is refused, never a crash, and what
// decodes is written back as the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "features/auth/pending_sign_in.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pending = vesk::PendingSignIn::decode(vesk::fuzz::text(data, size));
  if (!pending) return 0;
  auto again = vesk::PendingSignIn::decode(pending->encode());
  if (!again || *again != *pending) std::abort();
  return 0;
}
