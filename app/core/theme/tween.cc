/*
 * Computes one moving value on demand from the time the caller passes in, so no timer or tick is
 * needed here.
 */
#include "core/theme/tween.h"

namespace vesk {

void Tween::animateTo(double target, int64_t now_us, bool animate) {
  restart(valueAt(now_us), target, now_us, animate);
}

void Tween::restart(double from, double target, int64_t now_us, bool animate) {
  // Equal ends, a zero duration or animate=false start no motion, and valueAt then returns the
  // target at once.
  animating_ = animate && duration_us_ > 0 && from != target;
  from_ = animating_ ? from : target;
  to_ = target;
  start_us_ = now_us;
}

double Tween::valueAt(int64_t now_us) const {
  if (!runningAt(now_us)) return to_;
  double t = static_cast<double>(now_us - start_us_) / static_cast<double>(duration_us_);
  return from_ + (to_ - from_) * curve_.transform(t);
}

bool Tween::runningAt(int64_t now_us) const {
  return animating_ && now_us >= start_us_ && now_us - start_us_ < duration_us_;
}

}  // namespace vesk
