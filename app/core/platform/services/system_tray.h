// The system tray's place among the platform services: the status-notifier item and its
// menu are attached here by the app's tray.
#pragma once

#include "core/platform/services/platform_service.h"

#include <string_view>

namespace Gtk {
class Widget;
}

namespace vesk::services {

class SystemTray : public PlatformService {
 public:
  static constexpr std::string_view kName = "system_tray";
  static void registerWith(Gtk::Widget& view);

  SystemTray() = default;
  std::string_view name() const override { return kName; }
};

}  // namespace vesk::services
