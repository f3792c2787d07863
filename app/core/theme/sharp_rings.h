// Thin rings laid straight into an image, each pixel taking its exact share of each ring: the
// same as stroking circles through Cairo's outlines, in one pass over the rings' pixels alone.
// For rings that change on every frame.
#pragma once

#include <cairomm/surface.h>
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace vesk {

// A plain colour, not premultiplied, each part from 0 to 1.
struct RingColour {
  double r, g, b, a;
};

// A sharp ring: in the colours of a sweep image (`colour` unset) or in a plain colour, with its
// opacity. Sizes in the image's pixels.
struct SharpRing {
  double radius, lineWidth, opacity;
  std::optional<RingColour> colour;
};

// Lays `rings` in order over `out` (premultiplied ARGB32, the rings' centre at the middle of the
// image), taking the colours of `sweep` (an image of the same size) where a ring has no colour of
// its own; `sweep` may be null when every ring has one.
void laySharpRings(const Cairo::RefPtr<Cairo::ImageSurface>& out,
                   const Cairo::RefPtr<Cairo::ImageSurface>& sweep,
                   const std::vector<SharpRing>& rings);

// Calls `pixel(x, y, px, py, d)` for every pixel of a `width` x `height` image whose centre lies
// between `lo` and `hi` from (`cx`, `cy`), (`px`, `py`) being its centre's offset from there and
// `d` its distance: a ring's pixels, row by row, without visiting the hole in its middle.
template <typename Pixel>
void forRingPixels(int width, int height, float cx, float cy, float lo, float hi, Pixel&& pixel) {
  const int y0 = std::max(0, static_cast<int>(std::floor(cy - hi)));
  const int y1 = std::min(height, static_cast<int>(std::ceil(cy + hi)));
  // A row's distances, four at a time (main loop only).
  static std::vector<float> distances;
  distances.resize(static_cast<size_t>(std::max(width, 0)) + 4);
  for (int y = y0; y < y1; ++y) {
    const float py = y + 0.5f - cy;
    if (std::abs(py) > hi) continue;
    const float xo = std::sqrt(hi * hi - py * py);
    const float xi = std::abs(py) < lo ? std::sqrt(lo * lo - py * py) : 0;
    // The two stretches of the row: left of the hole and right of it.
    int done = -1;
    for (const auto& [from, to] : {std::pair{-xo, -xi}, std::pair{xi, xo}}) {
      const int xa = std::max({0, static_cast<int>(std::floor(cx + from - 0.5f)), done + 1});
      const int xb = std::min(width - 1, static_cast<int>(std::ceil(cx + to - 0.5f)));
      if (xb < xa) continue;
      const __m128i steps = _mm_set_epi32(3, 2, 1, 0);
      const __m128 pySquared = _mm_set1_ps(py * py), half = _mm_set1_ps(0.5f - cx);
      for (int x = xa; x <= xb; x += 4) {
        const __m128 px =
            _mm_add_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x), steps)), half);
        _mm_storeu_ps(distances.data() + (x - xa),
                      _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(px, px), pySquared)));
      }
      for (int x = xa; x <= xb; ++x) {
        const float d = distances[x - xa];
        if (d >= lo && d <= hi) pixel(x, y, x + 0.5f - cx, py, d);
      }
      done = xb;
    }
  }
}

}  // namespace vesk
