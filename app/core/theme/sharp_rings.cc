#include "core/theme/sharp_rings.h"

#include <array>
#include <cstdint>

#include "core/theme/pixel_over.h"

namespace vesk {
namespace {

// The share of a unit pixel on the inner side of a straight edge, its centre at signed distance
// `t` from the edge (inside positive), for an edge whose normal has the absolute components
// `a` >= `b`. The pixel projected on the normal is a trapezoid, so the share is piecewise
// quadratic.
double edgeShare(double t, double a, double b) {
  const double half = (a + b) / 2, inner = (a - b) / 2;
  if (t <= -half) return 0;
  if (t >= half) return 1;
  if (b < 1e-9) return t / a + 0.5;
  if (t < -inner) return (t + half) * (t + half) / (2 * a * b);
  if (t <= inner) return b / (2 * a) + (t + inner) / a;
  return 1 - (half - t) * (half - t) / (2 * a * b);
}

// The same as a table over the edge's direction and the distance, looked up without branches in
// the pixel loop.
class EdgeShares {
 public:
  static constexpr int kDirections = 64;  // a from 1/sqrt(2) to 1
  static constexpr int kSteps = 96;       // t from -0.75 to 0.75
  EdgeShares() {
    for (int i = 0; i < kDirections; ++i) {
      const double a = kLowA + (1 - kLowA) * i / (kDirections - 1);
      const double b = std::sqrt(std::max(1 - a * a, 0.0));
      for (int k = 0; k <= kSteps; ++k) {
        table_[i][k] = static_cast<float>(edgeShare(-0.75 + 1.5 * k / kSteps, a, b));
      }
    }
  }
  // The row of the direction whose larger normal component is `a`.
  const float* direction(float a) const {
    const int i = static_cast<int>((a - kLowA) * ((kDirections - 1) / (1 - kLowA)) + 0.5f);
    return table_[std::clamp(i, 0, kDirections - 1)].data();
  }
  static float share(const float* row, float t) {
    if (t <= -0.75f) return 0;
    if (t >= 0.75f) return 1;
    const float at = (t + 0.75f) * (kSteps / 1.5f);
    const int k = std::min(static_cast<int>(at), kSteps - 1);
    return row[k] + (row[k + 1] - row[k]) * (at - k);
  }

 private:
  static constexpr float kLowA = 0.70710678f;
  std::array<std::array<float, kSteps + 1>, kDirections> table_{};
};

}  // namespace

void laySharpRings(const Cairo::RefPtr<Cairo::ImageSurface>& out,
                   const Cairo::RefPtr<Cairo::ImageSurface>& sweep,
                   const std::vector<SharpRing>& rings) {
  struct Ring {
    float inner, outer;
    float strength;  // a pixel's cover times this is the 8-bit share it lays
    bool plain;
    uint32_t colour;  // a plain colour, premultiplied, at full strength
  };
  std::vector<Ring> laid;
  for (const auto& r : rings) {
    // A ring in the sweep's colours needs the sweep.
    if (r.opacity <= 0 || r.lineWidth <= 0 || (!r.colour && !sweep)) continue;
    const double opacity = std::min(r.opacity, 1.0);
    Ring ring{static_cast<float>(std::max(r.radius - r.lineWidth / 2, 0.0)),
              static_cast<float>(r.radius + r.lineWidth / 2), static_cast<float>(255 * opacity),
              r.colour.has_value(), 0};
    if (r.colour) {
      // The colour's own alpha goes into the colour, the opacity into the strength.
      const double alpha = std::clamp(r.colour->a, 0.0, 1.0);
      auto level = [](double v) {
        return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      };
      ring.colour = level(alpha) << 24 | level(r.colour->r * alpha) << 16 |
                    level(r.colour->g * alpha) << 8 | level(r.colour->b * alpha);
    }
    laid.push_back(ring);
  }
  if (laid.empty()) return;
  static const EdgeShares shares;
  out->flush();
  if (sweep) sweep->flush();
  const int width = out->get_width(), height = out->get_height(), stride = out->get_stride();
  // The bands of pixels the rings reach (a pixel reaches at most half its diagonal beyond its
  // centre's distance), overlapping ones merged: rings far apart, as a wave's are, are walked
  // each on its own instead of with the hole between them.
  std::vector<std::pair<float, float>> bands;
  for (const Ring& r : laid) bands.emplace_back(std::max(r.inner - 0.75f, 0.0f), r.outer + 0.75f);
  std::sort(bands.begin(), bands.end());
  std::vector<std::pair<float, float>> merged;
  for (const auto& band : bands) {
    if (!merged.empty() && band.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, band.second);
    } else {
      merged.push_back(band);
    }
  }
  uint8_t* const data = out->get_data();
  const uint8_t* const colours = sweep ? sweep->get_data() : nullptr;
  auto lay = [&](int x, int y, float px, float py, float d) {
    if (d <= 0) return;
    const float* edge = nullptr;
    uint32_t& pixel = reinterpret_cast<uint32_t*>(data + y * stride)[x];
    uint32_t laidOver = pixel;
    for (const Ring& r : laid) {
      if (d <= r.inner - 0.75f || d >= r.outer + 0.75f) continue;
      if (!edge) edge = shares.direction(std::max(std::abs(px), std::abs(py)) / d);
      const float cover =
          EdgeShares::share(edge, r.outer - d) - EdgeShares::share(edge, r.inner - d);
      const int share = static_cast<int>(cover * r.strength + 0.5f);
      if (share <= 0) continue;
      const uint32_t colour =
          r.plain ? r.colour : reinterpret_cast<const uint32_t*>(colours + y * stride)[x];
      laidOver = overOne(colour, static_cast<uint32_t>(std::min(share, 255)), laidOver);
    }
    pixel = laidOver;
  };
  // Disjoint bands never share a pixel; within one, every pixel takes its rings in order.
  for (const auto& [lo, hi] : merged) {
    forRingPixels(width, height, width / 2.0f, height / 2.0f, lo, hi, lay);
  }
  out->mark_dirty();
}

}  // namespace vesk
