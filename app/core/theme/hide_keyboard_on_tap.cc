#include "core/theme/hide_keyboard_on_tap.h"

#include <gtkmm.h>

namespace vesk {

HideKeyboardOnTap::HideKeyboardOnTap(Gtk::Widget& child) {
  set_visible_window(false);
  set_above_child(false);
  add_events(Gdk::BUTTON_PRESS_MASK);
  add(child);
}

bool HideKeyboardOnTap::on_button_press_event(GdkEventButton*) {
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel()); window && window->get_focus()) {
    // The focused widget gives the focus up: a text field closes its input method.
    window->unset_focus();
  }
  return false;
}

}  // namespace vesk
