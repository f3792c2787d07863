// Pictures kept in the X server (the starfield, the chat bubble's face, the rim lines) must lay
// exactly what the app drew, at any device scale, and follow the app's picture when it is drawn
// again.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstring>
#include <vector>

#include "app/ui/ui_support.h"
#include "core/theme/server_picture.h"
#include "features/common/starfield_painter.h"
#include "support/image_pixels.h"

namespace vesk {
namespace {

class ServerPictureTest : public testing::Test {
 protected:
  void SetUp() override {
    window_.set_default_size(120, 90);
    test::showAndWaitDrawn(window_);
  }
  // A surface of the X server like the ones widgets draw on, `scale` device pixels a pixel.
  Cairo::RefPtr<Cairo::Surface> target(int width, int height, int scale = 1) {
    auto surface = window_.get_window()->create_similar_surface(Cairo::CONTENT_COLOR_ALPHA,
                                                                width * scale, height * scale);
    cairo_surface_set_device_scale(surface->cobj(), scale, scale);
    return surface;
  }
  // What a surface holds, read back pixel for pixel (its device pixels) into an image.
  static Cairo::RefPtr<Cairo::ImageSurface> readBack(const Cairo::RefPtr<Cairo::Surface>& from,
                                                     int width, int height, int scale) {
    auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width * scale, height * scale);
    cairo_surface_set_device_scale(image->cobj(), scale, scale);
    auto cr = Cairo::Context::create(image);
    cr->set_operator(Cairo::OPERATOR_SOURCE);
    cr->set_source(from, 0, 0);
    cr->paint();
    image->flush();
    return image;
  }
  // The colour channels of every pixel (an opaque picture's alpha may be left unset).
  static std::vector<uint32_t> colours(const Cairo::RefPtr<Cairo::ImageSurface>& image) {
    image->flush();
    std::vector<uint32_t> out;
    for (int y = 0; y < image->get_height(); ++y) {
      const auto* row =
          reinterpret_cast<const uint32_t*>(image->get_data() + y * image->get_stride());
      for (int x = 0; x < image->get_width(); ++x) out.push_back(row[x] & 0xFFFFFF);
    }
    return out;
  }
  Gtk::Window window_;
};

TEST_F(ServerPictureTest, TheStarfieldInTheServerIsThePicturePixelForPixelAndPaintedOnce) {
  for (int scale : {1, 2}) {
    StarfieldCache cache;
    auto x = target(450, 720, scale);
    auto kept = cache.pictureLike(x, 450, 720, scale, 52);
    ASSERT_EQ(kept->get_type(), Cairo::SURFACE_TYPE_XLIB) << scale;
    EXPECT_EQ(cache.pictureLike(x, 450, 720, scale, 52), kept) << "kept for the same size";
    EXPECT_EQ(cache.renders(), 1);
    StarfieldCache alone;
    EXPECT_EQ(colours(readBack(kept, 450, 720, scale)), colours(alone.picture(450, 720, scale, 52)))
        << "at scale " << scale;
    // Another size makes another picture.
    EXPECT_NE(cache.pictureLike(x, 451, 720, scale, 52), kept);
    EXPECT_EQ(cache.renders(), 2);
    // A picture sent in parts arrives whole, its last, shorter part included.
    auto odd = cache.pictureLike(x, 450, 719, scale, 52);
    EXPECT_EQ(colours(readBack(odd, 450, 719, scale)), colours(alone.picture(450, 719, scale, 52)))
        << "719 rows at scale " << scale;
  }
  // Drawn on an image (a screenshot), the image itself.
  StarfieldCache cache;
  auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 10, 10);
  EXPECT_EQ(cache.pictureLike(image, 10, 10, 1, 52)->get_type(), Cairo::SURFACE_TYPE_IMAGE);
}

TEST_F(ServerPictureTest, AKeptPictureFollowsItsImageWhenItIsDrawnAgain) {
  auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 40, 30);
  auto fill = [&](double r, double g, double b, double a) {
    auto cr = Cairo::Context::create(image);
    cr->set_operator(Cairo::OPERATOR_SOURCE);
    cr->set_source_rgba(r, g, b, a);
    cr->paint();
    image->flush();
  };
  fill(1, 0, 0, 0.5);
  ServerPicture kept;
  auto x = target(40, 30);
  auto copy = kept.on(x, image);
  ASSERT_EQ(copy->get_type(), Cairo::SURFACE_TYPE_XLIB);
  EXPECT_EQ(test::imageBytes(readBack(copy, 40, 30, 1)), test::imageBytes(image));
  EXPECT_EQ(kept.on(x, image), copy) << "unchanged: the same copy";

  fill(0, 1, 0, 1);
  kept.changed();
  auto again = kept.on(x, image);
  EXPECT_EQ(again, copy) << "drawn again in place";
  EXPECT_EQ(test::imageBytes(readBack(again, 40, 30, 1)), test::imageBytes(image));

  // Drawn again only in part (the glow's canvas, where it was drawn into this frame): that part
  // is copied, and the copy keeps what it held elsewhere. Two parts in one frame are both copied
  // (with what lies between them).
  fill(0, 0, 1, 1);
  kept.changed(4, 3, 10, 5);
  kept.changed(30, 20, 2, 2);
  auto part = kept.on(x, image);
  EXPECT_EQ(part, copy);
  auto back = readBack(part, 40, 30, 1);
  auto at = [&](int px, int py) { return test::pixelWord(back, px, py); };
  EXPECT_EQ(at(4, 3), 0xFF0000FFu);
  EXPECT_EQ(at(13, 7), 0xFF0000FFu);
  EXPECT_EQ(at(31, 21), 0xFF0000FFu);
  EXPECT_EQ(at(3, 3), 0xFF00FF00u) << "outside the parts: as it was";
  EXPECT_EQ(at(35, 25), 0xFF00FF00u);
  // A whole change after a part copies all of it.
  kept.changed(0, 0, 1, 1);
  kept.changed();
  EXPECT_EQ(test::imageBytes(readBack(kept.on(x, image), 40, 30, 1)), test::imageBytes(image));

  // On a target of two device pixels a pixel, a picture without a device scale of its own (the
  // rim lines, the glow) is still copied pixel for pixel, not scaled up.
  ServerPicture onHiDpi;
  EXPECT_EQ(test::imageBytes(readBack(onHiDpi.on(target(40, 30, 2), image), 40, 30, 1)),
            test::imageBytes(image));

  // Another image gets a copy of its own; an image target takes the image.
  auto other = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 20, 20);
  EXPECT_NE(kept.on(x, other), copy);
  EXPECT_EQ(kept.on(Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 1, 1), image), image);
}

}  // namespace
}  // namespace vesk
