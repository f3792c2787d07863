// The home screen where it sits for hours: the simple layout shows its stars, the screen's
// symbols are drawn without the SVG loader, and the slow motions (the connect button's shimmer,
// the chat bubble's rings) share the low-rate frames and stop while they cannot be seen.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "app/fake_home_containers.h"
#include "app/home_fixture.h"
#include "app/ui/home_window_fixture.h"
#include "app/ui/ui_support.h"
#include "core/i18n/app_lang.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/relabel.h"
#include "core/platform/lifecycle.h"
#include "core/theme/motion.h"
#include "core/theme/slow_frames.h"
#include "features/android_auto/home/auto_home.h"
#include "features/android_auto/home/connect_button_painters.h"
#include "features/android_auto/home/neon_connect_button.h"
#include "features/chat/vindra_mark.h"
#include "features/common/starfield_painter.h"
#include "support/svg_only_theme.h"

namespace vesk {

struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

constexpr const char* kSvgOnlyTheme = "vesk-test-home-svg-only";
using vesk::testing::kSystemScalableIcons;
using vesk::testing::svgLoaderMapped;

// The window as drawn, in an image of its size.
Cairo::RefPtr<Cairo::ImageSurface> drawnImage(Gtk::Window& window) {
  test::drain();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, window.get_allocated_width(),
                                             window.get_allocated_height());
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(window.gobj()), cr->cobj());
  surface->flush();
  return surface;
}

struct Pixel {
  int r, g, b;
};

Pixel pixelAt(const Cairo::RefPtr<Cairo::ImageSurface>& s, int x, int y) {
  const auto* p = reinterpret_cast<const uint32_t*>(s->get_data() + y * s->get_stride()) + x;
  return {static_cast<int>((*p >> 16) & 0xFF), static_cast<int>((*p >> 8) & 0xFF),
          static_cast<int>(*p & 0xFF)};
}

int distance(Pixel a, Pixel b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

class HomeAtRest : public test::HomeWindowFixture {
 protected:
  void SetUp() override {
    if (!Gdk::Screen::get_default()) GTEST_SKIP() << "no display";
    AppLangTestAccess::set(AppLang::en);
    HomeWindowFixture::SetUp();
    Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  }
  void TearDown() override {
    HomeWindowFixture::TearDown();
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    if (!themeRoot_.empty()) {
      // The theme's link goes, not the system icons it points at.
      std::error_code ignored;
      std::filesystem::remove_all(themeRoot_, ignored);
    }
  }

  AutoHome& open(bool withContainers = false) {
    if (withContainers) containers_ = std::make_shared<test::FakeHomeContainers>(clock);
    return openHome(450, 720, withContainers ? containers_ : nullptr);
  }

  // A theme of scalable icons only (the system theme's SVG files without their pixel
  // renders): a symbol from the theme would come from an SVG file here. False when the system
  // has no such icons or the loader is in the process already.
  bool chooseSvgOnlyTheme() {
    if (!g_file_test(kSystemScalableIcons, G_FILE_TEST_IS_DIR) || svgLoaderMapped()) return false;
    gchar* made = g_dir_make_tmp("vesk-home-icons-XXXXXX", nullptr);
    if (made == nullptr) return false;
    themeRoot_ = made;
    g_free(made);
    if (!vesk::testing::writeSvgOnlyTheme(themeRoot_ + "/" + kSvgOnlyTheme)) return false;
    Gtk::IconTheme::get_default()->prepend_search_path(themeRoot_);
    Gtk::Settings::get_default()->property_gtk_icon_theme_name() = kSvgOnlyTheme;
    auto info = Gtk::IconTheme::get_default()->lookup_icon("system-log-out-symbolic", 16,
                                                           Gtk::IconLookupFlags());
    return info && g_str_has_suffix(info.get_filename().c_str(), ".svg");
  }

  std::shared_ptr<test::FakeHomeContainers> containers_;
  std::string themeRoot_;
};

// The side bands of the simple layout hold nothing but the page: there the window shows the
// starfield itself, stars included, not a flat colour.
TEST_F(HomeAtRest, TheSimpleLayoutShowsTheStarfield) {
  prefs.setBool("dovi_granny_mode", true);
  open();
  ASSERT_TRUE(home->simpleLayout());
  test::screenshot(*window_, "home_simple_stars");

  const auto drawn = drawnImage(*window_);
  const int w = drawn->get_width(), h = drawn->get_height();
  // The same background painted alone: gradient, glows and 52 stars at this size.
  StarfieldCache cache;
  const auto sky = cache.picture(w, h, 1, 52);
  sky->flush();

  int bandPixels = 0, matching = 0, starPixels = 0, starsShown = 0;
  for (int y = 70; y < h - 40; ++y) {
    for (int x : {0,      1,     2,     3,     4,     5,     6,     7,     8,     9,
                  w - 10, w - 9, w - 8, w - 7, w - 6, w - 5, w - 4, w - 3, w - 2, w - 1}) {
      const Pixel want = pixelAt(sky, x, y), got = pixelAt(drawn, x, y);
      ++bandPixels;
      if (distance(want, got) <= 2) ++matching;
      // A star: far brighter than the sky a few pixels above or below it.
      const Pixel ground = pixelAt(sky, x, y > 80 ? y - 8 : y + 8);
      if (distance(want, ground) > 40) {
        ++starPixels;
        if (distance(want, got) <= 2) ++starsShown;
      }
    }
  }
  ASSERT_GT(starPixels, 0) << "no star falls into the side bands at this size";
  EXPECT_EQ(starsShown, starPixels) << "stars in the side bands are covered";
  EXPECT_GE(matching, bandPixels * 99 / 100) << "the side bands do not show the starfield";
}

// With an icon theme of SVG files only, the home screen in its full layout, with the advanced
// switch, a failure's support and copy buttons, and the route list's symbols, loads no SVG
// loader.
TEST_F(HomeAtRest, TheHomeScreensSymbolsDrawWithoutTheSvgLoader) {
  if (!chooseSvgOnlyTheme()) GTEST_SKIP() << "no SVG-only icon theme here, or the loader is in";
  auto& v = open(true);
  ASSERT_NE(v.signOutButton(), nullptr);
  ASSERT_NE(v.advancedToggle(), nullptr);
  EXPECT_FALSE(svgLoaderMapped()) << "the home screen at rest loaded the SVG loader";

  // A failure with its code: the support and copy buttons show their symbols.
  vpn.startError = std::make_exception_ptr(std::runtime_error("engine"));
  v.connectButton()->clicked();
  clock.runPending();
  settle();
  // The advanced mode with its route card.
  v.advancedToggle()->clicked();
  clock.runPending();
  settle();
  test::screenshot(*window_, "home_drawn_symbols");
  EXPECT_FALSE(svgLoaderMapped()) << "the home screen's symbols loaded the SVG loader";
}

// The shimmer and the rings run on the shared low-rate frames while the window is shown, and
// nothing of them runs while it is hidden; showing it again starts them again.
TEST_F(HomeAtRest, SlowMotionsShareTheLowRateFramesOnlyWhileShown) {
  window_ = std::make_unique<Gtk::Window>();
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  NeonConnectButton::Options options;
  options.lifecycle = &lifecycle_;
  options.haptic = [](ConnectionHaptic) {};
  auto* button = Gtk::make_managed<NeonConnectButton>(
      AutoStatus::disconnected, [] {}, options);
  auto* mark = Gtk::make_managed<VindraMark>(62, [] {});
  box->pack_start(*button, Gtk::PACK_SHRINK);
  box->pack_start(*mark, Gtk::PACK_SHRINK);
  window_->add(*box);
  test::showAndWaitDrawn(*window_);
  ASSERT_NE(mark->waves(), nullptr);

  EXPECT_TRUE(mark->wavesRunning());
  EXPECT_TRUE(SlowFrames::running());
  // A slow frame redraws the rings' own area.
  bool ringsDrawn = false;
  auto drawn = mark->waves()->signal_draw().connect(
      [&](const Cairo::RefPtr<Cairo::Context>&) {
        ringsDrawn = true;
        return false;
      },
      false);
  test::pumpUntil([&] { return ringsDrawn; });
  drawn.disconnect();

  window_->hide();
  test::drain();
  EXPECT_FALSE(mark->wavesRunning());
  EXPECT_FALSE(SlowFrames::running()) << "a motion still ticks while the window is hidden";

  test::showAndWaitDrawn(*window_);
  EXPECT_TRUE(mark->wavesRunning());
  EXPECT_TRUE(SlowFrames::running());
}

// A fast motion (here the engage of a connect) passes through layers no steady state draws
// again: when it ends they are let go, and the steady state keeps only its own.
TEST_F(HomeAtRest, TheLayersOfAFastMotionGoWhenItEnds) {
  window_ = std::make_unique<Gtk::Window>();
  NeonConnectButton::Options options;
  options.lifecycle = &lifecycle_;
  options.haptic = [](ConnectionHaptic) {};
  auto* button = Gtk::make_managed<NeonConnectButton>(
      AutoStatus::disconnected, [] {}, options);
  window_->add(*button);
  test::showAndWaitDrawn(*window_);
  const int before = keptCoronaDrops();
  button->setStatus(AutoStatus::connected);
  test::drain();
  ASSERT_TRUE(button->motion().movingFastAt(frameTimeOf(*button))) << "the engage runs";
  EXPECT_EQ(keptCoronaDrops(), before) << "nothing is let go while the motion runs";
  test::pumpUntil([&] { return keptCoronaDrops() != before; });
  EXPECT_FALSE(button->motion().movingFastAt(frameTimeOf(*button)));
}

}  // namespace
}  // namespace vesk
