// A screen's entrance: its child fades in and slides up when first shown.
#pragma once

#include <gtkmm/eventbox.h>

#include "core/theme/motion.h"

namespace vesk {

class MotionEntrance : public Gtk::EventBox {
 public:
  // `offset`: logical pixels the child starts below its place (0 fades only).
  MotionEntrance(Gtk::Widget& child, double offset);
  ~MotionEntrance() override;

  // A new key on the screen: runs the entrance again.
  void restart();

  double opacityNow() const;
  double shiftNow() const;

 protected:
  void on_map() override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  int64_t now() const;
  void apply();

  EntranceMotion motion_;
  guint tick_ = 0;
  bool started_ = false;
};

}  // namespace vesk
