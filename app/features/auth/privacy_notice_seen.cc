/*
 * Holds an accepted flag in memory and mirrors it to a store; a store that is null or throws a
 * std::exception leaves the flag usable for the run.
 */
#include "features/auth/privacy_notice_seen.h"

#include <exception>

#include "core/platform/prefs.h"

namespace vesk {

PrivacyNoticeSeen::PrivacyNoticeSeen(Prefs* prefs) : prefs_(prefs) {}

bool PrivacyNoticeSeen::build() {
  bool seen = false;
  if (prefs_) {
    try {
      seen = prefs_->getBool(kPrivacyNoticeKey).value_or(false);
    } catch (const std::exception&) {
      seen = false;
    }
  }
  value_ = seen;
  return seen;
}

void PrivacyNoticeSeen::accept() {
  value_ = true;
  // Emitted after value_ is set, so a listener that reads value() already sees true.
  changed_.emit(true);
  if (!prefs_) return;
  try {
    prefs_->setBool(kPrivacyNoticeKey, true);
  } catch (const std::exception&) {
    // Shown again at the next start; this run goes on.
  }
}

PrivacyNoticeSeen& privacyNoticeProvider(Prefs* prefs) {
  static PrivacyNoticeSeen seen(prefs);
  // A static initialiser runs once, so later calls neither read again nor use their prefs
  // argument.
  static const bool read = seen.build() || true;
  (void)read;
  return seen;
}

}  // namespace vesk
