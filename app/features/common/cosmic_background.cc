/*
 * Paints a cached picture across the whole allocation, then has the base class draw the child over
 * it.
 */
#include "features/common/cosmic_background.h"

#include <gtkmm.h>

namespace vesk {

CosmicBackground::CosmicBackground(Gtk::Widget& child, int star_count) : star_count_(star_count) {
  // Without a window of its own the event box paints straight onto its parent's.
  set_visible_window(false);
  set_app_paintable(true);
  add(child);
}

bool CosmicBackground::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int scale = get_scale_factor();
  const int width = get_allocated_width(), height = get_allocated_height();
  auto target = cr->get_target();
  auto picture = cache_.pictureLike(target, width, height, scale, star_count_);
  // Either picture carries the device scale.
  cr->set_source(picture, 0, 0);
  cr->paint();
  return Gtk::EventBox::on_draw(cr);
}

}  // namespace vesk
