// The app's ports of the tray: the window and tray services of the view that hosts the app.
#include <gtkmm.h>
#include <unistd.h>

#include <memory>

#include "core/platform/app_assets.h"
#include "core/platform/app_prefs.h"
#include "core/platform/lifecycle.h"
#include "core/platform/services/platform_services.h"
#include "core/platform/services/system_tray.h"
#include "core/platform/services/window_manager.h"
#include "core/platform/tray_item_check.h"
#include "features/android_auto/desktop_tray.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

// A weak hold on the view: the services go with it, and the tray outlives the window.
class ViewRef {
 public:
  explicit ViewRef(Gtk::Widget& view)
      : ref_(g_new0(GWeakRef, 1), [](GWeakRef* w) {
          g_weak_ref_clear(w);
          g_free(w);
        }) {
    g_weak_ref_init(ref_.get(), view.gobj());
  }

  template <class Service>
  Service* service() const {
    gpointer object = g_weak_ref_get(ref_.get());
    if (!object) return nullptr;
    Gtk::Widget* view = Glib::wrap(GTK_WIDGET(object));
    g_object_unref(object);
    auto* registry = services::PlatformServices::find(*view);
    return registry ? registry->get<Service>() : nullptr;
  }

 private:
  std::shared_ptr<GWeakRef> ref_;
};

class AppTrayWindow final : public DesktopTray::Window {
 public:
  AppTrayWindow(ViewRef view, Lifecycle* lifecycle)
      : view_(std::move(view)), lifecycle_(lifecycle) {}

  services::WindowManager* wm() const { return view_.service<services::WindowManager>(); }

  bool isMinimized() const override { return wm() && wm()->isMinimized(); }
  bool isVisible() const override { return wm() && wm()->isVisible(); }
  void hide() override {
    if (auto* w = wm()) w->hide();
  }
  void show() override {
    if (auto* w = wm()) w->show();
  }
  void setPreventClose(bool on) override {
    if (auto* w = wm()) w->setPreventClose(on);
  }
  void destroy() override {
    if (!lifecycle_) {
      if (auto* w = wm()) w->destroy();
      return;
    }
    // The one way out of the app: it hides the window at once, stops what must stop, then
    // quits the application; the window is destroyed after that, should it still be there.
    ViewRef view = view_;
    spawn(
        [](Lifecycle* lifecycle, ViewRef view) -> Task<void> {
          co_await lifecycle->requestExit();
          if (auto* w = view.service<services::WindowManager>()) w->destroy();
        }(lifecycle_, view),
        "handling the tray's quit");
  }
  void setHandlers(std::function<void()> onMinimize, std::function<void()> onClose) override {
    auto* w = wm();
    if (!w) return;
    w->setMinimizeHandler(std::move(onMinimize));
    w->setCloseRequestHandler(std::move(onClose));
  }

 private:
  ViewRef view_;
  Lifecycle* lifecycle_;
};

class AppTrayItem final : public DesktopTray::Item {
 public:
  explicit AppTrayItem(ViewRef view) : view_(std::move(view)) {}

  void setIcon() override {
    auto* tray = view_.service<services::SystemTray>();
    if (!tray) throw std::runtime_error("no system tray service");
    // Named by the application id, as the window and the desktop entry name it; the app's
    // own icon folder is searched first, so an app that is not installed shows it too.
    const std::string id(deployment::kAppId);
    auto assets = appAssetsDir();
    tray->setIcon(id, id, assets ? (*assets / "icons").string() : std::string());
  }
  void setMenu(const std::vector<DesktopTray::MenuItem>& items) override {
    if (auto* tray = view_.service<services::SystemTray>()) tray->setMenu(items);
  }
  void setClickHandler(std::function<void(const std::string&)> handler) override {
    if (auto* tray = view_.service<services::SystemTray>())
      tray->setClickHandler(std::move(handler));
  }

 private:
  ViewRef view_;
};

}  // namespace

DesktopTray::Ports DesktopTray::appPorts(Gtk::Widget& view, Lifecycle* lifecycle) {
  ViewRef ref(view);
  Ports ports;
  ports.window = [ref, lifecycle]() -> std::unique_ptr<Window> {
    auto window = std::make_unique<AppTrayWindow>(ref, lifecycle);
    if (!window->wm()) throw std::runtime_error("no window manager service");
    return window;
  };
  ports.item = [ref]() -> std::unique_ptr<Item> { return std::make_unique<AppTrayItem>(ref); };
  ports.prefs = []() -> Prefs* { return &appPrefs(); };
  ports.hasTrayHost = [] { return linuxTrayItemRegistered(static_cast<int64_t>(getpid())); };
  return ports;
}

}  // namespace vesk
