#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cmath>
#include <memory>
#include <string>

#include "app/fake_sign_in.h"
#include "app/memory_prefs.h"
#include "app/ui/ui_support.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/relabel.h"
#include "core/theme/theme.h"
#include "features/auth/sign_in_artwork.h"
#include "features/auth/telegram_login.h"
#include "features/common/auto_scaffold.h"

namespace vesk {
namespace {

// Types one character into the focused widget as a key press would.
void typeKey(Gtk::Window& window, guint keyval) { test::pressKey(window, keyval); }

void typeText(Gtk::Window& window, const std::string& text) {
  for (char c : text) typeKey(window, gdk_unicode_to_keyval(static_cast<unsigned char>(c)));
}

// Pastes through the clipboard, as the user's Ctrl+V does.
void paste(Gtk::Entry& entry, const std::string& text) {
  auto clipboard = Gtk::Clipboard::get();
  clipboard->set_text(text);
  const std::string before = entry.get_text();
  entry.paste_clipboard();
  test::pumpUntil([&] { return entry.get_text() != before; });
}

class TelegramLoginUi : public testing::Test {
 protected:
  void SetUp() override {
    if (!Gdk::Display::get_default()) GTEST_SKIP() << "no display";
    AutoScaffold::setSlots({});
    notifier_ = std::make_unique<AppLangNotifier>(nullptr);
    notifier_->choose(AppLang::en);
    relabel_ = std::make_unique<Relabel>(*notifier_);
    window_.set_default_size(450, 720);
    window_.set_resizable(false);
    trackKeyboardFocus(window_);
  }

  TelegramLogin& show() {
    TelegramLoginModel::Ports ports;
    ports.api = api_;
    ports.prefs = &prefs_;
    ports.scheduler = &clock_;
    screen_ = std::make_unique<TelegramLogin>(*notifier_, ports);
    window_.add(*screen_);
    test::showAndWaitDrawn(window_);
    return *screen_;
  }

  // Waits for the next complete frame, so the layout has settled on its allocation.
  void settle() {
    for (int i = 0; i < 2; ++i) test::redrawn(window_);
  }

  std::string shot(const std::string& name) {
    settle();
    return test::screenshot(window_, name);
  }

  VirtualScheduler clock_;
  test::MemoryPrefs prefs_;
  std::shared_ptr<test::FakeSignIn> api_ = std::make_shared<test::FakeSignIn>();
  std::unique_ptr<AppLangNotifier> notifier_;
  std::unique_ptr<Relabel> relabel_;
  Gtk::Window window_;
  std::unique_ptr<TelegramLogin> screen_;
};

TEST_F(TelegramLoginUi, TypedAndPastedTextPassesTheFormatters) {
  TelegramLogin& screen = show();
  api_->offer(false, false);
  test::drain();
  EXPECT_EQ(screen.fieldLabel().get_text(), "Telegram ID");
  EXPECT_TRUE(screen.field().is_sensitive());
  EXPECT_EQ(screen.field().get_input_purpose(), Gtk::INPUT_PURPOSE_DIGITS);
  screen.field().grab_focus();

  // Only digits can be typed while IDs alone are offered.
  typeText(window_, "12a3");
  EXPECT_EQ(screen.field().get_text(), "123");
  EXPECT_EQ(screen.model().loginText(), "123");

  // A pasted bot message gives its labelled ID, longer than any plain cap would let in.
  screen.field().set_text("");
  paste(screen.field(), "Hello! Your ID: 123456789 — keep it safe, and here is more text");
  EXPECT_EQ(screen.field().get_text(), "123456789");
  EXPECT_EQ(screen.field().get_position(), 9);
  EXPECT_EQ(screen.inputHint().get_text(), "In the bot, tap “Start”, then come back to the app.");
  shot("sign_in_input");

  // Enter asks for a code; the code step takes the first six typed digits.
  typeKey(window_, GDK_KEY_Return);
  ASSERT_EQ(api_->codeCalls.size(), 1u);
  EXPECT_EQ(api_->codeCalls[0].login, "123456789");
  api_->codeCalls[0].answer.complete({6, 600, "challenge", 30});
  test::drain();
  EXPECT_EQ(screen.heading().get_text(), "Code from Telegram");
  EXPECT_EQ(screen.fieldLabel().get_text(), "Confirmation code");
  EXPECT_EQ(screen.field().get_text(), "");
  EXPECT_TRUE(screen.field().has_focus());
  typeText(window_, "1234567");
  EXPECT_EQ(screen.field().get_text(), "123456");
  EXPECT_EQ(screen.model().codeText(), "123456");
  EXPECT_TRUE(screen.resendButton().get_visible());
  EXPECT_FALSE(screen.resendButton().is_sensitive());
  shot("sign_in_code");

  // A wrong code: the error shows and the field is cleared; it follows a language switch.
  screen.mainButton().clicked();
  ASSERT_EQ(api_->verifyCalls.size(), 1u);
  api_->verifyCalls[0].answer.fail(std::make_exception_ptr(
      AuthApiException(AuthErrorCode::otpWrong, "wrong", std::nullopt, 400)));
  test::drain();
  EXPECT_TRUE(screen.error().get_visible());
  EXPECT_EQ(screen.error().get_text(), "Wrong code. Please try again.");
  EXPECT_EQ(screen.field().get_text(), "");
  EXPECT_TRUE(screen.field().has_focus()) << "typing goes on into the field";
  notifier_->choose(AppLang::ru);
  test::drain();
  EXPECT_EQ(screen.error().get_text(), "Неверный код. Попробуйте ещё раз.");
  shot("sign_in_code_error_ru");
  notifier_->choose(AppLang::en);

  // "Change ID": back to the login, kept for editing, with the focus and nothing selected.
  screen.changeButton().clicked();
  test::drain();
  EXPECT_EQ(screen.fieldLabel().get_text(), "Telegram ID");
  EXPECT_EQ(screen.field().get_text(), "123456789");
  EXPECT_TRUE(screen.field().has_focus());
  int start = 0, end = 0;
  EXPECT_FALSE(screen.field().get_selection_bounds(start, end));
  typeText(window_, "0");
  EXPECT_EQ(screen.field().get_text(), "1234567890");
}

// Nothing in the field speaks the icon's file name to assistive technology.
void expectNoIconNames(Gtk::Entry& field) {
  AtkObject* accessible = field.get_accessible()->gobj();
  for (int i = 0, n = atk_object_get_n_accessible_children(accessible); i < n; ++i) {
    AtkObject* child = atk_object_ref_accessible_child(accessible, i);
    const char* name = atk_object_get_name(child);
    EXPECT_EQ(std::string(name ? name : "").find("symbolic"), std::string::npos) << name;
    g_object_unref(child);
  }
}

TEST_F(TelegramLoginUi, RestartInTheCodeStepFocusesTheCodeField) {
  const int64_t now = clock_.wallMs();
  prefs_.setString(
      "app_telegram_otp_pending",
      R"({"id":"123456789","method":"telegram","digits":6,"challenge":"c-1","resend":)" +
          std::to_string(now + 20'000) + R"(,"expires":)" + std::to_string(now + 600'000) + "}");
  TelegramLogin& screen = show();
  test::drain();
  EXPECT_EQ(screen.heading().get_text(), "Code from Telegram");
  EXPECT_TRUE(screen.field().has_focus());
  expectNoIconNames(screen.field());
  typeText(window_, "42");
  EXPECT_EQ(screen.model().codeText(), "42");
}

// A short window: the page scrolls, and shows it, down to its last row.
TEST_F(TelegramLoginUi, ShortWindowShowsThatThePageScrolls) {
  window_.set_default_size(450, 300);
  TelegramLogin& screen = show();
  api_->offer(false, false);
  test::pumpUntil([&] { return screen.layout().arrangement().has_value(); });
  settle();
  expectNoIconNames(screen.field());
  Gtk::ScrolledWindow& scroller = screen.layout().scroller();
  auto adjustment = scroller.get_vadjustment();
  ASSERT_GT(adjustment->get_upper(), adjustment->get_page_size()) << "the page is taller";
  EXPECT_FALSE(scroller.get_overlay_scrolling()) << "a scroll bar that stays in sight";
  EXPECT_TRUE(scroller.get_vscrollbar()->get_mapped());
  EXPECT_TRUE(screen.layout().moreBelow().get_mapped()) << "the cut row fades out";
  shot("sign_in_short_top");

  adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  settle();
  EXPECT_FALSE(screen.layout().moreBelow().get_mapped());
  // The last row ends inside the page, above the footer.
  int x = 0, y = 0;
  screen.inputHint().translate_coordinates(scroller, 0, 0, x, y);
  EXPECT_LE(y + screen.inputHint().get_allocated_height(), scroller.get_allocated_height());
  shot("sign_in_short_end");
}

// A wide layout must not hold the window at its width: narrow layouts come back.
TEST_F(TelegramLoginUi, NarrowLayoutComesBackAfterAWideOne) {
  window_.set_resizable(true);
  TelegramLogin& screen = show();
  api_->offer(false, false);
  for (int width : {720, 1280, 450, 360}) {
    window_.resize(width, 800);
    const bool wide = width >= 1000;  // 1280 x 800 is wide; 720 x 800 is too tall for it
    EXPECT_TRUE(test::pumpUntil([&] {
      return window_.get_allocated_width() == width && screen.layout().arrangement() &&
             screen.layout().arrangement()->wide == wide;
    })) << width;
    settle();
    int minimum = 0, natural = 0;
    window_.get_preferred_width(minimum, natural);
    EXPECT_LE(minimum, 360) << "after a layout " << width << " wide";
  }
  EXPECT_LE(screen.field().get_allocated_width(), 360);
  shot("sign_in_narrow_again");
}

TEST_F(TelegramLoginUi, WideWindowPutsArtworkBesideTheForm) {
  window_.set_resizable(true);
  window_.set_default_size(1280, 800);
  TelegramLogin& screen = show();
  api_->offer(true, true);
  test::pumpUntil([&] { return screen.layout().arrangement().has_value(); });
  settle();
  ASSERT_TRUE(screen.layout().arrangement()->wide);
  const auto art = screen.layout().artwork().get_allocation();
  const auto field = screen.field().get_allocation();
  int fx = 0, fy = 0;
  screen.field().translate_coordinates(screen.layout(), 0, 0, fx, fy);
  int ax = 0, ay = 0;
  screen.layout().artwork().translate_coordinates(screen.layout(), 0, 0, ax, ay);
  EXPECT_LT(ax + art.get_width(), fx + 1);
  EXPECT_GT(field.get_width(), 0);
  EXPECT_EQ(screen.fieldLabel().get_text(), "Telegram ID, @username or email");
  shot("sign_in_wide");
}

// The scene fades into the page at its bottom edge, whatever fraction of a pixel its height
// ends on: no light line along it.
TEST(SignInArtworkUi, SceneMeetsThePageWithoutALine) {
  if (!Gdk::Display::get_default()) GTEST_SKIP() << "no display";
  // Artwork widths whose scene (5/6 of the width) ends half-way, a little past, and just short
  // of a pixel row.
  for (double a : {360.6, 415.3, 500.9}) {
    SignInArrangement arrangement;
    arrangement.artworkWidth = a;
    arrangement.artworkSlotWidth = std::ceil(a);
    Gtk::Window window;
    SignInArtwork artwork;
    artwork.arrange(arrangement, 0);
    window.add(artwork);
    test::showAndWaitDrawn(window);
    const int w = artwork.get_allocated_width(), h = artwork.get_allocated_height();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, w, h);
    auto cr = Cairo::Context::create(surface);
    cr->set_source_rgb(2 / 255.0, 3 / 255.0, 28 / 255.0);  // the page, #02031C
    cr->paint();
    gtk_widget_draw(GTK_WIDGET(artwork.gobj()), cr->cobj());
    surface->flush();
    const double sceneBottom = a * 5 / 6;
    // Left of the mark, where the scene is fully opaque across.
    const int x = static_cast<int>(std::round((w - a) / 2 + 0.2 * a));
    for (int y = static_cast<int>(sceneBottom) - 1; y <= static_cast<int>(sceneBottom) + 1; ++y) {
      const unsigned char* px = surface->get_data() + y * surface->get_stride() + x * 4;
      // Cairo's RGB24 is stored as B, G, R, unused on this little-endian machine.
      EXPECT_LE(std::abs(px[2] - 2) + std::abs(px[1] - 3) + std::abs(px[0] - 28), 12)
          << "width " << a << ", row " << y << ": " << int(px[2]) << "," << int(px[1]) << ","
          << int(px[0]);
    }
  }
}

}  // namespace
}  // namespace vesk
