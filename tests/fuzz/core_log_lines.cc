// The core's log on its error stream (and its other output lines): the splitter hands over
// lines in any chunking, and each line sorts into a known failure class or none.
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core_lines.h"
#include "fuzz/fuzz_input.h"

namespace {

bool knownClass(const std::string& cls) {
  for (std::string_view known :
       {"", "core_dns", "core_address", "core_route", "core_outbound", "core_tun", "core_port",
        "core_geodata", "core_denied", "core_config", "core_exit"}) {
    if (cls == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::engine;
  auto input = vesk::fuzz::text(data, size);
  if (!knownClass(classifyCoreLine(input))) std::abort();

  // The first byte picks the chunk size, as the pipe would split the stream.
  std::size_t handed = 0;
  std::size_t pieces = 0;
  LineWriter lines([&](std::string_view line) {
    if (line.find('\n') != std::string_view::npos) std::abort();
    if (!knownClass(classifyCoreLine(line))) std::abort();
    handed += line.size();
    ++pieces;
  });
  std::string_view rest = input.empty() ? input : input.substr(1);
  const std::size_t chunk = input.empty() ? 1 : static_cast<std::uint8_t>(input[0]) + 1u;
  while (!rest.empty()) {
    std::string_view part = rest.substr(0, chunk);
    if (lines.write(part) != part.size()) std::abort();
    rest.remove_prefix(part.size());
  }
  // Nothing is made up: every byte handed over came in, and no more than one piece per byte.
  if (handed > input.size() || pieces > input.size() + 1) std::abort();
  return 0;
}
