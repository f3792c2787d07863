// The view that will drive the background measurements from the application lifecycle and
// the sign-in state. For now it only holds its child.
#pragma once

#include <gtkmm/eventbox.h>

namespace vesk {

class AdaptiveLifecycle : public Gtk::EventBox {
 public:
  explicit AdaptiveLifecycle(Gtk::Widget& child);
};

}  // namespace vesk
