/*
 * Reports the geometry, work area and scale of the monitor that shows the view. It tries the
 * monitor of the view's window, then the primary one, then the first in the list.
 */
#include "core/platform/services/screen_info.h"

#include "core/platform/services/platform_services.h"

#include <gtkmm.h>

namespace vesk::services {
namespace {

ScreenRect toRect(const Gdk::Rectangle& r) {
  return {r.get_x(), r.get_y(), r.get_width(), r.get_height()};
}

}  // namespace

void ScreenInfo::registerWith(Gtk::Widget& view) {
  PlatformServices::of(view).add(std::make_unique<ScreenInfo>(view));
}

std::optional<MonitorInfo> ScreenInfo::currentMonitor() const {
  auto display = view_.get_display();
  if (!display) return std::nullopt;
  Glib::RefPtr<Gdk::Monitor> monitor;
  auto* window = PlatformServices::windowOf(view_);
  // A window has no GDK window until it is realised.
  if (window != nullptr && window->get_realized()) {
    if (auto gdk = window->get_window()) monitor = display->get_monitor_at_window(gdk);
  }
  // Some displays name no primary monitor, so this can still be null.
  if (!monitor) monitor = display->get_primary_monitor();
  if (!monitor && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
  if (!monitor) return std::nullopt;

  Gdk::Rectangle frame;
  Gdk::Rectangle workArea;
  monitor->get_geometry(frame);
  // The work area leaves out space taken by desktop panels, where the platform reports it.
  monitor->get_workarea(workArea);
  return MonitorInfo{toRect(frame), toRect(workArea), monitor->get_scale_factor()};
}

}  // namespace vesk::services
