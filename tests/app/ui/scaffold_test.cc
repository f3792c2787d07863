/*
 * Checks the frame around the app's pages: header layout, optional widgets, starfield, chat bubble
 * and footer. The frame gets its update notice and chat bubble from builder functions held
 * statically by AutoScaffold, so they must be set before a frame is built and cleared after the
 * test. Most checks read allocations once the window is drawn; the footer checks also compare
 * rendered pixels. The last part shows the privacy notice in three languages and saves a
 * screenshot of each.
 */
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/memory_prefs.h"
#include "app/stored_names.h"
#include "app/ui/ui_support.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/load_app_lang.h"
#include "core/i18n/relabel.h"
#include "core/theme/theme.h"
#include "features/auth/privacy_notice.h"
#include "features/auth/privacy_notice_seen.h"
#include "features/common/auto_scaffold.h"
#include "features/common/cosmic_background.h"
#include "features/common/fit_label.h"
#include "features/common/scaffold_header.h"
#include "support/image_pixels.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

// Stand-ins for the widgets that later parts put into the frame's slots.
class ScaffoldTest : public testing::Test {
 protected:
  // The bubble builder captures this fixture to record its arguments, so it must not outlive the
  // test; TearDown replaces the slots with empty ones for that reason.
  void SetUp() override {
    AutoScaffold::setSlots({[] { return Gtk::make_managed<Gtk::Label>("update"); },
                            [this](const std::string& screen, const std::string& status) {
                              bubble_args_ = screen + "/" + status;
                              return Gtk::make_managed<Gtk::Button>("chat");
                            }});
  }
  void TearDown() override { AutoScaffold::setSlots({}); }
  std::string bubble_args_;
};

TEST_F(ScaffoldTest, HeaderTakesOneRowFrom480Pixels) {
  auto* flags = Gtk::make_managed<Gtk::Label>("flags");
  auto* notice = Gtk::make_managed<Gtk::Label>("notice");
  auto* header = Gtk::make_managed<Gtk::Label>("header");
  ScaffoldHeader row(flags, notice, header);
  Gtk::Window window;
  window.add(row);
  test::showAndWaitDrawn(window);
  struct Case {
    int width;
    bool one_row;
  };
  // 479 and 480 stand on either side of the switch to one row. Going from 900 back down is not
  // covered, but 480 to 300 shows that the same widget also returns to two rows.
  for (Case c : {Case{479, false}, Case{480, true}, Case{300, false}, Case{900, true}}) {
    int min = 0, natural = 0;
    // Asks for the height at exactly this width and allocates it by hand, so the layout is tested
    // without waiting for a window manager to resize the window.
    row.get_preferred_height_for_width(c.width, min, natural);
    Gtk::Allocation a(0, 0, c.width, natural);
    row.size_allocate(a);
    EXPECT_EQ(row.oneRowNow(), c.one_row) << c.width;
    // In two rows the notice starts lower than the flags; in one row it does not.
    bool notice_below = notice->get_allocation().get_y() > flags->get_allocation().get_y();
    EXPECT_EQ(notice_below, !c.one_row) << c.width;
    // The header is right-aligned in both layouts.
    EXPECT_EQ(header->get_allocation().get_x() + header->get_allocation().get_width(), c.width);
  }
}

TEST_F(ScaffoldTest, ChatBubbleStarfieldAndFloatingNoticeByPage) {
  struct Case {
    std::optional<std::string> chat;
    bool header;
    bool starfield;
  };
  for (const Case& c :
       {Case{std::nullopt, false, false}, Case{"login", true, false}, Case{"home", true, true}}) {
    // Cleared for each page, so an empty string in the first case proves that the bubble builder
    // was not called. The login page gives "login/connected".
    bubble_args_.clear();
    auto* body = Gtk::make_managed<Gtk::Label>("body");
    Gtk::Widget* header = c.header ? Gtk::make_managed<Gtk::Label>("header") : nullptr;
    AutoScaffold frame(*body, c.chat, "connected", header);
    EXPECT_EQ(frame.hasStarfield(), c.starfield);
    EXPECT_EQ(frame.chatBubble() != nullptr, c.chat.has_value());
    EXPECT_EQ(bubble_args_, c.chat ? *c.chat + "/connected" : "");
    // Room for the bubble on both sides only when there is one.
    int side = c.chat ? 82 : 12;
    EXPECT_EQ(frame.footerNotice().get_margin_start(), side);
    EXPECT_EQ(frame.footerNotice().get_margin_end(), side);
    ASSERT_NE(frame.updateNotice(), nullptr);
    // Without a header the update notice floats in the top left corner.
    EXPECT_EQ(frame.updateNotice()->get_parent() == &frame, !c.header);
    EXPECT_EQ(frame.headerRow() != nullptr, c.header);
  }
}

TEST_F(ScaffoldTest, StarfieldIsNotRepaintedForTheSameSize) {
  Gtk::Window window;
  window.set_default_size(450, 720);
  auto* body = Gtk::make_managed<Gtk::Label>("body");
  AutoScaffold frame(*body, std::string("home"));
  window.add(frame);
  test::showAndWaitDrawn(window);
  auto* starfield = dynamic_cast<CosmicBackground*>(frame.get_child());
  ASSERT_NE(starfield, nullptr);
  EXPECT_EQ(starfield->starCount(), 52);
  // Taken after the first drawing, so the starfield's initial painting is not counted against the
  // redraw.
  int renders = starfield->renders();
  // A new child text redraws the page, not the starfield.
  bool drawn = false;
  // Connected to run after the default handler, so the flag is set when the window and its
  // children have been drawn. Returning false lets other handlers go on.
  window.signal_draw().connect(
      [&](const Cairo::RefPtr<Cairo::Context>&) {
        drawn = true;
        return false;
      },
      true);
  body->set_text("another body");
  test::pumpUntil([&] { return drawn; });
  EXPECT_EQ(starfield->renders(), renders);
  test::screenshot(window, "page_frame_home");
}

// The bubble stands above the footer line at the right; the body ends above it, so the last
// row of a page (the home's Telegram links) is never under the bubble.
TEST_F(ScaffoldTest, TheChatBubbleCoversNothingOfTheBody) {
  // Replaces the fixture's slots: no update notice, and a bubble of a known minimum size, so the
  // space it needs does not depend on a text.
  AutoScaffold::setSlots({nullptr, [](const std::string&, const std::string&) {
                            auto* bubble = Gtk::make_managed<Gtk::Button>();
                            bubble->set_size_request(64, 64);
                            return bubble;
                          }});
  Gtk::Window window;
  window.set_default_size(360, 640);
  auto* body = Gtk::make_managed<Gtk::Box>();
  AutoScaffold frame(*body, std::string("home"));
  window.add(frame);
  test::showAndWaitDrawn(window);
  ASSERT_NE(frame.chatBubble(), nullptr);
  int x = 0, bubbleTop = 0, bodyTop = 0;
  // Besides giving the answer, this stores both positions in frame coordinates in the variables
  // above, and the checks after the wait use the last values it stored.
  auto clear = [&] {
    frame.chatBubble()->translate_coordinates(frame, 0, 0, x, bubbleTop);
    body->translate_coordinates(frame, 0, 0, x, bodyTop);
    return bodyTop + body->get_allocated_height() <= bubbleTop;
  };
  test::pumpUntil(clear);
  EXPECT_LE(bodyTop + body->get_allocated_height(), bubbleTop);
  // A body squeezed to almost nothing would also end above the bubble, so it must still have most
  // of the 640 pixel height.
  EXPECT_GT(body->get_allocated_height(), 400);
}

TEST_F(ScaffoldTest, FooterShrinksToFitItsLine) {
  Gtk::Window window;
  FitLabel label;
  label.set_text("A rather long footer line with years and a company name in it");
  Gtk::Box box;
  box.pack_start(label, Gtk::PACK_SHRINK);
  window.add(box);
  window.set_default_size(100, 30);
  test::showAndWaitDrawn(window);
  // The label accepted the window's width instead of widening the window to its text, so the scale
  // below really comes from shrinking.
  ASSERT_EQ(label.get_allocated_width(), 100);
  EXPECT_LT(label.fitScale(), 1.0);
  EXPECT_GT(label.fitScale(), 0.0);
}

// Drawn for a frame whose area holds only part of the label, the footer lays exactly what it
// lays when drawn whole, there: strips across it and down it, every few pixels, hit its text, its
// edges and the empty room beside it.
TEST_F(ScaffoldTest, FooterDrawnInPartLaysWhatItLaysWhole) {
  Gtk::Window window;
  FitLabel label;
  label.set_text("\u00A9 2023\u20132025 Quy");
  window.add(label);
  window.set_default_size(300, 40);
  test::showAndWaitDrawn(window);
  const int w = label.get_allocated_width(), h = label.get_allocated_height();
  // Draws the label into a fresh transparent image of its full size, clipped to the given
  // rectangle. Positions stay the same in each image, so a part can be compared with the whole
  // pixel by pixel without an offset.
  auto draw = [&](double x, double y, double cw, double ch) {
    auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
    auto cr = Cairo::Context::create(image);
    cr->rectangle(x, y, cw, ch);
    cr->clip();
    gtk_widget_draw(GTK_WIDGET(label.gobj()), cr->cobj());
    image->flush();
    return image;
  };
  auto whole = draw(0, 0, w, h);
  auto pixel = test::pixelWord;
  int inked = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) inked += pixel(whole, x, y) != 0;
  }
  // Without enough inked pixels the comparisons below would pass by matching one blank image with
  // another.
  ASSERT_GT(inked, 50);
  // Compares inside the strip alone, from the first corner up to but not including the second;
  // outside the clip the part is blank by design.
  auto sameWithin = [&](const Cairo::RefPtr<Cairo::ImageSurface>& part, int x0, int y0, int x1,
                        int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (pixel(part, x, y) != pixel(whole, x, y)) return false;
      }
    }
    return true;
  };
  // Strips two pixels wide start every third pixel. The end is limited to the width: with 301
  // pixels the last strip starts at 300 and is compared up to 301, not 302.
  for (int x = 0; x < w; x += 3) {
    EXPECT_TRUE(sameWithin(draw(x, 0, 2, h), x, 0, std::min(w, x + 2), h)) << "column " << x;
  }
  // Single rows without gaps, so a line of text is cut at each possible height.
  for (int y = 0; y < h; y += 1) {
    EXPECT_TRUE(sameWithin(draw(0, y, w, 1), 0, y, w, y + 1)) << "row " << y;
  }
}

// The parameter is a language code, used both as the stored language and as the end of the
// screenshot's name.
class PrivacyNoticeScreenshot : public testing::TestWithParam<const char*> {};

TEST_P(PrivacyNoticeScreenshot, InItsPageFrame) {
  AutoScaffold::setSlots({});
  test::MemoryPrefs prefs;
  prefs.setString(stored::kAppLang, GetParam());
  // Has to follow the stored value and precede the notice, so that the texts are built in the
  // tested language from the start.
  loadAppLang(&prefs);
  AppLangNotifier notifier(&prefs);
  Relabel relabel(notifier);
  PrivacyNoticeSeen seen(&prefs);
  seen.build();
  Gtk::Window window;
  window.set_default_size(450, 720);
  window.set_resizable(false);
  trackKeyboardFocus(window);
  PrivacyNotice notice(notifier, seen);
  window.add(notice);
  test::showAndWaitDrawn(window);
  std::string path = test::screenshot(window, std::string("privacy_notice_") + GetParam());
  EXPECT_TRUE(std::filesystem::exists(path));
  // The fixed window must keep the intended width; a translation too wide for it would push it
  // beyond 450.
  EXPECT_EQ(window.get_allocated_width(), 450);
}

INSTANTIATE_TEST_SUITE_P(Languages, PrivacyNoticeScreenshot, testing::Values("en", "ru", "zh"));

}  // namespace
}  // namespace vesk
