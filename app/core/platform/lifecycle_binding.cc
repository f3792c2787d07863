/*
 * Feeds window events into a Lifecycle and gives it the actions that hide the window and quit the
 * application. The show, hide, focus and window-state signals each run update(), which passes
 * fresh WindowFacts on. A close request and SIGTERM both spawn requestExit(), unless a close
 * handler takes the close request. The signal handlers hold a raw pointer to Impl, so the
 * destructor cuts them before Impl is freed, while the two exit actions hold only weak GObject
 * references.
 */
#include "core/platform/lifecycle_binding.h"

#include <glib-unix.h>
#include <gtkmm.h>

#include <csignal>
#include <vector>

namespace vesk {

struct LifecycleBinding::Impl {
  Impl(Lifecycle& l, Gtk::Window& w) : lifecycle(l), window(w) {}

  // The destructor still calls into the lifecycle, so it has to outlive the binding.
  Lifecycle& lifecycle;
  Gtk::Window& window;
  // Remembered from the last window-state event, because facts() does not ask the window for it.
  bool iconified = false;
  std::function<void()> closeHandler;
  std::vector<sigc::connection> connections;
  guint sigtermSource = 0;

  WindowFacts facts() const {
    return WindowFacts{window.get_visible(), window.is_active(), iconified};
  }
  void update() { lifecycle.windowChanged(facts()); }

  static gboolean onSigterm(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    spawn(self->lifecycle.requestExit(), "quitting");
    // Keeps the source installed, so a second SIGTERM is handled too and sigtermSource stays valid
    // for g_source_remove.
    return G_SOURCE_CONTINUE;
  }
};

LifecycleBinding::LifecycleBinding(Lifecycle& lifecycle, Gtk::Window& window)
    : impl_(std::make_unique<Impl>(lifecycle, window)) {
  Impl* self = impl_.get();
  auto& c = self->connections;
  c.push_back(window.signal_show().connect([self] { self->update(); }));
  c.push_back(window.signal_hide().connect([self] { self->update(); }));
  c.push_back(window.property_is_active().signal_changed().connect([self] { self->update(); }));
  c.push_back(window.signal_window_state_event().connect(
      [self](GdkEventWindowState* event) {
        self->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        self->update();
        return false;
      },
      false));
  c.push_back(window.signal_delete_event().connect(
      [self](GdkEventAny*) {
        if (self->closeHandler) {
          // Runs a copy, since the handler may call setCloseHandler and replace the function while
          // it is executing.
          auto handler = self->closeHandler;
          handler();
        } else {
          // The window stays until the exit hooks are done; the exit action then quits.
          spawn(self->lifecycle.requestExit(), "quitting");
        }
        // Stops GTK's default handling, which would destroy the window.
        return true;
      },
      false));
  // A window shown before the binding existed emits no show signal now, so its state is reported
  // here.
  if (window.get_visible()) self->update();
  // Weak: the window may be gone before an exit is requested.
  std::shared_ptr<GWeakRef> weak(g_new0(GWeakRef, 1), [](GWeakRef* w) {
    g_weak_ref_clear(w);
    g_free(w);
  });
  g_weak_ref_init(weak.get(), window.gobj());
  lifecycle.setExitStartAction([weak] {
    // Yields a strong reference or null, so the window cannot be finalised while it is being
    // hidden.
    if (gpointer w = g_weak_ref_get(weak.get())) {
      gtk_widget_hide(GTK_WIDGET(w));
      g_object_unref(w);
    }
  });
}

LifecycleBinding::~LifecycleBinding() {
  impl_->lifecycle.setExitStartAction({});
  for (auto& c : impl_->connections) c.disconnect();
  if (impl_->sigtermSource) g_source_remove(impl_->sigtermSource);
}

void LifecycleBinding::bindApplication(const Glib::RefPtr<Gtk::Application>& app) {
  Impl* self = impl_.get();
  self->connections.push_back(app->signal_shutdown().connect([self] { self->lifecycle.detach(); }));
  // Weak, so the lifecycle does not keep the application alive.
  Glib::RefPtr<Gtk::Application> strong = app;
  GWeakRef* weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, strong->gobj());
  std::shared_ptr<GWeakRef> ref(weak, [](GWeakRef* w) {
    g_weak_ref_clear(w);
    g_free(w);
  });
  self->lifecycle.setExitAction([ref] {
    if (gpointer app = g_weak_ref_get(ref.get())) {
      g_application_quit(G_APPLICATION(app));
      g_object_unref(app);
    }
  });
}

void LifecycleBinding::handleTerminateSignal() {
  // A second source would overwrite the id of the first, which the destructor could then no longer
  // remove.
  if (impl_->sigtermSource) return;
  impl_->sigtermSource = g_unix_signal_add(SIGTERM, &Impl::onSigterm, impl_.get());
}

void LifecycleBinding::setCloseHandler(std::function<void()> handler) {
  impl_->closeHandler = std::move(handler);
}

WindowFacts LifecycleBinding::facts() const { return impl_->facts(); }

}  // namespace vesk
