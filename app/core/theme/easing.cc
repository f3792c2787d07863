#include "core/theme/easing.h"

#include <cmath>

namespace vesk {
namespace {

double bezier(double a, double b, double m) {
  // One coordinate of the curve with end points 0 and 1 and control values a, b.
  return 3 * a * (1 - m) * (1 - m) * m + 3 * b * (1 - m) * m * m + m * m * m;
}

}  // namespace

double CubicCurve::transform(double t) const {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  // Find m with x(m) = t by bisection: x is monotonic for control x values in [0, 1],
  // and 40 halvings are far below a pixel.
  double lo = 0, hi = 1, m = t;
  for (int i = 0; i < 40; ++i) {
    m = (lo + hi) / 2;
    double x = bezier(x1_, x2_, m);
    if (std::abs(x - t) < 1e-9) break;
    if (x < t) {
      lo = m;
    } else {
      hi = m;
    }
  }
  return bezier(y1_, y2_, m);
}

}  // namespace vesk
