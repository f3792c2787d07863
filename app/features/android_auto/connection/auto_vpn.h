// The app's one handle on the VPN tunnel. The contract's own form goes over the VPN method
// channel, which no native side answers on this platform: the desktop controller replaces
// start, stop, status and connectionStats, and the rest fail as the channel does.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "core/async/task.h"
#include "features/android_auto/connection/auto_profile.h"
#include "features/android_auto/connection/auto_status.h"

namespace vesk {

class AutoVpn {
 public:
  virtual ~AutoVpn() = default;

  // Connects with the profile, or moves a running tunnel to it.
  virtual Task<void> start(AutoProfile profile, bool onlyIfConnected = false);
  // Ends the tunnel.
  virtual Task<void> stop();
  virtual Task<AutoStatus> status();
  // The newest traffic frame (an object), or none.
  virtual Task<std::optional<nlohmann::json>> connectionStats();
  // Swallows the channel's failure: a missing cue is nothing to report.
  virtual Task<void> connectionHaptic(ConnectionHaptic cue);
  // The two-letter country of the route, or none; the channel's failure reaches the caller.
  virtual Task<std::optional<std::string>> activeRouteCountry(std::string profile, std::string tag);
  virtual Task<void> revealApp();
  virtual Task<void> openExtensionSettings();

  // The channel's name: the application identifier and "/auto_vpn".
  static std::string channelName();
};

// The controller for the app's run, created on the first read: a desktop controller whose
// token comes from the sign-in state. An engine left from an earlier run is never adopted.
AutoVpn& autoVpnProvider();
// Tests put their own controller in place (not owned); nullptr goes back to the app's.
void overrideAutoVpn(AutoVpn* vpn);

}  // namespace vesk
