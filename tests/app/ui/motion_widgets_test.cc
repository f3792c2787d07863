#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/ui/ui_support.h"
#include "core/theme/action_press_scale.h"
#include "core/theme/hide_keyboard_on_tap.h"
#include "core/theme/motion.h"
#include "core/theme/motion_entrance.h"
#include "core/theme/motion_size.h"
#include "core/theme/theme.h"

namespace vesk {
namespace {

TEST(MotionWidgetsTest, AnimationsAreOffInThisRig) {
  EXPECT_FALSE(animationsEnabled());
  Gtk::Label label;
  EXPECT_EQ(motionSheetStyleOf(label), (MotionSheetStyle{0, 0}));
}

TEST(MotionWidgetsTest, EntranceShowsStillValuesWithAnimationsOff) {
  Gtk::Window window;
  Gtk::Label child("screen");
  MotionEntrance entrance(child, 24);
  window.add(entrance);
  test::showAndWaitDrawn(window);
  EXPECT_DOUBLE_EQ(entrance.opacityNow(), 1);
  EXPECT_DOUBLE_EQ(entrance.shiftNow(), 0);
  EXPECT_DOUBLE_EQ(entrance.get_opacity(), 1);
  EXPECT_EQ(child.get_allocation().get_y(), entrance.get_allocation().get_y());
  entrance.restart();
  EXPECT_DOUBLE_EQ(entrance.get_opacity(), 1);
}

TEST(MotionWidgetsTest, PressShowsNoScaleWithAnimationsOff) {
  Gtk::Window window;
  Gtk::Button button;
  button.add(*Gtk::make_managed<Gtk::Label>("Continue"));
  stylePrimary(button);
  window.add(button);
  test::showAndWaitDrawn(window);
  auto* scale = dynamic_cast<ActionPressScale*>(button.get_child());
  ASSERT_NE(scale, nullptr);
  button.set_state_flags(Gtk::STATE_FLAG_ACTIVE, false);
  EXPECT_DOUBLE_EQ(scale->scaleNow(), 1);
  button.unset_state_flags(Gtk::STATE_FLAG_ACTIVE);
  EXPECT_DOUBLE_EQ(scale->scaleNow(), 1);
  EXPECT_FALSE(button.get_focus_on_click()) << "a click never shows the focus frame";
}

TEST(MotionWidgetsTest, SizeFollowsTheChildAtOnceWithAnimationsOff) {
  Gtk::Window window;
  Gtk::Box outer(Gtk::ORIENTATION_VERTICAL);
  Gtk::Label child("short");
  MotionSize size(child, 0.5f, 0.0f);
  size.set_halign(Gtk::ALIGN_START);
  outer.pack_start(size, Gtk::PACK_SHRINK);
  window.add(outer);
  test::showAndWaitDrawn(window);
  int before = size.get_allocated_width();
  child.set_text("a much longer text than before");
  int min = 0, natural = 0;
  child.get_preferred_width(min, natural);
  test::pumpUntil([&] { return size.get_allocated_width() == natural; });
  EXPECT_GT(size.get_allocated_width(), before);
}

TEST(MotionWidgetsTest, TapOutsideControlsEndsTextEntry) {
  Gtk::Window window;
  Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
  Gtk::Entry entry;
  Gtk::Label blank("blank area");
  box.pack_start(entry, Gtk::PACK_SHRINK);
  box.pack_start(blank, Gtk::PACK_EXPAND_WIDGET);
  HideKeyboardOnTap tap(box);
  window.add(tap);
  test::showAndWaitDrawn(window);
  entry.grab_focus();
  ASSERT_TRUE(entry.has_focus());

  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  press->button.button = 1;
  gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(
                                  gdk_window_get_display(press->button.window))));
  gtk_widget_event(GTK_WIDGET(tap.gobj()), press);
  gdk_event_free(press);
  EXPECT_EQ(window.get_focus(), nullptr);
}

}  // namespace
}  // namespace vesk
