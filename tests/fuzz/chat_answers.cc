// The assistant and support chat answers: any body is read, or refused with the records' own
// failures, never with another exception or a crash; a read message keeps its id.
#include <cstdlib>

#include "common/json_read.h"
#include "core/chat/chat_records.h"
#include "core/model/failures.h"
#include "features/chat/support_answers.h"
#include "fuzz/fuzz_input.h"

namespace {

template <class Read>
void refusedOnlyAsRecords(Read read) {
  try {
    read();
  } catch (const vesk::JsonTypeFailure&) {
  } catch (const vesk::FormatFailure&) {
  } catch (const vesk::ChatApiException& e) {
    if (e.code() != vesk::ChatErrorCode::upstream) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  auto body = fuzz::text(data, size);
  refusedOnlyAsRecords([&] { (void)readChatHistory(body); });
  refusedOnlyAsRecords([&] { (void)readSendAnswer(body); });
  if (auto reply = readGuestReply(body); reply && reply->empty()) std::abort();
  if (auto max = readPhotoCapability(body); max && *max <= 0) std::abort();
  if (auto doc = json::parse(body)) {
    refusedOnlyAsRecords([&] { (void)ChatMessage::fromJson(*doc); });
    refusedOnlyAsRecords([&] { (void)ChatAction::fromJson(*doc); });
  }
  if (auto page = readSupportPage(body)) {
    for (const auto& [id, message] : page->messages) {
      if (json::readInt(message, "id") != id) std::abort();
    }
  }
  if (auto sent = readSupportSent(body); sent && json::readInt(sent->second, "id") != sent->first) {
    std::abort();
  }
  (void)readSupportUnread(body);
  return 0;
}
