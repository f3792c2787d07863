// Animated size changes: when the child's natural size changes, this widget's size follows
// over 220 ms (ease-in-out cubic) with the child anchored at the given alignment.
#pragma once

#include <gtkmm/eventbox.h>

#include "core/theme/motion.h"

namespace vesk {

class MotionSize : public Gtk::EventBox {
 public:
  // `xalign`, `yalign` in [0, 1]: where the child sits while the size moves (0, 0 is top left).
  MotionSize(Gtk::Widget& child, float xalign, float yalign);
  ~MotionSize() override;

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  int64_t now() const;
  int follow(Tween& tween, int target) const;
  // The height to request for `width`: only the width the child was last given drives the
  // animation, so measuring at other widths never starts it over.
  int followHeight(int width, int target) const;
  void ensureTick() const;

  float xalign_, yalign_;
  mutable Tween width_{-1, kEaseInOutCubic, kSizeChangeUs};
  mutable Tween height_{-1, kEaseInOutCubic, kSizeChangeUs};
  mutable guint tick_ = 0;
  int allocatedWidth_ = -1;
};

}  // namespace vesk
