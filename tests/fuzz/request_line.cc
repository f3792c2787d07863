// The engine's standard input: framing into lines, then each line as a request. Whatever the
// bytes, the reader ends the run, and every request it passes on keeps the request rules.
#include <cstdlib>

#include "engine/cancellation.h"
#include "engine/mailbox.h"
#include "engine/request.h"
#include "engine/request_reader.h"
#include "fuzz/fuzz_input.h"

namespace vesk::engine {
namespace {

void checkRequest(const ProfileRequest& request) {
  if (!validToken(request.token) || !validPreferredRoute(request)) std::abort();
  if (request.loadHints.size() > 4 || request.loadProbeHints.size() > 32) std::abort();
  for (const auto& hint : request.loadHints)
    if (!hint.valid()) std::abort();
  for (const auto& hint : request.loadProbeHints)
    if (!hint.valid()) std::abort();
}

}  // namespace
}  // namespace vesk::engine

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::engine;
  auto input = vesk::fuzz::text(data, size);
  vesk::fuzz::ChunkedInput reader(input);
  Cancellation run;
  Mailbox<ProfileRequest> queue;
  Listeners::Id id = queue.subscribe([&] {
    if (auto request = queue.take()) checkRequest(*request);
  });
  readRequests(reader, run, queue);
  queue.unsubscribe(id);
  if (!run.cancelled()) std::abort();
  // The whole input as one line, past the framing.
  if (auto request = parseRequest(input)) checkRequest(*request);
  return 0;
}
