// Draws the app's icon (a white shield with a check on a violet-to-blue tile) as PNG files of
// the icon theme's layout: <out>/<n>x<n>/apps/<name>.png for every size given. Run by the
// build, so the window, the desktop entry and the tray item all show the same picture.
//
//   vesk_app_icon <out> <name> <size>...
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

void roundedSquare(cairo_t* cr, double x, double y, double side, double radius) {
  const double r = radius;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + side - r, y + side - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + side - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// In a unit square.
void shield(cairo_t* cr) {
  cairo_move_to(cr, 0.5, 0.17);
  cairo_curve_to(cr, 0.42, 0.23, 0.33, 0.26, 0.24, 0.27);
  cairo_line_to(cr, 0.24, 0.49);
  cairo_curve_to(cr, 0.24, 0.66, 0.36, 0.77, 0.5, 0.84);
  cairo_curve_to(cr, 0.64, 0.77, 0.76, 0.66, 0.76, 0.49);
  cairo_line_to(cr, 0.76, 0.27);
  cairo_curve_to(cr, 0.67, 0.26, 0.58, 0.23, 0.5, 0.17);
  cairo_close_path(cr);
}

void paint(cairo_t* cr, int size) {
  const double s = size;
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_BEST);
  // The tile: a diagonal gradient from violet (top left) to blue (bottom right).
  const double inset = s * 0.04;
  roundedSquare(cr, inset, inset, s - 2 * inset, s * 0.22);
  cairo_pattern_t* tile = cairo_pattern_create_linear(0, 0, s, s);
  cairo_pattern_add_color_stop_rgb(tile, 0, 0x8a / 255.0, 0x4d / 255.0, 0xff / 255.0);
  cairo_pattern_add_color_stop_rgb(tile, 1, 0x25 / 255.0, 0x6d / 255.0, 0xff / 255.0);
  cairo_set_source(cr, tile);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.28);
  cairo_set_line_width(cr, std::max(1.0, s / 48));
  cairo_stroke(cr);

  cairo_save(cr);
  cairo_scale(cr, s, s);
  shield(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  // The check, in the tile's colours.
  cairo_move_to(cr, 0.37, 0.5);
  cairo_line_to(cr, 0.47, 0.6);
  cairo_line_to(cr, 0.64, 0.4);
  cairo_set_line_width(cr, 0.075);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_source(cr, tile);
  cairo_stroke(cr);
  cairo_restore(cr);
  cairo_pattern_destroy(tile);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <out> <name> <size>...\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::string name = argv[2];
  for (int i = 3; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size < 8 || size > 1024) {
      std::fprintf(stderr, "bad size: %s\n", argv[i]);
      return 2;
    }
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    const auto dir = out / dim / "apps";
    std::filesystem::create_directories(dir);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    paint(cr, size);
    cairo_destroy(cr);
    const auto file = (dir / (name + ".png")).string();
    const cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "cannot write %s: %s\n", file.c_str(), cairo_status_to_string(status));
      return 1;
    }
  }
  return 0;
}
