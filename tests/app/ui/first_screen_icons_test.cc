// The first screens of a new install (the privacy notice, then the sign-in form) draw their
// symbols themselves. With an icon theme whose symbolic icons are SVG files only, as many
// themes ship them, a symbol taken from the theme would load the SVG loader and its library,
// several megabytes for a handful of small pictures.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/fake_sign_in.h"
#include "app/memory_prefs.h"
#include "app/ui/ui_support.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/relabel.h"
#include "core/theme/theme.h"
#include "features/auth/privacy_notice.h"
#include "features/auth/privacy_notice_seen.h"
#include "features/auth/telegram_login.h"
#include "features/common/auto_scaffold.h"
#include "support/svg_only_theme.h"

namespace vesk {
namespace {

constexpr const char* kSvgOnlyTheme = "vesk-test-svg-only";
using vesk::testing::kSystemScalableIcons;
using vesk::testing::svgLoaderMapped;

// The colour of the most opaque pixel of an image, as "#RRGGBB".
std::string strongestColour(const Glib::RefPtr<Gdk::Pixbuf>& image) {
  if (!image || image->get_n_channels() != 4) return "";
  const guint8* pixels = image->get_pixels();
  const guint8* best = nullptr;
  for (int y = 0; y < image->get_height(); ++y) {
    for (int x = 0; x < image->get_width(); ++x) {
      const guint8* p = pixels + y * image->get_rowstride() + x * 4;
      if (best == nullptr || p[3] > best[3]) best = p;
    }
  }
  if (best == nullptr || best[3] == 0) return "";
  char text[8];
  g_snprintf(text, sizeof text, "#%02X%02X%02X", best[0], best[1], best[2]);
  return text;
}

class FirstScreenIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Gdk::Display::get_default()) GTEST_SKIP() << "no display";
    if (!g_file_test(kSystemScalableIcons, G_FILE_TEST_IS_DIR)) {
      GTEST_SKIP() << "no system icon theme with scalable icons to build the test theme from";
    }
    if (svgLoaderMapped()) GTEST_SKIP() << "an earlier test in this process loaded the SVG loader";
    // A theme of scalable icons only: the system theme's SVG files without their pixel
    // renders, which many themes do not have.
    gchar* made = g_dir_make_tmp("vesk-icons-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    root_ = made;
    g_free(made);
    ASSERT_TRUE(vesk::testing::writeSvgOnlyTheme(root_ + "/" + kSvgOnlyTheme));
    Gtk::IconTheme::get_default()->prepend_search_path(root_);
    Gtk::Settings::get_default()->property_gtk_icon_theme_name() = kSvgOnlyTheme;

    // The rig itself: a symbol from the theme would come from an SVG file here.
    auto info = Gtk::IconTheme::get_default()->lookup_icon("avatar-default-symbolic", 24,
                                                           Gtk::IconLookupFlags());
    ASSERT_TRUE(info);
    ASSERT_TRUE(g_str_has_suffix(info.get_filename().c_str(), ".svg")) << info.get_filename();

    AutoScaffold::setSlots({});
    notifier_ = std::make_unique<AppLangNotifier>(nullptr);
    notifier_->choose(AppLang::en);
    relabel_ = std::make_unique<Relabel>(*notifier_);
    window_.set_default_size(450, 720);
    window_.set_resizable(false);
    trackKeyboardFocus(window_);
  }

  void TearDown() override {
    if (root_.empty()) return;
    // The theme's link goes, not the system icons it points at.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  TelegramLoginModel::Ports ports() {
    TelegramLoginModel::Ports ports;
    ports.api = api_;
    ports.prefs = &prefs_;
    ports.scheduler = &clock_;
    return ports;
  }

  void redrawn() {
    test::redrawn(window_);
    test::drain();
  }

  std::string root_;
  VirtualScheduler clock_;
  test::MemoryPrefs prefs_;
  std::shared_ptr<test::FakeSignIn> api_ = std::make_shared<test::FakeSignIn>();
  std::unique_ptr<AppLangNotifier> notifier_;
  std::unique_ptr<Relabel> relabel_;
  Gtk::Window window_;
};

TEST_F(FirstScreenIcons, PrivacyNoticeDrawsWithoutTheSvgLoader) {
  PrivacyNoticeSeen seen(&prefs_);
  auto notice = std::make_unique<PrivacyNotice>(*notifier_, seen);
  window_.add(*notice);
  test::showAndWaitDrawn(window_);
  redrawn();
  test::screenshot(window_, "privacy_notice_drawn_icons");
  EXPECT_FALSE(svgLoaderMapped()) << "the privacy notice loaded the SVG loader";
  window_.remove();
}

TEST_F(FirstScreenIcons, SignInStepsDrawWithoutTheSvgLoader) {
  TelegramLogin screen(*notifier_, ports());
  window_.add(screen);
  test::showAndWaitDrawn(window_);
  api_->offer(false, false);
  redrawn();
  EXPECT_FALSE(svgLoaderMapped()) << "the sign-in form loaded the SVG loader";

  // Busy while the code is asked for, then the code step: each has a symbol of its own.
  screen.field().grab_focus();
  screen.field().set_text("123456789");
  screen.mainButton().clicked();
  ASSERT_EQ(api_->codeCalls.size(), 1u);
  redrawn();
  api_->codeCalls[0].answer.complete({6, 600, "challenge", 30});
  test::drain();
  ASSERT_EQ(screen.fieldLabel().get_text(), "Confirmation code");
  redrawn();
  test::screenshot(window_, "sign_in_code_drawn_icons");
  EXPECT_FALSE(svgLoaderMapped()) << "the code step loaded the SVG loader";
  window_.remove();
}

// The field's symbol is an image drawn in the colour the stylesheet gives the field's icon:
// muted at rest, the accent while the field holds the focus.
TEST_F(FirstScreenIcons, FieldSymbolFollowsTheFocusColour) {
  TelegramLogin screen(*notifier_, ports());
  window_.add(screen);
  test::showAndWaitDrawn(window_);
  api_->offer(false, false);
  window_.unset_focus();
  redrawn();
  ASSERT_TRUE(screen.field().is_sensitive());
  ASSERT_FALSE(screen.field().has_focus());
  EXPECT_EQ(strongestColour(screen.field().get_icon_pixbuf(Gtk::ENTRY_ICON_PRIMARY)), "#8C8FB8");

  screen.field().grab_focus();
  redrawn();
  ASSERT_TRUE(screen.field().has_focus());
  EXPECT_EQ(strongestColour(screen.field().get_icon_pixbuf(Gtk::ENTRY_ICON_PRIMARY)), "#9FE0FF");

  window_.unset_focus();
  redrawn();
  EXPECT_EQ(strongestColour(screen.field().get_icon_pixbuf(Gtk::ENTRY_ICON_PRIMARY)), "#8C8FB8");
  window_.remove();
}

}  // namespace
}  // namespace vesk
