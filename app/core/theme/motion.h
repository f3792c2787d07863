// What the motion widgets share: the desktop's reduced-motion switch, the fixed timings and
// the clock-driven logic of the entrance and the press feedback.
#pragma once

#include <cstdint>

#include "core/theme/tween.h"

namespace Gtk {
class Widget;
}

namespace vesk {

// The widget's frame-clock time in microseconds (the monotonic clock before it is realized).
int64_t frameTimeOf(const Gtk::Widget& widget);

// GtkSettings "gtk-enable-animations" of the widget's screen (the default screen for none).
bool animationsEnabled(const Gtk::Widget* widget = nullptr);

inline constexpr int64_t kEntranceUs = 220'000;
inline constexpr int64_t kSizeChangeUs = 220'000;
inline constexpr int64_t kPressUs = 140'000;
inline constexpr double kPressedScale = 0.97;

// How a bottom sheet opens and closes; both zero with animations disabled.
struct MotionSheetStyle {
  int open_ms;
  int close_ms;
  bool operator==(const MotionSheetStyle&) const = default;
};

MotionSheetStyle motionSheetStyleOf(bool animations_enabled);
MotionSheetStyle motionSheetStyleOf(const Gtk::Widget& context);

// The entrance of a screen: opacity 0.48 → 1 and a downward shift of `offset` → 0 over
// 220 ms, ease-out cubic; still values (opacity 1, shift 0) with animations disabled.
class EntranceMotion {
 public:
  explicit EntranceMotion(double offset) : offset_(offset) {}
  void start(int64_t now_us, bool animate) { t_.restart(0, 1, now_us, animate); }
  double opacityAt(int64_t now_us) const { return 0.48 + 0.52 * t_.valueAt(now_us); }
  double shiftAt(int64_t now_us) const { return offset_ * (1 - t_.valueAt(now_us)); }
  bool runningAt(int64_t now_us) const { return t_.runningAt(now_us); }

 private:
  double offset_;
  Tween t_{1, kEaseOutCubic, kEntranceUs};
};

// The press feedback: 1 → 0.97 while held and back on release, 140 ms ease-out cubic;
// always 1 with animations disabled.
class PressMotion {
 public:
  void setPressed(bool pressed, int64_t now_us, bool animate) {
    scale_.animateTo(pressed && animate ? kPressedScale : 1.0, now_us, animate);
  }
  double scaleAt(int64_t now_us) const { return scale_.valueAt(now_us); }
  bool runningAt(int64_t now_us) const { return scale_.runningAt(now_us); }

 private:
  Tween scale_{1, kEaseOutCubic, kPressUs};
};

}  // namespace vesk
