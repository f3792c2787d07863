/*
 * Shows the motion widgets in real windows and checks what they report and how they are laid out.
 * The animation setting belongs to the whole process and is off here, so most tests expect final
 * values at once, with no frames in between. One test switches it on through AnimationsOn and
 * samples the layout at every frame to time a size change. The last test sends a made-up pointer
 * press to check that text entry loses the focus.
 */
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
  // A shift still in effect would move the child away from its wrapper's top edge.
  EXPECT_EQ(child.get_allocation().get_y(), entrance.get_allocation().get_y());
  // Restarting must not pass through a transparent frame either: the opacity is read straight
  // after the call.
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
  // The label was the button's child until stylePrimary, which leaves an ActionPressScale in that
  // place.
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
  // A vertical box would otherwise stretch the widget to the full window width, and its allocation
  // would no longer tell the child's size.
  size.set_halign(Gtk::ALIGN_START);
  outer.pack_start(size, Gtk::PACK_SHRINK);
  window.add(outer);
  test::showAndWaitDrawn(window);
  int before = size.get_allocated_width();
  child.set_text("a much longer text than before");
  int min = 0, natural = 0;
  // Measured after the text changed, so this is the width the wrapper has to arrive at.
  child.get_preferred_width(min, natural);
  test::pumpUntil([&] { return size.get_allocated_width() == natural; });
  EXPECT_GT(size.get_allocated_width(), before);
}

// The desktop's animations switched on for one test.
class AnimationsOn {
 public:
  // The setting is process-wide and the other tests rely on it being off. Restoring it in the
  // destructor also covers a failed ASSERT, which returns from the test early.
  AnimationsOn() { Gtk::Settings::get_default()->property_gtk_enable_animations() = true; }
  ~AnimationsOn() { Gtk::Settings::get_default()->property_gtk_enable_animations() = false; }
};

// A wrapped line that appears inside the size animation (the sign-in error) must reach its
// full height 220 ms after it was shown, however often the layout measures it meanwhile.
TEST(MotionWidgetsTest, SizeChangeTakes220MsOnTheFrameClock) {
  AnimationsOn animations;
  Gtk::Window window;
  window.set_default_size(320, 300);
  Gtk::Box outer(Gtk::ORIENTATION_VERTICAL);
  Gtk::Box slot(Gtk::ORIENTATION_VERTICAL);
  Gtk::Label line;
  line.set_line_wrap(true);
  // Keeps the natural width tiny, so the long sentence wraps to the width it is given instead of
  // widening the window.
  line.set_max_width_chars(1);
  line.set_xalign(0);
  // Keeps the line out of a show_all, so the slot starts empty and the later show() is what starts
  // the size change.
  line.set_no_show_all(true);
  slot.pack_start(line, Gtk::PACK_SHRINK);
  MotionSize size(slot, 0.0f, 0.0f);
  outer.pack_start(size, Gtk::PACK_SHRINK);
  outer.pack_start(*Gtk::make_managed<Gtk::Button>("below"), Gtk::PACK_SHRINK);
  window.add(outer);
  test::showAndWaitDrawn(window);
  ASSERT_LE(size.get_allocated_height(), 1);  // an empty widget still gets one pixel

  // The height laid out by each frame, read at the next frame's tick (which keeps frames
  // coming), by the time of that next frame: a frame or so late, never early.
  std::vector<std::pair<int64_t, int>> frames;
  guint tick = size.add_tick_callback([&](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    frames.emplace_back(clock->get_frame_time(), size.get_allocated_height());
    return true;
  });
  // The same monotonic microsecond scale as the frame clock's times, so the two can be subtracted.
  const int64_t shownAt = g_get_monotonic_time();
  line.set_text("Wrong code. Please try again, and this sentence wraps over lines.");
  line.show();
  // Sampling runs to 450 ms, well past the 300 ms limit below, so that settled frames are among
  // those checked.
  test::pumpUntil([&] { return !frames.empty() && frames.back().first - shownAt > 450'000; });
  size.remove_tick_callback(tick);

  int min = 0, target = 0;
  // The height of wrapped text depends on its width, so the target is measured at the width really
  // allocated.
  slot.get_preferred_height_for_width(size.get_allocated_width(), min, target);
  ASSERT_GT(target, 20) << "the line wraps";
  bool between = false;
  for (const auto& [at, height] : frames) {
    // A frame at 100 ms may have any height and counts here if it lies strictly between 1 and the
    // target; one at 310 ms must equal the target.
    if (height > 1 && height < target) between = true;
    // One frame of slack after the 220 ms: the move starts at the first layout after show.
    if (at - shownAt >= 300'000) {
      EXPECT_EQ(height, target) << (at - shownAt) / 1000 << " ms";
    }
  }
  EXPECT_TRUE(between) << "the size moved through the frames instead of jumping";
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
  // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
  press->button.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  press->button.button = 1;
  gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(
                                  gdk_window_get_display(press->button.window))));
  // Handed straight to the wrapper, not to the entry, so it stands for a press outside any
  // control.
  gtk_widget_event(GTK_WIDGET(tap.gobj()), press);
  gdk_event_free(press);
  EXPECT_EQ(window.get_focus(), nullptr);
}

}  // namespace
}  // namespace vesk
