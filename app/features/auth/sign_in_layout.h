// The arrangement of the sign-in screen as a pure function of the space it gets: one column
// on narrow or short windows, artwork and form side by side on wide ones, and the artwork
// collapsed to a small mark while a keyboard covers the bottom or the window is short.
// All sizes are logical pixels.
#pragma once

namespace vesk {

struct SignInInsets {
  double top = 0;
  double left = 0;
  double right = 0;
  double bottom = 0;
};

struct SignInLayoutInput {
  double width = 0;          // W: the maximum width the layout gets
  double height = 0;         // H: the maximum height, without what a keyboard covers
  double keyboardInset = 0;  // K: height covered by an on-screen keyboard (0 without one)
  bool codeStep = false;
  SignInInsets safeArea;
};

enum class SignInFlow { column, row };
enum class SignInContentAlign { center, topCenter };

struct SignInArrangement {
  double fullHeight = 0;  // F = H + K
  bool compactArtwork = false;
  bool wide = false;
  double sideMargin = 0;     // M
  double topSpace = 0;       // T
  double contentHeight = 0;  // D
  double artworkWidth = 0;   // A: the narrow form's full artwork width

  // The scrollable page.
  SignInInsets pagePadding;
  double contentMinHeight = 0;
  double contentMaxWidth = 0;
  double contentWidth = 0;  // what the content gets: the page width less padding, capped
  SignInContentAlign contentAlign = SignInContentAlign::topCenter;

  // Column: artwork, gap, form. Row: artwork (6 parts), gap, form (5 parts).
  SignInFlow flow = SignInFlow::column;
  double gap = 0;
  double artworkSlotWidth = 0;  // the width the artwork area may use
  double formSlotWidth = 0;     // the width of the form's slot (row) or of the column
  double formMaxWidth = 0;
  double formHorizontalPadding = 0;
  double formWidth = 0;  // the form's own width within its slot

  // The top bar over the page: build version on the left, language flags on the right.
  SignInInsets topBarPadding;
};

SignInArrangement arrangeSignIn(const SignInLayoutInput& input);

// The artwork area within its slot (maximum width slotWidth).
struct SignInArtworkArea {
  double fullWidth = 0;  // a
  double fullHeight = 0;
  double compactWidth = 0;  // c
  double compactHeight = 0;
};

SignInArtworkArea artworkArea(const SignInArrangement& arrangement, double keyboardInset,
                              double slotWidth);

// The collapse between full artwork and compact mark: t runs from 0 (full) to 1 (compact).
struct SignInArtworkPhase {
  double height = 0;
  double fullOpacity = 1;
  double compactOpacity = 0;
  bool showFull = true;  // a piece at zero opacity is left out
  bool showCompact = false;
};

SignInArtworkPhase artworkPhase(const SignInArtworkArea& area, double t);

// 280 ms with ease-in-out cubic; none when the desktop asks for reduced motion.
int artworkCollapseMs(bool reducedMotion);

// The mark's width under artwork width w: 0.45 w within 118 to 245, never more than w.
double markWidth(double w);

struct SignInRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The full artwork of width a: the scene with its fades and glow, and the mark below it.
struct SignInArtworkGeometry {
  double width = 0;
  double height = 0;  // scene height + 0.15 × mark width
  SignInRect scene;
  int sceneDecodeWidth = 0;  // device pixels the scene picture is decoded at
  // Vertical fade to the page background: top from 0 to topFadeEnd, bottom from
  // bottomFadeStart to 1 (fractions of the scene height).
  double topFadeEnd = 0.10;
  double bottomFadeStart = 0.78;
  // Horizontal fade of the whole scene: transparent at 0 and 1, opaque between these.
  double sideFadeStart = 0.055;
  double sideFadeEnd = 0.945;
  SignInRect glow;
  SignInRect mark;
};

SignInArtworkGeometry artworkGeometry(double a, double devicePixelRatio);

// The glow's single pulse when the artwork is first shown, t from 0 to 1 over 1 s: it peaks
// halfway.
double glowOpacity(double t);
constexpr int kGlowPulseMs = 1000;
// Its resting opacity, also the whole of it with reduced motion.
constexpr double kGlowRestOpacity = 0.035;

}  // namespace vesk
