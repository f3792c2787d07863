// The app's item in the desktop's status-notifier tray. Start-up initialises it before the
// root view runs and the app frame refreshes its menu on a language change; until the tray
// itself is built both do nothing and the app runs without a tray.
#pragma once

#include "core/async/task.h"

namespace vesk {

class DesktopTray {
 public:
  virtual ~DesktopTray() = default;

  // The one tray of the app's run (a test's replacement while one is set).
  static DesktopTray& instance();
  // Not owned; nullptr goes back to the app's tray.
  static void overrideInstance(DesktopTray* tray);

  // Never fails: a tray that cannot start leaves the app without one.
  virtual Task<void> initialize() { co_return; }
  // Rebuilds the menu (in the current language) when the tray is enabled.
  virtual void refresh() {}
};

}  // namespace vesk
