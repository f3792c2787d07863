// Binds the Lifecycle to the real window, the application and SIGTERM. Thin on purpose: the
// rules live in Lifecycle and appStateFor.
#pragma once

#include <glibmm/refptr.h>

#include <functional>
#include <memory>

#include "core/platform/lifecycle.h"

namespace Gtk {
class Application;
class Window;
}  // namespace Gtk

namespace vesk {

class LifecycleBinding {
 public:
  // Follows the window's visibility, focus and iconified state. A close request of the
  // window becomes an exit request, unless a close handler is set. An exit request hides the
  // window at once.
  LifecycleBinding(Lifecycle& lifecycle, Gtk::Window& window);
  ~LifecycleBinding();
  LifecycleBinding(const LifecycleBinding&) = delete;
  LifecycleBinding& operator=(const LifecycleBinding&) = delete;

  // The application's shutdown detaches; the exit action quits the application.
  void bindApplication(const Glib::RefPtr<Gtk::Application>& app);
  // SIGTERM becomes an exit request instead of ending the process on the spot.
  void handleTerminateSignal();
  // While set, a close request calls the handler instead (the tray hides the window or quits
  // through its own path). An empty function restores the exit request.
  void setCloseHandler(std::function<void()> handler);

  WindowFacts facts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
