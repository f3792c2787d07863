#include "features/android_auto/desktop_tray.h"

namespace vesk {
namespace {

DesktopTray*& overridden() {
  static DesktopTray* tray = nullptr;
  return tray;
}

}  // namespace

DesktopTray& DesktopTray::instance() {
  if (overridden()) return *overridden();
  static DesktopTray tray;
  return tray;
}

void DesktopTray::overrideInstance(DesktopTray* tray) { overridden() = tray; }

void DesktopTray::update(std::optional<AutoStatus> status) {
  if (status == status_) return;
  status_ = status;
  refresh();
}

void DesktopTray::bindHome(const void* home, CommandHook command, QuitHook quit) {
  home_ = home;
  command_ = std::move(command);
  quit_ = std::move(quit);
}

void DesktopTray::unbindHome(const void* home) {
  if (home_ != home) return;
  home_ = nullptr;
  command_ = nullptr;
  quit_ = nullptr;
}

}  // namespace vesk
