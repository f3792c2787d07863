// Press feedback of a control: its content scales to 0.97 while the control is held.
#pragma once

#include <gtkmm/eventbox.h>

#include "core/theme/motion.h"

namespace vesk {

class ActionPressScale : public Gtk::EventBox {
 public:
  // Follows `control`'s pressed (active) state; `child` may be null (an empty box).
  ActionPressScale(Gtk::Widget& control, Gtk::Widget* child);
  ~ActionPressScale() override;

  double scaleNow() const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  int64_t now() const;
  void follow(Gtk::Widget& control);

  PressMotion motion_;
  guint tick_ = 0;
};

// The content of a pressable control, scaled while pressed; a managed widget.
Gtk::Widget* actionPressScale(Gtk::Widget& control, Gtk::Widget* child);

}  // namespace vesk
