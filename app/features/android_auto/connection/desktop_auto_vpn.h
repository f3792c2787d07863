// The VPN controller in use on the desktop: it starts the engine through pkexec, writes
// request lines to its input, turns its state lines into the status and coded failures, keeps
// the newest traffic frame and stops the engine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async/scheduler.h"
#include "features/android_auto/connection/auto_vpn.h"

namespace vesk {

class EngineProcess;

class DesktopAutoVpn final : public AutoVpn {
 public:
  struct Ports {
    // The signed-in user's access token; throws when there is none.
    std::function<Task<std::string>()> token;
    // Starts the engine process; throws EngineStartFailure. Unset: the installed engine.
    std::function<std::shared_ptr<EngineProcess>()> startEngine;
    // Null: the main loop.
    Scheduler* scheduler = nullptr;
  };

  explicit DesktopAutoVpn(Ports ports);
  ~DesktopAutoVpn() override;
  DesktopAutoVpn(const DesktopAutoVpn&) = delete;
  DesktopAutoVpn& operator=(const DesktopAutoVpn&) = delete;

  // "/usr/bin/pkexec" with the installed engine's path as its one argument.
  static std::vector<std::string> installedCommand();
  static std::shared_ptr<EngineProcess> startInstalled();
  // The request line (with its line feed) for the profile: keys in a fixed order.
  static std::string requestLine(const std::string& token, const AutoProfile& profile);

  Task<void> start(AutoProfile profile, bool onlyIfConnected = false) override;
  Task<void> stop() override;
  Task<AutoStatus> status() override;
  Task<std::optional<nlohmann::json>> connectionStats() override;

  // The status as it is now, without a wait.
  AutoStatus currentStatus() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk
