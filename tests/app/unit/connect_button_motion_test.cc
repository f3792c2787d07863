// The connect button's motion on a virtual clock and its painters on image surfaces: no
// display, no frame clock.
#include <gtest/gtest.h>

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include <cmath>
#include <vector>

#include "features/android_auto/home/connect_button_motion.h"
#include "features/android_auto/home/connect_button_painters.h"
#include "support/image_pixels.h"

namespace vesk {
namespace {

constexpr int64_t ms(int64_t v) { return v * 1000; }

struct Rig {
  explicit Rig(std::optional<AutoStatus> status, bool reduced = false, bool withAction = true) {
    ConnectButtonMotion::Ports ports;
    if (withAction) ports.action = [this] { ++presses; };
    ports.haptic = [this](ConnectionHaptic c) { cues.push_back(c); };
    motion = std::make_unique<ConnectButtonMotion>(status, reduced, std::move(ports), 0);
  }
  // Advances the virtual clock frame by frame, as the frame clock would.
  void runTo(int64_t until) {
    for (; now < until; now = std::min(until, now + ms(16))) motion->tick(now);
    motion->tick(now);
  }
  int presses = 0;
  std::vector<ConnectionHaptic> cues;
  std::unique_ptr<ConnectButtonMotion> motion;
  int64_t now = 0;
};

TEST(ConnectButtonMotionTest, AbsentStatusIsStill) {
  Rig rig(std::nullopt);
  rig.runTo(ms(5000));
  EXPECT_FALSE(rig.motion->loopRunning(rig.now));
  CoronaFrame f = rig.motion->frameAt(rig.now);
  EXPECT_EQ(f.phase, 0);
  EXPECT_EQ(f.breath, 0.5);  // wave 0
  EXPECT_EQ(f.scale, 1);
  EXPECT_EQ(f.intensity, 0);
  EXPECT_EQ(f.engagement, 0);
  EXPECT_FALSE(f.holdColour);
  EXPECT_FALSE(rig.motion->animatingAt(rig.now)) << "nothing to tick";
}

// Frame values of the settled statuses at given loop times: the loop lasts 6400 ms, the
// wave is sin(4 pi L), the flicker 0.12 deep at half heat.
TEST(ConnectButtonMotionTest, FrameValuesFollowTheLoop) {
  struct Case {
    AutoStatus status;
    int64_t at;
    double phase, breath, scale, intensity, engagement;
  };
  const double L800 = 800.0 / 6400, L2000 = 2000.0 / 6400;
  const double flicker2000 = 0.5 * (1 - 0.12 * (1 - std::sin(14 * M_PI * L2000)));
  const std::vector<Case> cases{
      {AutoStatus::disconnected, ms(800), L800, 1, 1.026, 0, 0},
      {AutoStatus::disconnected, ms(2400), 2400.0 / 6400, 0, 0.974, 0, 0},
      {AutoStatus::connected, ms(800), L800, 1, 0.9, 1, 1},
      {AutoStatus::connecting, ms(2000), L2000, (std::sin(4 * M_PI * L2000) + 1) / 2, 0.9,
       flicker2000, 1},
      {AutoStatus::disconnecting, ms(800), L800, 1, 1.026, 0, 0},
      {AutoStatus::disconnected, ms(6400 + 800), L800, 1, 1.026, 0, 0},
  };
  for (const auto& c : cases) {
    Rig rig(c.status);
    rig.runTo(c.at);
    CoronaFrame f = rig.motion->frameAt(rig.now);
    SCOPED_TRACE(std::string(autoStatusName(c.status)) + " at " + std::to_string(c.at));
    EXPECT_NEAR(f.phase, c.phase, 1e-9);
    EXPECT_NEAR(f.breath, c.breath, 1e-9);
    EXPECT_NEAR(f.scale, c.scale, 1e-9);
    EXPECT_NEAR(f.intensity, c.intensity, 1e-9);
    EXPECT_NEAR(f.engagement, c.engagement, 1e-9);
  }
}

// The blurred shells follow the 6400 ms loop in 64 steps of 100 ms; their shape takes the
// flicker as it stood at the start of the step, while the glow's intensity moves every frame.
TEST(ConnectButtonMotionTest, ShellsTakeTheFlickerAtTheirWobbleSteps) {
  auto flicker = [](double ms) { return 0.5 * (1 - 0.12 * (1 - std::sin(14 * M_PI * ms / 6400))); };
  for (int64_t at : {2000, 2040, 2090}) {
    Rig rig(AutoStatus::connecting);
    rig.runTo(ms(at));
    CoronaFrame f = rig.motion->frameAt(rig.now);
    SCOPED_TRACE(at);
    EXPECT_NEAR(f.intensity, flicker(at), 1e-9);
    ASSERT_TRUE(f.shellIntensity);
    EXPECT_NEAR(*f.shellIntensity, flicker(2000), 1e-9);
  }
  Rig steady(AutoStatus::connected);
  steady.runTo(ms(2040));
  EXPECT_FALSE(steady.motion->frameAt(steady.now).shellIntensity) << "no flicker to hold";
}

TEST(ConnectButtonMotionTest, StatusChangesAnimateAtTheirPace) {
  Rig rig(AutoStatus::disconnected);
  rig.runTo(ms(100));
  rig.motion->setStatus(AutoStatus::connecting, rig.now);
  // Half heat in 450 ms, engagement over 260 ms, both eased out.
  rig.runTo(ms(100 + 200));
  EXPECT_GT(rig.motion->blazeAt(rig.now), 0.2);
  EXPECT_LT(rig.motion->blazeAt(rig.now), 0.5);
  rig.runTo(ms(100 + 260));
  EXPECT_EQ(rig.motion->engagementAt(rig.now), 1);
  rig.runTo(ms(100 + 450));
  EXPECT_EQ(rig.motion->blazeAt(rig.now), 0.5);
  // Full heat takes 1100 ms.
  rig.motion->setStatus(AutoStatus::connected, rig.now);
  const int64_t up = rig.now;
  rig.runTo(up + ms(1000));
  EXPECT_LT(rig.motion->blazeAt(rig.now), 1);
  rig.runTo(up + ms(1100));
  EXPECT_EQ(rig.motion->blazeAt(rig.now), 1);
  // Going down takes 650 ms, ease-in-out.
  rig.motion->setStatus(AutoStatus::disconnecting, rig.now);
  const int64_t down = rig.now;
  rig.runTo(down + ms(600));
  EXPECT_GT(rig.motion->blazeAt(rig.now), 0);
  rig.runTo(down + ms(650));
  EXPECT_EQ(rig.motion->blazeAt(rig.now), 0);
  EXPECT_EQ(rig.motion->engagementAt(rig.now), 0);
}

TEST(ConnectButtonMotionTest, TapCuesAndIgnition) {
  struct Case {
    AutoStatus status;
    std::vector<ConnectionHaptic> cues;
    bool ignition;
  };
  const std::vector<Case> cases{
      {AutoStatus::disconnected, {ConnectionHaptic::connect}, true},
      {AutoStatus::connected, {ConnectionHaptic::shortTap}, false},
      {AutoStatus::connecting, {}, false},
      {AutoStatus::disconnecting, {}, false},
  };
  for (const auto& c : cases) {
    Rig rig(c.status);
    rig.runTo(ms(2000));
    rig.motion->press(rig.now);
    SCOPED_TRACE(autoStatusName(c.status));
    EXPECT_EQ(rig.presses, 1);
    EXPECT_EQ(rig.cues, c.cues);
    rig.runTo(ms(2000 + 390));
    EXPECT_EQ(rig.motion->sparkAt(rig.now) > 0, c.ignition);
  }
}

TEST(ConnectButtonMotionTest, IgnitionFallsBackWhenTheConnectionDoesNotStart) {
  Rig rig(AutoStatus::disconnected);
  rig.runTo(ms(1000));
  rig.motion->press(rig.now);
  rig.runTo(ms(1000 + 450));
  EXPECT_EQ(rig.motion->engagementAt(rig.now), 1);
  EXPECT_EQ(rig.motion->blazeAt(rig.now), 0.5);
  rig.runTo(ms(1000 + 780));
  EXPECT_EQ(rig.motion->sparkAt(rig.now), 1);
  rig.runTo(ms(1000 + 780 + 650));
  EXPECT_EQ(rig.motion->engagementAt(rig.now), 0);
  EXPECT_EQ(rig.motion->blazeAt(rig.now), 0);

  // A connection that starts keeps the ignition's glow.
  Rig started(AutoStatus::disconnected);
  started.runTo(ms(1000));
  started.motion->press(started.now);
  started.runTo(ms(1000 + 300));
  started.motion->setStatus(AutoStatus::connecting, started.now);
  started.runTo(ms(1000 + 780 + 650));
  EXPECT_EQ(started.motion->engagementAt(started.now), 1);
  EXPECT_EQ(started.motion->blazeAt(started.now), 0.5);
}

TEST(ConnectButtonMotionTest, ReducedMotionShowsStillValues) {
  for (auto status : {AutoStatus::disconnected, AutoStatus::connecting, AutoStatus::connected,
                      AutoStatus::disconnecting}) {
    Rig rig(status, /*reduced=*/true);
    rig.runTo(ms(800));
    CoronaFrame f = rig.motion->frameAt(rig.now);
    SCOPED_TRACE(autoStatusName(status));
    EXPECT_FALSE(rig.motion->animatingAt(rig.now));
    EXPECT_EQ(f.phase, 0);
    EXPECT_EQ(f.breath, 0.5);
    const double heat = status == AutoStatus::connected    ? 1
                        : status == AutoStatus::connecting ? 0.5
                                                           : 0;
    EXPECT_EQ(f.intensity, heat) << "no flicker";
    const bool engaged = status == AutoStatus::connected || status == AutoStatus::connecting;
    EXPECT_EQ(f.engagement, engaged ? 1 : 0);
    EXPECT_EQ(f.scale, engaged ? 0.9 : 1);
  }
  // A tap gives no ignition; the status change jumps.
  Rig rig(AutoStatus::disconnected, true);
  rig.motion->press(0);
  EXPECT_EQ(rig.motion->sparkAt(ms(300)), 0);
  EXPECT_EQ(rig.motion->engagementAt(ms(300)), 0);
  rig.motion->setStatus(AutoStatus::connected, ms(300));
  EXPECT_EQ(rig.motion->blazeAt(ms(300)), 1);
  EXPECT_EQ(rig.cues, std::vector<ConnectionHaptic>{ConnectionHaptic::connect});
}

TEST(ConnectButtonMotionTest, HoldGlowsFromYellowToRed) {
  Rig rig(AutoStatus::disconnected);
  rig.motion->touchDown();
  rig.motion->beginHold(0);
  EXPECT_EQ(rig.motion->holdAt(0), 0.32);
  EXPECT_EQ(rig.motion->frameAt(0).holdColour, 0xFFDD45u);
  EXPECT_GE(rig.motion->frameAt(0).intensity, 0.32);
  // The remaining 0.68 takes 1360 ms.
  rig.runTo(ms(680));
  EXPECT_NEAR(rig.motion->holdAt(rig.now), 0.66, 1e-9);
  rig.runTo(ms(1360));
  EXPECT_EQ(rig.motion->holdAt(rig.now), 1);
  CoronaFrame f = rig.motion->frameAt(rig.now);
  EXPECT_EQ(f.holdColour, 0xFF2828u);
  EXPECT_EQ(f.intensity, 1) << "full intensity whatever the status";
  // Release: back to 0 in 240 ms, then no hold colour.
  rig.motion->endHold(rig.now);
  rig.runTo(ms(1360 + 240));
  EXPECT_EQ(rig.motion->holdAt(rig.now), 0);
  EXPECT_FALSE(rig.motion->frameAt(rig.now).holdColour);
}

TEST(ConnectButtonMotionTest, LongPressOnConnectedRunsTheActionOnceWithHoldCues) {
  Rig rig(AutoStatus::connected);
  rig.runTo(ms(500));
  rig.motion->touchDown();
  rig.motion->beginHold(rig.now);
  EXPECT_EQ(rig.presses, 1);
  EXPECT_TRUE(rig.motion->holding());
  rig.motion->beginHold(rig.now);  // a second recognition of the same hold
  EXPECT_EQ(rig.presses, 1);
  rig.runTo(ms(2000));
  rig.motion->endHold(rig.now);
  EXPECT_FALSE(rig.motion->holding());
  EXPECT_EQ(rig.presses, 1);
  EXPECT_EQ(rig.cues,
            (std::vector<ConnectionHaptic>{ConnectionHaptic::hold, ConnectionHaptic::stop}));
}

TEST(ConnectButtonMotionTest, LongPressThatMustNotHold) {
  // While connecting or disconnecting.
  for (auto status : {AutoStatus::connecting, AutoStatus::disconnecting}) {
    Rig rig(status);
    rig.motion->touchDown();
    rig.motion->beginHold(0);
    EXPECT_FALSE(rig.motion->holding());
    EXPECT_EQ(rig.presses, 0);
    EXPECT_TRUE(rig.cues.empty());
  }
  // The status changed between touch-down and recognition.
  Rig changed(AutoStatus::disconnected);
  changed.motion->touchDown();
  changed.motion->setStatus(AutoStatus::connected, ms(100));
  changed.motion->beginHold(ms(500));
  EXPECT_FALSE(changed.motion->holding());
  EXPECT_EQ(changed.presses, 0);
  // Without a touch-down (a mouse never reports one).
  Rig mouse(AutoStatus::disconnected);
  mouse.motion->beginHold(0);
  EXPECT_FALSE(mouse.motion->holding());
  // Without an action.
  Rig disabled(AutoStatus::disconnected, false, /*withAction=*/false);
  EXPECT_FALSE(disabled.motion->enabled());
  disabled.motion->touchDown();
  disabled.motion->beginHold(0);
  EXPECT_FALSE(disabled.motion->holding());
}

TEST(ConnectButtonMotionTest, HoldEndsWhenTheAppLeavesTheForegroundOrTheButtonGoes) {
  Rig rig(AutoStatus::disconnected);
  rig.motion->touchDown();
  rig.motion->beginHold(0);
  // The action was taken away meanwhile: the hold still ends.
  rig.motion->setAction(nullptr);
  rig.runTo(ms(500));
  rig.motion->leaveResumed(rig.now);
  EXPECT_FALSE(rig.motion->holding());
  EXPECT_EQ(rig.cues.back(), ConnectionHaptic::stop);
  rig.runTo(ms(500 + 240));
  EXPECT_EQ(rig.motion->holdAt(rig.now), 0);
  // The touch-down was forgotten: a late recognition does nothing.
  rig.motion->setAction([] {});
  rig.motion->beginHold(rig.now);
  EXPECT_FALSE(rig.motion->holding());

  Rig gone(AutoStatus::connected);
  gone.motion->touchDown();
  gone.motion->beginHold(0);
  gone.motion->dispose();
  EXPECT_EQ(gone.cues,
            (std::vector<ConnectionHaptic>{ConnectionHaptic::hold, ConnectionHaptic::stop}));
}

TEST(ConnectButtonMotionTest, ReducedMotionHold) {
  Rig rig(AutoStatus::connected, /*reduced=*/true);
  rig.motion->touchDown();
  rig.motion->beginHold(0);
  rig.runTo(ms(1500));
  EXPECT_EQ(rig.motion->holdAt(rig.now), 0.32) << "not run on";
  rig.motion->endHold(rig.now);
  EXPECT_EQ(rig.motion->holdAt(rig.now), 0) << "reset at once";

  // Turned on during a hold: the hold stops where it is.
  Rig turned(AutoStatus::connected);
  turned.motion->touchDown();
  turned.motion->beginHold(0);
  turned.runTo(ms(680));
  turned.motion->setReducedMotion(true, turned.now);
  turned.runTo(ms(1500));
  EXPECT_NEAR(turned.motion->holdAt(turned.now), 0.66, 1e-9);
  EXPECT_EQ(turned.motion->frameAt(turned.now).phase, 0);
}

// --- painters ---

Cairo::RefPtr<Cairo::ImageSurface> surface(int w, int h) {
  return Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
}

struct Pixel {
  int r, g, b, a;
};

// The corona's bytes for one frame on a square image of `side`.
std::vector<uint8_t> paintedCorona(const CoronaFrame& frame, int side) {
  auto s = surface(side, side);
  paintSolarRim(Cairo::Context::create(s), frame, side, side);
  return test::imageBytes(s);
}

// The same with one of the painters' test switches set to `on`, every kept layer dropped first.
std::vector<uint8_t> paintedAfresh(const CoronaFrame& frame, int side, void (*testSwitch)(bool),
                                   bool on) {
  testSwitch(on);
  dropKeptCoronaLayers();
  return paintedCorona(frame, side);
}

// How two coronas' bytes on a square image of `side` differ: the worst byte outside `spared` px of
// the centre, and the mean over all of them.
struct Difference {
  int worst;
  double mean;
};
Difference difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int side,
                      double spared = 0) {
  Difference d{0, 0};
  for (size_t k = 0; k < a.size(); ++k) {
    const int diff = std::abs(a[k] - b[k]);
    d.mean += diff;
    const double dx = static_cast<double>(k / 4 % side) + 0.5 - side / 2.0;
    const double dy = static_cast<double>(k / 4 / side) + 0.5 - side / 2.0;
    if (spared <= 0 || std::hypot(dx, dy) > spared) d.worst = std::max(d.worst, diff);
  }
  d.mean /= static_cast<double>(a.size());
  return d;
}

Pixel pixelAt(const Cairo::RefPtr<Cairo::ImageSurface>& s, int x, int y) {
  s->flush();
  const uint32_t v =
      *reinterpret_cast<const uint32_t*>(s->get_data() + y * s->get_stride() + x * 4);
  return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
          static_cast<int>(v & 0xFF), static_cast<int>(v >> 24)};
}

bool blank(const Cairo::RefPtr<Cairo::ImageSurface>& s) {
  for (int y = 0; y < s->get_height(); ++y) {
    for (int x = 0; x < s->get_width(); ++x) {
      if (pixelAt(s, x, y).a != 0) return false;
    }
  }
  return true;
}

TEST(ConnectButtonPaintersTest, ShellStaysBetweenBaseAndAmplitude) {
  auto points = solarShell(101, 38, 0.3, 2.2);
  ASSERT_EQ(points.size(), 145u);
  EXPECT_EQ(points.front(), points.back());
  // The outline's points lie on the radius at their angle, 2.5 degrees apart.
  for (int i = 0; i < 144; ++i) {
    const double theta = i * 2 * M_PI / 144;
    const double r = solarShellRadius(101, 38, 0.3, 2.2, theta);
    EXPECT_NEAR(points[i].first, r * std::cos(theta), 1e-9) << i;
    EXPECT_NEAR(points[i].second, r * std::sin(theta), 1e-9) << i;
  }
  for (int i = 0; i < 1440; ++i) {
    double r = solarShellRadius(101, 38, 0.3, 2.2, i * 2 * M_PI / 1440);
    EXPECT_GE(r, 101);
    EXPECT_LE(r, 101 + 38);
  }
  // The phase moves the wobble.
  EXPECT_NE(solarShellRadius(101, 38, 0, 0, 1), solarShellRadius(101, 38, 0.25, 0, 1));
}

// The corona of a connected button: engaged, at full intensity.
CoronaFrame connectedCorona() {
  CoronaFrame f;
  f.engagement = 1;
  f.intensity = 1;
  return f;
}

TEST(ConnectButtonPaintersTest, CoronaColoursAndEmptyArea) {
  // The rim sits at R = 100 x scale + 1 + 3.5 x engagement from the centre of the 360 px area.
  auto still = surface(360, 360);
  paintSolarRim(Cairo::Context::create(still), CoronaFrame{}, 360, 360);
  EXPECT_GT(pixelAt(still, 180 + 101, 180).a, 0) << "base ring at intensity 0";
  EXPECT_EQ(pixelAt(still, 180 + 160, 180).a, 0) << "no glow at intensity 0";

  CoronaFrame red = connectedCorona();
  red.scale = 0.9;
  red.holdColour = 0xFF2828;
  auto hot = surface(360, 360);
  paintSolarRim(Cairo::Context::create(hot), red, 360, 360);
  Pixel glow = pixelAt(hot, 180 + 125, 180);
  EXPECT_GT(glow.a, 0) << "the glow reaches out at full intensity";
  EXPECT_GT(glow.r, glow.g + 20);
  EXPECT_GT(glow.r, glow.b + 20);

  CoronaFrame yellow = red;
  yellow.holdColour = 0xFFDD45;
  auto warm = surface(360, 360);
  paintSolarRim(Cairo::Context::create(warm), yellow, 360, 360);
  Pixel y = pixelAt(warm, 180 + 125, 180);
  EXPECT_GT(y.g, y.b + 20) << "yellow, not red";

  auto empty = surface(8, 8);
  paintSolarRim(Cairo::Context::create(empty), red, 0, 0);
  EXPECT_TRUE(blank(empty));
}

// A corona's frame on a square image of `side`, named for the failure message.
struct CoronaCase {
  const char* name;
  CoronaFrame frame;
  int side;
};

// The painter keeps layers between frames: whatever was painted before, a frame must come out
// exactly as it does with nothing kept, through changes of intensity, breath, hold colour,
// engagement, phase and size.
TEST(ConnectButtonPaintersTest, KeptLayersNeverShowAnEarlierFrame) {
  CoronaFrame connected = connectedCorona();
  connected.scale = 0.9;
  connected.phase = 0.3;
  CoronaFrame connecting = connected;
  connecting.intensity = 0.44;
  connecting.phase = 0.31;
  CoronaFrame red = connected;
  red.holdColour = 0xFF2828;
  CoronaFrame yellow = connected;
  yellow.holdColour = 0xFFDD45;
  CoronaFrame breathIn;
  breathIn.scale = 1.02;
  breathIn.breath = 0.9;
  breathIn.phase = 0.2;
  CoronaFrame breathOut = breathIn;
  breathOut.scale = 0.98;
  breathOut.breath = 0.1;
  CoronaFrame halfEngaged = connected;
  halfEngaged.engagement = 0.5;
  halfEngaged.intensity = 0.5;
  const std::vector<CoronaCase> cases{{"connected", connected, 360},
                                      {"connecting", connecting, 360},
                                      {"hold red", red, 360},
                                      {"hold yellow", yellow, 360},
                                      {"breath in", breathIn, 360},
                                      {"breath out", breathOut, 360},
                                      {"half engaged", halfEngaged, 360},
                                      {"smaller", connected, 300},
                                      {"connected again", connected, 360}};
  auto paint = [](const CoronaCase& c) { return paintedCorona(c.frame, c.side); };
  std::vector<std::vector<uint8_t>> fresh;
  for (const auto& c : cases) {
    dropKeptCoronaLayers();
    fresh.push_back(paint(c));
  }
  dropKeptCoronaLayers();
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      // Exact but for rounding: pixman's vector and plain paths may differ by one where a
      // row starts at another alignment; a layer of an earlier frame differs by far more.
      const auto got = paint(cases[i]);
      int worst = 0;
      for (size_t k = 0; k < got.size(); ++k)
        worst = std::max(worst, std::abs(got[k] - fresh[i][k]));
      EXPECT_LE(worst, 2) << cases[i].name << " in round " << round;
    }
  }
}

// The rim lines of a still sweep (a breathing or flickering button) are laid straight into their
// image instead of through Cairo's outlines: the two must look the same.
TEST(ConnectButtonPaintersTest, StillRimLinesLaidDirectlyMatchTheirOutlines) {
  CoronaFrame breathIn;
  breathIn.scale = 1.02;
  breathIn.breath = 0.9;
  CoronaFrame breathOut = breathIn;
  breathOut.scale = 0.98;
  breathOut.breath = 0.1;
  CoronaFrame flicker;
  flicker.intensity = 0.4;
  CoronaFrame engaging;
  engaging.intensity = 0.5;
  engaging.engagement = 0.5;
  engaging.scale = 0.95;
  for (const CoronaCase& c : std::vector<CoronaCase>{{"breath in", breathIn, 360},
                                                     {"breath out", breathOut, 360},
                                                     {"flicker", flicker, 360},
                                                     {"engaging", engaging, 360},
                                                     {"smaller", breathIn, 300}}) {
    const auto outlines = paintedAfresh(c.frame, c.side, stillRimLinesByOutlinesForTesting, true);
    const auto laid = paintedAfresh(c.frame, c.side, stillRimLinesByOutlinesForTesting, false);
    stillRimLinesByOutlinesForTesting(false);
    const Difference d = difference(laid, outlines, c.side);
    // Cairo flattens a circle to within a tenth of a pixel, so a pixel on an edge may differ by
    // a tenth of its share; a ring out of place or of another width differs by far more.
    EXPECT_LE(d.worst, 26) << c.name;
    EXPECT_LT(d.mean, 0.05) << c.name;
  }
}

// A turning corona at each of `phases`: connected, connecting, held and connected smaller.
std::vector<CoronaCase> turningCoronas(std::initializer_list<double> phases) {
  CoronaFrame connected = connectedCorona();
  CoronaFrame connecting = connected;
  connecting.intensity = 0.44;
  CoronaFrame held = connected;
  held.holdColour = 0xFF2828;
  std::vector<CoronaCase> cases;
  for (double phase : phases) {
    connected.phase = connecting.phase = held.phase = phase;
    cases.push_back({"connected", connected, 360});
    cases.push_back({"connecting", connecting, 360});
    cases.push_back({"held", held, 360});
    cases.push_back({"smaller", connected, 300});
  }
  return cases;
}

// The glints' sweep is clear on most of its turn and is laid only round where it shows: the
// corona is the same to the byte as with the sweep laid over the whole ring, at any turn.
TEST(ConnectButtonPaintersTest, GlintsLaidWhereTheyShowLookAsLaidAllRound) {
  const auto cases = turningCoronas({0.0, 0.06, 0.125, 0.3, 0.49, 0.5, 0.77, 0.93});
  for (const CoronaCase& c : cases) {
    const auto all = paintedAfresh(c.frame, c.side, ringSweepSectorsForTesting, false);
    const auto sectors = paintedAfresh(c.frame, c.side, ringSweepSectorsForTesting, true);
    EXPECT_TRUE(all == sectors) << c.name << " at phase " << c.frame.phase;
  }
}

// The glow's turning sweeps take each pixel's colour by its angle instead of through Cairo's
// turned fetch of their image: the two must look the same at every turn.
TEST(ConnectButtonPaintersTest, SweepsLaidByAngleLookAsCairoTurnsThem) {
  for (const CoronaCase& c : turningCoronas({0.0, 0.13, 0.3, 0.5, 0.77})) {
    const auto cairo = paintedAfresh(c.frame, c.side, turnedSweepsByCairoForTesting, true);
    const auto laid = paintedAfresh(c.frame, c.side, turnedSweepsByCairoForTesting, false);
    turnedSweepsByCairoForTesting(false);
    // Near the centre a pixel of the image spans many degrees, so a turned fetch takes the
    // colour of a neighbouring angle there (and at the centre, whichever sector the image's
    // centre pixel holds). The emblem covers that part.
    const Difference d = difference(laid, cairo, c.side, 12);
    // The image's nearest pixel along a ray moves in steps of a degree or so where the table
    // steps finer, so a colour may differ by a few levels; a sweep turned the other way, or by
    // another amount, differs by far more.
    EXPECT_LE(d.worst, 6) << c.name << " at phase " << c.frame.phase;
    EXPECT_LT(d.mean, 0.5) << c.name << " at phase " << c.frame.phase;
  }
}

TEST(ConnectButtonPaintersTest, BoltsOnlyDuringTheSpark) {
  for (double v : {0.0, 1.0}) {
    auto s = surface(264, 264);
    paintIgnitionArc(Cairo::Context::create(s), v, 264, 264);
    EXPECT_TRUE(blank(s)) << v;
  }
  auto s = surface(264, 264);
  paintIgnitionArc(Cairo::Context::create(s), 0.5, 264, 264);
  // The first bolt passes (-5, -108) from the centre.
  EXPECT_GT(pixelAt(s, 132 - 5, 132 - 108).a, 0);
  // The six strengths: pairs 0/3, 1/4, 2/5 each 0.027 later.
  struct Case {
    int i;
    double v, g;
  };
  for (const Case& c : std::vector<Case>{{0, 0.465, 1},
                                         {3, 0.465, 1},
                                         {1, 0.465 + 0.027, 1},
                                         {5, 0.465 + 0.054, 1},
                                         {2, 0.05, 0},
                                         {0, 0.95, 0}}) {
    EXPECT_NEAR(ignitionStrength(c.i, c.v), c.g, 1e-9) << c.i << " at " << c.v;
  }
}

TEST(ConnectButtonPaintersTest, BlurSpreadsAndKeepsTheMass) {
  auto s = surface(41, 41);
  auto cr = Cairo::Context::create(s);
  cr->rectangle(16, 16, 9, 9);
  cr->set_source_rgba(1, 1, 1, 1);
  cr->fill();
  blurSurface(s, 4);
  int total = 0;
  for (int y = 0; y < 41; ++y) {
    for (int x = 0; x < 41; ++x) total += pixelAt(s, x, y).a;
  }
  EXPECT_NEAR(total, 81 * 255, 81 * 255 / 10);
  EXPECT_GT(pixelAt(s, 28, 20).a, 0) << "spread past the square";
  EXPECT_LT(pixelAt(s, 20, 20).a, 255);
}

}  // namespace
}  // namespace vesk
