#include "core/theme/motion_entrance.h"

#include <gtkmm.h>

namespace vesk {

MotionEntrance::MotionEntrance(Gtk::Widget& child, double offset) : motion_(offset) {
  set_visible_window(false);
  add(child);
}

MotionEntrance::~MotionEntrance() {
  // A widget its container destroyed has no object left, and its ticks went with it.
  if (tick_ && gobj()) remove_tick_callback(tick_);
}

int64_t MotionEntrance::now() const { return frameTimeOf(*this); }

void MotionEntrance::on_map() {
  Gtk::EventBox::on_map();
  if (!started_) restart();
}

void MotionEntrance::restart() {
  started_ = true;
  motion_.start(now(), animationsEnabled(this));
  apply();
  if (motion_.runningAt(now()) && !tick_) {
    tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
      apply();
      if (motion_.runningAt(clock->get_frame_time())) return true;
      tick_ = 0;
      return false;
    });
  }
}

double MotionEntrance::opacityNow() const { return motion_.opacityAt(now()); }
double MotionEntrance::shiftNow() const { return motion_.shiftAt(now()); }

void MotionEntrance::apply() {
  set_opacity(opacityNow());
  queue_allocate();
}

void MotionEntrance::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::EventBox::on_size_allocate(allocation);
  // The shift moves the drawing only; the layout around keeps the child's place.
  double shift = shiftNow();
  if (auto* child = get_child(); child && shift != 0) {
    Gtk::Allocation moved = allocation;
    moved.set_y(allocation.get_y() + static_cast<int>(shift));
    child->size_allocate(moved);
  }
}

}  // namespace vesk
