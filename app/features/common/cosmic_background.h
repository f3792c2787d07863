// The starfield drawn behind a child.
#pragma once

#include <gtkmm/eventbox.h>

#include "features/common/starfield_painter.h"

namespace vesk {

class CosmicBackground : public Gtk::EventBox {
 public:
  CosmicBackground(Gtk::Widget& child, int star_count);

  int starCount() const { return star_count_; }
  // How often the picture was painted (once per size, scale and star count).
  int renders() const { return cache_.renders(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  int star_count_;
  StarfieldCache cache_;
};

}  // namespace vesk
