#include "core/brand/flag_art.h"

#include <cmath>

namespace vesk {
namespace {

void rgb(const Cairo::RefPtr<Cairo::Context>& cr, unsigned hex) {
  cr->set_source_rgb(((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0,
                     (hex & 0xFF) / 255.0);
}

// Russia, 3:2 on a 3 x 2 grid: white, blue, red bands.
void russia(const Cairo::RefPtr<Cairo::Context>& cr) {
  const unsigned bands[] = {0xFFFFFF, 0x0039A6, 0xD52B1E};
  for (int i = 0; i < 3; ++i) {
    rgb(cr, bands[i]);
    cr->rectangle(0, i * 2.0 / 3.0, 3, 2.0 / 3.0 + 0.01);
    cr->fill();
  }
}

// A five-pointed star with its centre, outer radius and the angle of one point (radians,
// 0 = up).
void star(const Cairo::RefPtr<Cairo::Context>& cr, double cx, double cy, double r, double turn) {
  const double inner = r * 0.381966;
  for (int i = 0; i < 10; ++i) {
    double a = turn + i * M_PI / 5;
    double rr = (i % 2 == 0) ? r : inner;
    double x = cx + rr * std::sin(a), y = cy - rr * std::cos(a);
    if (i == 0) {
      cr->move_to(x, y);
    } else {
      cr->line_to(x, y);
    }
  }
  cr->close_path();
  cr->fill();
}

// China, 3:2 on a 30 x 20 grid: red field, one large star and four small ones turned
// towards it.
void china(const Cairo::RefPtr<Cairo::Context>& cr) {
  rgb(cr, 0xEE1C25);
  cr->rectangle(0, 0, 30, 20);
  cr->fill();
  rgb(cr, 0xFFFF00);
  star(cr, 5, 5, 3, 0);
  const double small[4][2] = {{10, 2}, {12, 4}, {12, 7}, {10, 9}};
  for (const auto& p : small) {
    // One point of each small star aims at the large star's centre.
    star(cr, p[0], p[1], 1, std::atan2(5 - p[0], p[1] - 5));
  }
}

// The United Kingdom, 2:1 on a 60 x 30 grid: blue field, white saltire, red saltire
// counterchanged, white cross and red cross.
void britain(const Cairo::RefPtr<Cairo::Context>& cr) {
  rgb(cr, 0x012169);
  cr->rectangle(0, 0, 60, 30);
  cr->fill();
  cr->save();
  cr->rectangle(0, 0, 60, 30);
  cr->clip();
  // White saltire, 6 wide.
  rgb(cr, 0xFFFFFF);
  cr->set_line_width(6);
  cr->move_to(0, 0);
  cr->line_to(60, 30);
  cr->move_to(60, 0);
  cr->line_to(0, 30);
  cr->stroke();
  // Red saltire, 2 wide, offset clockwise in each quarter (counterchanged).
  rgb(cr, 0xC8102E);
  cr->set_line_width(2);
  const double d = 1.0;  // offset of the red band from the diagonal's centre line
  auto band = [&](double x0, double y0, double x1, double y1, double nx, double ny) {
    cr->move_to(x0 + nx * d, y0 + ny * d);
    cr->line_to(x1 + nx * d, y1 + ny * d);
    cr->stroke();
  };
  const double n = 1 / std::sqrt(5.0);  // unit normal scale for the 2:1 diagonal
  band(0, 0, 30, 15, -n, 2 * n);        // top left quarter: below the diagonal
  band(30, 15, 60, 30, n, -2 * n);      // bottom right: above
  band(60, 0, 30, 15, -n, -2 * n);      // top right: above
  band(30, 15, 0, 30, n, 2 * n);        // bottom left: below
  cr->restore();
  // White cross 10 wide, red cross 6 wide.
  rgb(cr, 0xFFFFFF);
  cr->rectangle(25, 0, 10, 30);
  cr->rectangle(0, 10, 60, 10);
  cr->fill();
  rgb(cr, 0xC8102E);
  cr->rectangle(27, 0, 6, 30);
  cr->rectangle(0, 12, 60, 6);
  cr->fill();
}

}  // namespace

void paintFlagCover(const Cairo::RefPtr<Cairo::Context>& cr, std::string_view art, double size) {
  double grid_w = 0, grid_h = 0, anchor = 0.5;
  void (*paint)(const Cairo::RefPtr<Cairo::Context>&) = nullptr;
  if (art == "ru") {
    grid_w = 3, grid_h = 2, paint = russia;
  } else if (art == "cn") {
    grid_w = 30, grid_h = 20, paint = china;
    anchor = 0;  // the stars sit in the hoist: keep them in view
  } else if (art == "gb") {
    grid_w = 60, grid_h = 30, paint = britain;
  } else {
    return;
  }
  // Cover: the flag's height fills the square and its width overhangs.
  double scale = size / grid_h;
  cr->save();
  cr->translate((size - grid_w * scale) * anchor, 0);
  cr->scale(scale, scale);
  paint(cr);
  cr->restore();
}

}  // namespace vesk
