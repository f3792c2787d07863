// The notices answer, the preferences answer and the click payload: any body is read without
// an exception or a crash, and what is read keeps the readers' promises.
#include <cstdlib>

#include "core/net/url.h"
#include "core/notifications/notice_records.h"
#include "features/notifications/notice_tap.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk;
  auto body = fuzz::text(data, size);
  NoticeBatch batch = readNoticeBatch(body, 7);
  for (const AppNotice& notice : batch.items) {
    if (notice.id <= 0 || notice.title.empty()) std::abort();
    if (notice.url) {
      auto url = net::Url::parse(*notice.url);
      if (!url || url->scheme != "https") std::abort();
    }
    if (notice.action && notice.action->empty()) std::abort();
  }
  NoticePrefs prefs = readNoticePrefs(body);
  if (prefs.switches.size() < 4 || prefs.switches.size() > 5) std::abort();
  if (auto tap = NoticeTap::decode(body)) {
    // A decoded tap encodes to a payload that decodes to the same tap.
    if (NoticeTap::decode(tap->encode()) != tap) std::abort();
  }
  return 0;
}
