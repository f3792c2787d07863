// The app's start-up, in order: licence entries, interface language, the service tunnel's
// start (not waited for), the lifecycle hooks, the tray, then the root view.
#pragma once

#include <functional>
#include <vector>

#include "core/async/task.h"
#include "core/platform/lifecycle.h"

namespace vesk {

class DesktopTray;
class Prefs;

class AppStartup {
 public:
  struct Ports {
    Prefs* prefs = nullptr;
    Lifecycle* lifecycle = nullptr;
    DesktopTray* tray = nullptr;
    // The service tunnel's start, re-check and stop.
    std::function<Task<void>()> ensureTunnelStarted;
    std::function<Task<void>()> resumeTunnel;
    std::function<Task<void>()> stopTunnel;
    std::function<void()> runAutoApp;
  };

  explicit AppStartup(Ports ports);
  AppStartup(const AppStartup&) = delete;
  AppStartup& operator=(const AppStartup&) = delete;

  // The hooks stay installed for as long as this object lives.
  Task<void> run();

 private:
  Ports ports_;
  std::vector<Lifecycle::Registration> hooks_;
};

}  // namespace vesk
