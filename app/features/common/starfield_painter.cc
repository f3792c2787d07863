/*
 * Paints a night-sky background with cairo and keeps the finished picture for reuse.
 * StarfieldCache::render lays the opaque gradient on an image surface, then the glows and stars
 * over it. picture keeps that image for one key; pictureLike paints through picture, then keeps a
 * copy in the target's kind of surface and lets the image go.
 */
#include "features/common/starfield_painter.h"

#include <cairomm/pattern.h>

#include "core/theme/server_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

namespace vesk {
namespace {

struct Rgb {
  double r, g, b;
};

// Splits 0xRRGGBB into channels from 0 to 1: 0x6239EC gives 98/255, 57/255 and 236/255, about
// 0.38, 0.22 and 0.93.
constexpr Rgb hex(uint32_t v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

constexpr Rgb kTop = hex(0x1A1140);
constexpr Rgb kMiddle = hex(0x0F0B22);
constexpr Rgb kBottom = hex(0x02031C);
constexpr Rgb kGlow = hex(0x6239EC);
constexpr Rgb kViolet = hex(0x835FFD);

// Both stops have the same colour and only the opacity falls, from alpha at the centre to 0 at the
// radius, so the disc has no visible edge.
void glow(const Cairo::RefPtr<Cairo::Context>& cr, double cx, double cy, Rgb c, double alpha,
          double radius) {
  if (radius <= 0) return;
  auto gradient = Cairo::RadialGradient::create(cx, cy, 0, cx, cy, radius);
  gradient->add_color_stop_rgba(0, c.r, c.g, c.b, alpha);
  gradient->add_color_stop_rgba(1, c.r, c.g, c.b, 0);
  cr->set_source(gradient);
  cr->arc(cx, cy, radius, 0, 2 * M_PI);
  cr->fill();
}

// A uniform number in [0, 1) from one 32-bit draw.
double uniform(std::mt19937& gen) { return gen() / 4294967296.0; }

}  // namespace

void StarfieldPainter::paintGradient(const Cairo::RefPtr<Cairo::Context>& cr, double width,
                                     double height) {
  auto gradient = Cairo::LinearGradient::create(0, 0, 0, height);
  gradient->add_color_stop_rgb(0.0, kTop.r, kTop.g, kTop.b);
  gradient->add_color_stop_rgb(0.45, kMiddle.r, kMiddle.g, kMiddle.b);
  gradient->add_color_stop_rgb(1.0, kBottom.r, kBottom.g, kBottom.b);
  cr->set_source(gradient);
  cr->rectangle(0, 0, width, height);
  cr->fill();
}

void StarfieldPainter::paint(const Cairo::RefPtr<Cairo::Context>& cr, double width,
                             double height) const {
  // Centres follow each side but radii follow the shorter one, so the glows stay round: at 1000 x
  // 600 the first sits at (180, 96) with radius 420.
  const double shorter = std::min(width, height);
  glow(cr, 0.18 * width, 0.16 * height, kGlow, 0.18, 0.7 * shorter);
  glow(cr, 0.85 * width, 0.82 * height, kViolet, 0.12, 0.6 * shorter);

  // Each star takes five draws in a fixed order: x, y, radius, opacity, colour. Adding, dropping
  // or reordering a draw changes the whole sky.
  std::mt19937 gen(42);
  for (int i = 0; i < star_count_; ++i) {
    double x = uniform(gen) * width;
    double y = uniform(gen) * height;
    // Radii run from 0.3 to just under 1.6 and opacities from 0.2 to just under 0.9; the radius
    // does not grow with the area.
    double radius = 0.3 + 1.3 * uniform(gen);
    double opacity = 0.2 + 0.7 * uniform(gen);
    bool violet = gen() % 7 == 0;
    if (violet) {
      cr->set_source_rgba(kViolet.r, kViolet.g, kViolet.b, opacity);
    } else {
      cr->set_source_rgba(1, 1, 1, opacity);
    }
    cr->arc(x, y, radius, 0, 2 * M_PI);
    cr->fill();
  }
}

// Sizes and scale are raised to at least 1, so an empty widget still gets a valid surface and a
// default Key, with width -1, never matches a request.
StarfieldCache::Key StarfieldCache::keyFor(int width, int height, int scale, int star_count) {
  return {std::max(width, 1), std::max(height, 1), std::max(scale, 1), star_count};
}

// A key of 800 x 600 at scale 2 makes a 1600 x 1200 pixel surface, while the painting below still
// works in 800 x 600 units.
Cairo::RefPtr<Cairo::ImageSurface> StarfieldCache::render(const Key& key) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, key.width * key.scale,
                                             key.height * key.scale);
  // Laid at the device scale, it covers the size in logical pixels.
  cairo_surface_set_device_scale(surface->cobj(), key.scale, key.scale);
  auto cr = Cairo::Context::create(surface);
  StarfieldPainter::paintGradient(cr, key.width, key.height);
  StarfieldPainter(key.star_count).paint(cr, key.width, key.height);
  surface->flush();
  ++renders_;
  return surface;
}

Cairo::RefPtr<Cairo::ImageSurface> StarfieldCache::picture(int width, int height, int scale,
                                                           int star_count) {
  const Key key = keyFor(width, height, scale, star_count);
  if (!surface_ || key != key_) {
    surface_ = render(key);
    key_ = key;
  }
  return surface_;
}

Cairo::RefPtr<Cairo::Surface> StarfieldCache::pictureLike(
    const Cairo::RefPtr<Cairo::Surface>& target, int width, int height, int scale, int star_count) {
  const Cairo::SurfaceType type = target->get_type();
  if (type == Cairo::SURFACE_TYPE_IMAGE) return picture(width, height, scale, star_count);
  const Key key = keyFor(width, height, scale, star_count);
  // The surface type is compared too, since a copy made for one kind of target is not reused for
  // another.
  if (like_ && key == likeKey_ && type == likeType_) return like_;
  // Painted as an image, so it is the same picture pixel for pixel, then copied over; the image
  // is not kept.
  auto like = copyLike(target, picture(width, height, scale, star_count), Cairo::CONTENT_COLOR);
  // When no copy can be made the image itself serves; this second call finds it cached and paints
  // nothing.
  if (!like) return picture(width, height, scale, star_count);
  // Image and key are reset together, so a later picture call paints afresh.
  surface_.clear();
  key_ = {};
  like_ = like;
  likeKey_ = key;
  likeType_ = type;
  return like_;
}

}  // namespace vesk
