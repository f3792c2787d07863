// Widget tests run under Xvfb with the desktop's animations switched off, so every motion
// widget shows its still values.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "core/theme/theme.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Gtk::Main kit(argc, argv);
  auto settings = Gtk::Settings::get_default();
  settings->property_gtk_enable_animations() = false;
  vesk::applyAutoTheme(Gdk::Screen::get_default());
  return RUN_ALL_TESTS();
}
