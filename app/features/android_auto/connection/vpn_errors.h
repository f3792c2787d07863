// The failures a start of the VPN controller ends with. Besides these: TimeoutError (core/async)
// after the wait for "connected".
#pragma once

#include <stdexcept>
#include <string>

#include "core/model/failures.h"

namespace vesk {

// A failure with a code that the home screen shows and reports: "engine_" and the engine's
// reason, "permission" or "tunnel".
class VpnPlatformError : public std::runtime_error {
 public:
  explicit VpnPlatformError(std::string code)
      : std::runtime_error("VPN failure " + code), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// A failure that carries only its fixed text ("Tunnel stopped", "Connection cancelled", ...).
struct VpnStateError : StateFailure {
  using StateFailure::StateFailure;
};

// The engine program could not be started at all (pkexec missing, for example).
struct EngineStartFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A call on the VPN method channel, which no native side answers on this platform.
class MissingChannelReceiver : public std::runtime_error {
 public:
  MissingChannelReceiver(const std::string& channel, const std::string& method)
      : std::runtime_error("No receiver for " + method + " on channel " + channel) {}
};

}  // namespace vesk
