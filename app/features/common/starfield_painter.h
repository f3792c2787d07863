// The night sky behind the main pages: a vertical gradient, two soft violet glows and seeded
// stars. Everything follows from the size and the star count, so a picture can be cached.
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>

namespace vesk {

class StarfieldPainter {
 public:
  explicit StarfieldPainter(int star_count) : star_count_(star_count) {}

  // The gradient over the whole area.
  static void paintGradient(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height);
  // The glows and the stars; a fresh generator seeded with 42 on every call, so the same
  // size always gives the same stars, at the same relative positions after a resize.
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height) const;

  bool shouldRepaint(const StarfieldPainter& old) const { return old.star_count_ != star_count_; }

 private:
  int star_count_;
};

// The finished background (gradient, glows, stars) kept for one size, scale and star count.
class StarfieldCache {
 public:
  // The picture for the size in logical pixels at the device scale; painted only when one
  // of the three differs from the cached picture's.
  Cairo::RefPtr<Cairo::ImageSurface> picture(int width, int height, int scale, int star_count);
  int renders() const { return renders_; }

 private:
  Cairo::RefPtr<Cairo::ImageSurface> surface_;
  int width_ = -1, height_ = -1, scale_ = 0, star_count_ = -1;
  int renders_ = 0;
};

}  // namespace vesk
