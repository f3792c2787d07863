// The application frame: the window's title, the theme, the language listener that rebuilds
// the tray menu, and the wrappers around the home, which is the session gate inside the
// measurement lifecycle.
#pragma once

#include <gtkmm/eventbox.h>
#include <sigc++/connection.h>

#include <memory>

#include "features/android_auto/adaptive/adaptive_lifecycle.h"
#include "startup/session_gate.h"

namespace Gtk {
class Window;
}

namespace vesk {

class Relabel;

class AutoApp : public Gtk::EventBox {
 public:
  // `window`, when given, gets the title and the theme; `lang` must outlive the frame. The
  // measurements run only when `adaptive` carries them.
  AutoApp(Gtk::Window* window, SessionGate::Parts gate,
          AdaptiveLifecycleState::Ports adaptive = {});
  ~AutoApp() override;

  SessionGate& gate() { return *gate_; }

 private:
  std::unique_ptr<Relabel> relabel_;
  sigc::connection lang_changed_;
  SessionGate* gate_ = nullptr;
};

}  // namespace vesk
