#include "features/common/cosmic_background.h"

#include <gtkmm.h>

namespace vesk {

CosmicBackground::CosmicBackground(Gtk::Widget& child, int star_count) : star_count_(star_count) {
  set_visible_window(false);
  set_app_paintable(true);
  add(child);
}

bool CosmicBackground::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  int scale = get_scale_factor();
  auto picture = cache_.picture(get_allocated_width(), get_allocated_height(), scale, star_count_);
  cr->save();
  cr->scale(1.0 / scale, 1.0 / scale);
  cr->set_source(picture, 0, 0);
  cr->paint();
  cr->restore();
  return Gtk::EventBox::on_draw(cr);
}

}  // namespace vesk
