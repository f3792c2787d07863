// Which screen the session gate shows: a pure function of the privacy-notice flag and the
// sign-in state.
#pragma once

#include <optional>
#include <string>

#include "startup/session_source.h"

namespace vesk {

enum class GateScreen {
  kEmptyFrame,         // the privacy flag is still being read
  kPrivacyNotice,      // not accepted yet (or the flag could not be read)
  kSpinner,            // the saved session is being read
  kSavedSessionError,  // the keyring could not give the saved session
  kSignIn,
  kHome,
};

struct GateChoice {
  GateScreen screen = GateScreen::kEmptyFrame;
  // A new key builds a new screen; the home's key carries the account id, so another
  // account never sees the state of the previous one.
  std::string key;

  bool operator==(const GateChoice&) const = default;
};

// `privacyAccepted`: none while the flag loads.
GateChoice chooseGateScreen(std::optional<bool> privacyAccepted, const SessionView& session);

}  // namespace vesk
