#include "startup/app_startup.h"

#include "core/i18n/load_app_lang.h"
#include "core/licences/licence_registry.h"
#include "features/android_auto/desktop_tray.h"

namespace vesk {

AppStartup::AppStartup(Ports ports) : ports_(std::move(ports)) {}

Task<void> AppStartup::run() {
  registerAppLicences();
  loadAppLang(ports_.prefs);

  // The app never waits for the tunnel: until an entry is active every request goes direct.
  spawn(ports_.ensureTunnelStarted(), "starting the service tunnel");

  // The ports are copied into the hooks, which may outlive this coroutine's frame.
  auto resume = ports_.resumeTunnel;
  auto stop = ports_.stopTunnel;
  hooks_.push_back(ports_.lifecycle->onStateChanged([resume, stop](AppState state) {
    if (state == AppState::kResumed) {
      spawn(resume(), "resuming the app");
    } else if (state == AppState::kDetached) {
      // Nothing can wait at shutdown; the stop only gets started.
      spawn(stop(), "stopping the app");
    }
  }));
  // An exit request ends the tunnel core before the app goes, so no orphan is left.
  hooks_.push_back(ports_.lifecycle->addExitHook([stop] { return stop(); }));

  co_await ports_.tray->initialize();
  ports_.runAutoApp();
}

}  // namespace vesk
