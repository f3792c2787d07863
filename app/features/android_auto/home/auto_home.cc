#include "features/android_auto/home/auto_home.h"

#include <glib.h>
#include <gtkmm.h>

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
#include "features/android_auto/connection/connected_route_label.h"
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
namespace {

constexpr int kSnackMs = 4000;

}  // namespace

std::string AutoHome::statusText(std::optional<AutoStatus> status, bool gettingSettings) {
  if (!status) {
    return tr("Проверяем статус VPN…", "Checking the VPN status…", "正在检查 VPN 状态…");
  }
  switch (*status) {
    case AutoStatus::connected:
      return tr("VPN включён", "VPN is on", "VPN 已开启");
    case AutoStatus::connecting:
      return gettingSettings
                 ? tr("Получаем настройки…", "Getting settings…", "正在获取设置…")
                 : tr("Запускаем подключение…", "Starting the connection…", "正在启动连接…");
    case AutoStatus::disconnecting:
      return tr("Отключаемся…", "Disconnecting…", "正在断开…");
    case AutoStatus::disconnected:
      return tr("VPN выключен", "VPN is off", "VPN 已关闭");
  }
  return {};
}

AutoHome::AutoHome(std::shared_ptr<AutoHomeState> state) : state_(std::move(state)) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  column->set_halign(Gtk::ALIGN_CENTER);
  column->set_valign(Gtk::ALIGN_CENTER);
  status_.set_name("home-status");
  status_.set_line_wrap(true);
  status_.set_justify(Gtk::JUSTIFY_CENTER);
  status_.set_max_width_chars(40);
  term_.set_name("home-term");
  route_ = Gtk::make_managed<ConnectedRouteLabel>();
  connect_.set_name("connect-button");
  connect_.add(connectText_);
  action_.set_name("home-action");
  action_.add(actionText_);
  action_.set_no_show_all(true);
  signOut_.set_name("sign-out");
  signOut_.add(signOutText_);
  styleOutlined(signOut_);
  column->pack_start(connect_, Gtk::PACK_SHRINK);
  column->pack_start(status_, Gtk::PACK_SHRINK);
  column->pack_start(*route_, Gtk::PACK_SHRINK);
  column->pack_start(action_, Gtk::PACK_SHRINK);
  column->pack_start(term_, Gtk::PACK_SHRINK);
  column->pack_start(*Gtk::make_managed<NotificationsButton>(), Gtk::PACK_SHRINK);
  column->pack_start(signOut_, Gtk::PACK_SHRINK);
  add(*Gtk::make_managed<AutoScaffold>(*column, "home"));

  snackLabel_.get_style_context()->add_class("vesk-snack");
  snackLabel_.set_line_wrap(true);
  snack_.add(snackLabel_);
  snack_.set_valign(Gtk::ALIGN_END);
  snack_.set_halign(Gtk::ALIGN_CENTER);
  snack_.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  snack_.set_reveal_child(false);
  snack_.set_no_show_all(true);
  add_overlay(snack_);

  connect_.signal_clicked().connect([this] { spawn(state_->toggle()); });
  action_.signal_clicked().connect([this] {
    const bool connecting = state_->status() == AutoStatus::connecting;
    spawn(state_->toggle(connecting));
  });
  signOut_.signal_clicked().connect([this] { spawn(state_->signOut()); });
  changed_ = state_->signalChanged().connect([this] { render(); });
  snacked_ = state_->signalSnack().connect([this](const std::string& text) { showSnack(text); });
  // The route line follows every traffic view, between the redraws of the state.
  traffic_ = state_->signalTraffic().connect([this](const TrafficView&) { renderRoute(); });
  Relabel::follow(*this, [this] { render(); });
  state_->start();
}

AutoHome::~AutoHome() {
  changed_.disconnect();
  snacked_.disconnect();
  traffic_.disconnect();
  snackTimer_.disconnect();
  state_->dispose();
}

void AutoHome::render() {
  const AutoHomeState& s = *state_;
  const auto status = s.status();
  const bool connecting = status == AutoStatus::connecting;
  const auto& failure = s.failure();
  status_.set_text(failure ? failure->message : statusText(status, s.gettingSettings()));
  term_.set_text(s.termLabel());
  renderRoute();

  const bool engaged = status == AutoStatus::connected;
  connectText_.set_text(engaged ? tr("Выключить VPN", "Turn Vesk Dovi off", "关闭 Vesk Dovi")
                                : tr("Включить VPN", "Turn Vesk Dovi on", "开启 Vesk Dovi"));
  const bool waiting = !status || connecting || status == AutoStatus::disconnecting;
  connect_.set_sensitive(!waiting && !s.leaving() && (!s.busy() || engaged));

  // "Cancel connection" while connecting; "Try again" after a connect failure.
  const bool retry = failure && failure->retry && status == AutoStatus::disconnected && !s.busy();
  if (connecting || retry) {
    actionText_.set_text(connecting ? tr("Отменить подключение", "Cancel connection", "取消连接")
                                    : tr("Повторить", "Try again", "重试"));
    action_.set_sensitive(!s.leaving());
    action_.show();
    actionText_.show();
  } else {
    action_.hide();
  }
  signOutText_.set_text(s.leaving() ? tr("Выходим…", "Signing out…", "正在退出…")
                                    : tr("Выйти", "Sign out", "退出登录"));
  signOut_.set_sensitive(!s.leaving());
}

// While connected: the route carrying the traffic, or the manual route of the connection
// where one was chosen (each part from it, else from the traffic).
void AutoHome::renderRoute() {
  const AutoHomeState& s = *state_;
  ConnectedRoute route;
  if (s.status() == AutoStatus::connected) {
    const TrafficView& view = s.trafficView();
    const RouteDisplay shown = view.route.value_or(RouteDisplay{});
    std::optional<ContainerRoute> manual;
    if (const auto& connection = s.containerConnection()) manual = connection->selectedRoute;
    route.countryCode = manual && manual->countryCode() ? manual->countryCode() : shown.countryCode;
    route.countryName =
        manual && manual->advancedCountry() ? manual->advancedCountry() : shown.countryName;
    route.technology = manual && !manual->technology().empty()
                           ? std::optional<std::string>(manual->technology())
                           : shown.technology;
    route.severalRoutes = !manual && view.severalRoutes;
  }
  route_->setRoute(std::move(route));
}

void AutoHome::showSnack(const std::string& text) {
  snackLabel_.set_text(text);
  snack_.show();
  snackLabel_.show();
  snack_.set_reveal_child(true);
  snackTimer_.disconnect();
  snackTimer_ = Glib::signal_timeout().connect(
      [this] {
        snack_.set_reveal_child(false);
        return false;
      },
      kSnackMs);
}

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
  ports.reportFailure = [](std::string code) {
    spawn(reportVpnFailure(net::appApiClientProvider(), std::move(code)));
  };
  ports.manualChange = [] {
    if (auto measurements = adaptiveProvider()) measurements->manualChange();
  };
  ports.loadNewConnection = [] {
    if (auto learning = loadLearningProvider()) learning->newConnection();
  };
  ports.loadObserve = [](int64_t accountId, nlohmann::json frame) {
    if (auto learning = loadLearningProvider()) {
      spawn([](std::shared_ptr<LoadLearning> l, int64_t id, nlohmann::json f) -> Task<void> {
        co_await l->observe(id, std::move(f));
      }(std::move(learning), accountId, std::move(frame)));
    }
  };
  ports.geoAskOnce = [view]() -> Task<void> {
    if (*view == nullptr) co_return;
    auto report = geoReportProvider();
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
    if (*view) spawn(SupportChat::open(**view, accountId));
  };
  ports.updateUrl = []() -> Task<std::optional<std::string>> {
    auto found = co_await update::appUpdateProvider().read();
    if (!found) co_return std::nullopt;
    co_return found->url;
  };
  ports.russianInterface = [] { return AppLang::current() == AppLang::ru; };
  ports.newAttemptId = [] {
    gchar* id = g_uuid_string_random();
    std::string out(id);
    g_free(id);
    return out;
  };

  // The bot reports a link that did not open on this screen's snack bar.
  auto self = std::make_shared<std::weak_ptr<AutoHomeState>>();
  ports.openBot = [view, self](std::string start) -> Task<void> {
    BotCaller caller;
    caller.shown = [view] { return *view != nullptr; };
    caller.snack = [self](const std::string& text) {
      if (auto s = self->lock(); s && s->mounted()) s->signalSnack().emit(text);
    };
    co_await openVeskBot(std::move(caller), std::move(start));
  };

  auto state = AutoHomeState::create(accountId, std::move(ports));
  *self = state;
  auto* home = Gtk::make_managed<AutoHome>(state);
  *view = home;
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
