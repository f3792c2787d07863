#include "core/theme/sharp_rings.h"

#include <gtest/gtest.h>

#include <cairomm/context.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/image_pixels.h"

namespace vesk {
namespace {

// Plain rings laid pixel by pixel look as the same rings stroked through Cairo's outlines: the
// chat bubble's waves at its size and at twice it, apart, overlapping and fading.
TEST(SharpRingsTest, PlainRingsLookAsTheirStrokes) {
  struct Ring {
    double radius, width, opacity;
  };
  struct Case {
    std::string name;
    int width, height;
    std::vector<Ring> rings;
  };
  const std::vector<Case> cases{
      {"two waves apart", 82, 82, {{31.5, 1.2, 0.3}, {38.2, 1.2, 0.08}}},
      {"two waves at twice the size", 164, 164, {{63, 2.4, 0.3}, {76.4, 2.4, 0.08}}},
      {"overlapping", 82, 82, {{33, 1.2, 0.32}, {33.6, 1.2, 0.2}}},
      {"wider than tall", 100, 82, {{30.1, 1.2, 0.25}, {36, 1.2, 0.15}}},
      {"just born", 82, 82, {{31, 1.2, 0.32}, {40, 1.2, 0}}},
  };
  const double r = 0x93 / 255.0, g = 0xc5 / 255.0, b = 0xfd / 255.0;
  for (const Case& c : cases) {
    auto laid = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, c.width, c.height);
    auto stroked = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, c.width, c.height);
    std::vector<SharpRing> rings;
    auto cr = Cairo::Context::create(stroked);
    for (const Ring& ring : c.rings) {
      rings.push_back({ring.radius, ring.width, ring.opacity, RingColour{r, g, b, 1}});
      cr->set_source_rgba(r, g, b, ring.opacity);
      cr->set_line_width(ring.width);
      cr->arc(c.width / 2.0, c.height / 2.0, ring.radius, 0, 2 * M_PI);
      cr->stroke();
    }
    laySharpRings(laid, {}, rings);
    const auto a = test::imageBytes(laid), e = test::imageBytes(stroked);
    int worst = 0;
    double total = 0, ink = 0;
    for (size_t k = 0; k < a.size(); ++k) {
      worst = std::max(worst, std::abs(a[k] - e[k]));
      total += std::abs(a[k] - e[k]);
      ink += e[k];
    }
    // Cairo flattens a circle to within a tenth of a pixel and samples a pixel's share on a grid,
    // and a ring this thin is edge pixels only: within a few levels each and a few per cent in
    // all. A ring a third of a pixel out of place differs by half its ink.
    EXPECT_LE(worst, 12) << c.name;
    EXPECT_LT(total, ink * 0.08) << c.name;
    EXPECT_GT(ink, 0) << c.name;
  }
}

// A ring that takes a sweep's colours is left out when there is no sweep; the plain ones still
// show.
TEST(SharpRingsTest, SweepRingsNeedASweep) {
  auto laid = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 60, 60);
  laySharpRings(laid, {}, {{20, 2, 1, std::nullopt}, {10, 2, 1, RingColour{1, 1, 1, 1}}});
  auto alphaAt = [&](int x, int y) { return test::pixelWord(laid, x, y) >> 24; };
  EXPECT_EQ(alphaAt(30 + 20, 30), 0u);
  EXPECT_GT(alphaAt(30 + 10, 30), 200u);
}

}  // namespace
}  // namespace vesk
