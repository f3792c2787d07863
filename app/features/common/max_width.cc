#include "features/common/max_width.h"

#include <gtkmm.h>

#include <algorithm>

namespace vesk {

MaxWidth::MaxWidth(Gtk::Widget& child, int max_width) : max_width_(max_width) {
  set_visible_window(false);
  // Centred and given its natural width, which is the cap: narrower space still shrinks it.
  set_halign(Gtk::ALIGN_CENTER);
  add(child);
}

void MaxWidth::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::EventBox::get_preferred_width_vfunc(minimum, natural);
  minimum = std::min(minimum, max_width_);
  natural = std::max(minimum, max_width_);
}

}  // namespace vesk
