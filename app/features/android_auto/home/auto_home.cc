/*
 * Connects the home screen's state to the app's services. It fills a set of ports with closures,
 * creates the state from them and wraps that state in the widget it returns. Many closures ask
 * their provider on each call instead of keeping what it gave at build time. Two shared cells, one
 * for the widget and one for the state, let closures written before either exists reach them later
 * and notice when they are gone.
 */
#include "features/android_auto/home/auto_home.h"

#include <glib.h>
#include <gtkmm.h>
#include <malloc.h>

#include "core/auth/account_api.h"
#include "core/i18n/app_lang.h"
#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/net/app_api_client.h"
#include "core/platform/app_prefs.h"
#include "core/platform/lifecycle.h"
#include "core/theme/theme.h"
#include "features/android_auto/adaptive/adaptive_measurements.h"
#include "features/android_auto/adaptive/load_learning.h"
#include "features/android_auto/adaptive/quality_io.h"
#include "features/android_auto/connection/auto_profile_api.h"
#include "features/android_auto/connection/auto_vpn.h"
#include "features/android_auto/connection/vpn_failure_report.h"
#include "features/android_auto/desktop_tray.h"
#include "features/android_auto/home/home_containers.h"
#include "features/android_auto/home/home_notices.h"
#include "features/auth/auth_notifier.h"
#include "features/chat/support_chat.h"
#include "features/common/auto_scaffold.h"
#include "features/geo/geo_rationale.h"
#include "features/geo/geo_report.h"
#include "features/notifications/notification_center.h"
#include "features/notifications/notification_settings.h"
#include "features/update/update_check.h"

namespace vesk {

// The widget is managed, so the container it is added to owns it. The order matters: the ports are
// filled first because creating the state moves them away, and the two cells are filled as soon as
// their objects exist.
Gtk::Widget* makeAutoHome(int64_t accountId) {
  // The view the ports report to; set once the widget exists, cleared when it goes.
  auto view = std::make_shared<Gtk::Widget*>(nullptr);

  AutoHomeState::Ports ports;
  ports.scheduler = &MainLoopScheduler::instance();
  ports.vpn = &autoVpnProvider();
  ports.prefs = &appPrefs();
  ports.tray = &DesktopTray::instance();
  ports.lifecycle = &appLifecycle();
  ports.makeContainers = [] {
    RouteContainers::Deps deps;
    deps.loadLearning = loadLearningProvider();
    return homeContainersOf(RouteContainers::create(std::move(deps)));
  };
  ports.readNetwork = []() -> Task<std::optional<QualityLink>> {
    // The network beneath any VPN, read by a measurement reader on the shared API client.
    static auto reader = std::make_shared<QualityIo>();
    auto io = reader;
    co_return co_await io->containerLink();
  };
  // Each probe runner gets a QualityIo of its own, unlike the network reader above, which is
  // created once and reused.
  ports.makeProbeRunner = [] { return homeProbeRunnerOf(std::make_shared<QualityIo>()); };
  ports.auth = [] { return authNotifierProvider().state(); };
  ports.logout = [] { return authNotifierProvider().logout(); };
  ports.signOutThisDevice = [] { return authNotifierProvider().signOutThisDevice(); };
  ports.fetchProfile = [](AuthAuthenticated auth) -> Task<AutoProfile> {
    auto api = autoProfileApiProvider();
    co_return co_await api->get(std::move(auth));
  };
  ports.accountDetails = [](std::string token) -> Task<AccountDetails> {
    auto api = accountApiProvider(net::appApiClientProvider());
    co_return co_await api->get(std::move(token));
  };
  // Spawned, so the caller does not wait for the post. A code without the right shape ends inside
  // reportVpnFailure with nothing sent.
  ports.reportFailure = [](std::string code) {
    spawn(reportVpnFailure(net::appApiClientProvider(), std::move(code)),
          "reporting a VPN failure");
  };
  ports.manualChange = [] {
    if (auto measurements = adaptiveProvider()) measurements->manualChange();
  };
  ports.loadNewConnection = [] {
    if (auto learning = loadLearningProvider()) learning->newConnection();
  };
  ports.loadObserve = [](int64_t accountId, nlohmann::json frame) {
    if (auto learning = loadLearningProvider()) {
      // Everything the coroutine needs is passed as a parameter and so lives in its frame.
      // Captures would be lost with the lambda object once this statement ends, while the task may
      // still be running. Without a learning object the frame is dropped.
      spawn(
          [](std::shared_ptr<LoadLearning> l, int64_t id, nlohmann::json f) -> Task<void> {
            co_await l->observe(id, std::move(f));
          }(std::move(learning), accountId, std::move(frame)),
          "recording a load outcome");
    }
  };
  ports.geoAskOnce = [view]() -> Task<void> {
    if (*view == nullptr) co_return;
    auto report = geoReportProvider();
    // The context is built while the widget is known to exist; the view is not read again after
    // the await.
    GeoAskContext context = geoAskContextOf(**view);
    co_await report->askOnce(std::move(context));
  };
  ports.geoReportDaily = [](AuthAuthenticated auth) -> Task<void> {
    auto report = geoReportProvider();
    co_await report->reportDaily(std::move(auth));
  };
  bindHomeNotices(ports, notificationCenterProvider());
  ports.openLink = openLinkOutside;
  // The support page opens in this screen's navigator; nothing when the screen is gone.
  ports.openSupport = [view](int64_t accountId) {
    if (*view) spawn(SupportChat::open(**view, accountId), "opening the support chat");
  };
  ports.updateUrl = []() -> Task<std::optional<std::string>> {
    auto found = co_await update::appUpdateProvider().read();
    // No update found gives no link, which is not treated as an error.
    if (!found) co_return std::nullopt;
    co_return found->url;
  };
  ports.russianInterface = [] { return AppLang::current() == AppLang::ru; };
  ports.newAttemptId = [] {
    // GLib allocates this string, so it is copied and then released with g_free.
    gchar* id = g_uuid_string_random();
    std::string out(id);
    g_free(id);
    return out;
  };
  // A glibc call that hands free heap pages back to the system; 0 asks for no extra slack to be
  // kept at the top of the heap.
  ports.releaseFreedMemory = [] { malloc_trim(0); };

  // The bot reports a link that did not open on this screen's snack bar.
  auto self = std::make_shared<std::weak_ptr<AutoHomeState>>();
  // The state receives this closure with its ports, so holding the state strongly here would make
  // it keep itself alive. The cell therefore holds a weak pointer.
  ports.openBot = [view, self](std::string start) -> Task<void> {
    BotCaller caller;
    caller.shown = [view] { return *view != nullptr; };
    caller.snack = [self](const std::string& text) {
      // The lock keeps the state alive during the emit. If it is gone or no longer mounted, the
      // text is dropped.
      if (auto s = self->lock(); s && s->mounted()) s->signalSnack().emit(text);
    };
    co_await openVeskBot(std::move(caller), std::move(start));
  };

  auto state = AutoHomeState::create(accountId, std::move(ports));
  *self = state;
  AutoHome::Options options;
  options.deleteAccount = [] { return authNotifierProvider().deleteAccount(); };
  options.notificationsButton = []() -> Gtk::Widget* {
    return Gtk::make_managed<NotificationsButton>();
  };
  auto* home = Gtk::make_managed<AutoHome>(state, std::move(options));
  *view = home;
  // The callback accepts only a plain pointer, so a heap copy of the shared pointer is handed
  // over. When the widget goes, the callback clears the cell that all the closures share and then
  // deletes its copy. The cell itself lasts as long as a closure holds it, so a late call reads
  // null and not a dangling widget.
  home->add_destroy_notify_callback(
      new std::shared_ptr<Gtk::Widget*>(view), [](void* data) -> void* {
        auto* held = static_cast<std::shared_ptr<Gtk::Widget*>*>(data);
        **held = nullptr;
        delete held;
        return nullptr;
      });
  return home;
}

}  // namespace vesk
