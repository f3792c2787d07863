// The home screen's state: the VPN status the user sees, the periodic status and traffic reads,
// the access refresh, the failure shown, the connect flow and the commands that reach the
// screen from outside its button (tray, sign-out, notice taps). It knows no widget: the view
// renders it and forwards input, and tests drive it with fakes on a virtual clock.
//
// Every asynchronous step notes the generation (raised by every connect, stop, cancel,
// hand-over, route switch, sign-out and quit) and drops its result when it moved, so a newer
// request silently wins. Coroutines keep the state alive through a shared pointer.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/signal.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async/scheduler.h"
#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "core/auth/auth_records.h"
#include "core/auth/auth_state.h"
#include "core/platform/lifecycle.h"
#include "core/telegram/open_link.h"
#include "features/android_auto/connection/auto_profile.h"
#include "features/android_auto/connection/auto_status.h"
#include "features/android_auto/connection/container_traffic.h"
#include "features/android_auto/connection/traffic_tracker.h"
#include "features/android_auto/home/home_containers.h"

namespace vesk {

class AutoVpn;
class DesktopTray;
class Prefs;

// A click on a desktop notification, as the home screen reads it.
struct HomeNoticeTap {
  std::optional<std::string> action;
  std::optional<std::string> url;
};

// The failure shown in place of the status line.
struct HomeFailure {
  // What the copy button copies; none for failures without a code.
  std::optional<std::string> code;
  // The failure ended a connect and a retry makes sense.
  bool retry = false;
  // The message, read in the interface language of the moment it is shown.
  std::function<std::string()> text;
  std::string message() const { return text ? text() : std::string(); }
};

// What the term label shows while no expiry is known.
enum class TermFallback { checking, unknown, inactive, unlimited };

class AutoHomeState : public std::enable_shared_from_this<AutoHomeState> {
 public:
  struct Ports {
    Scheduler* scheduler = nullptr;
    AutoVpn* vpn = nullptr;
    Prefs* prefs = nullptr;
    // Null: no tray.
    DesktopTray* tray = nullptr;
    // Null: the lifecycle is fed by the test through didChangeAppLifecycleState.
    Lifecycle* lifecycle = nullptr;

    // The route containers of this screen, made once at creation (unset or null: none).
    std::function<std::shared_ptr<HomeContainers>()> makeContainers;
    // The network beneath any VPN, for the containers.
    std::function<Task<std::optional<QualityLink>>()> readNetwork;
    // A runner of route probes (unset: no probes).
    std::function<std::shared_ptr<HomeProbeRunner>()> makeProbeRunner;

    std::function<AuthState()> auth;
    std::function<Task<void>()> logout;
    std::function<Task<void>()> signOutThisDevice;
    // The plain auto profile of the account.
    std::function<Task<AutoProfile>(AuthAuthenticated)> fetchProfile;
    std::function<Task<AccountDetails>(std::string accessToken)> accountDetails;
    // Reports a platform failure's code to the service; never fails, not waited for.
    std::function<void(std::string code)> reportFailure;

    // Measurements and load learning (unset: none).
    std::function<void()> manualChange;
    std::function<void()> loadNewConnection;
    std::function<void(int64_t accountId, nlohmann::json frame)> loadObserve;

    // Notices (unset: none).
    std::function<sigc::connection(std::function<void(const HomeNoticeTap&)>)> noticeTaps;
    std::function<std::optional<HomeNoticeTap>()> takePendingTap;
    std::function<void(const AuthAuthenticated&)> attachNotices;
    std::function<Task<void>(const AuthAuthenticated&)> askNotices;
    std::function<void()> pollNotices;
    // The geo report's consent question on this screen and its daily report (unset: none).
    std::function<Task<void>()> geoAskOnce;
    std::function<Task<void>(AuthAuthenticated)> geoReportDaily;

    LinkOpener openLink;
    // Opens the service's bot with the start parameter.
    std::function<Task<void>(std::string start)> openBot;
    // The download link of an available update; none without one.
    std::function<Task<std::optional<std::string>>()> updateUrl;
    std::function<void(int64_t accountId)> openSupport;
    // True while the interface is Russian.
    std::function<bool()> russianInterface;
    // A UUID version 4.
    std::function<std::string()> newAttemptId;
    // Hands the heap's free pages back to the system (unset: nothing). Run once, when the
    // screen has settled: the screens before it, its own start and its first requests leave
    // freed memory that the home, where the app sits for hours, would otherwise hold.
    std::function<void()> releaseFreedMemory;
  };

  static std::shared_ptr<AutoHomeState> create(int64_t accountId, Ports ports);
  ~AutoHomeState();
  AutoHomeState(const AutoHomeState&) = delete;
  AutoHomeState& operator=(const AutoHomeState&) = delete;

  // Creation's second half (needs the shared pointer): reads, binds and subscribes, and runs
  // the first resume on the next loop turn (after the first frame).
  void start();
  // The screen went: unbinds, cancels every timer and makes every late result a no-op. The
  // VPN is not stopped here.
  void dispose();
  bool mounted() const { return !disposed_; }

  // Fed by the app lifecycle.
  void didChangeAppLifecycleState(AppState state);

  // --- reads for the view ---
  int64_t accountId() const { return accountId_; }
  const std::optional<AutoStatus>& status() const { return status_; }
  bool gettingSettings() const { return gettingSettings_; }
  bool busy() const { return busy_; }
  bool leaving() const { return leaving_; }
  const std::optional<HomeFailure>& failure() const { return failure_; }
  const TrafficView& trafficView() const { return trafficView_; }
  bool simpleLayout() const { return simple_; }
  bool advancedMode() const { return advanced_; }
  // The subscription term as shown now.
  std::string termLabel() const;
  TermFallback termFallback() const { return termFallback_; }
  // Unix ms of the subscription's end, when known.
  const std::optional<int64_t>& expiryMs() const { return expiryMs_; }
  bool endsSoon() const;
  uint64_t generation() const { return generation_; }
  const std::optional<AutoProfile>& profileInUse() const { return profileInUse_; }
  const std::optional<std::string>& attemptId() const { return attemptId_; }
  int renewalFailures() const { return renewalFailures_; }
  // True while a one-shot access refresh is armed and has not run.
  bool accessRefreshPending() const { return accessTimer_ != 0; }
  const std::shared_ptr<HomeContainers>& containers() const { return containers_; }
  const std::optional<ContainerConnection>& containerConnection() const { return connection_; }
  // The manual route being switched to, while a switch runs.
  const std::optional<std::pair<uint64_t, ContainerRoute>>& pendingRouteSwitch() const {
    return pendingSwitch_;
  }

  // Every redraw; every transient message (snack bar).
  sigc::signal<void()>& signalChanged() { return changed_; }
  sigc::signal<void(const std::string&)>& signalSnack() { return snack_; }
  sigc::signal<void(const TrafficView&)>& signalTraffic() { return trafficChanged_; }

  // --- actions ---
  // Connects, stops or cancels; failures are shown, never thrown.
  Task<void> toggle(bool cancelConnection = false, bool forceAuto = false);
  Task<void> desktopCommand(AutoStatus status);
  Task<void> quitDesktop();
  Task<void> signOut();
  Task<void> onNoticeTap(std::optional<HomeNoticeTap> tap);
  Task<void> renewSubscription();
  // Opens a link outside the app; says so on the snack bar when it does not open.
  Task<void> openLinkChecked(std::string uri);
  void setGrannyMode(bool on);
  void setAdvancedMode(bool on);

  // --- the reads and steps the flows share (public for the tests) ---
  Task<void> readStatus();
  Task<void> readTraffic();
  Task<void> refreshAccess();
  Task<void> pollContainer(bool force = false);
  // A tap on a route of the advanced list.
  Task<void> selectAdvancedRoute(std::shared_ptr<HomeContainers> containers, ContainerRoute route,
                                 uint64_t generation, std::string revision);

 private:
  AutoHomeState(int64_t accountId, Ports ports);

  // Reads and timers.
  void redraw();
  void setQuickPhase();
  void resume();
  void startTicker(int64_t periodMs, bool background);
  void cancelTicker();
  void clearTraffic(bool keepRoute = false);
  void publishTraffic(const TrafficView& view);
  Task<void> locateRoute(TrafficView view);
  Task<void> afterFirstFrame();
  Task<void> readContainerNetwork(AuthAuthenticated auth);
  static Task<std::monostate> readNetworkOnce(std::shared_ptr<AutoHomeState> self,
                                              AuthAuthenticated auth);
  void containerChanged();
  void startPollTimer();
  void cancelPollTimer();
  // Not disposed, the signed-in account's and at generation n.
  bool containersMatch(uint64_t n) const;
  bool signedIn() const;
  std::optional<AuthAuthenticated> authenticated() const;
  bool trayEnabled() const;
  bool isTrayHome() const;
  bool canMaintainRoutes() const;
  int64_t homeMs() const;

  // Access and failures.
  Task<AutoProfile> access();
  void schedule(const AutoProfile& profile);
  void after(int64_t delayMs);
  void cancelAccessTimer();
  void cancelSettledTimer();
  // A refresh that found the screen busy or overtaken comes back once the busy step ends.
  void refreshOvertaken();
  // Called where a busy step ends: runs a refresh that came due meanwhile, unless the step
  // armed one itself.
  void takeDueRefresh();
  Task<void> checkMissingExpiry();
  void setTerm(std::optional<int64_t> expiryMs, TermFallback fallback);
  void tickTerm();
  Task<void> showFailure(std::exception_ptr error, uint64_t generation, bool connecting = false);

  // Connect flow.
  Task<void> connect(uint64_t g, std::optional<AuthAuthenticated> a, bool advanced,
                     std::optional<ContainerRoute> manual);
  Task<void> stopOrCancel(uint64_t g, std::optional<AuthAuthenticated> a, AutoStatus shown);
  Task<void> endRequest(uint64_t g);
  Task<void> startWithHistory(AutoProfile profile, std::optional<AuthAuthenticated> auth,
                              std::optional<ContainerConnection> connection,
                              bool onlyIfConnected = false, bool remember = true);
  Task<void> rememberStartupFailure(std::optional<AuthAuthenticated> auth,
                                    std::optional<ContainerConnection> connection,
                                    std::string code);
  void useContainerProfile(const ContainerConnection& connection);
  void closeEngineTelemetry();
  void notifyAutoFallback();
  void note(const std::optional<AuthAuthenticated>& a, const std::string& event,
            std::optional<std::string> reason = std::nullopt);
  Task<void> noteAndWait(std::optional<AuthAuthenticated> a, std::string event,
                         std::optional<std::string> reason = std::nullopt);

  // Route-container upkeep.
  Task<void> moveContainerConnection(AuthAuthenticated auth, bool renew = false,
                                     bool failedManual = false,
                                     std::optional<std::string> requiredRoute = std::nullopt,
                                     bool serviceHandover = false);
  Task<void> probeRoutes(AuthAuthenticated auth, std::shared_ptr<HomeContainers> containers);
  Task<void> checkManualHealth(AuthAuthenticated auth, std::shared_ptr<HomeContainers> containers,
                               ContainerConnection connection);
  Task<void> confirmContainerTraffic(AuthAuthenticated auth, ContainerConnection connection,
                                     std::string routeId, int64_t latencyMs,
                                     std::optional<int64_t> throughputBps);
  int64_t renewalBackoffMs() const;

  int64_t accountId_;
  Ports ports_;
  Scheduler& sched_;
  AutoVpn& vpn_;

  std::optional<AutoStatus> status_;
  TrafficView trafficView_;
  TrafficTracker tracker_;
  int64_t createdAtMs_ = 0;
  RouteDirectory routeDirectory_;
  std::optional<AutoProfile> profileInUse_;
  std::optional<std::string> attemptId_;
  std::optional<uint64_t> cachedProfileGeneration_;
  std::shared_ptr<HomeContainers> containers_;
  std::optional<uint64_t> lastContainerGeneration_;
  std::optional<ContainerConnection> connection_;
  std::optional<ContainerTraffic> containerTraffic_;
  std::optional<std::pair<uint64_t, ContainerRoute>> pendingSwitch_;
  bool advanced_ = false;
  bool simple_ = false;
  bool simpleSetByUser_ = false;
  bool networkReadInProgress_ = false;
  SingleFlight<std::monostate> networkRead_;
  int64_t nextContainerPollAt_ = 0;
  int64_t nextSnapshotRefreshAt_ = 0;
  int64_t nextRouteProbeAt_ = 0;
  bool probeRunning_ = false;
  std::optional<std::string> lastProbedRouteId_;
  std::shared_ptr<HomeProbeRunner> probeRunner_;
  TimerId pollTimer_ = 0;
  std::map<std::string, int64_t> countryLookups_;
  int64_t lastCountryLookupAt_ = -60000;
  bool countryLookupRunning_ = false;
  bool trafficReadRunning_ = false;
  uint64_t trafficEpoch_ = 0;
  std::optional<HomeFailure> failure_;
  bool gettingSettings_ = false;
  bool busy_ = false;
  uint64_t generation_ = 0;
  int renewalFailures_ = 0;
  bool statusReadRunning_ = false;
  bool foreground_ = true;
  TimerId ticker_ = 0;
  TimerId accessTimer_ = 0;
  TimerId settledTimer_ = 0;
  // An access refresh came due while a busy step held the screen.
  bool refreshDue_ = false;
  SingleFlight<AutoProfile> accessFetch_;
  TermFallback termFallback_ = TermFallback::checking;
  std::string termShown_;
  std::optional<int64_t> expiryMs_;
  std::shared_ptr<int> expiryCheck_;
  sigc::connection noticeTaps_;
  Lifecycle::Registration lifecycleRegistration_;
  sigc::connection containersChanged_;
  bool leaving_ = false;
  bool disposed_ = false;
  bool started_ = false;

  sigc::signal<void()> changed_;
  sigc::signal<void(const std::string&)> snack_;
  sigc::signal<void(const TrafficView&)> trafficChanged_;
};

}  // namespace vesk
