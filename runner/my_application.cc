#include "my_application.h"

#include "generated_plugin_registrant.h"

#include "vesk/deployment.h"
#include "vesk_app.h"

#include <gtkmm.h>

#include <string>

namespace {

const std::string& appId() {
  static const std::string id(vesk::deployment::kAppId);
  return id;
}

}  // namespace

Glib::RefPtr<MyApplication> MyApplication::create() {
  g_set_prgname(appId().c_str());
  return Glib::RefPtr<MyApplication>(new MyApplication());
}

// Default flags only: the identifier makes the application unique on the session bus.
MyApplication::MyApplication() : Gtk::Application(appId()) {}

void MyApplication::on_activate() {
  auto windows = get_windows();
  if (!windows.empty()) {
    // Also when the tray has hidden it.
    windows.front()->present();
    return;
  }

  // Made through GTK rather than `new`, so GTK owns it: closing or destroying it frees it
  // and the run ends with the last window, while hiding it keeps it in the application.
  auto* window = dynamic_cast<Gtk::ApplicationWindow*>(
      Glib::wrap_auto(G_OBJECT(gtk_application_window_new(gobj())), false));
  window->set_title("Vesk Dovi");
  window->set_icon_name(appId());
  window->set_default_size(450, 720);

  auto* view = vesk::app::createView();
  window->add(*view);
  registerPlatformServices(*view);

  window->show_all();
  view->grab_focus();
}
