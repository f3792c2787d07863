// Widget tests: GTK on the test display (Xvfb) with the desktop's animations switched off, so
// every motion widget shows its still values.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "core/theme/theme.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without a display the widget tests skip on their own.
  if (gtk_init_check(&argc, &argv)) {
    Gtk::Main::init_gtkmm_internals();
    Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
    vesk::applyAutoTheme(Gdk::Screen::get_default());
  }
  return RUN_ALL_TESTS();
}
