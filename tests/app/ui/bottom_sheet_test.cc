// Bottom sheets and snack bars as real widgets on an X server of this test's own (the focus
// and the grab there belong to this test alone): Escape closes the newest sheet wherever the
// focus is, a tap on the scrim closes it, and what was dismissed is freed. Keys and taps come
// through GTK's own event path.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <string>

#include "app/ui/ui_support.h"
#include "features/common/bottom_sheet.h"
// Last: it brings Xlib, whose macros clash with names in the headers above.
#include "runner/ui/launcher_rig.h"

namespace vesk {
namespace {

// Set once the object is finalised.
void watchGone(Gtk::Widget& widget, bool* gone) {
  g_object_weak_ref(
      G_OBJECT(widget.gobj()), [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; },
      gone);
}

class BottomSheetOnItsOwnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Gdk::Screen::get_default()) GTEST_SKIP() << "no display";
    ASSERT_FALSE(server_.name().empty()) << "no private X server";
    display_ = Gdk::Display::open(server_.name());
    ASSERT_TRUE(display_) << "cannot open " << server_.name();
    window_ = std::make_unique<Gtk::Window>();
    window_->set_screen(display_->get_default_screen());
    window_->set_default_size(450, 720);
    outside_.set_name("outside-field");
    outside_.set_valign(Gtk::ALIGN_START);
    page_.add(outside_);
    window_->add(page_);
    test::showAndWaitDrawn(*window_);
  }
  void TearDown() override {
    window_.reset();
    test::drain();
    if (display_) display_->close();
  }

  // A sheet whose content is a label and a button, mapped.
  BottomSheet* openSheet(const std::string& text, bool* contentGone = nullptr) {
    auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
    content->pack_start(*Gtk::make_managed<Gtk::Label>(text), Gtk::PACK_SHRINK);
    content->pack_start(*Gtk::make_managed<Gtk::Button>("OK"), Gtk::PACK_SHRINK);
    if (contentGone) watchGone(*content, contentGone);
    BottomSheet* sheet = BottomSheet::open(outside_, *content);
    test::pumpUntil([&] { return content->get_mapped(); });
    return sheet;
  }

  int openScrims() {
    int n = 0;
    for (Gtk::Widget* child : page_.get_children()) {
      if (child->get_name() == "bottom-sheet-scrim") ++n;
    }
    return n;
  }

  void pressEscape() { pressKey(GDK_KEY_Escape); }

  void pressKey(guint keyval, bool shift = false) {
    GdkWindow* target = window_->get_window()->gobj();
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    e->key.window = GDK_WINDOW(g_object_ref(target));
    e->key.keyval = keyval;
    e->key.state = shift ? GDK_SHIFT_MASK : 0;
    e->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }

  // A left button press at (x, y) of the widget's own window.
  static void tap(Gtk::Widget& widget, double x, double y) {
    GdkWindow* target = widget.get_window()->gobj();
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* e = gdk_event_new(type);
      e->button.window = GDK_WINDOW(g_object_ref(target));
      e->button.button = 1;
      e->button.x = x;
      e->button.y = y;
      e->button.time = GDK_CURRENT_TIME;
      gdk_event_set_device(e, gdk_seat_get_pointer(seat));
      gtk_main_do_event(e);
      gdk_event_free(e);
    }
  }

  launcher_test::PrivateDisplay server_;
  Glib::RefPtr<Gdk::Display> display_;
  std::unique_ptr<Gtk::Window> window_;
  Gtk::Overlay page_;
  Gtk::Entry outside_;
};

TEST_F(BottomSheetOnItsOwnServer, EscapeClosesTheNewestSheetWhereverTheFocusIs) {
  bool firstGone = false, secondGone = false;
  openSheet("first", &firstGone);
  openSheet("second", &secondGone);
  ASSERT_EQ(openScrims(), 2);
  // The focus outside every sheet: the window still hears the key.
  window_->set_focus(outside_);
  ASSERT_TRUE(outside_.has_focus());
  pressEscape();
  test::pumpUntil([&] { return secondGone; });
  EXPECT_FALSE(firstGone);
  EXPECT_EQ(openScrims(), 1);
  pressEscape();
  test::pumpUntil([&] { return firstGone; });
  EXPECT_EQ(openScrims(), 0);
}

// The sheet is modal for the keyboard: the focus moves in, Tab and Shift+Tab go round its
// controls, and Escape gives the focus back to the control that opened it.
TEST_F(BottomSheetOnItsOwnServer, TheFocusGoesInStaysInsideAndComesBackToTheOpener) {
  Gtk::Button opener("open");
  opener.set_valign(Gtk::ALIGN_END);
  page_.add_overlay(opener);
  opener.show();
  opener.grab_focus();
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  auto* first = Gtk::make_managed<Gtk::Button>("first");
  auto* second = Gtk::make_managed<Gtk::Button>("second");
  first->set_name("first");
  second->set_name("second");
  content->pack_start(*first, Gtk::PACK_SHRINK);
  content->pack_start(*second, Gtk::PACK_SHRINK);
  bool gone = false;
  watchGone(*content, &gone);
  BottomSheet::open(opener, *content);
  test::pumpUntil([&] { return content->get_mapped(); });
  EXPECT_TRUE(first->is_focus());
  struct Step {
    bool shift;
    Gtk::Widget* lands;
  };
  for (const Step& step : {Step{false, second}, Step{false, first}, Step{true, second},
                           Step{true, first}, Step{true, second}}) {
    pressKey(GDK_KEY_Tab, step.shift);
    test::drain();
    EXPECT_TRUE(step.lands->is_focus())
        << (step.shift ? "Shift+Tab" : "Tab") << " left the focus on "
        << (window_->get_focus() ? window_->get_focus()->get_name() : "nothing");
  }
  pressEscape();
  test::pumpUntil([&] { return gone; });
  EXPECT_TRUE(opener.is_focus());
  static_cast<Gtk::Container&>(page_).remove(opener);
}

TEST_F(BottomSheetOnItsOwnServer, ATapOnTheScrimClosesTheSheetAndFreesIt) {
  bool contentGone = false;
  openSheet("tap", &contentGone);
  Gtk::Widget* scrim = nullptr;
  for (Gtk::Widget* child : page_.get_children()) {
    if (child->get_name() == "bottom-sheet-scrim") scrim = child;
  }
  ASSERT_TRUE(scrim);
  bool scrimGone = false;
  watchGone(*scrim, &scrimGone);
  // Above the sheet, on the dimmed part of the page.
  tap(*scrim, 20, 20);
  test::pumpUntil([&] { return scrimGone && contentGone; });
  EXPECT_EQ(openScrims(), 0);
}

TEST_F(BottomSheetOnItsOwnServer, AClosedSheetAndAnExpiredSnackBarAreFreed) {
  bool contentGone = false;
  BottomSheet* sheet = openSheet("close", &contentGone);
  sheet->close();
  test::pumpUntil([&] { return contentGone; });

  showSnackBar(outside_, "gone soon");
  Gtk::Widget* snack = nullptr;
  for (Gtk::Widget* child : page_.get_children()) {
    if (child->get_name() == "snack-bar") snack = child;
  }
  ASSERT_TRUE(snack);
  bool snackGone = false;
  watchGone(*snack, &snackGone);
  // The bar stays a few seconds; the guard of the wait is far longer.
  test::pumpUntil([&] { return snackGone; });
}

}  // namespace
}  // namespace vesk
