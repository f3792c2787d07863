// One animated value over a virtual or frame clock: the logic behind every motion widget.
#pragma once

#include <cstdint>

#include "core/theme/easing.h"

namespace vesk {

class Tween {
 public:
  Tween(double value, CubicCurve curve, int64_t duration_us)
      : from_(value), to_(value), curve_(curve), duration_us_(duration_us) {}

  // Starts moving from the value shown at `now_us` towards `target`; without `animate`
  // (animations disabled, or nothing on screen yet) the target is taken at once.
  void animateTo(double target, int64_t now_us, bool animate);
  // Starts over from `from` (an entrance shown again).
  void restart(double from, double target, int64_t now_us, bool animate);

  double valueAt(int64_t now_us) const;
  bool runningAt(int64_t now_us) const;
  double target() const { return to_; }

 private:
  double from_;
  double to_;
  CubicCurve curve_;
  int64_t duration_us_;
  int64_t start_us_ = 0;
  bool animating_ = false;
};

}  // namespace vesk
