#include "features/android_auto/home/connect_button_painters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>

namespace vesk {
namespace {

constexpr double kTau = 2 * M_PI;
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

// Cairo has no sweep gradient: a mesh of thin sectors round the centre, each shading from the
// colour at its first edge to the one at its second, stands in for it.
Cairo::RefPtr<Cairo::ImageSurface> renderSweep(const std::vector<Stop>& stops) {
  constexpr int kSectors = 48;
  constexpr int kSide = 256;
  constexpr double kRadius = kSide;  // past the corners
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kSide, kSide);
  cairo_pattern_t* mesh = cairo_pattern_create_mesh();
  for (int i = 0; i < kSectors; ++i) {
    double t0 = static_cast<double>(i) / kSectors, t1 = static_cast<double>(i + 1) / kSectors;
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

// The sweep over `extent` px round the origin, turned by `turn` radians. Each colour set is
// rendered once and kept (main loop only); a frame only turns it.
Cairo::RefPtr<Cairo::Pattern> sweep(const std::vector<Stop>& stops, double extent, double turn) {
  struct Cached {
    std::vector<double> key;
    Cairo::RefPtr<Cairo::ImageSurface> surface;
  };
  static std::vector<Cached> cache;
  std::vector<double> key;
  for (const auto& s : stops) {
    key.insert(key.end(), {s.at, s.colour.r, s.colour.g, s.colour.b, s.colour.a});
  }
  Cairo::RefPtr<Cairo::ImageSurface> surface;
  for (const auto& c : cache) {
    if (c.key == key) surface = c.surface;
  }
  if (!surface) {
    surface = renderSweep(stops);
    // A few colour sets stay: the normal ones and the latest hold colours.
    if (cache.size() >= 8) cache.erase(cache.begin());
    cache.push_back({std::move(key), surface});
  }
  auto pattern = Cairo::SurfacePattern::create(surface);
  pattern->set_filter(Cairo::FILTER_BILINEAR);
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

// Scratch surfaces kept between frames (main loop only): a frame allocates nothing, so no
// fresh pages are zeroed on every layer.
Cairo::RefPtr<Cairo::ImageSurface> scratchSurface(int slot, int w, int h) {
  static std::array<Cairo::RefPtr<Cairo::ImageSurface>, 4> kept;
  auto& s = kept[slot];
  if (!s || s->get_width() != w || s->get_height() != h) {
    s = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  } else {
    std::memset(s->get_data(), 0, static_cast<size_t>(s->get_stride()) * h);
    s->mark_dirty();
  }
  return s;
}

// The glow of one frame: every blurred layer is laid over this canvas at half the area's size,
// and the canvas is scaled up onto the target once.
struct Glow {
  Cairo::RefPtr<Cairo::Context> cr;  // origin at the centre, in the area's pixels
  double width, height;
};

// Draws `draw` (origin at the centre of the area) into a reduced-size layer, blurs it and
// lays it over the glow canvas at `opacity`.
void blurred(Glow& glow, double sigma, double opacity, const Draw& draw) {
  if (opacity <= 0) return;
  const double width = glow.width, height = glow.height;
  // Wide blurs lose nothing at a quarter of the size.
  const double k = sigma >= 6 ? kLayerScale / 2 : kLayerScale;
  int lw = std::max(1, static_cast<int>(std::ceil(width * k)));
  int lh = std::max(1, static_cast<int>(std::ceil(height * k)));
  auto layer = scratchSurface(k < kLayerScale ? 1 : 2, lw, lh);
  {
    auto lc = Cairo::Context::create(layer);
    lc->scale(k, k);
    lc->translate(width / 2, height / 2);
    draw(lc);
  }
  layer->flush();
  blurSurface(layer, sigma * k);
  auto& cr = glow.cr;
  cr->save();
  cr->translate(-width / 2, -height / 2);
  cr->scale(1 / k, 1 / k);
  auto pattern = Cairo::SurfacePattern::create(layer);
  pattern->set_filter(Cairo::FILTER_BILINEAR);
  cr->set_source(pattern);
  cr->paint_with_alpha(std::min(opacity, 1.0));
  cr->restore();
}

// A blurred ring in a sweep only turns from frame to frame: it is blurred once at turn 0 and
// kept, and each frame lays it over the glow turned. Sizes come rounded to an eighth of a pixel,
// so a flicker or a breath reuses a few layers instead of blurring anew.
struct RingKey {
  int kind;
  long radius, lineWidth, sigma;
  uint32_t hold;
  bool operator==(const RingKey&) const = default;
};

long eighths(double v) { return std::lround(v * 8); }

void blurredRing(Glow& glow, RingKey key, double opacity, double turn,
                 const std::vector<Stop>& stops) {
  if (opacity <= 0) return;
  struct Kept {
    RingKey key;
    Cairo::RefPtr<Cairo::ImageSurface> layer;
    double k;
  };
  static std::vector<Kept> kept;
  const double width = glow.width, height = glow.height;
  const double sigma = key.sigma / 8.0;
  const double k = sigma >= 6 ? kLayerScale / 2 : kLayerScale;
  Kept* hit = nullptr;
  for (auto& c : kept) {
    if (c.key == key &&
        c.layer->get_width() == std::max(1, static_cast<int>(std::ceil(width * k))) &&
        c.layer->get_height() == std::max(1, static_cast<int>(std::ceil(height * k)))) {
      hit = &c;
    }
  }
  if (!hit) {
    int lw = std::max(1, static_cast<int>(std::ceil(width * k)));
    int lh = std::max(1, static_cast<int>(std::ceil(height * k)));
    auto layer = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, lw, lh);
    {
      auto lc = Cairo::Context::create(layer);
      lc->scale(k, k);
      lc->translate(width / 2, height / 2);
      lc->begin_new_path();
      lc->arc(0, 0, std::max(key.radius / 8.0, 0.0), 0, kTau);
      lc->close_path();
      lc->set_line_width(key.lineWidth / 8.0);
      lc->set_source(sweep(stops, std::hypot(width, height) / 2, 0));
      lc->stroke();
    }
    layer->flush();
    blurSurface(layer, sigma * k);
    // The few rings of the steady states and the latest ones of a change stay.
    if (kept.size() >= 24) kept.erase(kept.begin());
    kept.push_back({key, layer, k});
    hit = &kept.back();
  }
  auto& cr = glow.cr;
  cr->save();
  cr->rotate(turn);
  cr->translate(-width / 2, -height / 2);
  cr->scale(1 / hit->k, 1 / hit->k);
  auto pattern = Cairo::SurfacePattern::create(hit->layer);
  pattern->set_filter(Cairo::FILTER_BILINEAR);
  cr->set_source(pattern);
  cr->paint_with_alpha(std::min(opacity, 1.0));
  cr->restore();
}

// The same straight onto `cr` (origin at the centre), for the short-lived bolts.
void blurredDirect(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                   double sigma, double opacity, const Draw& draw) {
  if (opacity <= 0) return;
  const double k = sigma >= 6 ? kLayerScale / 2 : kLayerScale;
  int lw = std::max(1, static_cast<int>(std::ceil(width * k)));
  int lh = std::max(1, static_cast<int>(std::ceil(height * k)));
  auto layer = scratchSurface(3, lw, lh);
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

// One box pass of radius r along the rows (all four channels at once), from `src` to `dst`.
void boxRows(const uint8_t* src, uint8_t* dst, int w, int h, int stride, int r) {
  const uint32_t width = 2 * r + 1;
  // Division by the box width as a multiplication (exact to a rounding for 8-bit sums).
  const uint64_t inv = ((uint64_t{1} << 32) + width - 1) / width;
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = src + y * stride;
    uint8_t* out = dst + y * stride;
    uint32_t sum[4] = {0, 0, 0, 0};
    for (int i = -r; i <= r; ++i) {
      const uint8_t* p = in + std::clamp(i, 0, w - 1) * 4;
      for (int c = 0; c < 4; ++c) sum[c] += p[c];
    }
    for (int x = 0; x < w; ++x) {
      const uint8_t* add = in + std::min(x + r + 1, w - 1) * 4;
      const uint8_t* sub = in + std::max(x - r, 0) * 4;
      for (int c = 0; c < 4; ++c) {
        out[x * 4 + c] = static_cast<uint8_t>(((sum[c] + width / 2) * inv) >> 32);
        sum[c] += add[c];
        sum[c] -= sub[c];
      }
    }
  }
}

// The same down the columns, row by row so memory is read in order.
void boxColumns(const uint8_t* src, uint8_t* dst, int w, int h, int stride, int r,
                std::vector<uint32_t>& sums) {
  const uint32_t width = 2 * r + 1;
  const uint64_t inv = ((uint64_t{1} << 32) + width - 1) / width;
  const int n = w * 4;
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

}  // namespace

void blurSurface(const Cairo::RefPtr<Cairo::ImageSurface>& surface, double sigma) {
  if (sigma <= 0) return;
  // Three box passes of width w have the variance (w² - 1) / 4.
  int r = static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
  if (r < 1) return;
  surface->flush();
  uint8_t* data = surface->get_data();
  const int w = surface->get_width(), h = surface->get_height(), stride = surface->get_stride();
  // Kept between calls (main loop only): no allocation per layer.
  static std::vector<uint8_t> scratch;
  static std::vector<uint32_t> sums;
  scratch.resize(static_cast<size_t>(stride) * h);
  for (int pass = 0; pass < 3; ++pass) {
    boxRows(data, scratch.data(), w, h, stride, r);
    boxColumns(scratch.data(), data, w, h, stride, r, sums);
  }
  surface->mark_dirty();
}

double solarShellRadius(double base, double amplitude, double phase, double offset, double theta) {
  struct Harmonic {
    double k, m, weight, shift;
  };
  static constexpr std::array<Harmonic, 4> kHarmonics{
      {{6, 1, 0.34, 0.0}, {9, -2, 0.26, 1.7}, {13, 3, 0.22, 4.1}, {19, -4, 0.18, 2.6}}};
  double s = 0;
  for (const auto& h : kHarmonics) {
    s += h.weight * (0.5 + 0.5 * std::sin(h.k * theta + kTau * h.m * phase + h.shift + offset));
  }
  return base + amplitude * s;
}

std::vector<std::pair<double, double>> solarShell(double base, double amplitude, double phase,
                                                  double offset) {
  std::vector<std::pair<double, double>> points;
  points.reserve(145);
  for (int i = 0; i <= 144; ++i) {
    double theta = i * kTau / 144;
    double r = solarShellRadius(base, amplitude, phase, offset, theta);
    points.emplace_back(r * std::cos(theta), r * std::sin(theta));
  }
  points.back() = points.front();
  return points;
}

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

  std::vector<Stop> mainStops{{0, kViolet},          {0.16, rgb(0xEC4899)}, {0.34, rgb(0xA855F7)},
                              {0.53, rgb(0x3B82F6)}, {0.72, rgb(0x22D3EE)}, {0.84, rgb(0xA5F3FC)},
                              {1, kViolet}};
  if (hold) {
    for (auto& s : mainStops) s.colour = mix(s.colour, *hold, 0.92);
  }
  const double reach = std::hypot(width, height) / 2;
  const double mainTurn = kTau * f.phase * f.engagement;
  auto mainSweep = sweep(mainStops, reach, mainTurn);
  const uint32_t holdKey = f.holdColour ? (*f.holdColour | 0x1000000u) : 0;

  auto strokeSweep = [&](const Cairo::RefPtr<Cairo::Context>& c, double radius, double lineWidth,
                         const Cairo::RefPtr<Cairo::Pattern>& pattern) {
    circle(c, radius);
    c->set_line_width(lineWidth);
    c->set_source(pattern);
    c->stroke();
  };

  // The glow canvas at half size; the sharp lines go over it at full size.
  const int gw = std::max(1, static_cast<int>(std::ceil(width * kLayerScale)));
  const int gh = std::max(1, static_cast<int>(std::ceil(height * kLayerScale)));
  auto glowSurface = scratchSurface(0, gw, gh);
  Glow glow{Cairo::Context::create(glowSurface), width, height};
  glow.cr->scale(kLayerScale, kLayerScale);
  glow.cr->translate(width / 2, height / 2);

  if (I > 0) {
    // Outer shell.
    blurred(glow, 5 * I + 4, 0.78 * I, [&](const Cairo::RefPtr<Cairo::Context>& c) {
      shellPath(c, R + 2, 30 * I + 8, f.phase, 0);
      c->set_source(mainSweep);
      c->fill();
    });
    // Inner shell.
    const Rgba inner = hold ? rim : kNearWhite;
    blurred(glow, 3 * I + 3, 0.62 * I, [&](const Cairo::RefPtr<Cairo::Context>& c) {
      shellPath(c, R + 1, 15 * I + 5, f.phase, 2.2);
      c->set_source_rgb(inner.r, inner.g, inner.b);
      c->fill();
    });
    // Halo.
    const double D = R + 8 + 67 * I;
    auto halo = Cairo::RadialGradient::create(0, 0, 0, 0, 0, D);
    const Rgba pale = hold ? *hold : kPaleBlue;
    const std::array<Stop, 5> haloStops{{{(R - 8) / D, withAlpha(rim, 0)},
                                         {R / D, withAlpha(rim, 0.78 * I)},
                                         {(R + 4 + 12 * I) / D, withAlpha(pale, 0.3 * I)},
                                         {(R + 5 + 38 * I) / D, withAlpha(base, 0.08 * I)},
                                         {1, withAlpha(base, 0)}}};
    for (const auto& s : haloStops) {
      halo->add_color_stop_rgba(std::clamp(s.at, 0.0, 1.0), s.colour.r, s.colour.g, s.colour.b,
                                s.colour.a);
    }
    // Smooth everywhere: drawn on the half-size canvas.
    circle(glow.cr, D);
    glow.cr->set_source(halo);
    glow.cr->fill();
    // Bright ring.
    blurredRing(glow, {0, eighths(R), eighths(18 * I + 10), eighths(8 * I + 5), holdKey}, 0.92 * I,
                mainTurn, mainStops);
  }

  // Base ring, always.
  const double baseOpacity =
      std::clamp(0.26 * f.breath * (1 - I) + 0.38 + 0.25 * f.engagement, 0.0, 1.0);
  blurredRing(glow, {1, eighths(R), eighths(4 + l + 3 * f.breath * (1 - I)), eighths(4.5), holdKey},
              baseOpacity, mainTurn, mainStops);

  if (I > 0) {
    // Every glint stop scales with I: drawn at I = 1 and laid over at opacity I.
    static const std::vector<Stop> glintStops{
        {0, withAlpha(kWhite, 0)},    {0.02, withAlpha(kWhite, 0)}, {0.1, withAlpha(kWhite, 0.95)},
        {0.18, withAlpha(kWhite, 0)}, {0.52, withAlpha(kWhite, 0)}, {0.6, withAlpha(kWhite, 0.8)},
        {0.68, withAlpha(kWhite, 0)}, {1, withAlpha(kWhite, 0)}};
    blurredRing(glow, {2, eighths(R), eighths(3 + l), eighths(2.5), 0}, I, -2 * kTau * f.phase,
                glintStops);
  }

  // The glow onto the area, scaled up once.
  glowSurface->flush();
  {
    cr->save();
    cr->translate(-width / 2, -height / 2);
    cr->scale(1 / kLayerScale, 1 / kLayerScale);
    auto pattern = Cairo::SurfacePattern::create(glowSurface);
    pattern->set_filter(Cairo::FILTER_BILINEAR);
    cr->set_source(pattern);
    cr->paint();
    cr->restore();
  }

  // A sharp ring in the sweep at some opacity: only the ring's square is grouped.
  auto fadedRing = [&](double radius, double lineWidth, double opacity) {
    if (opacity <= 0) return;
    const double reachOut = radius + lineWidth;
    cr->save();
    cr->rectangle(-reachOut, -reachOut, 2 * reachOut, 2 * reachOut);
    cr->clip();
    cr->push_group();
    strokeSweep(cr, radius, lineWidth, mainSweep);
    cr->pop_group_to_source();
    cr->paint_with_alpha(opacity);
    cr->restore();
  };

  if (I < 1) fadedRing(R + 5, 0.7, 0.45 * (1 - I));

  if (I > 0) {
    circle(cr, R);
    cr->set_line_width(2.2 * I + 1.4);
    cr->set_source_rgba(rim.r, rim.g, rim.b, 0.4 * I + 0.6);
    cr->stroke();
  }

  if (I < 1) fadedRing(R, l, 1 - I);

  if (f.engagement > 0) {
    circle(cr, R + l / 2 + 1.8);
    cr->set_line_width(0.85);
    cr->set_source_rgba(1, 1, 1, 0.75 * f.engagement);
    cr->stroke();
  }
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
