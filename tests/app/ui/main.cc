// Widget tests: GTK on the test display (Xvfb), animations off.
#include <gtest/gtest.h>
#include <gtkmm.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Without a display the widget tests skip on their own.
  if (gtk_init_check(&argc, &argv)) {
    Gtk::Main::init_gtkmm_internals();
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  }
  return RUN_ALL_TESTS();
}
