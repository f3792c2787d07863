// Keeps its child at most a given width, centred in wider space.
#pragma once

#include <gtkmm/eventbox.h>

namespace vesk {

class MaxWidth : public Gtk::EventBox {
 public:
  MaxWidth(Gtk::Widget& child, int max_width);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  int max_width_;
};

}  // namespace vesk
