/*
 * Turns the space the sign-in page gets into sizes by plain arithmetic; it keeps no state and
 * touches no widget. arrangeSignIn() picks row or column and the slot widths, then artworkArea()
 * fits the full and the compact artwork into its slot. artworkPhase() blends those two during a
 * collapse, while artworkGeometry() places scene, glow and mark inside the full one. Both size
 * calculations use markWidth() and the same ratios, so the reserved height and the drawn height
 * agree.
 */
#include "features/auth/sign_in_layout.h"

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

// Below this height (without keyboard) the full artwork would crowd out the form.
constexpr double kMinFullHeight = 420;
constexpr double kMinWideWidth = 720;
constexpr double kWideAspect = 1.1;
constexpr double kBottomSpace = 16;
constexpr double kContentMaxWidth = 1170;
constexpr double kFormMaxWidth = 445;
constexpr double kColumnGap = 12;
constexpr double kCenteredFrom = 600;
// The artwork takes the height the form leaves; the scene plus hanging mark is about
// 0.92 of the artwork width high.
constexpr double kArtworkHeightRatio = 0.92;
constexpr double kFormHeightInput = 280;
constexpr double kFormHeightCode = 350;
constexpr double kCompactMarkMaxWidth = 94;
constexpr double kMarkAspect = 54.0 / 92.0;
constexpr double kSceneAspect = 5.0 / 6.0;
constexpr double kMarkOverhang = 0.15;
constexpr int kCollapseMs = 280;

}  // namespace

SignInArrangement arrangeSignIn(const SignInLayoutInput& in) {
  SignInArrangement out;
  const double w = in.width;
  const double k = in.keyboardInset;
  // The keyboard's height is added back, so opening one does not by itself turn a wide page into a
  // column.
  out.fullHeight = in.height + k;
  out.compactArtwork = k > 0 || out.fullHeight < kMinFullHeight;
  // All three conditions must hold: 1280 by 800 is wide because 1280 exceeds 1.1 × 800 = 880,
  // while 850 by 800 stays a column.
  out.wide =
      w >= kMinWideWidth && out.fullHeight >= kMinFullHeight && w >= kWideAspect * out.fullHeight;
  out.sideMargin = std::clamp(0.06 * w, 16.0, 44.0);
  out.topSpace = in.safeArea.top + (out.wide ? 48 : 42);
  out.contentHeight = std::max(0.0, in.height - out.topSpace - kBottomSpace);
  const double formHeight = in.codeStep ? kFormHeightCode : kFormHeightInput;
  // The inset is added back so the full width does not shrink with the keyboard. A column 800 high
  // has 742 of content; less 280 for the form, 462 / 0.92 gives about 502, and the taller code
  // form brings that to about 426.
  out.artworkWidth =
      std::clamp((k + out.contentHeight - formHeight) / kArtworkHeightRatio, 178.0, 615.0);

  const double m = out.sideMargin;
  const double side = out.wide ? m : 0;
  out.pagePadding = {out.topSpace, side, side, kBottomSpace};
  out.contentMinHeight = out.contentHeight;
  out.contentMaxWidth = kContentMaxWidth;
  out.contentWidth = std::clamp(w - 2 * side, 0.0, kContentMaxWidth);
  out.contentAlign =
      (out.wide || w >= kCenteredFrom) ? SignInContentAlign::center : SignInContentAlign::topCenter;

  out.formMaxWidth = kFormMaxWidth;
  if (out.wide) {
    out.flow = SignInFlow::row;
    out.gap = m;
    // The gap comes off before the split. At 1280 by 800 that is (1170 - 44) / 11, about 102 a
    // part: 614 for the artwork and 512 for the form, whose own width is then capped at 445.
    const double parts = std::max(0.0, out.contentWidth - m) / 11;
    out.artworkSlotWidth = 6 * parts;
    out.formSlotWidth = 5 * parts;
    out.formHorizontalPadding = 0;
  } else {
    out.flow = SignInFlow::column;
    out.gap = kColumnGap;
    out.artworkSlotWidth = out.contentWidth;
    out.formSlotWidth = out.contentWidth;
    out.formHorizontalPadding = m;
  }
  out.formWidth = std::clamp(out.formSlotWidth - 2 * out.formHorizontalPadding, 0.0, kFormMaxWidth);

  out.topBarPadding = {std::max(in.safeArea.top, 4.0), std::max(in.safeArea.left, 12.0),
                       std::max(in.safeArea.right, 8.0), 0};
  return out;
}

// The outer min matters below 118: an artwork 100 wide gets a mark of 100.
double markWidth(double w) { return std::min(std::clamp(0.45 * w, 118.0, 245.0), w); }

SignInArtworkArea artworkArea(const SignInArrangement& arrangement, double keyboardInset,
                              double slotWidth) {
  SignInArtworkArea area;
  const double wanted = arrangement.wide
                            ? (arrangement.contentHeight + keyboardInset) / kArtworkHeightRatio
                            : arrangement.artworkWidth;
  area.fullWidth = std::max(0.0, std::min(wanted, slotWidth));
  area.fullHeight = kSceneAspect * area.fullWidth + kMarkOverhang * markWidth(area.fullWidth);
  area.compactWidth = std::max(0.0, std::min(slotWidth, kCompactMarkMaxWidth));
  area.compactHeight = area.compactWidth * kMarkAspect;
  return area;
}

SignInArtworkPhase artworkPhase(const SignInArtworkArea& area, double t) {
  t = std::clamp(t, 0.0, 1.0);
  SignInArtworkPhase phase;
  phase.height = area.fullHeight + (area.compactHeight - area.fullHeight) * t;
  phase.fullOpacity = 1 - t;
  phase.compactOpacity = t;
  phase.showFull = t < 1;
  phase.showCompact = t > 0;
  return phase;
}

int artworkCollapseMs(bool reducedMotion) { return reducedMotion ? 0 : kCollapseMs; }

SignInArtworkGeometry artworkGeometry(double a, double devicePixelRatio) {
  SignInArtworkGeometry g;
  const double mw = markWidth(a);
  const double sceneHeight = kSceneAspect * a;
  g.width = a;
  g.height = sceneHeight + kMarkOverhang * mw;
  g.scene = {0, 0, a, sceneHeight};
  g.sceneDecodeWidth =
      static_cast<int>(std::clamp(std::round(devicePixelRatio * a), 320.0, 1374.0));
  const double glowSide = 0.4 * a;
  const double glowCenterY = sceneHeight / 2 + 0.35 * (sceneHeight / 2);
  g.glow = {(a - glowSide) / 2, glowCenterY - glowSide / 2, glowSide, glowSide};
  const double markHeight = mw * kMarkAspect;
  // Aligned to the bottom edge, the mark overlaps the scene. For a = 400 the scene ends at about
  // 333 and the mark spans about 255 to 360.
  g.mark = {(a - mw) / 2, g.height - markHeight, mw, markHeight};
  return g;
}

double glowOpacity(double t) {
  t = std::clamp(t, 0.0, 1.0);
  // The bracket is 0 at both ends and 1 at t = 0.5, so the opacity climbs from 0.035 to 0.175 and
  // returns.
  return kGlowRestOpacity + 0.14 * (1 - std::abs(2 * t - 1));
}

}  // namespace vesk
