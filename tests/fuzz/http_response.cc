// What a server sends back: any bytes, arriving in pieces of any size, are cut into heads and
// read without a crash; a head taken never holds the blank line that ends it, and every
// refusal is a bad response.
#include <cstdlib>
#include <string>

#include "core/net/http_types.h"
#include "core/net/http_wire.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace vesk::net;

void readHead(const std::string& head) {
  if (head.find("\r\n\r\n") != std::string::npos) std::abort();
  const ResponseHead parsed = parseResponseHead(head);
  if (parsed.status < 0 || parsed.status > 999) std::abort();
  listHas(parsed.headers, "Transfer-Encoding", "chunked");
  listHas(parsed.headers, "Connection", "close");
  if (auto length = contentLength(parsed.headers); length && *length >= 1000000000000000000ull) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vesk::fuzz::text(data, size);
  if (input.empty()) return 0;
  // The first byte picks how much arrives at a time.
  const size_t piece = static_cast<std::uint8_t>(input[0]) + 1u;
  const std::string_view stream = input.substr(1);
  std::string pending;
  try {
    for (size_t at = 0; at < stream.size(); at += piece) {
      pending.append(stream.substr(at, piece));
      while (auto head = takeHead(pending)) readHead(*head);
    }
    // What is left, read as the lines of a chunked body.
    for (size_t at = 0; at < pending.size();) {
      const size_t end = pending.find('\n', at);
      const std::string_view line = std::string_view(pending).substr(at, end - at);
      try {
        if (chunkSize(line) > 0xFFFFFFFFFFFFFFFull) std::abort();
      } catch (const HttpError& e) {
        if (e.kind() != HttpErrorKind::badResponse) std::abort();
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  } catch (const HttpError& e) {
    if (e.kind() != HttpErrorKind::badResponse) std::abort();
  }
  return 0;
}
