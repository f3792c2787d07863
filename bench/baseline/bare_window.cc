// The baseline of the launch benchmark: a gtkmm application with one window of the launcher's
// size and a label, and nothing else.
#include <gtkmm.h>

int main(int argc, char** argv) {
  auto app = Gtk::Application::create(argc, argv, "app.veskdovi.bench.bare");
  Gtk::ApplicationWindow* window = nullptr;
  app->signal_activate().connect([&] {
    window = new Gtk::ApplicationWindow();
    window->set_title("Bare window");
    window->set_default_size(450, 720);
    auto* label = Gtk::make_managed<Gtk::Label>("Bare window");
    window->add(*label);
    app->add_window(*window);
    window->show_all();
  });
  const int status = app->run();
  delete window;
  return status;
}
