/*
 * Draws the app's small icons and its neon mark as Cairo paths. paintIconArt scales the grid an
 * icon was designed on to the wanted size, sets the pen and calls that icon's painter, which draws
 * in whatever source colour the caller has set. ArtIcon takes that colour from its style context
 * at draw time, while iconArtPixbuf bakes a given colour into a pixbuf. childNodeColour asks the
 * stylesheet for the colour of a named child node. paintNeonMark stands apart, with its own
 * 200-unit grid and its own colours.
 */
#include "core/brand/icon_art.h"

#include <gtkmm.h>

#include <array>
#include <cmath>

namespace vesk {
namespace {

constexpr double kTau = 2 * M_PI;

// Each icon is drawn on a 24-unit grid with 1.8-unit lines.
void person(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->arc(12, 8, 4, 0, kTau);
  cr->stroke();
  cr->move_to(4.5, 20.5);
  cr->curve_to(4.5, 15.5, 8, 13.5, 12, 13.5);
  cr->curve_to(16, 13.5, 19.5, 15.5, 19.5, 20.5);
  cr->close_path();
  cr->stroke();
}

// The body mirrors about x = 12, so a point moved on one side needs its partner at 24 - x moved
// too: 6 goes with 18, and 8.5 with 15.5.
void bell(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->move_to(6, 17);
  cr->line_to(6, 11);
  cr->curve_to(6, 7, 8.5, 4.5, 12, 4.5);
  cr->curve_to(15.5, 4.5, 18, 7, 18, 11);
  cr->line_to(18, 17);
  cr->line_to(20, 18.5);
  cr->line_to(4, 18.5);
  cr->close_path();
  cr->stroke();
  cr->move_to(10, 21);
  cr->line_to(14, 21);
  cr->stroke();
  cr->move_to(12, 2.5);
  cr->line_to(12, 4.5);
  cr->stroke();
}

void robot(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->rectangle(4.5, 8, 15, 11);
  cr->stroke();
  cr->move_to(12, 8);
  cr->line_to(12, 4.5);
  cr->stroke();
  // The ball reaches down to 3.5 + 1.2 = 4.7 and so covers the antenna's end at 4.5.
  cr->arc(12, 3.5, 1.2, 0, kTau);
  cr->fill();
  cr->arc(9, 13, 1.5, 0, kTau);
  cr->fill();
  cr->arc(15, 13, 1.5, 0, kTau);
  cr->fill();
  cr->move_to(2.5, 12);
  cr->line_to(2.5, 15.5);
  cr->move_to(21.5, 12);
  cr->line_to(21.5, 15.5);
  cr->stroke();
}

void bubbles(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->move_to(3, 4);
  cr->line_to(15, 4);
  cr->line_to(15, 12);
  cr->line_to(8, 12);
  cr->line_to(5, 15);
  cr->line_to(5, 12);
  cr->line_to(3, 12);
  cr->close_path();
  cr->stroke();
  // The rear bubble stays open where the front one hides it. Its ends at x = 17.5 and y = 14.5
  // both keep 2.5 units from the front bubble's edges at x = 15 and y = 12.
  cr->move_to(17.5, 8);
  cr->line_to(21, 8);
  cr->line_to(21, 16);
  cr->line_to(19, 16);
  cr->line_to(19, 19);
  cr->line_to(16, 16);
  cr->line_to(10, 16);
  cr->line_to(10, 14.5);
  cr->stroke();
}

void megaphone(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->move_to(3.5, 9.5);
  cr->line_to(8, 9.5);
  cr->line_to(17, 4.5);
  cr->line_to(17, 19.5);
  cr->line_to(8, 14.5);
  cr->line_to(3.5, 14.5);
  cr->close_path();
  cr->stroke();
  cr->move_to(8, 14.5);
  cr->line_to(9.5, 20);
  cr->stroke();
  // The sound wave. Its control points lie at x = 21.5, but the curve itself reaches 20 + 0.75 *
  // 1.5 = 21.125.
  cr->move_to(20, 9.5);
  cr->curve_to(21.5, 11, 21.5, 13, 20, 14.5);
  cr->stroke();
}

void telegram(const Cairo::RefPtr<Cairo::Context>& cr) {
  // A paper plane pointing up and right.
  cr->move_to(3, 11.5);
  cr->line_to(21, 4);
  cr->line_to(17.5, 20);
  cr->line_to(11.5, 15.5);
  cr->line_to(9, 19);
  cr->line_to(9, 14);
  cr->close_path();
  cr->fill();
}

// The outline's two curves meet in the point at (12, 21); the tick inside is a separate stroke.
void shield(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->move_to(12, 3);
  cr->line_to(19.5, 6);
  cr->curve_to(19.5, 13, 16.5, 18.5, 12, 21);
  cr->curve_to(7.5, 18.5, 4.5, 13, 4.5, 6);
  cr->close_path();
  cr->stroke();
  cr->move_to(8.5, 12);
  cr->line_to(11, 14.5);
  cr->line_to(15.5, 9.5);
  cr->stroke();
}

void trash(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->move_to(4, 6.5);
  cr->line_to(20, 6.5);
  cr->stroke();
  cr->move_to(9.5, 6.5);
  cr->line_to(9.5, 4);
  cr->line_to(14.5, 4);
  cr->line_to(14.5, 6.5);
  cr->stroke();
  // The can is left open at the top, because the lid line at y = 6.5 already runs across it.
  cr->move_to(6, 6.5);
  cr->line_to(7, 20.5);
  cr->line_to(17, 20.5);
  cr->line_to(18, 6.5);
  cr->stroke();
}

// The filled symbols: a 16-unit grid, 2-unit lines, in the weight of the desktop's own
// symbolic icons beside which they stand.
constexpr double kSymbolLine = 2;

// Takes two opposite corners, not a width and height, and adds a closed outline to the path
// without drawing it. Cairo joins one arc to the next with a straight line, which makes the sides.
// The radius must not exceed half the shorter side. For (0, 0.5, 16, 12.5) with radius 2, the
// first arc has its centre at (14, 2.5) and runs from (14, 0.5) to (16, 2.5).
void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x0, double y0, double x1,
                 double y1, double r) {
  cr->begin_new_sub_path();
  cr->arc(x1 - r, y0 + r, r, -M_PI / 2, 0);
  cr->arc(x1 - r, y1 - r, r, 0, M_PI / 2);
  cr->arc(x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cr->arc(x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

void badge(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->arc(8, 4.25, 3.25, 0, kTau);
  cr->fill();
  cr->move_to(2, 14);
  cr->curve_to(2, 10.6, 4.6, 8.75, 8, 8.75);
  cr->curve_to(11.4, 8.75, 14, 10.6, 14, 14);
  cr->curve_to(14, 14.6, 13.6, 15, 13, 15);
  cr->line_to(3, 15);
  cr->curve_to(2.4, 15, 2, 14.6, 2, 14);
  cr->close_path();
  cr->fill();
}

void monitor(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Both rectangles run the same way round, so the default winding rule would fill the screen as
  // well. Even-odd leaves it as a hole inside a frame 2 units thick. The caller's restore puts the
  // rule back.
  cr->set_fill_rule(Cairo::FILL_RULE_EVEN_ODD);
  roundedRect(cr, 0, 0.5, 16, 12.5, 2);
  roundedRect(cr, 2, 2.5, 14, 10.5, 0.5);
  cr->fill();
  roundedRect(cr, 4, 14, 12, 16, 1);
  cr->fill();
}

void gauge(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  // Three quarters of a circle, from lower left over the top to lower right, leaving the gap at
  // the bottom.
  cr->arc(8, 8.5, 7, 0.75 * M_PI, 2.25 * M_PI);
  cr->stroke();
  cr->arc(8, 8.5, 2, 0, kTau);
  cr->fill();
  // The needle is about 5.3 units long; its round cap adds 1, so it just meets the ring, whose
  // inner edge is at 7 - 1 = 6.
  cr->move_to(8, 8.5);
  cr->line_to(11.75, 4.75);
  cr->stroke();
}

void locate(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  cr->arc(8, 8, 4.25, 0, kTau);
  cr->stroke();
  cr->arc(8, 8, 1.75, 0, kTau);
  cr->fill();
  // The arms end on the grid's edges at 0 and 16, where round caps would stick out by 1 unit.
  // Their inner ends, 4.5 units from the centre, lie within the ring's line, which covers 3.25 to
  // 5.25.
  cr->set_line_cap(Cairo::LINE_CAP_BUTT);
  for (const auto& [x0, y0, x1, y1] :
       {std::array{8.0, 0.0, 8.0, 3.5}, std::array{8.0, 12.5, 8.0, 16.0},
        std::array{0.0, 8.0, 3.5, 8.0}, std::array{12.5, 8.0, 16.0, 8.0}}) {
    cr->move_to(x0, y0);
    cr->line_to(x1, y1);
  }
  cr->stroke();
}

void chatNew(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Drawn as a group so that the gap around the plus clears only the bubble beneath it.
  cr->push_group();
  cr->set_line_width(kSymbolLine);
  roundedRect(cr, 2, 2, 14, 10.5, 1.5);
  cr->stroke();
  cr->move_to(3.5, 10);
  cr->line_to(3.5, 14.5);
  cr->line_to(7.5, 10);
  cr->close_path();
  cr->fill();
  // The clear operator must not outlast this box, or the plus would erase as well; restore brings
  // the normal one back.
  cr->save();
  cr->set_operator(Cairo::OPERATOR_CLEAR);
  cr->rectangle(8, 8.5, 8, 7.5);
  cr->fill();
  cr->restore();
  // Square ends keep the plus inside the grid: its lower end is at y = 16 already, and a round cap
  // would pass it by 1 unit.
  cr->set_line_cap(Cairo::LINE_CAP_BUTT);
  cr->move_to(12.5, 9.5);
  cr->line_to(12.5, 16);
  cr->move_to(9.25, 12.75);
  cr->line_to(15.75, 12.75);
  cr->stroke();
  // The finished group replaces the caller's colour as the source, until paintIconArt restores it.
  cr->pop_group_to_source();
  cr->paint();
}

void bellFilled(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->move_to(2.5, 11);
  cr->line_to(2.5, 7.5);
  cr->curve_to(2.5, 4.4, 4.9, 2.25, 8, 2.25);
  cr->curve_to(11.1, 2.25, 13.5, 4.4, 13.5, 7.5);
  cr->line_to(13.5, 11);
  cr->line_to(15.5, 12.25);
  cr->line_to(15.5, 13.5);
  cr->line_to(0.5, 13.5);
  cr->line_to(0.5, 12.25);
  cr->close_path();
  cr->fill();
  cr->arc(8, 1.5, 1.25, 0, kTau);
  cr->fill();
  // With y pointing down, 0 to pi is the lower half of the circle. Its flat side at y = 14 leaves
  // a gap of half a unit below the rim at 13.5.
  cr->arc(8, 14, 2, 0, M_PI);
  cr->close_path();
  cr->fill();
}

void key(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Even-odd turns the small circle into a hole in the key's head.
  cr->set_fill_rule(Cairo::FILL_RULE_EVEN_ODD);
  cr->arc(6, 6, 5, 0, kTau);
  cr->begin_new_sub_path();
  cr->arc(4.75, 4.75, 1.25, 0, kTau);
  cr->fill();
  // The shaft overlaps the head, so it is filled on its own; in the same even-odd path the overlap
  // would become a hole.
  cr->move_to(7.5, 9.5);
  cr->line_to(9.5, 7.5);
  cr->line_to(15, 13);
  cr->line_to(15, 15);
  cr->line_to(13, 15);
  cr->close_path();
  cr->fill();
}

void chevron(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  cr->move_to(5.5, 2.5);
  cr->line_to(11, 8);
  cr->line_to(5.5, 13.5);
  cr->stroke();
}

void dots(const Cairo::RefPtr<Cairo::Context>& cr) {
  // A spacing of 5.5 with a radius of 1.75 leaves 2 units between neighbouring dots.
  for (double x : {2.5, 8.0, 13.5}) {
    cr->begin_new_sub_path();
    cr->arc(x, 8, 1.75, 0, kTau);
  }
  cr->fill();
}

void logOut(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  cr->move_to(7, 2);
  cr->line_to(2, 2);
  cr->line_to(2, 14);
  cr->line_to(7, 14);
  cr->stroke();
  // The shaft and both strokes of the arrowhead share one path and are drawn together.
  cr->move_to(6, 8);
  cr->line_to(14, 8);
  cr->move_to(11, 4.5);
  cr->line_to(14.5, 8);
  cr->line_to(11, 11.5);
  cr->stroke();
}

void tune(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  for (double y : {3.0, 8.0, 13.0}) {
    cr->move_to(1, y);
    cr->line_to(15, y);
  }
  cr->stroke();
  // The knobs' y values must match the three rails above; the x values just set where each knob
  // sits.
  for (const auto& [x, y] : {std::array{5.0, 3.0}, std::array{11.0, 8.0}, std::array{7.0, 13.0}}) {
    cr->begin_new_sub_path();
    cr->arc(x, y, 2.5, 0, kTau);
  }
  cr->fill();
}

void back(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  cr->move_to(14, 8);
  cr->line_to(2.5, 8);
  cr->move_to(7, 3.5);
  cr->line_to(2.5, 8);
  cr->line_to(7, 12.5);
  cr->stroke();
}

void mail(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  // The line is centred on this outline, so a 2-unit pen takes the sides from 1 and 15 out to the
  // grid's edges at 0 and 16.
  roundedRect(cr, 1, 2.5, 15, 13.5, 1.5);
  cr->stroke();
  cr->move_to(2, 4);
  cr->line_to(8, 9);
  cr->line_to(14, 4);
  cr->stroke();
}

void copy(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  // The rear sheet is an open line that stops short of the front one. Its round cap ends at x = 4,
  // half a unit from the front sheet's outer edge at 5.5 - 1 = 4.5.
  cr->move_to(3, 10.5);
  cr->line_to(2, 10.5);
  cr->line_to(2, 2);
  cr->line_to(10.5, 2);
  cr->line_to(10.5, 3);
  cr->stroke();
  roundedRect(cr, 5.5, 5.5, 14.5, 14.5, 1);
  cr->stroke();
}

void wifi(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  // The radii grow by 4, so 2-unit lines leave 2-unit gaps. Without a new sub-path, Cairo would
  // draw a visible line from the end of one arc to the start of the next.
  for (double r : {4.5, 8.5, 12.5}) {
    cr->begin_new_sub_path();
    cr->arc(8, 14, r, 1.25 * M_PI, 1.75 * M_PI);
  }
  cr->stroke();
  cr->arc(8, 13.5, 1.75, 0, kTau);
  cr->fill();
}

void flag(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  cr->move_to(3, 2);
  cr->line_to(3, 15);
  cr->stroke();
  cr->move_to(3, 2);
  cr->line_to(14, 2);
  // This point lies inward of the two corners at x = 14 and cuts the notch into the flag's free
  // edge.
  cr->line_to(11.5, 5.5);
  cr->line_to(14, 9);
  cr->line_to(3, 9);
  cr->close_path();
  cr->fill();
}

void check(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  cr->move_to(2.5, 8.5);
  cr->line_to(6.5, 12.5);
  cr->line_to(13.5, 3.5);
  cr->stroke();
}

// An arrow pointing down into an open tray; the pieces share one stroke.
void update(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->set_line_width(kSymbolLine);
  cr->move_to(8, 1.5);
  cr->line_to(8, 10);
  cr->move_to(4.5, 6.5);
  cr->line_to(8, 10);
  cr->line_to(11.5, 6.5);
  cr->move_to(2, 11);
  cr->line_to(2, 14.5);
  cr->line_to(14, 14.5);
  cr->line_to(14, 11);
  cr->stroke();
}

}  // namespace

// Paints into the square from (0, 0) to (size, size) in the current source colour.
void paintIconArt(const Cairo::RefPtr<Cairo::Context>& cr, IconArt art, double size) {
  cr->save();
  // The order of the enumeration matters: from badge on, icons use the 16-unit grid. An icon drawn
  // on the 24-unit grid must therefore be listed before badge, or it comes out too large.
  const bool symbol = art >= IconArt::badge;
  // At size 32 a symbol is scaled by 2 and another icon by about 1.33.
  cr->scale(size / (symbol ? 16 : 24), size / (symbol ? 16 : 24));
  // Set after the scaling, so the width is in grid units and grows with the icon. The symbols that
  // stroke lines set their own width of 2.
  cr->set_line_width(1.8);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  // The path is not part of what save and restore cover, so one left over by the caller would
  // otherwise be drawn with the icon.
  cr->begin_new_path();
  switch (art) {
    case IconArt::person:
      person(cr);
      break;
    case IconArt::bell:
      bell(cr);
      break;
    case IconArt::robot:
      robot(cr);
      break;
    case IconArt::bubbles:
      bubbles(cr);
      break;
    case IconArt::megaphone:
      megaphone(cr);
      break;
    case IconArt::telegram:
      telegram(cr);
      break;
    case IconArt::shield:
      shield(cr);
      break;
    case IconArt::trash:
      trash(cr);
      break;
    case IconArt::badge:
      badge(cr);
      break;
    case IconArt::monitor:
      monitor(cr);
      break;
    case IconArt::gauge:
      gauge(cr);
      break;
    case IconArt::locate:
      locate(cr);
      break;
    case IconArt::chatNew:
      chatNew(cr);
      break;
    case IconArt::bellFilled:
      bellFilled(cr);
      break;
    case IconArt::key:
      key(cr);
      break;
    case IconArt::chevron:
      chevron(cr);
      break;
    case IconArt::dots:
      dots(cr);
      break;
    case IconArt::logOut:
      logOut(cr);
      break;
    case IconArt::tune:
      tune(cr);
      break;
    case IconArt::back:
      back(cr);
      break;
    case IconArt::mail:
      mail(cr);
      break;
    case IconArt::copy:
      copy(cr);
      break;
    case IconArt::wifi:
      wifi(cr);
      break;
    case IconArt::flag:
      flag(cr);
      break;
    case IconArt::check:
      check(cr);
      break;
    case IconArt::update:
      update(cr);
      break;
  }
  cr->restore();
}

void paintNeonMark(const Cairo::RefPtr<Cairo::Context>& cr, double size) {
  cr->save();
  cr->scale(size / 200, size / 200);
  // A deep night disc.
  auto ground = Cairo::RadialGradient::create(100, 80, 10, 100, 100, 110);
  ground->add_color_stop_rgb(0, 0.16, 0.12, 0.42);
  ground->add_color_stop_rgb(0.6, 0.05, 0.05, 0.2);
  ground->add_color_stop_rgb(1, 0.02, 0.02, 0.09);
  // The whole square is filled. Its corners lie about 141 units from the centre, beyond the
  // gradient's outer radius of 110, and take the last colour.
  cr->rectangle(0, 0, 200, 200);
  cr->set_source(ground);
  cr->fill();
  // The mark: a neon V drawn as a soft glow under a bright core line.
  auto mark = [&] {
    cr->begin_new_path();
    cr->move_to(56, 62);
    cr->line_to(100, 146);
    cr->line_to(144, 62);
    cr->move_to(80, 62);
    cr->line_to(100, 102);
    cr->line_to(120, 62);
  };
  auto neon = Cairo::LinearGradient::create(56, 62, 144, 146);
  neon->add_color_stop_rgb(0, 0.37, 0.95, 1.0);
  neon->add_color_stop_rgb(0.5, 0.55, 0.36, 0.96);
  neon->add_color_stop_rgb(1, 0.93, 0.28, 0.6);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  // Each pass draws an opaque stroke into a group and paints it faintly. Where both lie, the cover
  // is 1 - 0.82 * 0.68, about 0.44, so the glow grows stronger towards the core.
  for (double glow : {22.0, 14.0}) {
    cr->push_group();
    mark();
    cr->set_line_width(glow);
    // Set inside the loop because popping a group leaves that group as the source.
    cr->set_source(neon);
    cr->stroke();
    cr->pop_group_to_source();
    cr->paint_with_alpha(glow > 20 ? 0.18 : 0.32);
  }
  // Stroking uses up the path, so the mark is laid out again before each stroke.
  mark();
  cr->set_line_width(7);
  cr->set_source(neon);
  cr->stroke();
  mark();
  cr->set_line_width(2.2);
  cr->set_source_rgba(1, 1, 1, 0.9);
  cr->stroke();
  cr->restore();
}

// The new surface starts transparent, so the icon has no background. The colour is fixed in the
// result; another colour needs another pixbuf.
Glib::RefPtr<Gdk::Pixbuf> iconArtPixbuf(IconArt art, int pixels, const Gdk::RGBA& colour) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, pixels, pixels);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
  paintIconArt(cr, art, pixels);
  // Pending drawing must reach the surface before its pixels are read.
  surface->flush();
  return Gdk::Pixbuf::create(Cairo::RefPtr<Cairo::Surface>(surface), 0, 0, pixels, pixels);
}

Gdk::RGBA childNodeColour(Gtk::Widget& widget, const char* node) {
  // A style context for a node below the widget's own: the stylesheet's rules for the child
  // (with the widget's state, such as focus) apply to it as they would to the real node.
  GtkStyleContext* parent = widget.get_style_context()->gobj();
  // The widget's own path must stay as it is, so the child is appended to a copy. The index -1
  // means the last element: the widget itself in the next call, the new child after the append.
  GtkWidgetPath* path = gtk_widget_path_copy(gtk_style_context_get_path(parent));
  gtk_widget_path_iter_set_state(path, -1, gtk_style_context_get_state(parent));
  gtk_widget_path_append_type(path, GTK_TYPE_IMAGE);
  gtk_widget_path_iter_set_object_name(path, -1, node);
  GtkStyleContext* child = gtk_style_context_new();
  gtk_style_context_set_screen(child, gtk_style_context_get_screen(parent));
  gtk_style_context_set_path(child, path);
  // The parent link lets the child inherit the widget's colour when no rule sets one for the node.
  gtk_style_context_set_parent(child, parent);
  gtk_style_context_set_state(child, gtk_style_context_get_state(parent));
  GdkRGBA colour;
  gtk_style_context_get_color(child, gtk_style_context_get_state(child), &colour);
  g_object_unref(child);
  gtk_widget_path_unref(path);
  // The copy is needed because the colour is a local variable.
  return Gdk::RGBA(&colour, true);
}

// Centring stops a larger parent from stretching the widget beyond the size it asks for.
ArtIcon::ArtIcon(IconArt art, int pixels) : art_(art), pixels_(pixels) {
  set_size_request(pixels, pixels);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

void ArtIcon::setArt(IconArt art) {
  if (art_ == art) return;
  art_ = art;
  queue_draw();
}

bool ArtIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto colour = get_style_context()->get_color(get_style_context()->get_state());
  // Centres the icon if the allocation is larger: 16 pixels in a width of 25 start at 4.5.
  double x = (get_allocated_width() - pixels_) / 2.0, y = (get_allocated_height() - pixels_) / 2.0;
  cr->translate(x, y);
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
  paintIconArt(cr, art_, pixels_);
  return true;
}

}  // namespace vesk
