/*
 * Checks the arithmetic that turns a window's size, keyboard height and insets into the sign-in
 * page's arrangement, and the sizes, collapse and glow of its artwork. arrangeSignIn comes first:
 * its result and a slot width go into artworkArea, and an area with a progress value goes into
 * artworkPhase. The checks read returned values only, so no window or drawing surface is needed.
 * Lengths are compared within a small tolerance because many expected values are fractions such as
 * 382 / 0.92.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/auth/sign_in_layout.h"

namespace vesk {
namespace {

constexpr double kEps = 1e-3;

// One window and the arrangement expected for it. Rows are filled by position, so swapping two
// number fields would still compile and check the wrong values.
struct LayoutCase {
  const char* name;
  SignInLayoutInput input;
  bool wide;
  bool compact;
  double topSpace;
  double contentHeight;
  double artworkWidth;  // A
  double sideMargin;
  SignInContentAlign align;
};

TEST(SignInLayout, ArrangementBySize) {
  using Align = SignInContentAlign;
  // Content height is what the top space and a bottom padding of 16 leave, and not below 0: 720 -
  // 42 - 16 = 662, but 50 - 42 - 16 gives 0. Artwork width is then (662 - 280) / 0.92, or (662 -
  // 350) / 0.92 with the fourth input true, and at least 178: a height of 442 would give about
  // 176. Side margins are 6% of the width held between 16 and 44, so 450 gives 27, 200 gives 16
  // and 1280 gives 44.
  const std::vector<LayoutCase> cases = {
      // The window's own size: one column, full artwork.
      {"450x720 input",
       {450, 720, 0, false, {}},
       false,
       false,
       42,
       662,
       382 / 0.92,
       27,
       Align::topCenter},
      {"450x720 code",
       {450, 720, 0, true, {}},
       false,
       false,
       42,
       662,
       312 / 0.92,
       27,
       Align::topCenter},
      // The keyboard takes 300 of the 720: the artwork width is unchanged, only collapsed.
      {"450x720 keyboard",
       {450, 420, 300, false, {}},
       false,
       true,
       42,
       362,
       382 / 0.92,
       27,
       Align::topCenter},
      {"1280x800", {1280, 800, 0, false, {}}, true, false, 48, 736, 456 / 0.92, 44, Align::center},
      {"700 wide, tall", {700, 1000, 0, false, {}}, false, false, 42, 942, 615, 42, Align::center},
      {"700 wide, short", {700, 500, 0, false, {}}, false, false, 42, 442, 178, 42, Align::center},
      {"720x700 is not wide enough for its height",
       {720, 700, 0, false, {}},
       false,
       false,
       42,
       642,
       362 / 0.92,
       43.2,
       Align::center},
      {"800x700 is", {800, 700, 0, false, {}}, true, false, 48, 636, 356 / 0.92, 44, Align::center},
      {"short narrow window",
       {450, 400, 0, false, {}},
       false,
       true,
       42,
       342,
       178,
       27,
       Align::topCenter},
      {"short wide window",
       {1280, 410, 0, false, {}},
       false,
       true,
       42,
       352,
       178,
       44,
       Align::center},
      {"just tall enough", {1280, 420, 0, false, {}}, true, false, 48, 356, 178, 44, Align::center},
      {"tiny window", {200, 50, 0, false, {}}, false, true, 42, 0, 178, 16, Align::topCenter},
      {"safe area at the top",
       {450, 720, 0, false, {20, 0, 0, 0}},
       false,
       false,
       62,
       642,
       362 / 0.92,
       27,
       Align::topCenter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInArrangement a = arrangeSignIn(c.input);
    EXPECT_EQ(a.wide, c.wide);
    EXPECT_EQ(a.compactArtwork, c.compact);
    EXPECT_EQ(a.flow, c.wide ? SignInFlow::row : SignInFlow::column);
    EXPECT_NEAR(a.topSpace, c.topSpace, kEps);
    EXPECT_NEAR(a.contentHeight, c.contentHeight, kEps);
    EXPECT_NEAR(a.artworkWidth, c.artworkWidth, kEps);
    EXPECT_NEAR(a.sideMargin, c.sideMargin, kEps);
    EXPECT_EQ(a.contentAlign, c.align);
    EXPECT_NEAR(a.pagePadding.top, c.topSpace, kEps);
    EXPECT_NEAR(a.pagePadding.bottom, 16, kEps);
    // A row gets its side margin from the page padding; a column leaves the page at 0 and insets
    // the form instead, so the margin is not applied twice.
    EXPECT_NEAR(a.pagePadding.left, c.wide ? c.sideMargin : 0, kEps);
    EXPECT_LE(a.formWidth, 445);
  }
}

TEST(SignInLayout, NarrowColumnAtWindowSize) {
  SignInArrangement a = arrangeSignIn({450, 720, 0, false, {}});
  EXPECT_NEAR(a.gap, 12, kEps);
  EXPECT_NEAR(a.contentWidth, 450, kEps);
  EXPECT_NEAR(a.formHorizontalPadding, 27, kEps);
  // 450 less a margin of 27 on both sides, which is still under the form's limit of 445.
  EXPECT_NEAR(a.formWidth, 396, kEps);
  SignInArtworkArea area = artworkArea(a, 0, a.artworkSlotWidth);
  const double full = 382 / 0.92;
  EXPECT_NEAR(area.fullWidth, full, kEps);
  // The scene is five sixths of the width, and 15% of the mark's width hangs below it, the mark
  // being 45% of the full width here: about 346 + 28 = 374, which fits the 382 that the width came
  // from.
  EXPECT_NEAR(area.fullHeight, full * 5 / 6 + 0.15 * 0.45 * full, kEps);
  EXPECT_NEAR(area.compactWidth, 94, kEps);
  EXPECT_NEAR(area.compactHeight, 94 * 54.0 / 92, kEps);
}

TEST(SignInLayout, WideRowPutsArtworkLeftAndFormRight) {
  SignInArrangement a = arrangeSignIn({1280, 800, 0, false, {}});
  EXPECT_NEAR(a.contentWidth, 1170, kEps);
  EXPECT_NEAR(a.gap, 44, kEps);
  // The 1126 left beside the gap is split 6 to 5, about 614 and 512. The form then stops at 445
  // inside its slot.
  EXPECT_NEAR(a.artworkSlotWidth, (1170 - 44) * 6 / 11.0, kEps);
  EXPECT_NEAR(a.formSlotWidth, (1170 - 44) * 5 / 11.0, kEps);
  EXPECT_NEAR(a.formWidth, 445, kEps);
  EXPECT_NEAR(a.formHorizontalPadding, 0, kEps);
  // The wide artwork wants (D + K) / 0.92 = 800 and is held to its slot.
  SignInArtworkArea area = artworkArea(a, 0, a.artworkSlotWidth);
  EXPECT_NEAR(area.fullWidth, a.artworkSlotWidth, kEps);
  // A slot of 2000 no longer limits the artwork, so its height does: 736 / 0.92 = 800.
  SignInArtworkArea roomy = artworkArea(a, 0, 2000);
  EXPECT_NEAR(roomy.fullWidth, 800, kEps);
}

TEST(SignInLayout, TopBarKeepsItsMinimumInsets) {
  SignInArrangement plain = arrangeSignIn({450, 720, 0, false, {}});
  EXPECT_NEAR(plain.topBarPadding.left, 12, kEps);
  EXPECT_NEAR(plain.topBarPadding.top, 4, kEps);
  EXPECT_NEAR(plain.topBarPadding.right, 8, kEps);
  // An inset replaces the minimum only where it is larger: 20 over 12 and 30 over 4, while the
  // right side stays at 8.
  SignInArrangement inset = arrangeSignIn({450, 720, 0, false, {30, 20, 5, 0}});
  EXPECT_NEAR(inset.topBarPadding.left, 20, kEps);
  EXPECT_NEAR(inset.topBarPadding.top, 30, kEps);
  EXPECT_NEAR(inset.topBarPadding.right, 8, kEps);
}

TEST(SignInLayout, CollapseBetweenFullArtworkAndCompactMark) {
  SignInArtworkArea area{400, 360, 94, 94 * 54.0 / 92};
  struct Case {
    double t;
    double height;
    double fullOpacity;
    bool showFull;
    bool showCompact;
  };
  // Height runs evenly from full to compact, so halfway it is (360 + 55.2) / 2, about 207.6. Both
  // pictures show only in between; at either end the invisible one is dropped.
  const std::vector<Case> cases = {
      {0, 360, 1, true, false},
      {0.5, (360 + area.compactHeight) / 2, 0.5, true, true},
      {1, area.compactHeight, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    SignInArtworkPhase p = artworkPhase(area, c.t);
    EXPECT_NEAR(p.height, c.height, kEps);
    EXPECT_NEAR(p.fullOpacity, c.fullOpacity, kEps);
    EXPECT_NEAR(p.compactOpacity, 1 - c.fullOpacity, kEps);
    EXPECT_EQ(p.showFull, c.showFull);
    EXPECT_EQ(p.showCompact, c.showCompact);
  }
  EXPECT_EQ(artworkCollapseMs(false), 280);
  EXPECT_EQ(artworkCollapseMs(true), 0);
  // A slot narrower than the compact mark shrinks it.
  SignInArrangement a = arrangeSignIn({60, 400, 0, false, {}});
  EXPECT_NEAR(artworkArea(a, 0, 60).compactWidth, 60, kEps);
}

TEST(SignInArtwork, MarkWidthAndGeometry) {
  struct Case {
    double w;
    double mark;
  };
  // The mark is 45% of the width, at least 118 and at most 245, but not wider than the space: 400
  // gives 180, 200 gives 118 and 100 gives 100.
  for (const Case& c : std::vector<Case>{{100, 100}, {200, 118}, {400, 180}, {1000, 245}}) {
    EXPECT_NEAR(markWidth(c.w), c.mark, kEps) << c.w;
  }
  SignInArtworkGeometry g = artworkGeometry(600, 1);
  EXPECT_NEAR(g.scene.height, 500, kEps);
  EXPECT_NEAR(g.height, 500 + 0.15 * 245, kEps);
  EXPECT_EQ(g.sceneDecodeWidth, 600);
  EXPECT_NEAR(g.glow.width, 240, kEps);
  EXPECT_NEAR(g.glow.x + g.glow.width / 2, 300, kEps);
  EXPECT_NEAR(g.glow.y + g.glow.height / 2, 250 + 0.35 * 250, kEps);
  EXPECT_NEAR(g.mark.width, 245, kEps);
  EXPECT_NEAR(g.mark.x, (600 - 245) / 2.0, kEps);
  EXPECT_NEAR(g.mark.y + g.mark.height, g.height, kEps);
  // Decode width is the shown width times the scale, in whole pixels between 320 and 1374: 1800
  // drops to 1374, 100 rises to 320 and 830.8 becomes 831.
  EXPECT_EQ(artworkGeometry(600, 3).sceneDecodeWidth, 1374);
  EXPECT_EQ(artworkGeometry(100, 1).sceneDecodeWidth, 320);
  EXPECT_EQ(artworkGeometry(415.4, 2).sceneDecodeWidth, 831);
}

TEST(SignInArtwork, GlowPulsesOnceAndPeaksHalfway) {
  EXPECT_NEAR(glowOpacity(0), 0.035, kEps);
  EXPECT_NEAR(glowOpacity(0.25), 0.035 + 0.07, kEps);
  EXPECT_NEAR(glowOpacity(0.5), 0.175, kEps);
  EXPECT_NEAR(glowOpacity(1), kGlowRestOpacity, kEps);
}

}  // namespace
}  // namespace vesk
