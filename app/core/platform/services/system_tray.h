// The system tray's place among the platform services: the app's status-notifier item and its
// menu. The item is shown only through a status-notifier watcher; without one there is no
// icon at all (no XEmbed stand-in), so nothing claims a tray that cannot bring the window back.
// Whenever the watcher's owner changes the item registers again.
#pragma once

#include "app_export.h"
#include "core/platform/services/platform_service.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Gtk {
class Widget;
}

typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;

namespace vesk::services {

// One entry of the item's menu.
struct TrayMenuItem {
  // Fresh for every item of every menu.
  int id = 0;
  // "normal", "checkbox" or "separator".
  std::string type;
  // What a click reports; empty for items that report nothing.
  std::string key;
  bool enabled = true;
  std::string label;
  bool checked = false;
};

class SystemTray : public PlatformService {
 public:
  static constexpr std::string_view kName = "system_tray";
  VESK_APP_EXPORT static void registerWith(Gtk::Widget& view);

  SystemTray() = default;
  ~SystemTray() override;
  std::string_view name() const override { return kName; }

  // Creates the item with the icon `iconName`, looked up first in `iconThemePath` (may be
  // empty). A second call changes the icon. Throws when there is no session bus.
  void setIcon(const std::string& id, const std::string& iconName,
               const std::string& iconThemePath);
  // Replaces the whole menu.
  void setMenu(const std::vector<TrayMenuItem>& items);
  // Called with the key of a clicked item that has one.
  void setClickHandler(std::function<void(const std::string&)> handler);

  AppIndicator* indicator() const { return indicator_; }

 private:
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::function<void(const std::string&)> onClick_;
};

}  // namespace vesk::services
