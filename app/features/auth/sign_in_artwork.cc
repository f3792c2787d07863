/*
 * Paints a sign-in picture with Cairo and shrinks it to a small mark when the layout asks for the
 * compact form. arrange stores the layout and sets the target of collapse_. The height request and
 * on_draw both derive their phase from that collapse value, which keeps the widget's size and its
 * picture in step. One tick callback serves the collapse and the single glow pulse, and ends once
 * neither is running. Times are frame clock microseconds.
 */
#include "features/auth/sign_in_artwork.h"

#include <gtkmm.h>

#include <cmath>

#include "core/theme/easing.h"
#include "core/theme/motion.h"

namespace vesk {
namespace {

// The page background the scene fades into (#02031C).
constexpr double kPageR = 2 / 255.0, kPageG = 3 / 255.0, kPageB = 28 / 255.0;

// A fixed pseudo-random sequence, so the stars stand still between frames.
double hashUnit(uint32_t n) {
  // Unsigned arithmetic wraps by definition, so a given n yields the same value on each run.
  n = (n ^ 61u) ^ (n >> 16);
  n *= 9u;
  n ^= n >> 4;
  n *= 0x27d4eb2du;
  n ^= n >> 15;
  // Keeps the low 24 bits and divides by 2^24, giving a value from 0 up to but not including 1.
  return (n & 0xFFFFFF) / double(0x1000000);
}

}  // namespace

// Paints back to front, so the order of the steps matters: sky, stars, planet, ring, moon. The
// clip cuts off whatever reaches past w by h, such as the lower part of the planet.
void paintSignInScene(const Cairo::RefPtr<Cairo::Context>& cr, double w, double h) {
  cr->save();
  cr->rectangle(0, 0, w, h);
  cr->clip();
  // Night sky.
  auto sky = Cairo::LinearGradient::create(0, 0, 0, h);
  sky->add_color_stop_rgb(0, 0.05, 0.05, 0.20);
  sky->add_color_stop_rgb(0.55, 0.09, 0.06, 0.29);
  sky->add_color_stop_rgb(1, kPageR, kPageG, kPageB);
  cr->set_source(sky);
  cr->rectangle(0, 0, w, h);
  cr->fill();

  // Stars, denser towards the top.
  for (uint32_t i = 0; i < 90; ++i) {
    // Star 0 takes seeds 1 to 3 for place and size, star 1 takes 4 to 6, so no two stars share
    // these.
    double x = hashUnit(i * 3 + 1) * w;
    // The power pulls values towards 0: 0.5 becomes about 0.33, which puts that star at about 0.26
    // of the height instead of 0.4.
    double y = std::pow(hashUnit(i * 3 + 2), 1.6) * h * 0.8;
    // The radius runs from 0.4 to 1.5 up to a width of 420 and grows in proportion beyond that.
    double r = (0.4 + 1.1 * hashUnit(i * 3 + 3)) * std::max(1.0, w / 420);
    cr->set_source_rgba(0.85, 0.88, 1.0, 0.25 + 0.6 * hashUnit(i * 7 + 5));
    cr->arc(x, y, r, 0, 2 * M_PI);
    cr->fill();
  }

  // A large planet rising from below, lit from the upper left.
  const double pr = 0.62 * w;
  // The centre lies below the bottom edge. With w = 100 it is 34 below and the radius is 62, so a
  // cap 28 high shows.
  const double px = 0.5 * w, py = h + 0.34 * w;
  auto body = Cairo::RadialGradient::create(px - 0.25 * pr, py - 0.6 * pr, 0.1 * pr, px, py, pr);
  body->add_color_stop_rgb(0, 0.48, 0.38, 0.98);
  body->add_color_stop_rgb(0.55, 0.27, 0.22, 0.78);
  body->add_color_stop_rgb(1, 0.10, 0.16, 0.48);
  cr->set_source(body);
  cr->arc(px, py, pr, 0, 2 * M_PI);
  cr->fill();
  // Its rim light.
  cr->set_line_width(std::max(1.5, w / 260));
  cr->set_source_rgba(0.62, 0.88, 1.0, 0.55);
  // Cairo angles run clockwise from the right when y points down, so this is the upper arc,
  // stopping short of both sides.
  cr->arc(px, py, pr, M_PI * 1.08, M_PI * 1.92);
  cr->stroke();

  // An orbit ring across the planet.
  cr->save();
  cr->translate(px, py - 0.78 * pr);
  cr->scale(1.0, 0.22);
  // The pen is squeezed by the scale too. At w = 380 the width is about 2.27, which leaves 0.5 at
  // the ring's top and bottom and the full 2.27 at its left and right ends.
  cr->set_line_width(std::max(1.0, w / 380) / 0.22 * 0.5);
  cr->set_source_rgba(0.72, 0.66, 1.0, 0.45);
  cr->arc(0, 0, 0.46 * w, 0, 2 * M_PI);
  cr->stroke();
  cr->restore();

  // A small moon on the ring.
  const double mx = px + 0.36 * w, my = py - 0.78 * pr - 0.06 * w;
  // At 0.36 w from its centre the ring is about 0.063 w high, so the offset of 0.06 w puts the
  // moon almost on the line.
  auto moon = Cairo::RadialGradient::create(mx - 3, my - 3, 1, mx, my, 0.035 * w);
  moon->add_color_stop_rgb(0, 0.85, 0.95, 1.0);
  moon->add_color_stop_rgb(1, 0.36, 0.55, 0.95);
  cr->set_source(moon);
  cr->arc(mx, my, 0.035 * w, 0, 2 * M_PI);
  cr->fill();
  cr->restore();
}

// Changes the source and line width without restoring them; on_draw calls it inside a group, whose
// pop brings the old state back.
void paintSignInMark(const Cairo::RefPtr<Cairo::Context>& cr, double w, double h) {
  // Two wings meeting in a point: a "V" drawn as a filled chevron with a bright core.
  auto fill = Cairo::LinearGradient::create(0, 0, w, h);
  fill->add_color_stop_rgb(0, 0.46, 0.35, 0.95);
  fill->add_color_stop_rgb(0.55, 0.32, 0.27, 0.85);
  fill->add_color_stop_rgb(1, 0.15, 0.33, 0.75);
  cr->move_to(0.02 * w, 0.06 * h);
  cr->line_to(0.30 * w, 0.06 * h);
  cr->line_to(0.50 * w, 0.62 * h);
  cr->line_to(0.70 * w, 0.06 * h);
  cr->line_to(0.98 * w, 0.06 * h);
  cr->line_to(0.58 * w, 0.96 * h);
  cr->line_to(0.42 * w, 0.96 * h);
  cr->close_path();
  cr->set_source(fill);
  // Keeps the path for the outline stroke that follows.
  cr->fill_preserve();
  cr->set_line_width(std::max(1.0, w / 92));
  cr->set_source_rgba(0.78, 0.72, 1.0, 0.7);
  cr->stroke();
  // The core.
  cr->set_source_rgba(0.62, 0.88, 1.0, 0.95);
  cr->arc(0.5 * w, 0.30 * h, 0.07 * h, 0, 2 * M_PI);
  cr->fill();
}

SignInArtwork::SignInArtwork() : collapse_(0, kEaseInOutCubic, artworkCollapseMs(false) * 1000) {
  // Decorative only.
  get_accessible()->set_role(Atk::ROLE_REDUNDANT_OBJECT);
}

SignInArtwork::~SignInArtwork() {
  // A widget its container destroyed has no object left, and its ticks went with it.
  if (tick_ && gobj()) remove_tick_callback(tick_);
}

int64_t SignInArtwork::now() const { return frameTimeOf(*this); }

void SignInArtwork::arrange(const SignInArrangement& arrangement, double keyboardInset) {
  // Read before arranged_ is set below, so the first arrangement jumps straight to its form
  // instead of animating.
  const bool animate = arranged_ && get_mapped() && animationsEnabled(this);
  const double target = arrangement.compactArtwork ? 1 : 0;
  arrangement_ = arrangement;
  keyboardInset_ = keyboardInset;
  arranged_ = true;
  // Compares with the target, not the current value, so repeating an arrangement in mid-collapse
  // does not restart it.
  if (collapse_.target() != target) {
    collapse_.animateTo(target, now(), animate);
    if (animate) ensureTick();
  }
  // Needed even with an unchanged target, because the slot width or keyboard inset may differ.
  queue_resize();
}

double SignInArtwork::collapseNow() const { return collapse_.valueAt(now()); }

SignInArtworkArea SignInArtwork::areaFor(double slotWidth) const {
  return artworkArea(arrangement_, keyboardInset_, slotWidth);
}

void SignInArtwork::ensureTick() {
  if (tick_) return;
  tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    const int64_t t = clock->get_frame_time();
    // The height follows the collapse, while the glow changes the picture without changing the
    // size, so both requests are made.
    queue_resize();
    queue_draw();
    const bool glowing = glowStartUs_ >= 0 && t - glowStartUs_ < kGlowPulseMs * 1000;
    if (collapse_.runningAt(t) || glowing) return true;
    // Returning false makes GTK remove the callback. Clearing the id lets ensureTick start a new
    // one and keeps the destructor from removing it twice.
    tick_ = 0;
    return false;
  });
}

void SignInArtwork::on_map() {
  Gtk::DrawingArea::on_map();
  // The glow pulses once, the first time the artwork is shown.
  if (glowStartUs_ < 0 && animationsEnabled(this)) {
    // With animations off the start stays negative, and on_draw then uses the resting opacity.
    glowStartUs_ = now();
    ensureTick();
  }
}

Gtk::SizeRequestMode SignInArtwork::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

// A minimum of 0 lets the window become narrower than the slot; the area is then worked out from
// the width actually given.
void SignInArtwork::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = 0;
  natural = static_cast<int>(std::ceil(arrangement_.artworkSlotWidth));
}

void SignInArtwork::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                         int& natural) const {
  const auto phase = artworkPhase(areaFor(width), collapseNow());
  // Minimum equals natural, so a container cannot squeeze the artwork below the height of its
  // phase.
  minimum = natural = static_cast<int>(std::ceil(phase.height));
}

void SignInArtwork::get_preferred_height_vfunc(int& minimum, int& natural) const {
  get_preferred_height_for_width_vfunc(static_cast<int>(arrangement_.artworkSlotWidth), minimum,
                                       natural);
}

bool SignInArtwork::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width();
  const auto area = areaFor(w);
  const double t = collapseNow();
  const auto phase = artworkPhase(area, t);

  // This block and the compact one are independent, so a phase that shows both paints the mark
  // over the fading scene.
  if (phase.showFull && area.fullWidth > 0) {
    const auto g = artworkGeometry(area.fullWidth, get_scale_factor());
    // Whole pixels: a partly covered last row would let the scene show through its bottom
    // fade as a light line.
    const double sceneHeight = std::ceil(g.scene.height);
    cr->save();
    cr->translate(std::round((w - g.width) / 2), 0);
    // The scene in its own layer, so the side fade applies to the scene as a whole.
    cr->push_group();
    paintSignInScene(cr, g.scene.width, sceneHeight);
    auto vertical = Cairo::LinearGradient::create(0, 0, 0, sceneHeight);
    // The colour is the same at each stop and only alpha varies: opaque at both edges, clear
    // between the two fades.
    vertical->add_color_stop_rgba(0, kPageR, kPageG, kPageB, 1);
    vertical->add_color_stop_rgba(g.topFadeEnd, kPageR, kPageG, kPageB, 0);
    vertical->add_color_stop_rgba(g.bottomFadeStart, kPageR, kPageG, kPageB, 0);
    vertical->add_color_stop_rgba(1, kPageR, kPageG, kPageB, 1);
    cr->set_source(vertical);
    cr->rectangle(0, 0, g.scene.width, sceneHeight);
    cr->fill();
    // The glow, pulsing once when first shown.
    double glowT = 1;
    // Microseconds become milliseconds, then a fraction of the pulse: halfway gives 0.5, and the
    // clamp holds 1 afterwards.
    if (glowStartUs_ >= 0)
      glowT = std::clamp((now() - glowStartUs_) / 1000.0 / kGlowPulseMs, 0.0, 1.0);
    const double glowAlpha = glowStartUs_ >= 0 ? glowOpacity(glowT) : kGlowRestOpacity;
    const double gx = g.glow.x + g.glow.width / 2, gy = g.glow.y + g.glow.height / 2;
    auto glow = Cairo::RadialGradient::create(gx, gy, 0, gx, gy, g.glow.width / 2);
    // The centre is fully opaque from a glowAlpha of 0.25 upwards.
    glow->add_color_stop_rgba(0, 0.62, 0.88, 1.0, std::min(1.0, glowAlpha * 4));
    glow->add_color_stop_rgba(1, 0.62, 0.88, 1.0, 0);
    cr->set_source(glow);
    cr->rectangle(g.glow.x, g.glow.y, g.glow.width, g.glow.height);
    cr->fill();
    cr->pop_group_to_source();
    auto sides = Cairo::LinearGradient::create(0, 0, g.scene.width, 0);
    sides->add_color_stop_rgba(0, 0, 0, 0, 0);
    // A mask uses alpha alone, so the black is not seen. Peaking at fullOpacity lets one mask do
    // both the side fade and the collapse fade.
    sides->add_color_stop_rgba(g.sideFadeStart, 0, 0, 0, phase.fullOpacity);
    sides->add_color_stop_rgba(g.sideFadeEnd, 0, 0, 0, phase.fullOpacity);
    sides->add_color_stop_rgba(1, 0, 0, 0, 0);
    cr->mask(sides);

    // Grouped so that fill, outline and core fade as one shape, and kept apart from the scene so
    // that the side fade does not touch the mark.
    cr->push_group();
    cr->translate(g.mark.x, g.mark.y);
    paintSignInMark(cr, g.mark.width, g.mark.height);
    cr->pop_group_to_source();
    cr->paint_with_alpha(phase.fullOpacity);
    cr->restore();
  }
  if (phase.showCompact && area.compactWidth > 0) {
    cr->save();
    cr->translate(std::round((w - area.compactWidth) / 2), 0);
    cr->push_group();
    paintSignInMark(cr, area.compactWidth, area.compactHeight);
    cr->pop_group_to_source();
    cr->paint_with_alpha(phase.compactOpacity);
    cr->restore();
  }
  return true;
}

}  // namespace vesk
