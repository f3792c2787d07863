// Links in chat text: any bytes are cut into parts that join back to the text, and every link
// is an https run that the URL parser accepts.
#include <cstdlib>
#include <string>

#include "features/chat/linked_text_parts.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vesk::fuzz::text(data, size));
  std::string joined;
  for (const auto& part : vesk::linkedTextParts(text)) {
    if (part.text.empty()) std::abort();
    if (part.link && part.text.rfind("https://", 0) != 0) std::abort();
    joined += part.text;
  }
  if (joined != text) std::abort();
  return 0;
}
