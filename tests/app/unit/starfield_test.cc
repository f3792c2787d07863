/*
 * Paints the star background into memory surfaces and compares raw bytes, so a difference in a
 * single pixel counts. The painter is checked first for repeatable output, then the cache that
 * keeps its pictures, whose result must match a direct paint. The cache's render counter tells a
 * reused picture from one painted again.
 */
#include <gtest/gtest.h>

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include <cstring>
#include <vector>

#include "features/common/starfield_painter.h"

namespace vesk {
namespace {

std::vector<unsigned char> pixels(const Cairo::RefPtr<Cairo::ImageSurface>& s) {
  // Cairo may still hold drawing back, so the bytes are read only after a flush. The stride, not
  // the width, gives the length of a row.
  s->flush();
  const unsigned char* data = s->get_data();
  return std::vector<unsigned char>(data, data + s->get_stride() * s->get_height());
}

Cairo::RefPtr<Cairo::ImageSurface> paintOnce(int w, int h, int stars) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, w, h);
  auto cr = Cairo::Context::create(surface);
  // The gradient is the ground and must go down before the painter's glows and stars.
  StarfieldPainter::paintGradient(cr, w, h);
  StarfieldPainter(stars).paint(cr, w, h);
  return surface;
}

// Both sides use a new surface and a new painter, so star positions may not vary between runs.
TEST(StarfieldTest, SameSizePaintsTheSamePixels) {
  for (int stars : {0, 52, 130}) {
    EXPECT_EQ(pixels(paintOnce(450, 720, stars)), pixels(paintOnce(450, 720, stars)))
        << stars << " stars";
  }
}

TEST(StarfieldTest, StarsAddToGradientAndGlows) {
  auto none = pixels(paintOnce(450, 720, 0));
  auto some = pixels(paintOnce(450, 720, 52));
  EXPECT_NE(none, some);
  // The first glow lights the top left over the bare gradient's top colour #1A1140.
  auto bare = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, 450, 720);
  StarfieldPainter::paintGradient(Cairo::Context::create(bare), 450, 720);
  EXPECT_NE(pixels(bare), none);
}

TEST(StarfieldTest, RepaintOnlyWhenStarCountDiffers) {
  EXPECT_FALSE(StarfieldPainter(52).shouldRepaint(StarfieldPainter(52)));
  EXPECT_TRUE(StarfieldPainter(52).shouldRepaint(StarfieldPainter(130)));
}

TEST(StarfieldCacheTest, PaintsOncePerSizeScaleAndCount) {
  StarfieldCache cache;
  auto first = cache.picture(450, 720, 1, 52);
  auto again = cache.picture(450, 720, 1, 52);
  // This compares pointers: the second call must return the very same surface, not an equal copy.
  EXPECT_EQ(first, again);
  EXPECT_EQ(cache.renders(), 1);
  EXPECT_EQ(pixels(first), pixels(paintOnce(450, 720, 52)));

  cache.picture(451, 720, 1, 52);
  EXPECT_EQ(cache.renders(), 2);
  cache.picture(451, 720, 2, 52);
  EXPECT_EQ(cache.renders(), 3);
  // A repeat of the last request, so it must not render; otherwise the count below would be 5. Its
  // width is 451 * 2 = 902 pixels.
  auto scaled = cache.picture(451, 720, 2, 52);
  EXPECT_EQ(scaled->get_width(), 902);
  cache.picture(451, 720, 2, 0);
  EXPECT_EQ(cache.renders(), 4);
}

TEST(StarfieldCacheTest, EmptySizeStillGivesAPicture) {
  StarfieldCache cache;
  auto picture = cache.picture(0, 0, 0, 52);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->get_width(), 1);
}

}  // namespace
}  // namespace vesk
