// The route containers' connect and history answers: any body is read or refused, never a
// crash, and a connect answer that is read keeps the rules of what was asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/json_read.h"
#include "common/text.h"
#include "features/android_auto/connection/container_answers.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vesk::fuzz::text(data, size);
  const std::string known = "aaaaaaaaaaaaaaaaaaaaaaaa";
  vesk::ConnectExpectation asks[4];
  asks[0].known = {known, "bbbbbbbbbbbbbbbbbbbbbbbb"};
  asks[1].autoMode = true;  // exploring: no snapshot routes
  asks[2].probe = true;
  asks[2].route = "cccccccccccccccccccccccc";
  asks[3].autoMode = false;
  asks[3].route = known;
  asks[3].known = {known};
  for (const auto& ask : asks) {
    auto answer = vesk::readConnectAnswer(body, ask);
    if (!answer) continue;
    if (answer->tags.empty() || !answer->directory.revision) std::abort();
    if (answer->exploring && answer->tags.size() > 4) std::abort();
    if (ask.route && (answer->tags.size() != 1 || answer->tags.begin()->second != *ask.route))
      std::abort();
    for (const auto& [tag, id] : answer->tags) {
      if (!vesk::isLowerHex(id, 24)) std::abort();
      if (!answer->exploring && !ask.probe && !ask.known.count(id)) std::abort();
    }
    if (!vesk::json::parse(answer->source)) std::abort();
    if (answer->attemptIssuedAt && (*answer->attemptIssuedAt < 0)) std::abort();
  }
  for (int status : {204, 403, 422, 429, 500}) {
    const bool settled = vesk::failureRecordSettled(status, body);
    if (status == 204 && !settled) std::abort();
    if ((status == 429 || status == 500) && settled) std::abort();
  }
  return 0;
}
