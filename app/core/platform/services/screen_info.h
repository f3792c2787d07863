// The geometry and scale of the monitor that shows the app's window.
#pragma once

#include "app_export.h"
#include "core/platform/services/platform_service.h"

#include <optional>
#include <string_view>

namespace Gtk {
class Widget;
}

namespace vesk::services {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct MonitorInfo {
  ScreenRect frame;     // the whole monitor, in application pixels
  ScreenRect workArea;  // without panels and docks
  int scaleFactor = 1;
};

class ScreenInfo : public PlatformService {
 public:
  static constexpr std::string_view kName = "screen_info";
  VESK_APP_EXPORT static void registerWith(Gtk::Widget& view);

  explicit ScreenInfo(Gtk::Widget& view) : view_(view) {}
  std::string_view name() const override { return kName; }

  // The monitor of the window; before the window is on screen, the primary monitor (or
  // the first one). None when the display has no monitor at all.
  std::optional<MonitorInfo> currentMonitor() const;

 private:
  Gtk::Widget& view_;
};

}  // namespace vesk::services
