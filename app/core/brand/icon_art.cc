#include "core/brand/icon_art.h"

#include <gtkmm.h>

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
  cr->move_to(6, 6.5);
  cr->line_to(7, 20.5);
  cr->line_to(17, 20.5);
  cr->line_to(18, 6.5);
  cr->stroke();
}

}  // namespace

void paintIconArt(const Cairo::RefPtr<Cairo::Context>& cr, IconArt art, double size) {
  cr->save();
  cr->scale(size / 24, size / 24);
  cr->set_line_width(1.8);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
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
  for (double glow : {22.0, 14.0}) {
    cr->push_group();
    mark();
    cr->set_line_width(glow);
    cr->set_source(neon);
    cr->stroke();
    cr->pop_group_to_source();
    cr->paint_with_alpha(glow > 20 ? 0.18 : 0.32);
  }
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

ArtIcon::ArtIcon(IconArt art, int pixels) : art_(art), pixels_(pixels) {
  set_size_request(pixels, pixels);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
}

bool ArtIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto colour = get_style_context()->get_color(get_style_context()->get_state());
  double x = (get_allocated_width() - pixels_) / 2.0, y = (get_allocated_height() - pixels_) / 2.0;
  cr->translate(x, y);
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
  paintIconArt(cr, art_, pixels_);
  return true;
}

}  // namespace vesk
