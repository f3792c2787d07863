/*
 * Gives the app its VPN controller and the default behaviour of the controller interface. The base
 * methods fail with an error naming the channel and the method, except the haptic cue, which
 * finishes quietly. The provider returns the override if one is set, otherwise a desktop
 * controller that is built once and fetches its token from the sign-in state.
 */
#include "features/android_auto/connection/auto_vpn.h"

#include <variant>

#include "features/android_auto/connection/desktop_auto_vpn.h"
#include "features/android_auto/connection/vpn_errors.h"
#include "features/auth/auth_notifier.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

[[noreturn]] void unanswered(const char* method) {
  throw MissingChannelReceiver(AutoVpn::channelName(), method);
}

AutoVpn*& overridden() {
  static AutoVpn* vpn = nullptr;
  return vpn;
}

Task<std::string> signedInToken() {
  // The state is read anew for each start, so a token renewed since the last one is picked up.
  const AuthState& state = authNotifierProvider().state();
  if (const auto* in = std::get_if<AuthAuthenticated>(&state)) co_return in->accessToken;
  throw VpnStateError("No active session");
}

// Kept for the whole run: an engine that outlives the app ends at the end of its input.
AutoVpn& appVpn() {
  static auto* vpn = [] {
    DesktopAutoVpn::Ports ports;
    ports.token = signedInToken;
    return new DesktopAutoVpn(std::move(ports));
  }();
  return *vpn;
}

}  // namespace

std::string AutoVpn::channelName() {
  std::string name(deployment::kAppId);
  name += "/auto_vpn";
  return name;
}

Task<void> AutoVpn::start(AutoProfile, bool) {
  // The co_return below is never reached, but it makes this a coroutine, so the error travels in
  // the task and not out of the call itself.
  unanswered("start");
  co_return;
}

Task<void> AutoVpn::stop() {
  unanswered("stop");
  co_return;
}

Task<AutoStatus> AutoVpn::status() {
  unanswered("status");
  co_return AutoStatus::disconnected;
}

Task<std::optional<nlohmann::json>> AutoVpn::connectionStats() {
  unanswered("connectionStats");
  co_return std::nullopt;
}

Task<void> AutoVpn::connectionHaptic(ConnectionHaptic) { co_return; }

Task<std::optional<std::string>> AutoVpn::activeRouteCountry(std::string, std::string) {
  unanswered("probeRoutes");
  co_return std::nullopt;
}

Task<void> AutoVpn::revealApp() {
  unanswered("revealApp");
  co_return;
}

Task<void> AutoVpn::openExtensionSettings() {
  unanswered("openExtensionSettings");
  co_return;
}

AutoVpn& autoVpnProvider() {
  // Looked up on every call: an override set before the first read keeps the desktop controller
  // from being built at all, while references handed out earlier stay as they were.
  if (overridden()) return *overridden();
  return appVpn();
}

void overrideAutoVpn(AutoVpn* vpn) { overridden() = vpn; }

}  // namespace vesk
