// The connect button as a real widget: what assistive technology reads, what a click and the
// accessible action do, the still drawing of this rig (animations off), and screenshots.
#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "app/ui/ui_support.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"
#include "core/platform/lifecycle.h"
#include "features/android_auto/home/neon_connect_button.h"

namespace vesk {

// Test-only writer of the process-wide language.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

// Records what a button does to the outside: presses_ counts runs of its action and cues_ keeps
// its haptic cues in order. The language is process-wide, so it is set to English on both sides of
// each test and a test that changes it cannot affect the next.
class NeonConnectButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Gdk::Screen::get_default()) GTEST_SKIP() << "no display";
    AppLangTestAccess::set(AppLang::en);
  }
  void TearDown() override { AppLangTestAccess::set(AppLang::en); }

  // The callback and the lifecycle pointer both refer to this fixture, so a button built from
  // these options must not outlive it. The tests keep their buttons as locals.
  NeonConnectButton::Options options() {
    NeonConnectButton::Options o;
    o.haptic = [this](ConnectionHaptic c) { cues_.push_back(c); };
    o.lifecycle = &lifecycle_;
    return o;
  }
  std::function<void()> action() {
    return [this] { ++presses_; };
  }

  static bool hasState(Gtk::Widget& w, AtkStateType state) {
    // ATK hands over a new reference to the set, which has to be released after the state is read.
    AtkStateSet* set = atk_object_ref_state_set(w.get_accessible()->gobj());
    bool has = atk_state_set_contains_state(set, state);
    g_object_unref(set);
    return has;
  }

  // A left mouse button press and release on the widget, through GTK's own event path.
  static void mouseClick(Gtk::Widget& widget) {
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(widget.gobj()));
    // A GTK button takes its input on a separate event window. Its ordinary window belongs to the
    // parent, and an event sent there would not reach the button.
    if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) {
      if (auto w = button->get_event_window()) target = w->gobj();
    }
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* e = gdk_event_new(type);
      // Each event owns a reference to its window, which gdk_event_free gives back.
      e->button.window = GDK_WINDOW(g_object_ref(target));
      e->button.button = 1;
      // The centre keeps press and release inside the widget: an allocation of 200 by 200 gives
      // (100, 100).
      e->button.x = widget.get_allocated_width() / 2.0;
      e->button.y = widget.get_allocated_height() / 2.0;
      e->button.time = GDK_CURRENT_TIME;
      gdk_event_set_device(e, pointer);
      gtk_main_do_event(e);
      gdk_event_free(e);
    }
    test::drain();
  }

  VirtualScheduler clock_;
  // Built on clock_, so it has to stay declared after it.
  Lifecycle lifecycle_{clock_};
  int presses_ = 0;
  std::vector<ConnectionHaptic> cues_;
};

TEST_F(NeonConnectButtonTest, OneAccessibleToggleNamedByTheStatus) {
  struct Case {
    std::optional<AutoStatus> status;
    const char* name;
    bool checked;
  };
  // The name tells what a press would do, the checked state what is true now. While connecting
  // they differ: the name already says "off", but the toggle is not checked yet. A missing status
  // reads like disconnected.
  const std::vector<Case> cases{
      {std::nullopt, "Turn Vesk Dovi on", false},
      {AutoStatus::disconnected, "Turn Vesk Dovi on", false},
      {AutoStatus::connecting, "Turn Vesk Dovi off", false},
      {AutoStatus::connected, "Turn Vesk Dovi off", true},
      {AutoStatus::disconnecting, "Turn Vesk Dovi on", false},
  };
  Gtk::Window window;
  // Declared after the window, so the button is destroyed first, while its container still exists.
  NeonConnectButton button(std::nullopt, action(), options());
  window.add(button);
  test::showAndWaitDrawn(window);
  AtkObject* accessible = button.get_accessible()->gobj();
  EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_TOGGLE_BUTTON);
  EXPECT_EQ(atk_object_get_n_accessible_children(accessible), 0) << "its parts expose nothing";
  for (const auto& c : cases) {
    // One button passes through all the cases, so name and state must change in place on the
    // accessible object fetched above.
    button.setStatus(c.status);
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(atk_object_get_name(accessible), c.name);
    EXPECT_EQ(hasState(button, ATK_STATE_CHECKED), c.checked);
    EXPECT_TRUE(hasState(button, ATK_STATE_ENABLED));
  }
  EXPECT_EQ(presses_, 0) << "a status from the home never runs the action";
  EXPECT_TRUE(cues_.empty());
}

TEST_F(NeonConnectButtonTest, NamesInTheThreeLanguages) {
  struct Case {
    AppLang lang;
    AutoStatus status;
    const char* name;
  };
  for (const Case& c :
       std::vector<Case>{{AppLang::ru, AutoStatus::disconnected, "Включить Vesk Dovi"},
                         {AppLang::ru, AutoStatus::connected, "Выключить Vesk Dovi"},
                         {AppLang::zh, AutoStatus::disconnected, "开启 Vesk Dovi"},
                         {AppLang::zh, AutoStatus::connecting, "关闭 Vesk Dovi"}}) {
    // Set before the button is built, since nothing here would tell a finished button that the
    // language has changed.
    AppLangTestAccess::set(c.lang);
    NeonConnectButton button(c.status, action(), options());
    EXPECT_STREQ(atk_object_get_name(button.get_accessible()->gobj()), c.name);
  }
}

TEST_F(NeonConnectButtonTest, TheAccessibleActionAndAMouseClickArePresses) {
  Gtk::Window window;
  NeonConnectButton button(AutoStatus::disconnected, action(), options());
  window.add(button);
  test::showAndWaitDrawn(window);

  AtkAction* atkAction = ATK_ACTION(button.get_accessible()->gobj());
  ASSERT_GE(atk_action_get_n_actions(atkAction), 1);
  EXPECT_STREQ(atk_action_get_name(atkAction, 0), "click");
  ASSERT_TRUE(atk_action_do_action(atkAction, 0));
  // Lets the main loop run, so the press may also arrive on a later turn.
  test::pumpUntil([&] { return presses_ == 1; });
  EXPECT_EQ(cues_, std::vector<ConnectionHaptic>{ConnectionHaptic::connect});
  // A plain toggle button would have flipped to active on this click; here only setStatus moves
  // it.
  EXPECT_FALSE(button.get_active()) << "the toggle shows the status, not the click";

  // A mouse press is a tap, never a hold.
  EXPECT_TRUE(button.longPress()->get_touch_only());
  button.setStatus(AutoStatus::connected);
  // From connected, a click gives the shortTap cue instead of connect, and the toggle stays active
  // until a new status arrives.
  mouseClick(button);
  EXPECT_EQ(presses_, 2);
  EXPECT_FALSE(button.motion().holding());
  EXPECT_EQ(cues_,
            (std::vector<ConnectionHaptic>{ConnectionHaptic::connect, ConnectionHaptic::shortTap}));
  EXPECT_TRUE(button.get_active());
}

TEST_F(NeonConnectButtonTest, WithoutAnActionItIsDisabled) {
  Gtk::Window window;
  // A null action makes the button insensitive, and setAction later enables the same widget
  // without rebuilding it.
  NeonConnectButton button(AutoStatus::disconnected, nullptr, options());
  window.add(button);
  test::showAndWaitDrawn(window);
  EXPECT_FALSE(button.get_sensitive());
  EXPECT_FALSE(hasState(button, ATK_STATE_ENABLED));
  mouseClick(button);
  EXPECT_TRUE(cues_.empty());
  button.setAction(action());
  EXPECT_TRUE(button.get_sensitive());
  EXPECT_TRUE(hasState(button, ATK_STATE_ENABLED));
  mouseClick(button);
  // Exactly one: the click made while disabled is not kept and delivered later.
  EXPECT_EQ(presses_, 1);
}

TEST_F(NeonConnectButtonTest, ReducedMotionGivesNoIgnitionNoShrinkAndAStillCorona) {
  Gtk::Window window;
  NeonConnectButton button(AutoStatus::disconnected, action(), options());
  window.add(button);
  test::showAndWaitDrawn(window);
  ASSERT_TRUE(button.motion().reducedMotion()) << "this rig switches animations off";
  // Sets the pressed look without an event, so the scale can be read while the button counts as
  // held down.
  button.set_state_flags(Gtk::STATE_FLAG_ACTIVE, false);
  EXPECT_EQ(button.pressScaleNow(), 1);
  button.unset_state_flags(Gtk::STATE_FLAG_ACTIVE);
  // The click runs the action but leaves the status alone, so the frame below still has engagement
  // 0. Only setStatus moves it.
  button.clicked();
  EXPECT_EQ(presses_, 1);
  EXPECT_EQ(button.sparkNow(), 0);
  CoronaFrame f = button.frameNow();
  EXPECT_EQ(f.engagement, 0);
  EXPECT_EQ(f.phase, 0);
  EXPECT_EQ(f.scale, 1);
  button.setStatus(AutoStatus::connected);
  // Read with no frame in between: under reduced motion the values jump straight to the connected
  // ones, with engagement at 1 and scale at 0.9.
  f = button.frameNow();
  EXPECT_EQ(f.engagement, 1);
  EXPECT_EQ(f.intensity, 1);
  EXPECT_EQ(f.scale, 0.9);
}

TEST_F(NeonConnectButtonTest, LeavingTheForegroundEndsAHold) {
  Gtk::Window window;
  NeonConnectButton button(AutoStatus::connected, action(), options());
  window.add(button);
  test::showAndWaitDrawn(window);
  // The window counts as shown and focused before the hold starts, so the second call is a real
  // loss of focus.
  lifecycle_.windowChanged({true, true, false});
  button.touchDown();
  // The action runs when the hold begins, not when it ends, so one press is already counted while
  // holding.
  button.beginHold();
  ASSERT_TRUE(button.motion().holding());
  EXPECT_EQ(presses_, 1);
  EXPECT_EQ(button.frameNow().holdColour, 0xFFDD45u);
  lifecycle_.windowChanged({true, false, false});  // focus went elsewhere
  EXPECT_FALSE(button.motion().holding());
  EXPECT_FALSE(button.frameNow().holdColour) << "reduced motion: the glow goes at once";
  EXPECT_EQ(cues_, (std::vector<ConnectionHaptic>{ConnectionHaptic::hold, ConnectionHaptic::stop}));
}

TEST_F(NeonConnectButtonTest, KeyboardFocusDrawsTheRing) {
  Gtk::Window window;
  NeonConnectButton button(AutoStatus::disconnected, action(), options());
  window.add(button);
  test::showAndWaitDrawn(window);
  // GTK reports visible focus only if the widget has the focus and its window has focus display
  // switched on, so both are set.
  window.set_focus_visible(true);
  button.grab_focus();
  ASSERT_TRUE(button.has_visible_focus());
  test::screenshot(window, "connect-button-focused");
  // The ring's light blue lies just inside the emblem's 100 px radius.
  int w = window.get_allocated_width(), h = window.get_allocated_height();
  // The window is drawn again into memory, where single pixels can be read.
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  gtk_widget_draw(GTK_WIDGET(window.gobj()), Cairo::Context::create(surface)->cobj());
  surface->flush();
  auto alloc = button.get_allocation();
  // One pixel inside the radius, level with the centre on the right: a button at x 0 and 200 wide
  // gives 100 + 99 = 199.
  int x = alloc.get_x() + alloc.get_width() / 2 + 99, y = alloc.get_y() + alloc.get_height() / 2;
  // Rows are stepped by the stride, which may be larger than the width times four bytes.
  const uint32_t px =
      *reinterpret_cast<const uint32_t*>(surface->get_data() + y * surface->get_stride() + x * 4);
  // An ARGB32 pixel is one native 32-bit number with blue in its lowest byte, whatever the byte
  // order.
  EXPECT_GT(px & 0xFF, 0xC0u) << "blue channel of the ring";
}

TEST_F(NeonConnectButtonTest, ScreenshotsOfEachStatus) {
  struct Case {
    std::optional<AutoStatus> status;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "absent"},
                                         {AutoStatus::disconnected, "disconnected"},
                                         {AutoStatus::connecting, "connecting"},
                                         {AutoStatus::connected, "connected"},
                                         {AutoStatus::disconnecting, "disconnecting"}}) {
    // Each status gets a new window and button, so no picture carries anything over from the one
    // before.
    Gtk::Window window;
    window.set_default_size(400, 400);
    NeonConnectButton button(c.status, action(), options());
    window.add(button);
    test::showAndWaitDrawn(window);
    auto path = test::screenshot(window, std::string("connect-button-") + c.name);
    EXPECT_FALSE(path.empty());
  }
  Gtk::Window window;
  window.set_default_size(400, 400);
  // As in the foreground test, the window is reported shown and focused before the hold begins.
  lifecycle_.windowChanged({true, true, false});
  NeonConnectButton button(AutoStatus::connected, action(), options());
  window.add(button);
  test::showAndWaitDrawn(window);
  button.touchDown();
  // With animations off there is no fade to wait for, so the picture can be taken right after the
  // hold begins.
  button.beginHold();
  test::screenshot(window, "connect-button-hold");
}

}  // namespace
}  // namespace vesk
