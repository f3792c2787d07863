#include "features/common/fit_label.h"

#include <gtkmm.h>

#include <algorithm>

namespace vesk {

FitLabel::FitLabel() {
  set_single_line_mode(true);
  set_justify(Gtk::JUSTIFY_CENTER);
}

void FitLabel::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Label::get_preferred_width_vfunc(minimum, natural);
  minimum = 0;  // it scales down instead of asking for room
}

double FitLabel::fitScale() const {
  int text_w = 0, text_h = 0;
  const_cast<FitLabel*>(this)->get_layout()->get_pixel_size(text_w, text_h);
  int width = get_allocated_width();
  if (text_w <= 0 || width >= text_w) return 1.0;
  return std::max(0.0, static_cast<double>(width) / text_w);
}

bool FitLabel::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  auto layout = get_layout();
  int text_w = 0, text_h = 0;
  layout->get_pixel_size(text_w, text_h);
  double scale = fitScale();
  double w = get_allocated_width(), h = get_allocated_height();
  const double left = (w - text_w * scale) / 2, top = (h - text_h * scale) / 2;
  // A frame of a neighbour (the chat bubble's waves beside the footer) may reach the label's
  // row but not its text, which then is not laid out again for nothing: where the glyphs' ink
  // and their boxes lie, a pixel more round them.
  Pango::Rectangle ink, logical;
  layout->get_pixel_extents(ink, logical);
  const int inkLeft = std::min(ink.get_x(), logical.get_x());
  const int inkTop = std::min(ink.get_y(), logical.get_y());
  const int inkRight =
      std::max(ink.get_x() + ink.get_width(), logical.get_x() + logical.get_width());
  const int inkBottom =
      std::max(ink.get_y() + ink.get_height(), logical.get_y() + logical.get_height());
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cr->get_clip_extents(x0, y0, x1, y1);
  if (x1 <= left + inkLeft * scale - 1 || x0 >= left + inkRight * scale + 1 ||
      y1 <= top + inkTop * scale - 1 || y0 >= top + inkBottom * scale + 1) {
    return true;
  }
  auto style = get_style_context();
  Gdk::RGBA color = style->get_color(get_state_flags());
  cr->save();
  cr->translate(left, top);
  cr->scale(scale, scale);
  cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(), color.get_alpha());
  layout->show_in_cairo_context(cr);
  cr->restore();
  return true;
}

}  // namespace vesk
