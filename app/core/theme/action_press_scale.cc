/*
 * A change of the control's state flags feeds the pressed state into motion_, and a tick callback
 * then redraws while the motion runs. on_draw asks motion_ for the current scale and draws the
 * child with it. Both use frame time, so they agree on the progress.
 */
#include "core/theme/action_press_scale.h"

#include <gtkmm.h>

namespace vesk {

ActionPressScale::ActionPressScale(Gtk::Widget& control, Gtk::Widget* child) {
  set_visible_window(false);
  add(child ? *child : *Gtk::make_managed<Gtk::Box>());
  follow(control);
}

ActionPressScale::~ActionPressScale() {
  // A widget its container destroyed has no object left, and its ticks went with it.
  if (tick_ && gobj()) remove_tick_callback(tick_);
}

int64_t ActionPressScale::now() const { return frameTimeOf(*this); }

void ActionPressScale::follow(Gtk::Widget& control) {
  // track_obj disconnects the lambda when this widget is destroyed, as the control may outlive it.
  control.signal_state_flags_changed().connect(sigc::track_obj(
      [this, &control](Gtk::StateFlags) {
        bool pressed = (control.get_state_flags() & Gtk::STATE_FLAG_ACTIVE) != 0;
        motion_.setPressed(pressed, now(), animationsEnabled(this) && get_mapped());
        queue_draw();
        // A press during a running motion reuses the existing tick instead of adding a second.
        if (motion_.runningAt(now()) && !tick_) {
          tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
            queue_draw();
            if (motion_.runningAt(clock->get_frame_time())) return true;
            // Returning false removes the callback, so the id must be cleared or the destructor
            // would remove it again.
            tick_ = 0;
            return false;
          });
        }
      },
      *this));
}

double ActionPressScale::scaleNow() const { return motion_.scaleAt(now()); }

bool ActionPressScale::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  double scale = scaleNow();
  if (scale == 1.0) return Gtk::EventBox::on_draw(cr);
  // Drawing only: the control keeps its size and its input area.
  double cx = get_allocated_width() / 2.0, cy = get_allocated_height() / 2.0;
  cr->save();
  // Scales about the centre: at width 100 and scale 0.97 the edges move to 1.5 and 98.5, while 50
  // stays.
  cr->translate(cx, cy);
  cr->scale(scale, scale);
  cr->translate(-cx, -cy);
  bool handled = Gtk::EventBox::on_draw(cr);
  cr->restore();
  return handled;
}

Gtk::Widget* actionPressScale(Gtk::Widget& control, Gtk::Widget* child) {
  return Gtk::make_managed<ActionPressScale>(control, child);
}

}  // namespace vesk
