// Ends text entry on any tap that no control inside consumed.
#pragma once

#include <gtkmm/eventbox.h>

namespace vesk {

class HideKeyboardOnTap : public Gtk::EventBox {
 public:
  explicit HideKeyboardOnTap(Gtk::Widget& child);

 protected:
  // Reached only by presses that the controls inside left unhandled.
  bool on_button_press_event(GdkEventButton* event) override;
};

}  // namespace vesk
