// Connections through the current route container, route outcomes and the manual selection.
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "common/json_read.h"
#include "common/text.h"
#include "core/diag/log.h"
#include "core/net/app_api_client.h"
#include "core/net/http_client.h"
#include "core/platform/prefs.h"
#include "features/android_auto/connection/auto_access_error.h"
#include "features/android_auto/connection/auto_profile_api.h"
#include "features/android_auto/connection/container_answers.h"
#include "features/android_auto/connection/route_containers.h"

namespace vesk {
namespace {

// Asks the service for a connection through the held snapshot, reports how its routes did, and
// keeps the user's manual route. A connect request is built from copies of the network state;
// after each wait the account and network generation are compared again, so an answer for a
// network already left gives none. The answer is checked against the snapshot's routes before it
// becomes a connection. That connection carries the ticket and receipt that confirm needs later,
// and the generation that selectionForHandover compares. Probe pauses are shared through the store
// between connecting and reserving a probe.
constexpr int64_t kConnectRefreshSeconds = 600;
constexpr int64_t kMaxLatencyMs = 120000;
constexpr size_t kSelectionKeyLimit = 48;
constexpr size_t kCellularProbesPerDay = 8;
constexpr int64_t kDayMs = 86400000;

// Accepts the text only when the number fills it: "12" gives 12, while "12a", " 12", an empty text
// and a number beyond 64 bits give none. A leading minus is accepted.
std::optional<int64_t> wholeNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

Task<std::optional<ContainerConnection>> RouteContainers::connect(AuthAuthenticated auth,
                                                                  ConnectOptions options) {
  // Holds the object alive while the coroutine waits. connectOnce takes no such hold itself and
  // relies on this one.
  auto self = shared_from_this();
  const bool probe = options.probe.has_value();
  // Read before auth is moved into connectOnce, because the handler below still needs it.
  const int64_t account = auth.account.accountId;
  try {
    co_return co_await connectOnce(std::move(auth), std::move(options), true);
  } catch (const net::HttpError& e) {
    // Only transport errors end here; a denial or ContainerRoutesUnavailable passes through to the
    // caller. A failed probe says nothing about the service as a whole, so it leaves
    // serviceUnreachable_ as it was, as does a request of an account that is no longer current.
    if (!probe && accountId_ == account) {
      // Unreachable means that no response came at all. A request that was cancelled, or an error
      // that carries a response, sets the flag to false. offline() reads it to decide whether the
      // lease may be used.
      serviceUnreachable_ = e.kind() != net::HttpErrorKind::cancelled && !e.response();
    }
    g_debug("route containers: connect request failed: %s", net::toString(e.kind()));
    co_return std::nullopt;
  }
}

Task<std::optional<ContainerConnection>> RouteContainers::connectOnce(AuthAuthenticated auth,
                                                                      ConnectOptions options,
                                                                      bool retry) {
  const int64_t account = auth.account.accountId;
  if (disposed_ || accountId_ != account || !networkKey_ || !snapshot_ || !snapshot_->fresh()) {
    co_return std::nullopt;
  }
  const uint64_t generation = generation_;
  // The request and the check of its answer must use the same snapshot. Holding it here keeps it
  // alive and unchanged even when apply replaces snapshot_ during a wait.
  const std::shared_ptr<const RouteSnapshot> snapshot = snapshot_;
  const std::string transport = transport_.value_or("none");
  // Kept per account and transport, so a pause earned on one transport does not stop probes on
  // another. reserveCellularProbe reads the same key and must build it the same way.
  const std::string pauseKey =
      "vesk_route_containers_probe_pause_" + std::to_string(account) + "_" + transport;

  // A chosen route counts only in the generation that the snapshot confirms. After a snapshot with
  // a newer generation of the same route, the old choice gives none instead of a request.
  if (options.selected && snapshot->confirmedGenerationOf(options.selected->routeId()) !=
                              options.selected->generation()) {
    co_return std::nullopt;
  }
  if (options.probe) {
    const auto& probes = snapshot->probeRoutes();
    if (std::find(probes.begin(), probes.end(), *options.probe) == probes.end()) {
      co_return std::nullopt;
    }
    std::optional<int64_t> pause;
    // A store that cannot be read is logged and treated as no pause.
    try {
      pause = prefs().getInt(pauseKey);
    } catch (...) {
      vesk::diag::caught("reading the route probe pause");
    }
    if (!isCurrent(account, generation)) co_return std::nullopt;
    if (pause && scheduler_.wallMs() < *pause) co_return std::nullopt;
  }

  const std::string mode = options.probe ? "probe" : options.selected ? "manual" : "auto";
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["networkKey"] = *networkKey_;
  body["transport"] = transport;
  // The attempt id goes out only when the snapshot says that the service keeps an attempt history.
  if (options.attemptId && snapshot->attemptHistory()) body["attemptId"] = *options.attemptId;
  body["containerId"] = snapshot->containerId();
  body["revision"] = snapshot->revision();
  body["mode"] = mode;
  if (options.probe) body["routeId"] = *options.probe;
  if (options.selected) body["routeId"] = options.selected->routeId();
  // A list that is too long is left out whole, not shortened: with a limit of 2, three routes to
  // keep send no keepRoutes field.
  if (mode == "auto" && !options.keep.empty() &&
      static_cast<int64_t>(options.keep.size()) <= snapshot->maxKeepRoutes()) {
    body["keepRoutes"] = options.keep;
  }

  if (!api_) api_ = net::appApiClientProvider();
  net::HttpRequest req =
      request(auth, std::string("/subscription/auto/container/connect") +
                        (options.directProviderCheck ? "?directProviderCheck=1" : ""));
  req.body = json::dump(body);
  net::HttpResponse response = co_await api_->send(std::move(req));
  // The network or account may have changed during the request. Nothing below, including
  // serviceUnreachable_, may then be touched by this answer.
  if (!isCurrent(account, generation)) co_return std::nullopt;

  const int status = response.status;
  // A 200 is read whole by readConnectAnswer; only the other answers are looked into here.
  const std::optional<nlohmann::json> doc =
      status == 200 ? std::nullopt : json::parse(response.body);
  // Comes before the denial check, so a throttled probe ends quietly with a stored pause. With
  // "retry-after: 120" the pause ends 120000 ms from now; connectOnce sends no probe on this
  // transport before then.
  if (options.probe && status == 429) {
    try {
      prefs().setInt(pauseKey, retryAt(response.headers.get("retry-after"), scheduler_.wallMs()));
    } catch (...) {
      vesk::diag::caught("storing the route probe pause");
    }
    co_return std::nullopt;
  }
  // A denial is an answer, so the service counts as reachable before the exception is thrown again
  // for the caller.
  if (std::exception_ptr refused = denial(response, doc)) {
    serviceUnreachable_ = false;
    if (isCurrent(account, generation)) std::rethrow_exception(refused);
    co_return std::nullopt;
  }
  // A gateway type of error counts as unreachable although a response came; any other status of a
  // non-probe request clears the flag.
  if (!options.probe) serviceUnreachable_ = status == 502 || status == 503 || status == 504;

  // A conflict can bring a newer snapshot. It is applied and the request is made once more with
  // retry false, so a second conflict ends with none and the two sides cannot loop. The second
  // pass repeats all checks, so a manual route or probe missing from the new snapshot gives none.
  if (status == 409 && doc && doc->is_object()) {
    if (mode == "auto" && json::readString(*doc, "detail") == "route_unavailable") {
      throw ContainerRoutesUnavailable();
    }
    const nlohmann::json* offered = json::member(*doc, "snapshot");
    auto fresh = offered ? RouteSnapshot::decode(*offered, responseTime(response), scheduler_)
                         : std::nullopt;
    if (fresh && isCurrent(account, generation)) {
      apply(std::move(*fresh));
      // Listeners run inside notify and may switch the network, hence the further check before the
      // retry.
      if (isCurrent(account, generation)) notify();
      if (retry && isCurrent(account, generation)) {
        co_return co_await connectOnce(std::move(auth), std::move(options), false);
      }
    }
    co_return std::nullopt;
  }

  if (status != 200) co_return std::nullopt;
  ConnectExpectation expectation;
  expectation.autoMode = mode == "auto";
  expectation.probe = options.probe.has_value();
  // A probe or manual request names the one route that the answer is checked against; an automatic
  // one names none and relies on the known routes of the snapshot.
  expectation.route = options.probe      ? options.probe
                      : options.selected ? std::optional<std::string>(options.selected->routeId())
                                         : std::nullopt;
  for (const auto& route : snapshot->routes()) expectation.known.insert(route.routeId());
  std::optional<ConnectAnswer> answer = readConnectAnswer(response.body, expectation);
  if (!answer) co_return std::nullopt;

  LoadHintsResult hints;
  // Without load hints the profile to run is the source profile itself.
  hints.profile = answer->source;
  if (mode == "auto" && answer->loadQuality) {
    hints = co_await withLoadHints(scheduler_, answer->source, answer->profile, account,
                                   deps_.loadLearning, response.headers.get("x-vesk-load-ticket"));
    // withLoadHints can wait too, so the generation is compared once more before a connection is
    // handed out.
    if (!isCurrent(account, generation)) co_return std::nullopt;
  }

  AutoProfile::Fields f;
  f.profile = std::move(hints.profile);
  f.source = answer->source;
  f.containerTicket = answer->ticket;
  f.expiresAt = answer->expiresAt;
  f.refreshIntervalSeconds = kConnectRefreshSeconds;
  f.routeDirectory = std::move(answer->directory);
  f.loadHints = std::move(hints.loadHints);
  f.loadProbeHints = std::move(hints.loadProbeHints);

  ContainerConnection connection;
  connection.profile = AutoProfile(std::move(f));
  connection.ticket = std::move(answer->ticket);
  connection.containerId = snapshot->containerId();
  connection.networkGeneration = generation;
  connection.tags = std::move(answer->tags);
  connection.selectedRoute = options.selected;
  connection.failureReceipt = std::move(answer->failureReceipt);
  connection.attemptIssuedAt = answer->attemptIssuedAt;
  connection.clock = &scheduler_;
  // Counted from the moment the connection is ready, after the request and the load hints, not
  // from the start of the request.
  connection.startedAtMs = scheduler_.nowMs();
  co_return connection;
}

Task<bool> RouteContainers::confirm(AuthAuthenticated auth, ContainerConnection connection,
                                    std::string routeId, std::optional<int64_t> latencyMs,
                                    std::optional<int64_t> bps, ConfirmOptions options) {
  auto self = shared_from_this();
  try {
    // With a receipt, a failure is stored first and uploaded in the background, so it survives a
    // lost network. When it is stored no outcome request follows; when storing fails, the request
    // below is the fallback.
    if (connection.failureReceipt && (options.routeFailed || options.probePassed == false)) {
      const bool saved =
          co_await saveFailure(auth, connection, options.routeFailed ? "health" : "probe", routeId);
      if (saved) co_return true;
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["ticket"] = connection.ticket;
    body["routeId"] = routeId;
    // A probe result takes precedence in the request: routeFailed together with probePassed false
    // is sent as "probe_failure", though the stored record above names that case "health".
    if (!options.probePassed) {
      body["outcome"] = options.routeFailed ? "route_failure" : "success";
    } else {
      body["outcome"] = *options.probePassed ? "probe_success" : "probe_failure";
    }
    // A latency outside 1 to 120000 ms is left out, not clamped, so 0 or 120001 sends the outcome
    // without a latency.
    if (latencyMs && *latencyMs >= 1 && *latencyMs <= kMaxLatencyMs) body["latencyMs"] = *latencyMs;
    if (bps) body["bps"] = *bps;
    if (snapshot_ && snapshot_->probeCountrySupported() && options.probePassed == true &&
        options.probeCountry) {
      body["probeCountry"] = *options.probeCountry;
    }
    if (!api_) api_ = net::appApiClientProvider();
    net::HttpRequest req = request(auth, "/subscription/auto/container/outcome");
    req.body = json::dump(body);
    net::HttpResponse response = co_await api_->send(std::move(req));
    co_return response.status == 204;
  } catch (...) {
    vesk::diag::caught("confirming a route outcome");
    co_return false;
  }
}

Task<void> RouteContainers::select(ContainerRoute route, uint64_t networkGeneration,
                                   std::string revision) {
  auto self = shared_from_this();
  Prefs* store = nullptr;
  try {
    // Opened before anything changes: without a store the call ends and manual_ keeps its value.
    store = &prefs();
  } catch (...) {
    vesk::diag::caught("selecting a route");
    co_return;
  }
  // The choice was made from a list the user saw. It is dropped when the network or the snapshot
  // revision has changed since, as the route may mean something else now.
  if (disposed_ || networkGeneration != generation_ || !snapshot_ ||
      snapshot_->revision() != revision || !accountId_) {
    co_return;
  }
  auto advanced = snapshot_->advancedRoutes();
  if (std::none_of(advanced.begin(), advanced.end(), [&route](const ContainerRoute& r) {
        return r.routeId() == route.routeId() && r.generation() == route.generation();
      })) {
    co_return;
  }
  manual_ = route;
  notify();
  auto key = selectionKey();
  if (!key) co_return;
  try {
    // The account number follows the prefix directly, so the probe pause and probe time keys are
    // not matched or counted here.
    auto keys = store->keysWithPrefix("vesk_route_containers_" + std::to_string(*accountId_) + "_");
    // Choosing again on a known network overwrites its key and needs no room. A new key at the
    // limit of 48 first removes the first key listed.
    if (std::find(keys.begin(), keys.end(), *key) == keys.end() &&
        keys.size() >= kSelectionKeyLimit) {
      store->remove(keys.front());
    }
    // notify ran the listeners, which may have changed the network or the choice; only a choice
    // that still stands is stored.
    if (!disposed_ && networkGeneration == generation_ && manual_ == route) {
      store->setString(*key, route.routeId() + "/" + route.generation());
    }
  } catch (...) {
    vesk::diag::caught("selecting a route");
  }
}

std::optional<ContainerRoute> RouteContainers::selectionForHandover(
    const ContainerConnection& connection) const {
  // An automatic connection has no route to carry over.
  if (!connection.selectedRoute) return std::nullopt;
  const bool moved = connection.networkGeneration != generation_;
  // On a new network its own manual choice wins. Otherwise the old route is looked for among the
  // advanced routes there, or among all routes when the network is the same; id and generation
  // must both match.
  if (moved && manual_) return manual_;
  if (!snapshot_) return std::nullopt;
  const auto routes = moved ? snapshot_->advancedRoutes() : snapshot_->routes();
  for (const auto& r : routes) {
    if (r.routeId() == connection.selectedRoute->routeId() &&
        r.generation() == connection.selectedRoute->generation()) {
      return r;
    }
  }
  return std::nullopt;
}

Task<bool> RouteContainers::reserveCellularProbe(uint64_t networkGeneration, bool allowed,
                                                 AuthAuthenticated auth) {
  auto self = shared_from_this();
  const int64_t account = auth.account.accountId;
  if (!allowed || !isCurrent(account, networkGeneration)) co_return false;
  try {
    Prefs& store = prefs();
    const std::string transport = transport_.value_or("none");
    const int64_t now = scheduler_.wallMs();
    auto pause = store.getInt("vesk_route_containers_probe_pause_" + std::to_string(account) + "_" +
                              transport);
    if (pause && now < *pause) co_return false;
    if (!isCurrent(account, networkGeneration)) co_return false;
    // Other transports need no count, but the pause above holds for them too.
    if (transport != "cellular") co_return true;
    const std::string timesKey = "vesk_route_containers_probe_times_" + std::to_string(account);
    std::vector<std::string> kept;
    for (const auto& entry : store.getStringList(timesKey).value_or(std::vector<std::string>{})) {
      auto at = wholeNumber(entry);
      // Keeps the starts of the last 24 hours. One exactly 86400000 ms old is dropped, and so is
      // one in the future, as after the clock was set back, which would otherwise hold its place
      // for too long.
      if (at && *at <= now && *at > now - kDayMs) kept.push_back(entry);
    }
    if (kept.size() >= kCellularProbesPerDay) co_return false;
    kept.push_back(std::to_string(now));
    // The start is counted before the probe runs. If the list cannot be stored the result is
    // false, so no probe starts uncounted.
    co_return store.setStringList(timesKey, kept);
  } catch (...) {
    vesk::diag::caught("counting a cellular probe");
    co_return false;
  }
}

}  // namespace vesk
