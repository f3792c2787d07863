/*
 * Maps the privacy flag and the session to a screen and its key. The flag is tested first, so the
 * session has no influence until the notice is accepted.
 */
#include "startup/gate_choice.h"

namespace vesk {

GateChoice chooseGateScreen(std::optional<bool> privacyAccepted, const SessionView& session) {
  if (!privacyAccepted) return {GateScreen::kEmptyFrame, "frame"};
  if (!*privacyAccepted) return {GateScreen::kPrivacyNotice, "privacy"};
  switch (session.kind) {
    case SessionKind::kAuthenticated:
      return {GateScreen::kHome, "home:" + std::to_string(session.accountId)};
    case SessionKind::kSavedSessionUnavailable:
      return {GateScreen::kSavedSessionError, "saved-session"};
    case SessionKind::kInitial:
      return {GateScreen::kSpinner, "spinner"};
    case SessionKind::kUnauthenticated:
      break;
  }
  // Placed after the switch so that a kind outside the enumerators also ends at sign-in.
  return {GateScreen::kSignIn, "login"};
}

}  // namespace vesk
