// The app's item in the desktop's status-notifier tray, and the window's close and minimise
// rules that come with it: while a tray host shows the item, closing the window only hides it
// and minimising may hide it; without one, closing quits the app in order. Start-up
// initialises it before the root view runs and the app frame refreshes its menu on a language
// change.
//
// The home screen meets the tray only here: while the tray is enabled it binds itself as the
// tray's home with its command and quit hooks, passes every status it reads to `update`, and
// unbinds when it ends. The tray calls the home screen through those hooks alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/platform/services/system_tray.h"
#include "features/android_auto/connection/auto_status.h"

namespace Gtk {
class Widget;
}

namespace vesk {

class Lifecycle;
class Prefs;

class DesktopTray {
 public:
  // The menu's status action: the status the menu showed on the item that was chosen.
  using CommandHook = std::function<void(AutoStatus)>;
  // Awaited by the tray's quit before the window goes.
  using QuitHook = std::function<Task<void>()>;
  using MenuItem = services::TrayMenuItem;

  // The status-notifier item as the tray drives it.
  class Item {
   public:
    virtual ~Item() = default;
    virtual void setIcon() = 0;
    virtual void setMenu(const std::vector<MenuItem>& items) = 0;
    virtual void setClickHandler(std::function<void(const std::string& key)> handler) = 0;
  };

  // The app's window as the tray controls it.
  class Window {
   public:
    virtual ~Window() = default;
    virtual bool isMinimized() const = 0;
    virtual bool isVisible() const = 0;
    virtual void hide() = 0;
    // Restores a minimised window, shows it and gives it the focus.
    virtual void show() = 0;
    // While on, a close request reaches the close handler instead of closing the window.
    virtual void setPreventClose(bool on) = 0;
    virtual void destroy() = 0;
    virtual void setHandlers(std::function<void()> onMinimize, std::function<void()> onClose) = 0;
  };

  struct Ports {
    // The window control; throws (or gives null) where there is none.
    std::function<std::unique_ptr<Window>()> window;
    std::function<std::unique_ptr<Item>()> item;
    // Null or throwing: no store is kept and the switch is not saved.
    std::function<Prefs*()> prefs;
    // Whether a tray host shows this process's item now.
    std::function<Task<bool>()> hasTrayHost;
  };

  // Without ports: `initialize` leaves the tray disabled.
  DesktopTray();
  explicit DesktopTray(Ports ports);
  virtual ~DesktopTray();
  DesktopTray(const DesktopTray&) = delete;
  DesktopTray& operator=(const DesktopTray&) = delete;

  // The one tray of the app's run (a test's replacement while one is set).
  static DesktopTray& instance();
  // Not owned; nullptr goes back to the app's.
  static void overrideInstance(DesktopTray* tray);

  // The app's ports: the window and tray services of `view`, the app's preferences, the
  // watcher check for this process. The window ends through the lifecycle's exit request, so
  // what must stop before the app quits still stops.
  static Ports appPorts(Gtk::Widget& view, Lifecycle* lifecycle);
  // Before `initialize`.
  void setPorts(Ports ports);

  // Never fails: a tray that cannot start leaves the app without one.
  virtual Task<void> initialize();
  // Rebuilds the menu (in the current language) when the tray is enabled, without waiting.
  virtual void refresh();
  // True once `initialize` set the tray up.
  virtual bool enabled() const { return enabled_; }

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

  // Listeners of the item's menu and of the window.
  void onTrayMenuItemClick(const std::string& key);
  void onWindowMinimize();
  void onWindowClose();

  bool minimizeToTray() const { return minimizeToTray_; }
  bool quitting() const { return quitting_; }
  int64_t showGeneration() const { return showGeneration_; }
  // The menu from the state of this moment.
  std::vector<MenuItem> menuItems() const;

 private:
  Task<void> buildMenu();
  Task<void> show();
  Task<void> quit();
  Task<void> hideMinimized();
  Task<void> closeWindow();
  Task<bool> hasTrayHost();

  Ports ports_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<Item> item_;
  // Lets a step that waited find out whether the tray is still there.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  Prefs* prefs_ = nullptr;
  bool minimizeToTray_ = true;
  bool enabled_ = false;
  bool quitting_ = false;
  int64_t showGeneration_ = 0;
  const void* home_ = nullptr;
  CommandHook command_;
  QuitHook quit_;
  std::optional<AutoStatus> status_;
};

}  // namespace vesk
