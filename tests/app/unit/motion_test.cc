/*
 * Checks easing curves and the entrance and press animations at chosen times. Timestamps are
 * microseconds passed in by the caller, so no real clock or waiting is involved. An animation is
 * first started with a time and an enabled flag, and its values are then computed for any later
 * time asked for.
 */
#include <gtest/gtest.h>

#include "core/theme/easing.h"
#include "core/theme/motion.h"
#include "core/theme/tween.h"

namespace vesk {
namespace {

// The expected values pair by index with the `at` array in the test, so both must keep the same
// order.
struct CurveCase {
  const char* name;
  CubicCurve curve;
  double expected[5];  // at 0.1, 0.25, 0.5, 0.75, 0.9
};

TEST(EasingTest, CurvesMatchTheirBezierDefinitions) {
  const CurveCase cases[] = {
      {"ease-out cubic", kEaseOutCubic, {0.275687, 0.6003, 0.875094, 0.976024, 0.996627}},
      {"ease-in-out cubic", kEaseInOutCubic, {0.015822, 0.08723, 0.516875, 0.931268, 0.991323}},
      {"ease-out", kEaseOut, {0.160572, 0.378138, 0.684643, 0.906535, 0.982973}},
  };
  const double at[] = {0.1, 0.25, 0.5, 0.75, 0.9};
  for (const auto& c : cases) {
    // The ends are compared exactly, and inputs outside 0 to 1 are clamped. The inner points come
    // from a numeric solution and get a tolerance of 1e-5.
    EXPECT_EQ(c.curve.transform(0), 0) << c.name;
    EXPECT_EQ(c.curve.transform(1), 1) << c.name;
    EXPECT_EQ(c.curve.transform(-0.5), 0) << c.name;
    EXPECT_EQ(c.curve.transform(1.5), 1) << c.name;
    for (int i = 0; i < 5; ++i) {
      EXPECT_NEAR(c.curve.transform(at[i]), c.expected[i], 1e-5) << c.name << " at " << at[i];
    }
  }
}

TEST(EntranceMotionTest, FadesAndSlidesOver220Ms) {
  EntranceMotion m(24);
  m.start(1'000'000, true);
  EXPECT_DOUBLE_EQ(m.opacityAt(1'000'000), 0.48);
  EXPECT_DOUBLE_EQ(m.shiftAt(1'000'000), 24);
  // The eased half is about 0.875, which gives an opacity near 0.935 and a remaining shift near 3
  // of 24.
  double half = kEaseOutCubic.transform(0.5);
  EXPECT_NEAR(m.opacityAt(1'110'000), 0.48 + 0.52 * half, 1e-9);
  EXPECT_NEAR(m.shiftAt(1'110'000), 24 * (1 - half), 1e-9);
  // The end is exclusive: the last microsecond before 220 ms still runs, and at 220 ms the values
  // are final.
  EXPECT_TRUE(m.runningAt(1'219'999));
  EXPECT_DOUBLE_EQ(m.opacityAt(1'220'000), 1);
  EXPECT_DOUBLE_EQ(m.shiftAt(1'220'000), 0);
  EXPECT_FALSE(m.runningAt(1'220'000));
  // A new key runs it again.
  m.start(2'000'000, true);
  EXPECT_DOUBLE_EQ(m.opacityAt(2'000'000), 0.48);
}

TEST(EntranceMotionTest, StillValuesWithAnimationsDisabled) {
  EntranceMotion m(24);
  // With animations disabled the final values hold from the start time itself, so no frame shows
  // the faded state.
  m.start(5, false);
  EXPECT_DOUBLE_EQ(m.opacityAt(5), 1);
  EXPECT_DOUBLE_EQ(m.shiftAt(5), 0);
  EXPECT_FALSE(m.runningAt(5));
}

TEST(PressMotionTest, ScalesTo097WhileHeldAndBack) {
  PressMotion p;
  p.setPressed(true, 0, true);
  EXPECT_DOUBLE_EQ(p.scaleAt(0), 1);
  // Half of 140 ms is eased to about 0.875, so the scale is near 0.9737.
  EXPECT_NEAR(p.scaleAt(70'000), 1 - 0.03 * kEaseOutCubic.transform(0.5), 1e-9);
  EXPECT_DOUBLE_EQ(p.scaleAt(140'000), 0.97);
  // Released half-way through the press: it returns from where it is, without a jump.
  PressMotion q;
  q.setPressed(true, 0, true);
  double mid = q.scaleAt(70'000);
  // The way back starts from the current scale and takes a full 140 ms, ending at 70 + 140 = 210
  // ms.
  q.setPressed(false, 70'000, true);
  EXPECT_DOUBLE_EQ(q.scaleAt(70'000), mid);
  EXPECT_DOUBLE_EQ(q.scaleAt(210'000), 1);
}

TEST(PressMotionTest, NoScaleWithAnimationsDisabled) {
  PressMotion p;
  p.setPressed(true, 0, false);
  // Samples the start, middle, end and long after, because a brief change of scale would be missed
  // at a single time.
  for (int64_t t : {0, 70'000, 140'000, 1'000'000}) EXPECT_DOUBLE_EQ(p.scaleAt(t), 1);
}

TEST(MotionSheetStyleTest, OpenAndCloseTimes) {
  // The values are the opening and then the closing time; with false both are zero.
  EXPECT_EQ(motionSheetStyleOf(true), (MotionSheetStyle{310, 240}));
  EXPECT_EQ(motionSheetStyleOf(false), (MotionSheetStyle{0, 0}));
}

}  // namespace
}  // namespace vesk
