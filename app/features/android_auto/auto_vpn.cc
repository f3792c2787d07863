#include "features/android_auto/auto_vpn.h"

#include <memory>

namespace vesk {
namespace {

// Until the engine controller exists there is no tunnel to end.
class IdleAutoVpn final : public AutoVpn {
 public:
  Task<void> stop() override { co_return; }
};

AutoVpn*& overridden() {
  static AutoVpn* vpn = nullptr;
  return vpn;
}

}  // namespace

AutoVpn& autoVpnProvider() {
  if (overridden()) return *overridden();
  static IdleAutoVpn vpn;
  return vpn;
}

void overrideAutoVpn(AutoVpn* vpn) { overridden() = vpn; }

}  // namespace vesk
