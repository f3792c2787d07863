// The launcher's GTK application: one instance per application identifier, one window.
#pragma once

#include <gtkmm/application.h>

class MyApplication : public Gtk::Application {
 public:
  // Sets the program name to the application identifier first, so the window's class and
  // the desktop's matching of the window to its launcher use it.
  static Glib::RefPtr<MyApplication> create();

 protected:
  MyApplication();

  // A second start of the program ends up here in the running instance, which brings its
  // window to the front instead of opening another.
  void on_activate() override;
};
