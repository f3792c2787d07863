// The three easing curves of every animation in the app.
#pragma once

namespace vesk {

// A cubic Bézier easing from (0, 0) to (1, 1) with two control points, as in CSS.
class CubicCurve {
 public:
  constexpr CubicCurve(double x1, double y1, double x2, double y2)
      : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}

  // The eased progress for a linear progress t; t is clamped to [0, 1] and the ends are exact.
  double transform(double t) const;

 private:
  double x1_, y1_, x2_, y2_;
};

inline constexpr CubicCurve kEaseOutCubic{0.215, 0.61, 0.355, 1.0};
inline constexpr CubicCurve kEaseInOutCubic{0.645, 0.045, 0.355, 1.0};
inline constexpr CubicCurve kEaseOut{0.0, 0.0, 0.58, 1.0};

}  // namespace vesk
