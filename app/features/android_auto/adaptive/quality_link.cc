/*
 * Supplies the fallback link, the text that tells networks apart and the session of a signed-in
 * state.
 */
#include "features/android_auto/adaptive/quality_link.h"

namespace vesk {

const QualityLink& QualityLink::fallback() {
  static const QualityLink value{};
  return value;
}

std::string QualityLink::epoch() const {
  // The adapter takes no part; the fallback link gives "other///false".
  return transport + "/" + linkId + "/" + interface + "/" + (usable ? "true" : "false");
}

std::optional<QualitySession> qualitySessionFrom(const AuthState& state) {
  if (const auto* signedIn = std::get_if<AuthAuthenticated>(&state)) {
    return QualitySession{signedIn->account.accountId, signedIn->accessToken};
  }
  return std::nullopt;
}

}  // namespace vesk
