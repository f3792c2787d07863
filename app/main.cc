// The app's entry point and the view that hosts it.
#include "vesk_app.h"

#include <gtkmm.h>
#include <sigc++/adaptors/track_obj.h>

#include <memory>

namespace vesk::app {
namespace {

// The app's entry point: runs once, on the main loop, after the view was first shown.
// Start-up (language, service tunnel, lifecycle hooks, tray, root view) goes here, in order.
void appMain(Gtk::EventBox& view) {
  auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  view.add(*frame);
  frame->show();
}

}  // namespace

Gtk::Widget* createView() {
  auto* view = Gtk::make_managed<Gtk::EventBox>();
  view->set_name("vesk-view");
  view->set_can_focus(true);
  auto mapped = std::make_shared<sigc::connection>();
  *mapped = view->signal_map().connect([view, mapped] {
    mapped->disconnect();
    // From an idle source rather than inside the map, so the window's first frame is not
    // held up by start-up work; tracked, so a view destroyed first cancels it.
    Glib::signal_idle().connect_once(sigc::track_obj([view] { appMain(*view); }, *view));
  });
  return view;
}

}  // namespace vesk::app
