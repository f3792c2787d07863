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
  // The same picture as a surface like `target`, the surface a widget draws on. On X that is a
  // pixmap in the server: a frame then lays it with a copy there instead of sending the app's
  // pixels again, and the app keeps no copy of its own. An image target gets the image.
  Cairo::RefPtr<Cairo::Surface> pictureLike(const Cairo::RefPtr<Cairo::Surface>& target, int width,
                                            int height, int scale, int star_count);
  int renders() const { return renders_; }

 private:
  struct Key {
    int width = -1, height = -1, scale = 0, star_count = -1;
    bool operator==(const Key&) const = default;
  };
  static Key keyFor(int width, int height, int scale, int star_count);
  Cairo::RefPtr<Cairo::ImageSurface> render(const Key& key);

  Cairo::RefPtr<Cairo::ImageSurface> surface_;
  Key key_;
  Cairo::RefPtr<Cairo::Surface> like_;
  Key likeKey_;
  Cairo::SurfaceType likeType_ = Cairo::SURFACE_TYPE_IMAGE;
  int renders_ = 0;
};

}  // namespace vesk
