/*
 * Supplies animations with a clock and with the desktop's choice to have them at all.
 */
#include "core/theme/motion.h"

#include <gtkmm.h>

namespace vesk {

int64_t frameTimeOf(const Gtk::Widget& widget) {
  auto* clock = gtk_widget_get_frame_clock(const_cast<GtkWidget*>(widget.gobj()));
  // A widget that is not realized may have no frame clock; the monotonic clock is in microseconds
  // too.
  return clock ? gdk_frame_clock_get_frame_time(clock) : g_get_monotonic_time();
}

bool animationsEnabled(const Gtk::Widget* widget) {
  GtkSettings* settings = nullptr;
  if (widget && widget->has_screen()) {
    settings =
        gtk_settings_get_for_screen(gtk_widget_get_screen(const_cast<GtkWidget*>(widget->gobj())));
  } else {
    settings = gtk_settings_get_default();
  }
  // Without settings, as when there is no display, animations count as off.
  if (!settings) return false;
  gboolean enabled = TRUE;
  g_object_get(settings, "gtk-enable-animations", &enabled, nullptr);
  return enabled;
}

MotionSheetStyle motionSheetStyleOf(bool animations_enabled) {
  return animations_enabled ? MotionSheetStyle{310, 240} : MotionSheetStyle{0, 0};
}

MotionSheetStyle motionSheetStyleOf(const Gtk::Widget& context) {
  return motionSheetStyleOf(animationsEnabled(&context));
}

}  // namespace vesk
