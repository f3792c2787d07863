// The app's one handle on the VPN tunnel. For now only the stop that the session gate needs;
// the controller that drives the engine takes the provider's place.
#pragma once

#include "core/async/task.h"

namespace vesk {

class AutoVpn {
 public:
  virtual ~AutoVpn() = default;
  // Ends the tunnel; nothing to do when none runs.
  virtual Task<void> stop() = 0;
};

// The controller for the app's run, created on the first read.
AutoVpn& autoVpnProvider();
// Tests put their own controller in place (not owned); nullptr goes back to the app's.
void overrideAutoVpn(AutoVpn* vpn);

}  // namespace vesk
