#include "core/platform/services/system_tray.h"

#include "core/platform/services/platform_services.h"

namespace vesk::services {

void SystemTray::registerWith(Gtk::Widget& view) {
  PlatformServices::of(view).add(std::make_unique<SystemTray>());
}

}  // namespace vesk::services
