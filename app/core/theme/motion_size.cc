#include "core/theme/motion_size.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>

namespace vesk {

MotionSize::MotionSize(Gtk::Widget& child, float xalign, float yalign)
    : xalign_(xalign), yalign_(yalign) {
  set_visible_window(false);
  add(child);
}

MotionSize::~MotionSize() {
  // A widget its container destroyed has no object left, and its ticks went with it.
  if (tick_ && gobj()) remove_tick_callback(tick_);
}

int64_t MotionSize::now() const { return frameTimeOf(*this); }

// Returns the size to request for a child that asks for `target`: the first request and
// every request with animations disabled or while unmapped take the target at once.
int MotionSize::follow(Tween& tween, int target) const {
  int64_t t = now();
  if (tween.target() != target) {
    bool animate = tween.target() >= 0 && get_mapped() && animationsEnabled(this);
    tween.animateTo(target, t, animate);
    if (animate) ensureTick();
  }
  return static_cast<int>(std::lround(tween.valueAt(t)));
}

int MotionSize::followHeight(int width, int target) const {
  if (allocatedWidth_ < 0 || width == allocatedWidth_) return follow(height_, target);
  const int64_t t = now();
  return height_.runningAt(t) ? static_cast<int>(std::lround(height_.valueAt(t))) : target;
}

void MotionSize::ensureTick() const {
  if (tick_) return;
  auto* self = const_cast<MotionSize*>(this);
  tick_ = self->add_tick_callback([self](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    self->queue_resize();
    int64_t t = clock->get_frame_time();
    if (self->width_.runningAt(t) || self->height_.runningAt(t)) return true;
    self->tick_ = 0;
    return false;
  });
}

void MotionSize::get_preferred_width_vfunc(int& minimum, int& natural) const {
  const Gtk::Widget* child = get_child();
  if (!child || !child->get_visible()) {
    minimum = natural = 0;
    return;
  }
  int child_min = 0, child_nat = 0;
  child->get_preferred_width(child_min, child_nat);
  natural = follow(width_, child_nat);
  // The child keeps its own minimum and is clipped while the frame is smaller.
  minimum = std::min(child_min, natural);
}

void MotionSize::get_preferred_height_vfunc(int& minimum, int& natural) const {
  const Gtk::Widget* child = get_child();
  if (!child || !child->get_visible()) {
    minimum = natural = 0;
    return;
  }
  int child_min = 0, child_nat = 0;
  child->get_preferred_height(child_min, child_nat);
  natural = followHeight(-1, child_nat);
  minimum = std::min(child_min, natural);
}

void MotionSize::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  const Gtk::Widget* child = get_child();
  if (!child || !child->get_visible()) {
    minimum = natural = 0;
    return;
  }
  int child_min = 0, child_nat = 0;
  child->get_preferred_height_for_width(width, child_min, child_nat);
  natural = followHeight(width, child_nat);
  minimum = std::min(child_min, natural);
}

void MotionSize::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  Gtk::Widget* child = get_child();
  if (!child || !child->get_visible()) return;
  int min = 0, nat_w = 0, nat_h = 0;
  child->get_preferred_width(min, nat_w);
  int w = std::max(nat_w, allocation.get_width());
  child->get_preferred_height_for_width(w, min, nat_h);
  int h = std::max(nat_h, allocation.get_height());
  if (allocation.get_width() != allocatedWidth_) {
    // A new width is a resize, not a change of the content: the height follows at once.
    allocatedWidth_ = allocation.get_width();
    int at_width = 0;
    child->get_preferred_height_for_width(allocatedWidth_, min, at_width);
    if (!height_.runningAt(now())) height_.animateTo(at_width, now(), false);
  }
  Gtk::Allocation placed;
  placed.set_x(allocation.get_x() + static_cast<int>((allocation.get_width() - w) * xalign_));
  placed.set_y(allocation.get_y() + static_cast<int>((allocation.get_height() - h) * yalign_));
  placed.set_width(w);
  placed.set_height(h);
  child->size_allocate(placed);
  // Our clip stays our own rectangle: the overhanging child is cut, not drawn over others.
  set_clip(allocation);
}

bool MotionSize::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->save();
  cr->rectangle(0, 0, get_allocated_width(), get_allocated_height());
  cr->clip();
  bool handled = Gtk::EventBox::on_draw(cr);
  cr->restore();
  return handled;
}

}  // namespace vesk
