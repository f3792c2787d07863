#include "features/android_auto/home/connect_button_painters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <variant>

#include "core/theme/pixel_over.h"
#include "core/theme/server_picture.h"
#include "core/theme/sharp_rings.h"

namespace vesk {
namespace {

constexpr double kTau = 2 * M_PI;

// Set by tests: a sweep clear on stretches of its turn is laid over its whole rings.
bool ringSweepSectors = true;
// Set by tests: a turned sweep goes through Cairo's turned fetch instead of the angle table.
bool turnedSweepsByCairo = false;

// Bumped to drop every kept layer; each cache clears itself when it sees a new value.
int keptGeneration = 0;

template <typename Cache>
void dropIfStale(Cache& cache, int& seen) {
  if (seen != keptGeneration) {
    cache = Cache{};
    seen = keptGeneration;
  }
}
// A rectangle of pixels, [x0, x1) by [y0, y1).
struct Box {
  int x0, y0, x1, y1;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// The smallest box holding both; an empty one adds nothing.
Box joined(const Box& a, const Box& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The pixels within `reach` of (`cx`, `cy`) either way, inside a `width` x `height` image.
Box squareRound(double cx, double cy, double reach, int width, int height) {
  return {std::max(0, static_cast<int>(std::floor(cx - reach))),
          std::max(0, static_cast<int>(std::floor(cy - reach))),
          std::min(width, static_cast<int>(std::ceil(cx + reach))),
          std::min(height, static_cast<int>(std::ceil(cy + reach)))};
}

// Blurs only `box` of the surface; everything outside it must be clear and stay clear.
void blurWithin(const Cairo::RefPtr<Cairo::ImageSurface>& surface, double sigma, Box box);

// The box pass radius of a blur, as blurWithin takes it.
int boxRadius(double sigma) {
  return sigma <= 0 ? 0 : static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
}

// Blurred layers are drawn at this fraction of their size: a blur hides the lost detail and
// costs a quarter of the pixels.
constexpr double kLayerScale = 0.5;

struct Rgba {
  double r, g, b, a;
};

Rgba rgb(uint32_t hex, double alpha = 1) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, alpha};
}

Rgba mix(Rgba a, Rgba b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
          a.a + (b.a - a.a) * t};
}

Rgba withAlpha(Rgba c, double alpha) { return {c.r, c.g, c.b, std::clamp(alpha, 0.0, 1.0)}; }
RingColour ringColour(Rgba c) { return {c.r, c.g, c.b, c.a}; }

const Rgba kWhite = rgb(0xFFFFFF);
const Rgba kViolet = rgb(0x8B5CF6);
const Rgba kPaleBlue = rgb(0xBFE3FF);
const Rgba kNearWhite = rgb(0xF4F7FF);
const Rgba kBoltCyan = rgb(0x5EF2FF);
const Rgba kBoltMagenta = rgb(0xFF4FD8);

struct Stop {
  double at;
  Rgba colour;
};

// The colour of a stop list at position t in [0, 1].
Rgba colourAt(const std::vector<Stop>& stops, double t) {
  if (t <= stops.front().at) return stops.front().colour;
  for (size_t i = 1; i < stops.size(); ++i) {
    if (t <= stops[i].at) {
      double span = stops[i].at - stops[i - 1].at;
      return mix(stops[i - 1].colour, stops[i].colour, span > 0 ? (t - stops[i - 1].at) / span : 1);
    }
  }
  return stops.back().colour;
}

constexpr int kSweepSectors = 48;

// Cairo has no sweep gradient: a mesh of thin sectors round the centre, each shading from the
// colour at its first edge to the one at its second, stands in for it.
Cairo::RefPtr<Cairo::ImageSurface> renderSweep(const std::vector<Stop>& stops) {
  constexpr int kSide = 256;
  constexpr double kRadius = kSide;  // past the corners
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kSide, kSide);
  cairo_pattern_t* mesh = cairo_pattern_create_mesh();
  for (int i = 0; i < kSweepSectors; ++i) {
    double t0 = static_cast<double>(i) / kSweepSectors,
           t1 = static_cast<double>(i + 1) / kSweepSectors;
    double a0 = kTau * t0, a1 = kTau * t1;
    // The arc of one sector as a Bezier segment.
    double k = 4.0 / 3.0 * std::tan((a1 - a0) / 4);
    double x0 = kRadius * std::cos(a0), y0 = kRadius * std::sin(a0);
    double x1 = kRadius * std::cos(a1), y1 = kRadius * std::sin(a1);
    cairo_mesh_pattern_begin_patch(mesh);
    cairo_mesh_pattern_move_to(mesh, 0, 0);
    cairo_mesh_pattern_line_to(mesh, x0, y0);
    cairo_mesh_pattern_curve_to(mesh, x0 - k * y0, y0 + k * x0, x1 + k * y1, y1 - k * x1, x1, y1);
    cairo_mesh_pattern_line_to(mesh, 0, 0);
    Rgba c0 = colourAt(stops, t0), c1 = colourAt(stops, t1);
    cairo_mesh_pattern_set_corner_color_rgba(mesh, 0, c0.r, c0.g, c0.b, c0.a);
    cairo_mesh_pattern_set_corner_color_rgba(mesh, 1, c0.r, c0.g, c0.b, c0.a);
    cairo_mesh_pattern_set_corner_color_rgba(mesh, 2, c1.r, c1.g, c1.b, c1.a);
    cairo_mesh_pattern_set_corner_color_rgba(mesh, 3, c1.r, c1.g, c1.b, c1.a);
    cairo_mesh_pattern_end_patch(mesh);
  }
  cairo_t* cr = cairo_create(surface->cobj());
  cairo_translate(cr, kSide / 2.0, kSide / 2.0);
  cairo_set_source(cr, mesh);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_pattern_destroy(mesh);
  return surface;
}

// The stretches of a turn (from 0 to 1) where a colour set's sweep image shows anything: the
// sectors that have a colour with some alpha at either edge, joined where they meet.
std::vector<std::pair<double, double>> shownTurns(const std::vector<Stop>& stops) {
  std::vector<std::pair<double, double>> shown;
  for (int i = 0; i < kSweepSectors; ++i) {
    const double t0 = static_cast<double>(i) / kSweepSectors;
    const double t1 = static_cast<double>(i + 1) / kSweepSectors;
    if (colourAt(stops, t0).a <= 0 && colourAt(stops, t1).a <= 0) continue;
    if (!shown.empty() && shown.back().second >= t0) {
      shown.back().second = t1;
    } else {
      shown.emplace_back(t0, t1);
    }
  }
  return shown;
}

// The image of a colour set, rendered once and kept (main loop only); a frame only turns it.
Cairo::RefPtr<Cairo::ImageSurface> sweepImage(const std::vector<Stop>& stops) {
  struct Cached {
    std::vector<double> key;
    Cairo::RefPtr<Cairo::ImageSurface> surface;
  };
  static std::vector<Cached> cache;
  static int seen = 0;
  dropIfStale(cache, seen);
  std::vector<double> key;
  for (const auto& s : stops) {
    key.insert(key.end(), {s.at, s.colour.r, s.colour.g, s.colour.b, s.colour.a});
  }
  for (const auto& c : cache) {
    if (c.key == key) return c.surface;
  }
  auto surface = renderSweep(stops);
  if (cache.size() >= 4) cache.erase(cache.begin());
  cache.push_back({std::move(key), surface});
  return surface;
}

// The opaque colour set moved `amount` toward `hold`: the base image with the hold colour laid
// over it at that opacity, which mixes every pixel as mixing every stop would. A hold changes its
// colour on every frame, so this costs two plain paints instead of a new gradient.
Cairo::RefPtr<Cairo::ImageSurface> heldSweepImage(const std::vector<Stop>& stops, uint32_t hold,
                                                  double amount) {
  struct Cached {
    uint32_t hold;
    Cairo::RefPtr<Cairo::ImageSurface> surface;
  };
  static std::vector<Cached> cache;
  static int seen = 0;
  dropIfStale(cache, seen);
  for (const auto& c : cache) {
    if (c.hold == hold) return c.surface;
  }
  auto base = sweepImage(stops);
  auto surface =
      Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, base->get_width(), base->get_height());
  auto cr = Cairo::Context::create(surface);
  cr->set_operator(Cairo::OPERATOR_SOURCE);
  cr->set_source(base, 0, 0);
  cr->paint();
  cr->set_operator(Cairo::OPERATOR_OVER);
  const Rgba c = rgb(hold);
  cr->set_source_rgb(c.r, c.g, c.b);
  cr->paint_with_alpha(amount);
  surface->flush();
  // The steady hold colours and the latest ones of a change stay.
  if (cache.size() >= 4) cache.erase(cache.begin());
  cache.push_back({hold, surface});
  return surface;
}

// The sweep image over `extent` px round the origin, turned by `turn` radians.
Cairo::RefPtr<Cairo::Pattern> sweepPattern(const Cairo::RefPtr<Cairo::ImageSurface>& surface,
                                           double extent, double turn) {
  auto pattern = Cairo::SurfacePattern::create(surface);
  // Neighbouring pixels of the smooth gradient differ by far less than a step of 8-bit colour,
  // so the nearest one serves as well as a blend of four and a turned fetch costs a third.
  pattern->set_filter(Cairo::FILTER_NEAREST);
  pattern->set_extend(Cairo::EXTEND_PAD);
  // User space to pattern space: turn back, then scale the area onto the image.
  const double side = surface->get_width();
  Cairo::Matrix m = Cairo::identity_matrix();
  m.translate(side / 2, side / 2);
  m.scale(side / (2 * extent), side / (2 * extent));
  m.rotate(-turn);
  pattern->set_matrix(m);
  return pattern;
}

using Draw = std::function<void(const Cairo::RefPtr<Cairo::Context>&)>;

void circle(const Cairo::RefPtr<Cairo::Context>& cr, double radius) {
  cr->begin_new_path();
  cr->arc(0, 0, std::max(radius, 0.0), 0, kTau);
  cr->close_path();
}

void shellPath(const Cairo::RefPtr<Cairo::Context>& cr, double base, double amplitude, double phase,
               double offset) {
  cr->begin_new_path();
  auto points = solarShell(base, amplitude, phase, offset);
  cr->move_to(points[0].first, points[0].second);
  for (size_t i = 1; i < points.size(); ++i) cr->line_to(points[i].first, points[i].second);
  cr->close_path();
}

// Scratch surfaces kept between frames (main loop only): a frame allocates nothing, so no
// fresh pages are zeroed on every layer.
enum ScratchSlot { kShellLayer, kBoltLayer, kScratchSlots };
Cairo::RefPtr<Cairo::ImageSurface> scratchSurface(ScratchSlot slot, int w, int h,
                                                  Cairo::Format format = Cairo::FORMAT_ARGB32) {
  static std::array<Cairo::RefPtr<Cairo::ImageSurface>, kScratchSlots> kept;
  static int seen = 0;
  dropIfStale(kept, seen);
  auto& s = kept[slot];
  if (!s || s->get_width() != w || s->get_height() != h || s->get_format() != format) {
    s = Cairo::ImageSurface::create(format, w, h);
  } else {
    s->flush();
    std::memset(s->get_data(), 0, static_cast<size_t>(s->get_stride()) * h);
    s->mark_dirty();
  }
  return s;
}

// The glow of one frame: every blurred layer is laid over this canvas at half the area's size,
// and the canvas is scaled up onto the target once.
struct Glow {
  Cairo::RefPtr<Cairo::ImageSurface> surface;
  Cairo::RefPtr<Cairo::Context> cr;  // origin at the centre, in the area's pixels
  double width, height;
  // The canvas pixels drawn into this frame: the rest stays clear and is neither sent to the
  // X server nor scaled up there.
  Box drawn{0, 0, 0, 0};

  void add(const Box& box) { drawn = joined(drawn, box); }
};

int layerSide(double side, double k) { return std::max(1, static_cast<int>(std::ceil(side * k))); }

// Wide blurs lose nothing at a quarter of the size.
double layerScaleFor(double sigma) { return sigma >= 6 ? kLayerScale / 2 : kLayerScale; }

// A copy of an alpha mask with every value multiplied by `opacity`.
// Only `box` when given; the rest of `to` is left as it is.
void scaleMask(const Cairo::RefPtr<Cairo::ImageSurface>& from,
               const Cairo::RefPtr<Cairo::ImageSurface>& to, double opacity,
               std::optional<Box> box = std::nullopt) {
  from->flush();
  to->flush();
  const Box b = box.value_or(Box{0, 0, from->get_width(), from->get_height()});
  const int stride = from->get_stride();
  const uint32_t f = static_cast<uint32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
  for (int y = b.y0; y < b.y1; ++y) {
    const uint8_t* in = from->get_data() + y * stride;
    uint8_t* out = to->get_data() + y * stride;
    for (int x = b.x0; x < b.x1; ++x) out[x] = static_cast<uint8_t>((in[x] * f) >> 8);
  }
  to->mark_dirty();
}

// Doubles an alpha mask's size with bilinear weights: a pixel of `out` at x samples `in` at
// x / 2 - 1/4 (both centred). Cairo has no fast path for
// scaling an alpha mask, and this one is a few additions per pixel.
void doubleMask(const Cairo::RefPtr<Cairo::ImageSurface>& in,
                const Cairo::RefPtr<Cairo::ImageSurface>& out) {
  in->flush();
  out->flush();
  const int iw = in->get_width(), ih = in->get_height(), is = in->get_stride();
  const int ow = out->get_width(), oh = out->get_height(), os = out->get_stride();
  const uint8_t* src = in->get_data();
  uint8_t* dst = out->get_data();
  // Each output column's two input columns and the weight of the nearer one (3 of 4).
  auto near = [](int x, int n) { return std::clamp(x / 2, 0, n - 1); };
  auto far = [](int x, int n) { return std::clamp(x % 2 == 0 ? x / 2 - 1 : x / 2 + 1, 0, n - 1); };
  static std::vector<uint16_t> rows;  // main loop only
  rows.resize(static_cast<size_t>(ow) * ih);
  for (int y = 0; y < ih; ++y) {
    const uint8_t* r = src + y * is;
    uint16_t* w = rows.data() + static_cast<size_t>(y) * ow;
    // Output pixels 2i and 2i + 1 both lean on input i, toward i - 1 and i + 1.
    for (int i = 0; 2 * i < ow; ++i) {
      const int c = std::min(i, iw - 1);
      w[2 * i] = static_cast<uint16_t>(3 * r[c] + r[std::max(c - 1, 0)]);
      if (2 * i + 1 < ow)
        w[2 * i + 1] = static_cast<uint16_t>(3 * r[c] + r[std::min(c + 1, iw - 1)]);
    }
  }
  // Weights of 16 in all, rounded.
  for (int y = 0; y < oh; ++y) {
    const uint16_t* a = rows.data() + static_cast<size_t>(near(y, ih)) * ow;
    const uint16_t* b = rows.data() + static_cast<size_t>(far(y, ih)) * ow;
    uint8_t* o = dst + y * os;
    for (int x = 0; x < ow; ++x) o[x] = static_cast<uint8_t>((3u * a[x] + b[x] + 8) >> 4);
  }
  out->mark_dirty();
}

// A blurred coverage mask (alpha only) at the glow canvas's size, pixel for pixel: `draw` fills or
// strokes opaquely in the area's pixels with the origin at the centre, at `k` of the size, and the
// blur runs there. A colour laid through such a mask costs only the pixels it covers. `reach`
// bounds what `draw` covers (area pixels from the centre): the blur runs only over that square and
// the blur's own reach past it, and the returned box of `out` holds all of the mask.
Box blurredMask(const Cairo::RefPtr<Cairo::ImageSurface>& out, const Glow& glow, double sigma,
                double reach, const Draw& draw) {
  const double k = layerScaleFor(sigma);
  const int lw = layerSide(glow.width, k), lh = layerSide(glow.height, k);
  auto layer = scratchSurface(kShellLayer, lw, lh, Cairo::FORMAT_A8);
  {
    auto lc = Cairo::Context::create(layer);
    lc->scale(k, k);
    lc->translate(glow.width / 2, glow.height / 2);
    lc->set_source_rgba(0, 0, 0, 1);
    draw(lc);
  }
  layer->flush();
  // Three passes spread a pixel 3r each way; two more keep the box's edge clear throughout.
  const double cx = glow.width / 2 * k, cy = glow.height / 2 * k;
  const Box box = squareRound(cx, cy, reach * k + 3 * boxRadius(sigma * k) + 2, lw, lh);
  blurWithin(layer, sigma * k, box);
  if (k < kLayerScale) {
    doubleMask(layer, out);
    // One pixel more for the bilinear step.
    return {std::max(0, 2 * box.x0 - 1), std::max(0, 2 * box.y0 - 1),
            std::min(out->get_width(), 2 * box.x1 + 1),
            std::min(out->get_height(), 2 * box.y1 + 1)};
  }
  scaleMask(layer, out, 1);
  return box;
}

// A sweep image turned by `turn` radians round the glow's centre, the image spread over `extent`
// area pixels round it (as `sweepPattern` lays it).
struct TurnedSweep {
  Cairo::RefPtr<Cairo::ImageSurface> image;
  double extent, turn;
};
// What is laid through a mask: a pattern in the glow's user space, or a turned sweep.
using GlowSource = std::variant<Cairo::RefPtr<Cairo::Pattern>, TurnedSweep>;

// A sweep's colour depends only on the angle: it is read off its image once, this many steps a
// turn, on a circle well inside the image.
constexpr int kSweepStepBits = 11;
constexpr int kAngleBits = 16;  // the angle table's steps a turn

const std::vector<uint32_t>& sweepColours(const Cairo::RefPtr<Cairo::ImageSurface>& image) {
  struct Kept {
    Cairo::RefPtr<Cairo::ImageSurface> image;
    std::vector<uint32_t> colours;
  };
  // A deque keeps the colours of one sweep in place while another's are added.
  static std::deque<Kept> kept;
  static int seen = 0;
  dropIfStale(kept, seen);
  for (const auto& k : kept) {
    if (k.image == image) return k.colours;
  }
  image->flush();
  const int side = std::min(image->get_width(), image->get_height());
  const double c = side / 2.0, r = side * 0.375;
  std::vector<uint32_t> colours(1 << kSweepStepBits);
  for (size_t i = 0; i < colours.size(); ++i) {
    const double a = kTau * (static_cast<double>(i) + 0.5) / static_cast<double>(colours.size());
    const int x = std::clamp(static_cast<int>(std::floor(c + r * std::cos(a))), 0, side - 1);
    const int y = std::clamp(static_cast<int>(std::floor(c + r * std::sin(a))), 0, side - 1);
    std::memcpy(&colours[i], image->get_data() + y * image->get_stride() + x * 4, 4);
  }
  // The steady colour sets, the glints' and the latest hold colours stay.
  if (kept.size() >= 8) kept.pop_front();
  kept.push_back({image, std::move(colours)});
  return kept.back().colours;
}

// The angle of every canvas pixel's centre round (`cx`, `cy`), in 2^16 steps a turn, kept for one
// canvas.
const std::vector<uint16_t>& canvasAngles(int width, int height, double cx, double cy) {
  struct Kept {
    int width = 0, height = 0;
    double cx = 0, cy = 0;
    std::vector<uint16_t> angles;
  };
  static Kept kept;
  static int seen = 0;
  dropIfStale(kept, seen);
  if (kept.width != width || kept.height != height || kept.cx != cx || kept.cy != cy) {
    kept = {width, height, cx, cy, std::vector<uint16_t>(static_cast<size_t>(width) * height)};
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const double a = std::atan2(y + 0.5 - cy, x + 0.5 - cx) / kTau;
        kept.angles[static_cast<size_t>(y) * width + x] =
            static_cast<uint16_t>(std::lround(a * (1 << kAngleBits)) & 0xFFFF);
      }
    }
  }
  return kept.angles;
}

// A turned sweep over the canvas through `mask`, within `boxes`: each pixel takes its colour by its
// angle from a table, with no turned fetch of the image, and only where the mask has any alpha.
void laySweep(Glow& glow, const TurnedSweep& sweep, const Cairo::RefPtr<Cairo::ImageSurface>& mask,
              const std::vector<Box>& boxes) {
  const auto& colours = sweepColours(sweep.image);
  auto& canvas = glow.surface;
  const int width = canvas->get_width(), height = canvas->get_height();
  const auto& angles =
      canvasAngles(width, height, glow.width / 2 * kLayerScale, glow.height / 2 * kLayerScale);
  double turn = std::fmod(sweep.turn / kTau, 1.0);
  if (turn < 0) turn += 1;
  const uint32_t turnSteps = static_cast<uint32_t>(std::lround(turn * (1 << kAngleBits)));
  canvas->flush();
  mask->flush();
  const int stride = canvas->get_stride(), maskStride = mask->get_stride();
  int y0 = height, y1 = 0;
  for (const Box& b : boxes) y0 = std::min(y0, b.y0), y1 = std::max(y1, b.y1);
  std::vector<std::pair<int, int>> spans;
  for (int y = y0; y < y1; ++y) {
    // The boxes may overlap: each pixel of the row is laid once.
    spans.clear();
    for (const Box& b : boxes) {
      if (y >= b.y0 && y < b.y1) spans.emplace_back(b.x0, b.x1);
    }
    std::sort(spans.begin(), spans.end());
    auto* out = reinterpret_cast<uint32_t*>(canvas->get_data() + y * stride);
    const uint16_t* angle = angles.data() + static_cast<size_t>(y) * width;
    const uint8_t* m = mask->get_data() + y * maskStride;
    auto colourAt = [&](int x) {
      return static_cast<int>(
          colours[((angle[x] - turnSteps) & 0xFFFF) >> (kAngleBits - kSweepStepBits)]);
    };
    int done = 0;
    for (auto [from, to] : spans) {
      int x = std::max(from, done);
      // Four pixels at a time, then one at a time.
      for (; x + 4 <= to; x += 4) {
        uint32_t masks;
        std::memcpy(&masks, m + x, 4);
        if (masks == 0) continue;
        auto* at = reinterpret_cast<__m128i*>(out + x);
        const __m128i c =
            _mm_set_epi32(colourAt(x + 3), colourAt(x + 2), colourAt(x + 1), colourAt(x));
        _mm_storeu_si128(at, overFour(c, masks, _mm_loadu_si128(at)));
      }
      for (; x < to; ++x) {
        if (m[x] != 0) out[x] = overOne(static_cast<uint32_t>(colourAt(x)), m[x], out[x]);
      }
      done = std::max(done, to);
    }
  }
  canvas->mark_dirty();
}

// Lays `source` over the glow canvas through `mask`.
// All of the mask lies in `box`: the clip keeps the turned fetch off the clear pixels round it.
// `parts`, when given, are the only places within it where the source shows at all.
void throughMask(Glow& glow, const GlowSource& source,
                 const Cairo::RefPtr<Cairo::ImageSurface>& mask, const Box& box,
                 const std::vector<Box>* parts = nullptr) {
  if (box.empty()) return;
  std::vector<Box> laid;
  if (parts) {
    for (const Box& p : *parts) {
      const Box within{std::max(p.x0, box.x0), std::max(p.y0, box.y0), std::min(p.x1, box.x1),
                       std::min(p.y1, box.y1)};
      if (!within.empty()) laid.push_back(within);
    }
    if (laid.empty()) return;
  } else {
    laid.push_back(box);
  }
  for (const Box& b : laid) glow.add(b);
  const auto* sweep = std::get_if<TurnedSweep>(&source);
  if (sweep && !turnedSweepsByCairo) {
    laySweep(glow, *sweep, mask, laid);
    return;
  }
  auto& cr = glow.cr;
  cr->save();
  // A pattern is set in the glow's user space.
  cr->set_source(sweep ? sweepPattern(sweep->image, sweep->extent, sweep->turn)
                       : std::get<Cairo::RefPtr<Cairo::Pattern>>(source));
  cr->set_identity_matrix();
  for (const Box& b : laid) cr->rectangle(b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
  cr->clip();
  cr->mask(mask, 0, 0);
  cr->restore();
}

// The box round the part of a ring (from `lo` to `hi` round (`cx`, `cy`)) between the angles
// `from` and `to` (radians, `from` <= `to`), a pixel more on every side.
Box arcBox(double cx, double cy, double lo, double hi, double from, double to) {
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  auto take = [&](double r, double a) {
    const double x = cx + r * std::cos(a), y = cy + r * std::sin(a);
    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  };
  for (double r : {lo, hi}) {
    take(r, from);
    take(r, to);
  }
  // The outer edge's extremes, where the arc passes an axis.
  for (double a = std::ceil(from / (kTau / 4)) * (kTau / 4); a < to; a += kTau / 4) take(hi, a);
  return {static_cast<int>(std::floor(x0)) - 1, static_cast<int>(std::floor(y0)) - 1,
          static_cast<int>(std::ceil(x1)) + 1, static_cast<int>(std::ceil(y1)) + 1};
}

// What a blurred shell's mask depends on.
struct ShellKey {
  double radius, amplitude, phase, offset, sigma;
  int width, height;
  bool operator==(const ShellKey&) const = default;
};

// A filled shape that changes from frame to frame, blurred and laid over the glow in `source` at
// `opacity`. The mask is kept at full strength while its shape stays, and only scaled to the
// frame's opacity, so a flicker costs a pass over bytes instead of a new blur.
void blurred(Glow& glow, int slot, const ShellKey& key, double opacity, const GlowSource& source,
             const Draw& draw) {
  if (opacity <= 0) return;
  struct Kept {
    std::optional<ShellKey> key;
    Cairo::RefPtr<Cairo::ImageSurface> mask, faded;
    Box box{};
    double fadedTo = -1;  // the opacity `faded` holds; below 0 when it is stale
  };
  static std::array<Kept, 2> kept;
  static int seen = 0;
  dropIfStale(kept, seen);
  Kept& k = kept[slot];
  const int mw = layerSide(glow.width, kLayerScale), mh = layerSide(glow.height, kLayerScale);
  if (!k.mask || k.mask->get_width() != mw || k.mask->get_height() != mh) {
    k.mask = Cairo::ImageSurface::create(Cairo::FORMAT_A8, mw, mh);
    k.faded = Cairo::ImageSurface::create(Cairo::FORMAT_A8, mw, mh);
    k.key.reset();
  }
  if (k.key != key) {
    k.box = blurredMask(k.mask, glow, key.sigma, key.radius + key.amplitude + 1, draw);
    k.key = key;
    k.fadedTo = -1;
  }
  if (opacity >= 1) {
    throughMask(glow, source, k.mask, k.box);
    return;
  }
  if (k.fadedTo != opacity) {
    if (k.fadedTo < 0) {
      k.faded->flush();
      std::memset(k.faded->get_data(), 0, static_cast<size_t>(k.faded->get_stride()) * mh);
    }
    scaleMask(k.mask, k.faded, opacity, k.box);
    k.fadedTo = opacity;
  }
  throughMask(glow, source, k.faded, k.box);
}

// A blurred ring only turns with its sweep from frame to frame. Sizes come rounded to an eighth
// of a pixel.
struct RingKey {
  int kind;
  long radius, lineWidth, sigma;
  bool operator==(const RingKey&) const = default;
};

long eighths(double v) { return std::lround(v * 8); }

// The cross-section of a blurred ring as the glow's other layers are made: the stroke's share of
// each layer pixel across the ring, then three box passes at the layer's scale. A ring is round
// and far wider than its blur, so its blurred mask is this cross-section turned round the centre:
// looked up by distance, it costs one pass over the ring's pixels instead of a blur of its square
// on every breath.
class RingProfile {
 public:
  explicit RingProfile(const RingKey& key) {
    const double radius = std::max(key.radius / 8.0, 0.0), lineWidth = key.lineWidth / 8.0;
    const double sigma = key.sigma / 8.0;
    const double k = layerScaleFor(sigma);  // area pixels to layer pixels
    const int box = boxRadius(sigma * k);
    const double inner = k * std::max(radius - lineWidth / 2, 0.0),
                 outer = k * (radius + lineWidth / 2);
    const double from = std::max(inner - 3 * box - 1, 0.0), to = outer + 3 * box + 1;
    const int n = static_cast<int>(std::ceil((to - from) * kFine)) + 1;
    std::vector<double> v(n), t(n);
    for (int i = 0; i < n; ++i) {
      const double u = from + static_cast<double>(i) / kFine;
      v[i] = std::max(0.0, std::min(u + 0.5, outer) - std::max(u - 0.5, inner));
    }
    // A box pass averages the layer pixels within `box` of each: samples kFine apart.
    for (int pass = 0; pass < 3 && box > 0; ++pass) {
      for (int i = 0; i < n; ++i) {
        double sum = 0;
        for (int j = -box; j <= box; ++j) {
          const int at = i + j * kFine;
          if (at >= 0 && at < n) sum += v[at];
        }
        t[i] = sum / (2 * box + 1);
      }
      v.swap(t);
    }
    // In the glow canvas's pixels.
    const double toCanvas = kLayerScale / k;
    start_ = static_cast<float>(from * toCanvas);
    step_ = static_cast<float>(toCanvas / kFine);
    values_.assign(v.begin(), v.end());
  }
  float inner() const { return start_; }
  float outer() const { return start_ + step_ * static_cast<float>(values_.size() - 1); }
  float at(float d) const {
    const float i = (d - start_) / step_;
    if (i <= 0 || i >= static_cast<float>(values_.size() - 1)) return 0;
    const int k = static_cast<int>(i);
    return values_[k] + (values_[k + 1] - values_[k]) * (i - static_cast<float>(k));
  }

 private:
  static constexpr int kFine = 4;  // samples a layer pixel
  float start_ = 0, step_ = 1;
  std::vector<float> values_;
};

struct RingLayer {
  RingKey key;
  double opacity;
  bool operator==(const RingLayer&) const = default;
};

// Rings laid one over the other in the same turned sweep: since the sweep is opaque, that is the
// sweep laid once through their masks joined (a over b = a + b - ab). The joined mask is kept
// while the rings and their opacities stay, so a steady status lays each sweep once a frame.
// A sweep that shows only in stretches of its turn (`shown`, turned by `turn` radians) is laid
// only round those stretches of the rings.
void blurredRings(Glow& glow, int slot, const std::vector<RingLayer>& rings,
                  const TurnedSweep& source,
                  const std::vector<std::pair<double, double>>* shown = nullptr) {
  struct Kept {
    std::vector<RingLayer> rings;
    Cairo::RefPtr<Cairo::ImageSurface> mask;
    Box box{};             // the rings' boxes joined
    float lo = 0, hi = 0;  // the nearest and farthest pixel centres from the centre
  };
  static std::array<Kept, 2> kept;
  static int seen = 0;
  dropIfStale(kept, seen);
  std::vector<RingLayer> visible;
  for (const auto& r : rings) {
    if (r.opacity > 0) visible.push_back({r.key, std::min(r.opacity, 1.0)});
  }
  if (visible.empty()) return;
  const int mw = layerSide(glow.width, kLayerScale), mh = layerSide(glow.height, kLayerScale);
  Kept& k = kept[slot];
  if (!k.mask || k.rings != visible || k.mask->get_width() != mw || k.mask->get_height() != mh) {
    if (!k.mask || k.mask->get_width() != mw || k.mask->get_height() != mh) {
      k.mask = Cairo::ImageSurface::create(Cairo::FORMAT_A8, mw, mh);
    }
    k.mask->flush();
    const int stride = k.mask->get_stride();
    uint8_t* out = k.mask->get_data();
    std::memset(out, 0, static_cast<size_t>(stride) * mh);
    k.box = {0, 0, 0, 0};
    k.lo = 1e9f, k.hi = 0;
    // The glow canvas's centre, where the glow's user space has its origin.
    const float cx = static_cast<float>(glow.width / 2 * kLayerScale);
    const float cy = static_cast<float>(glow.height / 2 * kLayerScale);
    for (const auto& r : visible) {
      const RingProfile ring(r.key);
      const float lo = ring.inner(), hi = ring.outer(), opacity = static_cast<float>(r.opacity);
      k.lo = std::min(k.lo, lo), k.hi = std::max(k.hi, hi);
      k.box = joined(k.box, squareRound(cx, cy, hi + 1, mw, mh));
      forRingPixels(mw, mh, cx, cy, lo, hi, [&](int x, int y, float, float, float d) {
        const float a = std::min(ring.at(d), 1.0f) * opacity;
        uint8_t& o = out[y * stride + x];
        o = static_cast<uint8_t>(std::clamp(a * 255 + o * (1 - a), 0.0f, 255.0f) + 0.5f);
      });
    }
    k.mask->mark_dirty();
    k.rings = std::move(visible);
  }
  if (!shown || !ringSweepSectors) {
    throughMask(glow, source, k.mask, k.box);
    return;
  }
  // The sweep shows at the angle a turn from its own: a hundredth of a turn more each way for
  // its image's pixels, fetched nearest.
  const double cx = glow.width / 2 * kLayerScale, cy = glow.height / 2 * kLayerScale;
  std::vector<Box> parts;
  for (const auto& [from, to] : *shown) {
    const double a0 = source.turn + kTau * (from - 0.01), a1 = source.turn + kTau * (to + 0.01);
    parts.push_back(arcBox(cx, cy, std::max(k.lo - 1.0, 0.0), k.hi + 1.0, a0, a1));
  }
  throughMask(glow, source, k.mask, k.box, &parts);
}

// The halo depends only on the rim, the intensity and the colours: it is drawn once per set of
// them and kept. The intensity is taken to a hundredth, so a flicker reuses a few.
void halo(Glow& glow, double R, double I, const std::optional<Rgba>& hold, const Rgba& rim,
          const Rgba& base) {
  struct Kept {
    std::array<double, 6> key;
    Cairo::RefPtr<Cairo::ImageSurface> surface;
  };
  static std::vector<Kept> kept;
  static int seen = 0;
  dropIfStale(kept, seen);
  I = std::round(I * 100) / 100;
  const std::array<double, 6> key{R,
                                  I,
                                  hold ? hold->r : -1,
                                  hold ? hold->g : -1,
                                  hold ? hold->b : -1,
                                  glow.width * 4096 + glow.height};
  const int w = glow.surface->get_width(), h = glow.surface->get_height();
  Kept* hit = nullptr;
  for (auto& c : kept) {
    if (c.key == key) hit = &c;
  }
  const double D = R + 8 + 67 * I;  // where the halo fades out
  if (!hit) {
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
    auto c = Cairo::Context::create(surface);
    c->scale(kLayerScale, kLayerScale);
    c->translate(glow.width / 2, glow.height / 2);
    auto gradient = Cairo::RadialGradient::create(0, 0, 0, 0, 0, D);
    const Rgba pale = hold ? *hold : kPaleBlue;
    const std::array<Stop, 5> stops{{{(R - 8) / D, withAlpha(rim, 0)},
                                     {R / D, withAlpha(rim, 0.78 * I)},
                                     {(R + 4 + 12 * I) / D, withAlpha(pale, 0.3 * I)},
                                     {(R + 5 + 38 * I) / D, withAlpha(base, 0.08 * I)},
                                     {1, withAlpha(base, 0)}}};
    for (const auto& s : stops) {
      gradient->add_color_stop_rgba(std::clamp(s.at, 0.0, 1.0), s.colour.r, s.colour.g, s.colour.b,
                                    s.colour.a);
    }
    circle(c, D);
    c->set_source(gradient);
    c->fill();
    surface->flush();
    if (kept.size() >= 16) kept.erase(kept.begin());
    kept.push_back({key, surface});
    hit = &kept.back();
  }
  // The halo's disc, a pixel more for its edge.
  const double cx = glow.width / 2 * kLayerScale, cy = glow.height / 2 * kLayerScale;
  const Box box = squareRound(cx, cy, D * kLayerScale + 1, w, h);
  if (box.empty()) return;
  glow.add(box);
  auto& cr = glow.cr;
  cr->save();
  cr->set_identity_matrix();
  cr->rectangle(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
  cr->clip();
  cr->set_source(hit->surface, 0, 0);
  cr->paint();
  cr->restore();
}

// The same straight onto `cr` (origin at the centre), for the short-lived bolts.
void blurredDirect(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                   double sigma, double opacity, const Draw& draw) {
  if (opacity <= 0) return;
  const double k = layerScaleFor(sigma);
  auto layer = scratchSurface(kBoltLayer, layerSide(width, k), layerSide(height, k));
  {
    auto lc = Cairo::Context::create(layer);
    lc->scale(k, k);
    lc->translate(width / 2, height / 2);
    draw(lc);
  }
  layer->flush();
  blurSurface(layer, sigma * k);
  cr->save();
  cr->translate(-width / 2, -height / 2);
  cr->scale(1 / k, 1 / k);
  cr->set_source(layer, 0, 0);
  cr->paint_with_alpha(std::min(opacity, 1.0));
  cr->restore();
}

// One box pass of radius r along the rows (all `N` channels at once), from `src` to `dst`.
template <int N>
void boxRows(const uint8_t* src, uint8_t* dst, int w, int h, int stride, int r) {
  const uint32_t width = 2 * r + 1;
  // Division by the box width as a multiplication (exact to a rounding for 8-bit sums).
  const uint64_t inv = ((uint64_t{1} << 32) + width - 1) / width;
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = src + y * stride;
    uint8_t* out = dst + y * stride;
    uint32_t sum[N] = {};
    for (int i = -r; i <= r; ++i) {
      const uint8_t* p = in + std::clamp(i, 0, w - 1) * N;
      for (int c = 0; c < N; ++c) sum[c] += p[c];
    }
    for (int x = 0; x < w; ++x) {
      const uint8_t* add = in + std::min(x + r + 1, w - 1) * N;
      const uint8_t* sub = in + std::max(x - r, 0) * N;
      for (int c = 0; c < N; ++c) {
        out[x * N + c] = static_cast<uint8_t>(((sum[c] + width / 2) * inv) >> 32);
        sum[c] += add[c];
        sum[c] -= sub[c];
      }
    }
  }
}

// The same down the columns, row by row so memory is read in order.
void boxColumns(const uint8_t* src, uint8_t* dst, int n, int h, int stride, int r,
                std::vector<uint32_t>& sums) {
  const uint32_t width = 2 * r + 1;
  const uint64_t inv = ((uint64_t{1} << 32) + width - 1) / width;
  sums.assign(n, 0);
  for (int i = -r; i <= r; ++i) {
    const uint8_t* row = src + std::clamp(i, 0, h - 1) * stride;
    for (int k = 0; k < n; ++k) sums[k] += row[k];
  }
  for (int y = 0; y < h; ++y) {
    uint8_t* out = dst + y * stride;
    const uint8_t* add = src + std::min(y + r + 1, h - 1) * stride;
    const uint8_t* sub = src + std::max(y - r, 0) * stride;
    for (int k = 0; k < n; ++k) {
      out[k] = static_cast<uint8_t>(((sums[k] + width / 2) * inv) >> 32);
      sums[k] += add[k];
      sums[k] -= sub[k];
    }
  }
}

void blurWithin(const Cairo::RefPtr<Cairo::ImageSurface>& surface, double sigma, Box box) {
  // Three box passes of width w have the variance (w² - 1) / 4.
  const int r = boxRadius(sigma);
  if (r < 1) return;
  const int w = box.x1 - box.x0, h = box.y1 - box.y0;
  if (w <= 0 || h <= 0) return;
  surface->flush();
  const int stride = surface->get_stride();
  // Alpha-only masks blur one channel, colour images all four.
  const bool alphaOnly = surface->get_format() == Cairo::FORMAT_A8;
  if (!alphaOnly && surface->get_format() != Cairo::FORMAT_ARGB32) return;
  const size_t offset = static_cast<size_t>(box.y0) * stride + box.x0 * (alphaOnly ? 1 : 4);
  uint8_t* data = surface->get_data() + offset;
  // Kept between calls (main loop only): no allocation per layer.
  static std::vector<uint8_t> scratch;
  static std::vector<uint32_t> sums;
  scratch.resize(static_cast<size_t>(stride) * surface->get_height());
  uint8_t* temp = scratch.data() + offset;
  for (int pass = 0; pass < 3; ++pass) {
    if (alphaOnly) {
      boxRows<1>(data, temp, w, h, stride, r);
    } else {
      boxRows<4>(data, temp, w, h, stride, r);
    }
    boxColumns(temp, data, alphaOnly ? w : w * 4, h, stride, r, sums);
  }
  surface->mark_dirty();
}

}  // namespace

void dropKeptCoronaLayers() { ++keptGeneration; }
int keptCoronaDrops() { return keptGeneration; }

void blurSurface(const Cairo::RefPtr<Cairo::ImageSurface>& surface, double sigma) {
  blurWithin(surface, sigma, {0, 0, surface->get_width(), surface->get_height()});
}

namespace {

// The shell's wobble: harmonics of the angle (k waves round the rim) drifting with the loop
// (m turns a loop).
struct Harmonic {
  double k, m, weight, shift;
};
constexpr std::array<Harmonic, 4> kHarmonics{
    {{6, 1, 0.34, 0.0}, {9, -2, 0.26, 1.7}, {13, 3, 0.22, 4.1}, {19, -4, 0.18, 2.6}}};
constexpr int kShellPoints = 144;

}  // namespace

double solarShellRadius(double base, double amplitude, double phase, double offset, double theta) {
  double s = 0;
  for (const auto& h : kHarmonics) {
    s += h.weight * (0.5 + 0.5 * std::sin(h.k * theta + kTau * h.m * phase + h.shift + offset));
  }
  return base + amplitude * s;
}

std::vector<std::pair<double, double>> solarShell(double base, double amplitude, double phase,
                                                  double offset) {
  // The angles never change: their sines are taken once, and each harmonic's drift is added by
  // the angle-sum rule, a handful of sines a shell instead of nearly a thousand.
  struct Angle {
    double cos, sin;
    std::array<double, kHarmonics.size()> waveSin, waveCos;
  };
  static const std::array<Angle, kShellPoints> angles = [] {
    std::array<Angle, kShellPoints> a{};
    for (int i = 0; i < kShellPoints; ++i) {
      const double theta = i * kTau / kShellPoints;
      a[i].cos = std::cos(theta), a[i].sin = std::sin(theta);
      for (size_t h = 0; h < kHarmonics.size(); ++h) {
        a[i].waveSin[h] = std::sin(kHarmonics[h].k * theta);
        a[i].waveCos[h] = std::cos(kHarmonics[h].k * theta);
      }
    }
    return a;
  }();
  std::array<double, kHarmonics.size()> driftSin{}, driftCos{};
  for (size_t h = 0; h < kHarmonics.size(); ++h) {
    const double drift = kTau * kHarmonics[h].m * phase + kHarmonics[h].shift + offset;
    driftSin[h] = std::sin(drift), driftCos[h] = std::cos(drift);
  }
  std::vector<std::pair<double, double>> points;
  points.reserve(kShellPoints + 1);
  for (const Angle& a : angles) {
    double s = 0;
    for (size_t h = 0; h < kHarmonics.size(); ++h) {
      const double wave = a.waveSin[h] * driftCos[h] + a.waveCos[h] * driftSin[h];
      s += kHarmonics[h].weight * (0.5 + 0.5 * wave);
    }
    const double r = base + amplitude * s;
    points.emplace_back(r * a.cos, r * a.sin);
  }
  points.push_back(points.front());
  return points;
}

namespace {

// Set by tests: the still rim lines go through Cairo's outlines as the others do.
bool stillLinesByOutlines = false;

}  // namespace

void stillRimLinesByOutlinesForTesting(bool byOutlines) { stillLinesByOutlines = byOutlines; }
void ringSweepSectorsForTesting(bool sectors) { ringSweepSectors = sectors; }
void turnedSweepsByCairoForTesting(bool byCairo) { turnedSweepsByCairo = byCairo; }

void paintSolarRim(const Cairo::RefPtr<Cairo::Context>& cr, const CoronaFrame& f, double width,
                   double height) {
  if (width <= 0 || height <= 0) return;
  cr->save();
  cr->translate(width / 2, height / 2);

  const double R = 100 * f.scale + 1 + 3.5 * f.engagement;
  const double I = std::clamp(f.intensity, 0.0, 1.0);
  const double l = 4.8 * f.engagement + 1.5;
  const std::optional<Rgba> hold =
      f.holdColour ? std::optional<Rgba>(rgb(*f.holdColour)) : std::nullopt;
  const Rgba rim = hold ? mix(*hold, kWhite, 0.22) : kWhite;
  const Rgba base = hold ? *hold : kViolet;

  static const std::vector<Stop> mainStops{
      {0, kViolet},          {0.16, rgb(0xEC4899)}, {0.34, rgb(0xA855F7)}, {0.53, rgb(0x3B82F6)},
      {0.72, rgb(0x22D3EE)}, {0.84, rgb(0xA5F3FC)}, {1, kViolet}};
  const double reach = std::hypot(width, height) / 2;
  const double mainTurn = kTau * f.phase * f.engagement;
  // With a hold colour every stop moves 92 % toward it.
  const TurnedSweep mainSweepTurned{
      f.holdColour ? heldSweepImage(mainStops, *f.holdColour, 0.92) : sweepImage(mainStops), reach,
      mainTurn};
  auto mainSweep = sweepPattern(mainSweepTurned.image, reach, mainTurn);

  auto strokeSweep = [&](const Cairo::RefPtr<Cairo::Context>& c, double radius, double lineWidth,
                         const Cairo::RefPtr<Cairo::Pattern>& pattern) {
    circle(c, radius);
    c->set_line_width(lineWidth);
    c->set_source(pattern);
    c->stroke();
  };

  // The glow canvas at half size; the sharp lines go over it at full size. Colours are laid
  // through blurred alpha masks, so the turning sweeps cost only the pixels the glow covers.
  // Kept between frames: only what the last frame drew into is cleared.
  struct Canvas {
    Cairo::RefPtr<Cairo::ImageSurface> surface;
    Box drawn{0, 0, 0, 0};
  };
  static Canvas canvas;
  static int canvasSeen = 0;
  dropIfStale(canvas, canvasSeen);
  const int cw = layerSide(width, kLayerScale), ch = layerSide(height, kLayerScale);
  if (!canvas.surface || canvas.surface->get_width() != cw || canvas.surface->get_height() != ch) {
    canvas = {Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, cw, ch), {0, 0, 0, 0}};
  } else if (const Box& d = canvas.drawn; !d.empty()) {
    canvas.surface->flush();
    const int stride = canvas.surface->get_stride();
    for (int y = d.y0; y < d.y1; ++y) {
      std::memset(canvas.surface->get_data() + y * stride + d.x0 * 4, 0,
                  static_cast<size_t>(d.x1 - d.x0) * 4);
    }
    canvas.surface->mark_dirty();
  }
  auto glowSurface = canvas.surface;
  Glow glow{glowSurface, Cairo::Context::create(glowSurface), width, height};
  glow.cr->scale(kLayerScale, kLayerScale);
  glow.cr->translate(width / 2, height / 2);

  if (I > 0) {
    // Outer shell.
    // The shells' wobble moves a few pixels a second under a wide blur: their shape follows the
    // loop in 64 steps (ten a second) while their colours turn on every frame.
    const double shellPhase = std::floor(f.phase * 64) / 64;
    // Their shape takes the flicker at the same steps; their opacity follows every frame.
    const double S = std::clamp(f.shellIntensity.value_or(I), 0.0, 1.0);
    const int gw = glowSurface->get_width(), gh = glowSurface->get_height();
    blurred(glow, 0, {R + 2, 30 * S + 8, shellPhase, 0, 5 * S + 4, gw, gh}, 0.78 * I,
            mainSweepTurned, [&](const Cairo::RefPtr<Cairo::Context>& c) {
              shellPath(c, R + 2, 30 * S + 8, shellPhase, 0);
              c->fill();
            });
    // Inner shell.
    const Rgba inner = hold ? rim : kNearWhite;
    // A plain colour takes the opacity itself, and its mask stays as blurred.
    blurred(glow, 1, {R + 1, 15 * S + 5, shellPhase, 2.2, 3 * S + 3, gw, gh}, 1,
            Cairo::SolidPattern::create_rgba(inner.r, inner.g, inner.b, 0.62 * I),
            [&](const Cairo::RefPtr<Cairo::Context>& c) {
              shellPath(c, R + 1, 15 * S + 5, shellPhase, 2.2);
              c->fill();
            });
    // Halo.
    halo(glow, R, I, hold, rim, base);
  }

  // The bright ring (with some intensity), then the base ring, always.
  const double baseOpacity =
      std::clamp(0.26 * f.breath * (1 - I) + 0.38 + 0.25 * f.engagement, 0.0, 1.0);
  blurredRings(
      glow, 0,
      {{{0, eighths(R), eighths(18 * I + 10), eighths(8 * I + 5)}, 0.92 * I},
       {{1, eighths(R), eighths(4 + l + 3 * f.breath * (1 - I)), eighths(4.5)}, baseOpacity}},
      mainSweepTurned);

  if (I > 0) {
    // Every glint stop scales with I: the mask is laid at opacity I.
    static const std::vector<Stop> glintStops{
        {0, withAlpha(kWhite, 0)},    {0.02, withAlpha(kWhite, 0)}, {0.1, withAlpha(kWhite, 0.95)},
        {0.18, withAlpha(kWhite, 0)}, {0.52, withAlpha(kWhite, 0)}, {0.6, withAlpha(kWhite, 0.8)},
        {0.68, withAlpha(kWhite, 0)}, {1, withAlpha(kWhite, 0)}};
    // Clear on most of its turn: laid only where its glints are.
    static const auto glintsShown = shownTurns(glintStops);
    const double glintTurn = -2 * kTau * f.phase;
    blurredRings(glow, 1, {{{2, eighths(R), eighths(3 + l), eighths(2.5)}, I}},
                 {sweepImage(glintStops), reach, glintTurn}, &glintsShown);
  }

  // The glow onto the area, scaled up once: only the part drawn into, and the pixel round it
  // that the scaling blends in.
  glowSurface->flush();
  const Box& drawn = glow.drawn;
  canvas.drawn = drawn;
  if (!drawn.empty()) {
    const Box part{std::max(0, drawn.x0 - 1), std::max(0, drawn.y0 - 1),
                   std::min(glowSurface->get_width(), drawn.x1 + 1),
                   std::min(glowSurface->get_height(), drawn.y1 + 1)};
    cr->save();
    cr->translate(-width / 2, -height / 2);
    cr->scale(1 / kLayerScale, 1 / kLayerScale);
    // Drawn anew on every frame, but into the same picture in the X server: no new one to make
    // and clear there for each frame.
    static ServerPicture glowOnServer;
    static int seen = 0;
    dropIfStale(glowOnServer, seen);
    glowOnServer.changed(part.x0, part.y0, part.x1 - part.x0, part.y1 - part.y0);
    auto pattern = Cairo::SurfacePattern::create(glowOnServer.on(cr->get_target(), glowSurface));
    pattern->set_filter(Cairo::FILTER_BILINEAR);
    cr->set_source(pattern);
    cr->rectangle(part.x0, part.y0, part.x1 - part.x0, part.y1 - part.y0);
    cr->clip();
    cr->paint();
    cr->restore();
  }

  // The sharp lines at full size, with the origin at the centre of `c`. Their sweep only shows
  // below full intensity.
  auto sharpSweep = mainSweep;
  // Even, so the image sits on whole pixels round the centre.
  const int side = 2 * static_cast<int>(std::ceil(R + 5 + l + 4));
  Cairo::RefPtr<Cairo::ImageSurface> flat;
  if (I < 1 && mainTurn == 0 && !f.holdColour) {
    // A still sweep (the breathing of a disconnected button): its turned fetch is done once
    // into an image of the rim's square, which the lines then take pixel for pixel.
    struct Flat {
      int side;
      double reach;
      Cairo::RefPtr<Cairo::ImageSurface> image;
    };
    // One size kept: the breath moves the rim's square by a pixel now and then.
    static std::vector<Flat> kept;
    static int seen = 0;
    dropIfStale(kept, seen);
    for (const auto& k : kept) {
      if (k.side == side && k.reach == reach) flat = k.image;
    }
    if (!flat) {
      flat = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
      auto fc = Cairo::Context::create(flat);
      fc->translate(side / 2.0, side / 2.0);
      fc->set_source(mainSweep);
      fc->paint();
      flat->flush();
      kept.clear();
      kept.push_back({side, reach, flat});
    }
    auto pattern = Cairo::SurfacePattern::create(flat);
    pattern->set_filter(Cairo::FILTER_NEAREST);
    pattern->set_extend(Cairo::EXTEND_PAD);
    Cairo::Matrix m = Cairo::translation_matrix(side / 2.0, side / 2.0);
    pattern->set_matrix(m);
    sharpSweep = pattern;
  }
  auto drawLines = [&](const Cairo::RefPtr<Cairo::Context>& c) {
    // A sharp ring in the sweep at some opacity: only the ring's square is grouped.
    auto fadedRing = [&](double radius, double lineWidth, double opacity) {
      if (opacity <= 0) return;
      if (opacity >= 1) {
        strokeSweep(c, radius, lineWidth, sharpSweep);
        return;
      }
      // The ring as a clip: a stroke never covers a pixel twice, so the sweep painted through
      // it at the opacity is the same as a faded group, without one.
      c->save();
      c->begin_new_path();
      c->arc(0, 0, radius + lineWidth / 2, 0, kTau);
      c->close_path();
      c->arc_negative(0, 0, std::max(radius - lineWidth / 2, 0.0), kTau, 0);
      c->close_path();
      c->set_fill_rule(Cairo::FILL_RULE_WINDING);
      c->clip();
      c->set_source(sharpSweep);
      c->paint_with_alpha(opacity);
      c->restore();
    };

    if (I < 1) fadedRing(R + 5, 0.7, 0.45 * (1 - I));

    if (I > 0) {
      circle(c, R);
      c->set_line_width(2.2 * I + 1.4);
      c->set_source_rgba(rim.r, rim.g, rim.b, 0.4 * I + 0.6);
      c->stroke();
    }

    if (I < 1) fadedRing(R, l, 1 - I);

    if (f.engagement > 0) {
      circle(c, R + l / 2 + 1.8);
      c->set_line_width(0.85);
      c->set_source_rgba(1, 1, 1, 0.75 * f.engagement);
      c->stroke();
    }
  };

  // The lines are drawn into an image of the rim's square, kept while they stay the same (a
  // steady glow draws them once); lines that change are drawn into it anew. Either way the X
  // server gets one image to lay, never outlines to rasterise on every frame.
  struct SharpKey {
    double R, l, I, E, turn;
    uint32_t rim;
    int side;
    bool operator==(const SharpKey&) const = default;
  };
  struct Sharp {
    Cairo::RefPtr<Cairo::ImageSurface> image;
    std::optional<SharpKey> key;
    // While they stay the same, the X server keeps them and lays them with a copy.
    ServerPicture onServer;
  };
  static Sharp kept;
  static int seen = 0;
  dropIfStale(kept, seen);
  auto& [sharp, sharpKey, sharpOnServer] = kept;
  const uint32_t rimKey = f.holdColour ? (*f.holdColour | 0x1000000u) : 0;
  const SharpKey key{R, l, I, f.engagement, I < 1 ? mainTurn : 0, rimKey, side};
  if (sharpKey != key) {
    if (!sharp || sharp->get_width() != side) {
      sharp = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
    } else {
      sharp->flush();
      std::memset(sharp->get_data(), 0, static_cast<size_t>(sharp->get_stride()) * side);
      sharp->mark_dirty();
    }
    auto sc = Cairo::Context::create(sharp);
    sc->translate(side / 2.0, side / 2.0);
    if (flat && !stillLinesByOutlines) {
      std::vector<SharpRing> rings;
      if (I < 1) rings.push_back({R + 5, 0.7, 0.45 * (1 - I), std::nullopt});
      if (I > 0) rings.push_back({R, 2.2 * I + 1.4, 1, ringColour(withAlpha(rim, 0.4 * I + 0.6))});
      if (I < 1) rings.push_back({R, l, 1 - I, std::nullopt});
      if (f.engagement > 0) {
        rings.push_back(
            {R + l / 2 + 1.8, 0.85, 1, ringColour(withAlpha(kWhite, 0.75 * f.engagement))});
      }
      laySharpRings(sharp, flat, rings);
    } else {
      drawLines(sc);
    }
    sharp->flush();
    sharpKey = key;
    sharpOnServer.changed();
  }
  cr->set_source(sharpOnServer.on(cr->get_target(), sharp), -side / 2.0, -side / 2.0);
  cr->paint();
  cr->restore();
}

double ignitionStrength(int i, double v) {
  double a = std::clamp((v - (i % 3) * 0.027) / 0.93, 0.0, 1.0);
  return std::sin(M_PI * a);
}

void paintIgnitionArc(const Cairo::RefPtr<Cairo::Context>& cr, double v, double width,
                      double height) {
  if (!(v > 0 && v < 1) || width <= 0 || height <= 0) return;
  using Line = std::vector<std::pair<double, double>>;
  static const Line kBolt{{-53, -76}, {-39, -88}, {-41, -82}, {-24, -98}, {-25, -90},
                          {-5, -108}, {-10, -96}, {12, -103}, {7, -97},   {27, -101}};
  static const Line kFork{{-24, -98}, {-19, -105}, {-17, -101}, {-7, -110}};
  auto trace = [](const Cairo::RefPtr<Cairo::Context>& c, const Line& line) {
    c->move_to(line[0].first, line[0].second);
    for (size_t k = 1; k < line.size(); ++k) c->line_to(line[k].first, line[k].second);
  };
  auto stroke = [&](const Cairo::RefPtr<Cairo::Context>& c, bool fork, double lineWidth,
                    Rgba colour) {
    c->begin_new_path();
    trace(c, kBolt);
    if (fork) trace(c, kFork);
    c->set_line_cap(Cairo::LINE_CAP_ROUND);
    c->set_line_join(Cairo::LINE_JOIN_ROUND);
    c->set_line_width(lineWidth);
    c->set_source_rgba(colour.r, colour.g, colour.b, colour.a);
    c->stroke();
  };

  cr->save();
  cr->translate(width / 2, height / 2);
  for (int i = 0; i < 6; ++i) {
    const double g = ignitionStrength(i, v);
    if (g > 0) {
      const Rgba colour = i % 2 == 0 ? kBoltCyan : kBoltMagenta;
      const double turn = i * M_PI / 3;
      blurredDirect(cr, width, height, 2.4, 0.76 * g, [&](const Cairo::RefPtr<Cairo::Context>& c) {
        c->rotate(turn);
        stroke(c, true, 6, colour);
      });
      cr->save();
      cr->rotate(turn);
      stroke(cr, false, 2.9, withAlpha(colour, g));
      stroke(cr, true, 1.2, withAlpha(kWhite, g));
      cr->restore();
    }
  }
  cr->restore();
}

}  // namespace vesk
