#include "core/theme/slow_frames.h"

#include <gtkmm.h>

namespace vesk {
namespace {

struct Driver {
  sigc::signal<void()> frames;
  sigc::connection timer;
};

Driver& driver() {
  static Driver* d = new Driver;  // main loop only; lives for the run
  return *d;
}

bool onTimer() {
  Driver& d = driver();
  d.frames.emit();
  if (d.frames.empty()) {
    d.timer.disconnect();
    return false;
  }
  return true;
}

}  // namespace

sigc::connection SlowFrames::connect(sigc::slot<void()> frame) {
  Driver& d = driver();
  sigc::connection c = d.frames.connect(std::move(frame));
  if (!d.timer.connected()) d.timer = Glib::signal_timeout().connect(&onTimer, kIntervalMs);
  return c;
}

bool SlowFrames::running() {
  Driver& d = driver();
  // A timer whose last motion went stops at its next turn; none is left to draw for.
  return d.timer.connected() && !d.frames.empty();
}

bool shownOnScreen(const Gtk::Widget& widget) {
  // Asked on every slow frame: through the C calls, without wrapping the toplevel and its
  // window for C++ each time.
  GtkWidget* w = const_cast<GtkWidget*>(widget.gobj());
  if (!gtk_widget_get_mapped(w)) return false;
  GtkWidget* toplevel = gtk_widget_get_toplevel(w);
  if (GdkWindow* window = toplevel ? gtk_widget_get_window(toplevel) : nullptr) {
    if (gdk_window_get_state(window) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) {
      return false;
    }
  }
  return true;
}

}  // namespace vesk
