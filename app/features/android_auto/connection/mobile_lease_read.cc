// Reading the offline lease from the secure credential store (apart from its decoding, so that the
// fuzz harness of the decoder builds without the keyring).
#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/platform/app_prefs.h"
#include "core/platform/prefs.h"
#include "core/platform/secure_store.h"
#include "features/android_auto/connection/mobile_lease.h"

namespace vesk {
namespace {

constexpr int64_t kStoreReadLimitMs = 2000;

}  // namespace

Task<std::optional<AutoProfile>> MobileLease::read(AuthAuthenticated auth, std::string transport,
                                                   std::optional<std::string> country,
                                                   Ports ports) {
  try {
    if (transport != "cellular") co_return std::nullopt;
    auto leaseKey = key(auth);
    if (!leaseKey) co_return std::nullopt;
    const int64_t seen = versionOf(*leaseKey);
    Prefs& prefs = ports.prefs ? *ports.prefs : appPrefs();
    if (denied(*leaseKey) || prefs.getBool(*leaseKey + "_blocked") == true) {
      co_return std::nullopt;
    }
    Scheduler& scheduler = ports.scheduler ? *ports.scheduler : MainLoopScheduler::instance();
    // The keyring store keeps no state of its own; one serves every read, also one that goes
    // on after its time limit.
    static LibsecretStore keyring;
    SecureStore* store = ports.store ? ports.store : &keyring;
    auto stored = co_await withTimeout(scheduler, kStoreReadLimitMs, store->read(*leaseKey));
    if (versionOf(*leaseKey) != seen || denied(*leaseKey)) co_return std::nullopt;
    if (!stored || !*stored) co_return std::nullopt;
    // A longer text, in characters or bytes, is refused by the decoder (base64 is ASCII).
    const std::string& text = **stored;
    auto lease = decodeStored(text);
    if (!lease) co_return std::nullopt;
    co_return select(*lease, auth, country, scheduler.wallMs() / 1000);
  } catch (...) {
    vesk::diag::caught("reading the mobile lease");
    co_return std::nullopt;
  }
}

}  // namespace vesk
