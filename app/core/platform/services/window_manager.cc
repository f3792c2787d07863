/*
 * The service keeps two signal handlers, for close requests and state changes, on whichever window
 * currently holds the view. attach connects them at construction and again when the view's
 * hierarchy changes. The state handler keeps minimized_ up to date, and the delete handler
 * consults preventClose_. The actions look the window up afresh on each call and do nothing while
 * there is none.
 */
#include "core/platform/services/window_manager.h"

#include "core/platform/services/platform_services.h"

#include <gtkmm.h>

namespace vesk::services {

void WindowManager::registerWith(Gtk::Widget& view) {
  PlatformServices::of(view).add(std::make_unique<WindowManager>(view));
}

WindowManager::WindowManager(Gtk::Widget& view) : view_(view) {
  attach();
  // The view may be moved into a window after registration.
  hierarchy_ = view_.signal_hierarchy_changed().connect([this](Gtk::Widget*) { attach(); });
}

WindowManager::~WindowManager() {
  // The hierarchy slot is a lambda, which sigc::trackable does not cover, so without this a later
  // move of the view would call into a dead object.
  hierarchy_.disconnect();
  delete_.disconnect();
  state_.disconnect();
}

Gtk::Window* WindowManager::window() const { return PlatformServices::windowOf(view_); }

void WindowManager::attach() {
  auto* window = this->window();
  // The hierarchy signal can fire with the window unchanged; going on would reset minimized_ for
  // nothing.
  if (window == attached_) return;
  delete_.disconnect();
  state_.disconnect();
  attached_ = window;
  // The old value described the previous window.
  minimized_ = false;
  if (window == nullptr) return;
  // Before the other handlers, so a prevented close reaches nobody else.
  delete_ =
      window->signal_delete_event().connect(sigc::mem_fun(*this, &WindowManager::onDelete), false);
  state_ = window->signal_window_state_event().connect(
      sigc::mem_fun(*this, &WindowManager::onStateChange), false);
  // The GDK window exists only once the window is realized; until then minimized_ stays false and
  // the state events correct it.
  if (auto gdk = window->get_window()) {
    minimized_ = (gdk->get_state() & Gdk::WINDOW_STATE_ICONIFIED) != 0;
  }
}

void WindowManager::show() {
  auto* window = this->window();
  if (window == nullptr) return;
  window->deiconify();
  window->show();
  window->present();
}

void WindowManager::hide() {
  if (auto* window = this->window()) window->hide();
}

void WindowManager::minimize() {
  if (auto* window = this->window()) window->iconify();
}

void WindowManager::focus() {
  if (auto* window = this->window()) window->present();
}

void WindowManager::destroy() {
  auto* window = this->window();
  if (window == nullptr) return;
  // Destroying the window also frees the view and with it this service: touch nothing after.
  gtk_widget_destroy(GTK_WIDGET(window->gobj()));
}

bool WindowManager::isVisible() const {
  auto* window = this->window();
  return window != nullptr && window->get_visible();
}

bool WindowManager::isMinimized() const { return window() != nullptr && minimized_; }

void WindowManager::setPreventClose(bool on) { preventClose_ = on; }

void WindowManager::setCloseRequestHandler(std::function<void()> handler) {
  onCloseRequest_ = std::move(handler);
}

void WindowManager::setMinimizeHandler(std::function<void()> handler) {
  onMinimize_ = std::move(handler);
}

bool WindowManager::onDelete(GdkEventAny*) {
  // False lets GTK go on to its default, which destroys the window; the true below stops the
  // emission there.
  if (!preventClose_) return false;
  // A copy: the handler may replace itself.
  if (auto handler = onCloseRequest_) handler();
  return true;
}

bool WindowManager::onStateChange(GdkEventWindowState* event) {
  // The event also reports changes such as maximising or focus. Testing the mask keeps those from
  // calling the minimise handler again while the window stays minimised.
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return false;
  minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (minimized_) {
    if (auto handler = onMinimize_) handler();
  }
  return false;
}

}  // namespace vesk::services
