// The sign-in and account records: any answer is read or refused with the records' own
// failures, never with another exception or a crash.
#include <cstdlib>

#include "common/json_read.h"
#include "core/auth/auth_records.h"
#include "core/model/failures.h"
#include "fuzz/fuzz_input.h"

namespace {

template <class Read>
void refusedOnlyAsRecords(Read read) {
  try {
    read();
  } catch (const vesk::JsonTypeFailure&) {
  } catch (const vesk::FormatFailure&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = vesk::fuzz::text(data, size);
  (void)vesk::parseIsoDateTime(std::string(text));
  auto doc = vesk::json::parse(text);
  if (!doc) return 0;
  refusedOnlyAsRecords([&] { (void)vesk::Account::fromJson(*doc); });
  refusedOnlyAsRecords([&] { vesk::DeviceInfo::fromJson(*doc); });
  refusedOnlyAsRecords([&] { (void)vesk::SubscriptionSummary::fromJson(*doc); });
  return 0;
}
