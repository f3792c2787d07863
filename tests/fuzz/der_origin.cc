// Certificates from a peer: the DER reader walks any bytes without reading past them, and the
// origin-marker check gives an answer for any bytes.
#include <cstdlib>
#include <span>

#include "common/der.h"
#include "common/origin_marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto all = vesk::der::elements(bytes)) {
    for (const auto& element : *all) {
      const std::uint8_t* begin = element.content.data();
      if (!element.content.empty() &&
          (begin < data || begin + element.content.size() > data + size))
        std::abort();
      (void)vesk::der::elements(element.content);
    }
  }
  (void)vesk::der::single(bytes);
  (void)vesk::common::hasOriginMarker(bytes, "origin.example");
  (void)vesk::common::hasOriginMarker(bytes, "");
  return 0;
}
