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

}  // namespace vesk
