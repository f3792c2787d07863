// The app's entry point and the view that hosts it.
#include "vesk_app.h"

#include <gtkmm.h>
#include <sigc++/adaptors/track_obj.h>

#include <memory>

#include "core/async/scheduler.h"
#include "core/auth/auth_api.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/net/app_api_client.h"
#include "core/net/service_tunnel.h"
#include "core/platform/app_prefs.h"
#include "core/platform/lifecycle.h"
#include "core/platform/lifecycle_binding.h"
#include "core/platform/services/platform_services.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/desktop_tray.h"
#include "features/android_auto/home/auto_home.h"
#include "features/auth/auth_notifier.h"
#include "features/auth/privacy_notice_seen.h"
#include "features/auth/sign_in_port.h"
#include "features/auth/telegram_login.h"
#include "features/notifications/notification_center.h"
#include "startup/app_startup.h"
#include "startup/auth_session.h"
#include "startup/auto_app.h"
#include "startup/scaffold_slots.h"

namespace vesk::app {
namespace {

// What lives for the app's run. Never freed: the application's shutdown, which comes after
// the window has gone, still reaches the lifecycle through the binding.
struct AppRun {
  std::unique_ptr<LifecycleBinding> binding;
  std::unique_ptr<AppStartup> startup;
};

// Builds the root view into `view`. Reading the sign-in state here creates its holder, which
// starts restoring the saved session.
void runAutoApp(Gtk::EventBox& view) {
  Gtk::Window* window = services::PlatformServices::windowOf(view);
  installScaffoldSlots();
  setAuthNotifierPorts([] { return appAuthPorts(net::appApiClientProvider()); });
  static AuthSession session(authNotifierProvider());
  AppLangNotifier& lang = appLangProvider(&appPrefs());

  SessionGate::Parts parts;
  parts.session = &session;
  parts.privacy = &privacyNoticeProvider(&appPrefs());
  parts.lang = &lang;
  parts.scheduler = &MainLoopScheduler::instance();
  parts.signIn = [&lang] {
    static auto port =
        appSignInPort(authApiProvider(net::appApiClientProvider()), authNotifierProvider());
    TelegramLoginModel::Ports ports;
    ports.api = port;
    ports.prefs = &appPrefs();
    ports.scheduler = &MainLoopScheduler::instance();
    ports.lifecycle = &appLifecycle();
    return Gtk::make_managed<TelegramLogin>(lang, ports);
  };
  parts.home = [](const SessionView& v) { return makeAutoHome(v.accountId); };
  parts.vpn = []() -> AutoVpn& { return autoVpnProvider(); };
  parts.notifications = []() -> NotificationCenter& { return notificationCenterProvider(); };
  auto* root = Gtk::make_managed<AutoApp>(window, std::move(parts), appAdaptiveLifecyclePorts());
  view.add(*root);
  root->show_all();
}

AppRun& appRun() {
  static AppRun* run = new AppRun;
  return *run;
}

// The window close and SIGTERM become exit requests, which end the tunnel core first. Bound
// as the view is mapped, before the window reaches the screen, so no close or signal can
// come while the default handling would still end the process on the spot.
void bindLifecycle(Gtk::EventBox& view) {
  AppRun& run = appRun();
  if (run.binding) return;
  Gtk::Window* window = services::PlatformServices::windowOf(view);
  if (window == nullptr) return;
  // Quitting the application is what ends the run after an exit request; a window of no
  // application keeps the toolkit's own close, or it could never be closed.
  auto app = window->get_application();
  if (!app) return;
  run.binding = std::make_unique<LifecycleBinding>(appLifecycle(), *window);
  run.binding->bindApplication(app);
  run.binding->handleTerminateSignal();
}

// The app's entry point: runs once, on the main loop, after the view was first shown.
void appMain(Gtk::EventBox& view) {
  AppRun& run = appRun();
  if (run.startup) return;
  AppStartup::Ports ports;
  ports.prefs = &appPrefs();
  ports.lifecycle = &appLifecycle();
  DesktopTray::instance().setPorts(DesktopTray::appPorts(view, &appLifecycle()));
  ports.tray = &DesktopTray::instance();
  ports.ensureTunnelStarted = [] { return ServiceTunnel::instance().ensureStarted(); };
  ports.resumeTunnel = [] { return ServiceTunnel::instance().resume(); };
  ports.stopTunnel = [] { return ServiceTunnel::instance().stop(); };
  // A view that went while the tray started gets no root view.
  sigc::slot<void()> build = sigc::track_obj([&view] { runAutoApp(view); }, view);
  ports.runAutoApp = [build] { build(); };
  run.startup = std::make_unique<AppStartup>(std::move(ports));
  spawn(run.startup->run(), "starting the app");
}

// The host of the app's screens. It is no stop of its own on the keyboard's way through the
// controls (an invisible stop would hold Tab and the arrows); asked for the focus, it hands
// it on to its first control.
class AppView : public Gtk::EventBox {
 protected:
  void on_grab_focus() override { child_focus(Gtk::DIR_TAB_FORWARD); }
};

}  // namespace

Gtk::Widget* createView() {
  auto* view = Gtk::make_managed<AppView>();
  view->set_name("vesk-view");
  auto mapped = std::make_shared<sigc::connection>();
  *mapped = view->signal_map().connect([view, mapped] {
    mapped->disconnect();
    bindLifecycle(*view);
    // From an idle source rather than inside the map, so the window's first frame is not
    // held up by start-up work; tracked, so a view destroyed first cancels it.
    Glib::signal_idle().connect_once(sigc::track_obj([view] { appMain(*view); }, *view));
  });
  return view;
}

}  // namespace vesk::app
