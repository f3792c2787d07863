// The app's item in the desktop's status-notifier tray. Start-up initialises it before the
// root view runs and the app frame refreshes its menu on a language change; until the tray
// itself is built both do nothing and the app runs without a tray.
//
// The home screen meets the tray only here: while the tray is enabled it binds itself as the
// tray's home with its command and quit hooks, passes every status it reads to `update`, and
// unbinds when it ends.
#pragma once

#include <functional>
#include <optional>

#include "core/async/task.h"
#include "features/android_auto/connection/auto_status.h"

namespace vesk {

class DesktopTray {
 public:
  // The menu's status action: the status the menu showed on the item that was chosen.
  using CommandHook = std::function<void(AutoStatus)>;
  // Awaited by the tray's quit before the window goes.
  using QuitHook = std::function<Task<void>()>;

  virtual ~DesktopTray() = default;

  // The one tray of the app's run (a test's replacement while one is set).
  static DesktopTray& instance();
  // Not owned; nullptr goes back to the app's.
  static void overrideInstance(DesktopTray* tray);

  // Never fails: a tray that cannot start leaves the app without one.
  virtual Task<void> initialize() { co_return; }
  // Rebuilds the menu (in the current language) when the tray is enabled.
  virtual void refresh() {}
  // True once `initialize` set the tray up.
  virtual bool enabled() const { return false; }

  // Stores a changed status and rebuilds the menu; none is an unknown status.
  void update(std::optional<AutoStatus> status);
  const std::optional<AutoStatus>& status() const { return status_; }

  // The bound home screen (an identity only; never called through).
  void bindHome(const void* home, CommandHook command, QuitHook quit);
  // Clears the binding when `home` is the bound one.
  void unbindHome(const void* home);
  bool isHome(const void* home) const { return home != nullptr && home_ == home; }
  const void* home() const { return home_; }
  const CommandHook& commandHook() const { return command_; }
  const QuitHook& quitHook() const { return quit_; }

 private:
  std::optional<AutoStatus> status_;
  const void* home_ = nullptr;
  CommandHook command_;
  QuitHook quit_;
};

}  // namespace vesk
