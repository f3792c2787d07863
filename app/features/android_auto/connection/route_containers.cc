/*
 * Keeps the route snapshot and the hand-picked route for the current account and network. A change
 * of network comes first: it sets the account, epoch and network key that later steps file their
 * data under, and raises a generation number. Callers then share one running fetch, whose answer
 * is taken over only while account and generation still match. An accepted snapshot goes to a
 * bounded memory cache and to the preferences, from which it is restored when the same network
 * returns. Storage failures are logged and leave the state in memory usable.
 */
#include "features/android_auto/connection/route_containers.h"

#include <glib.h>

#include <algorithm>

#include "common/hash.h"
#include "common/json_read.h"
#include "core/diag/log.h"
#include "core/i18n/tr.h"
#include "core/net/api_options.h"
#include "core/net/app_api_client.h"
#include "core/net/http_client.h"
#include "core/net/retry_after.h"
#include "core/platform/app_prefs.h"
#include "core/platform/prefs.h"
#include "features/android_auto/connection/auto_access_error.h"

namespace vesk {
namespace {

constexpr const char* kSaltKey = "vesk_route_containers_salt";
constexpr const char* kCapabilities =
    "containers-v1, confirmed-advance-v1, route-info-v1, ss-v1, failure-history-v1, engine-v1, "
    "sticky-auto-v1, awg31-v1, container-load-v1, template-probes-v1, automatic-probes-v1";
constexpr size_t kCacheLimit = 48;
constexpr size_t kStoredSnapshotLimit = 48;
constexpr int64_t kCountryLifeMs = 21600000;
// Widened before multiplying: 30 days are 2592000000 ms, more than a 32-bit int holds.
constexpr int64_t kStoredSnapshotLifeMs = int64_t{30} * 86400000;

std::string randomUuid() {
  gchar* text = g_uuid_string_random();
  std::string out(text);
  g_free(text);
  return out;
}

// Guards both the stored and the served value: "DE" passes, "de" and "DEU" do not.
bool isCountryCode(const std::string& text) {
  return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

}  // namespace

// setNetwork and getSnapshot call shared_from_this, so an instance must be owned by a shared_ptr
// from the start.
std::shared_ptr<RouteContainers> RouteContainers::create(Deps deps) {
  return std::shared_ptr<RouteContainers>(new RouteContainers(std::move(deps)));
}

RouteContainers::RouteContainers(Deps deps)
    : deps_(std::move(deps)),
      scheduler_(deps_.scheduler ? *deps_.scheduler : MainLoopScheduler::instance()),
      api_(deps_.api) {}

RouteContainers::~RouteContainers() {
  if (fetch_) fetch_->cancel.cancel();
}

// Looked up on the first call and then kept. Calls in this file sit inside try blocks, so a
// failing lookup is logged instead of reaching the caller.
Prefs& RouteContainers::prefs() {
  if (!prefs_) prefs_ = deps_.prefs ? deps_.prefs : &appPrefs();
  return *prefs_;
}

DoviEngineTelemetry& RouteContainers::engineTelemetry() {
  if (!telemetry_) {
    if (!api_) api_ = net::appApiClientProvider();
    telemetry_ = DoviEngineTelemetry::create({api_, deps_.prefs, &scheduler_});
  }
  return *telemetry_;
}

void RouteContainers::notify() {
  if (!disposed_) changed_.emit();
}

// The account alone is not enough: after a change from network A to B and back to A it is the
// same, yet a fetch begun during the first stay must not be applied. The generation tells the two
// stays apart.
bool RouteContainers::isCurrent(int64_t account, uint64_t generation) const {
  return !disposed_ && accountId_ == account && generation_ == generation;
}

net::HttpRequest RouteContainers::request(const AuthAuthenticated& auth, std::string path) const {
  net::HttpRequest r;
  r.method = "POST";
  r.url = std::move(path);
  r.headers.set("Authorization", "Bearer " + auth.accessToken);
  r.headers.set("X-VESK-Auto-Capabilities", kCapabilities);
  r.headers.set("Content-Type", "application/json");
  r.options.set(net::kAccountId, auth.account.accountId);
  // A redirect comes back as its own status instead of taking the bearer token on to another
  // address.
  r.followRedirects = false;
  r.maxBodyBytes = RouteSnapshot::kMaxBytes;
  return r;
}

// The closing underscore keeps accounts apart in prefix searches: without it, the prefix of
// account 1 would also match the keys of account 12.
std::string RouteContainers::snapshotPrefix() const {
  return "vesk_route_containers_snapshot_" + std::to_string(accountId_.value_or(0)) + "_";
}

// Bound to the container rather than the network, so a choice holds on any network that is served
// the same container. None without a snapshot.
std::optional<std::string> RouteContainers::selectionKey() const {
  if (!snapshot_ || !accountId_) return std::nullopt;
  return "vesk_route_containers_" + std::to_string(*accountId_) + "_container_" +
         snapshot_->containerId();
}

std::optional<std::string> RouteContainers::legacySelectionKey() const {
  if (!networkKey_ || !accountId_) return std::nullopt;
  return "vesk_route_containers_" + std::to_string(*accountId_) + "_" + *networkKey_;
}

// Both run as tasks of their own, so a network change does not wait for uploads.
void RouteContainers::scheduleFlushes(const AuthAuthenticated& auth) {
  spawn(flushFailures(auth), "sending the stored failures");
  spawn(engineTelemetry().flush(auth), "sending the engine telemetry");
}

// Moves the state to another account or network. A link that is missing, unusable or without an id
// counts as no network: epoch, transport and network key become none, and so does the snapshot.
// With account and epoch unchanged nothing is reset or announced; a usable link then just starts
// the flushes.
Task<void> RouteContainers::setNetwork(AuthAuthenticated auth, std::optional<QualityLink> link) {
  // Holds the object to the end, even if a listener called by notify drops the last other
  // reference.
  auto self = shared_from_this();
  Prefs* store = nullptr;
  try {
    store = &prefs();
  } catch (...) {
    vesk::diag::caught("changing the network");
    co_return;
  }
  if (disposed_) co_return;
  if (!salt_) {
    std::optional<std::string> stored;
    try {
      stored = store->getString(kSaltKey);
    } catch (...) {
      vesk::diag::caught("changing the network");
    }
    if (stored) {
      salt_ = std::move(stored);
    } else {
      // The salt goes into each network key, so a new one leaves countries and snapshots filed
      // under former keys unfound. If it cannot be stored, it still serves this object.
      salt_ = randomUuid();
      try {
        store->setString(kSaltKey, *salt_);
      } catch (...) {
        vesk::diag::caught("changing the network");
      }
    }
  }
  if (disposed_) co_return;

  const int64_t account = auth.account.accountId;
  const bool counts = link && link->usable && !link->linkId.empty();
  const std::optional<std::string> epoch =
      counts ? std::optional<std::string>(link->epoch()) : std::nullopt;
  // Must come before epoch_ and accountId_ are overwritten below, as it compares with the old
  // values. A new network or account may send at once, without sitting out the former wait.
  if (counts && (epoch != epoch_ || accountId_ != account)) flushNotBefore_.reset();
  if (epoch == epoch_ && accountId_ == account) {
    if (counts) scheduleFlushes(auth);
    co_return;
  }

  serviceUnreachable_ = false;
  networkCountry_.reset();
  // The cache outlives a change of network but not of account. Support returns to unknown, or
  // unavailableFor would apply the former account's answer to the new one.
  if (accountId_ != account) {
    cache_.clear();
    supported_ = ContainersSupported::unknown;
  }
  accountId_ = account;
  epoch_ = epoch;
  // Raised before the cancellation, so the fetch that it ends finds itself outdated.
  ++generation_;
  if (fetch_) {
    // Taken out of fetch_ before it is cancelled, so code resumed by the cancellation finds no
    // running fetch to join.
    Fetch old = std::move(*fetch_);
    fetch_.reset();
    old.cancel.cancel();
  }
  transport_ = counts ? std::optional<std::string>(link->transport) : std::nullopt;
  networkKey_ =
      counts ? std::optional<std::string>(qualityId(*salt_ + "/" + std::to_string(account) + "/" +
                                                    link->transport + "/" + link->linkId))
             : std::nullopt;

  if (networkKey_) {
    const std::string key =
        "vesk_route_containers_country_" + std::to_string(account) + "_" + *networkKey_;
    try {
      auto country = store->getString(key);
      auto time = store->getInt(key + "_time");
      const int64_t now = scheduler_.wallMs();
      // The stamp is bounded on both sides, so one far ahead of a clock that was set back does not
      // last. With now at 100000000, stamps from 78400001 to 121599999 pass.
      if (country && isCountryCode(*country) && time && *time > now - kCountryLifeMs &&
          *time < now + kCountryLifeMs) {
        networkCountry_ = std::move(country);
      }
    } catch (...) {
      vesk::diag::caught("changing the network");
    }
  }

  snapshot_.reset();
  if (networkKey_) {
    auto it = std::find_if(cache_.begin(), cache_.end(),
                           [this](const auto& entry) { return entry.first == *networkKey_; });
    // The copy in memory wins over the stored one. This has to precede restoreSelection, which
    // looks for the choice among the snapshot's routes.
    snapshot_ = it != cache_.end() ? it->second : restoreSnapshot();
  }
  restoreSelection();
  notify();
  if (counts) scheduleFlushes(auth);
}

// Needs networkKey_ to be set. Null on any failure, which leaves the next getSnapshot to fetch.
std::shared_ptr<const RouteSnapshot> RouteContainers::restoreSnapshot() {
  try {
    auto text = prefs().getString(snapshotPrefix() + *networkKey_);
    if (!text || text->size() > RouteSnapshot::kMaxBytes) return nullptr;
    auto record = json::parse(*text);
    if (!record || !record->is_object()) return nullptr;
    auto cachedAt = json::readInt(*record, "cachedAt");
    if (!cachedAt) return nullptr;
    const int64_t now = scheduler_.wallMs();
    // A record dated in the future is refused too, as its age cannot be told.
    if (*cachedAt > now || *cachedAt < now - kStoredSnapshotLifeMs) return nullptr;
    auto snapshot = RouteSnapshot::decode(*record, std::nullopt, scheduler_);
    if (!snapshot) return nullptr;
    return std::make_shared<const RouteSnapshot>(std::move(*snapshot));
  } catch (...) {
    vesk::diag::caught("restoring the route snapshot");
    return nullptr;
  }
}

// The stored choice is "routeId/generation" and both must match: "r1/3" is not restored if the
// snapshot offers r1 at generation 4. The stored text stays, so it can match a later snapshot.
void RouteContainers::restoreSelection() {
  manual_.reset();
  if (!snapshot_) return;
  std::optional<std::string> value;
  try {
    if (auto key = selectionKey()) value = prefs().getString(*key);
    // The older key, bound to the network, is asked just when the container key holds nothing.
    if (!value) {
      if (auto legacy = legacySelectionKey()) value = prefs().getString(*legacy);
    }
  } catch (...) {
    vesk::diag::caught("restoring the route selection");
  }
  if (!value) return;
  for (const auto& route : snapshot_->advancedRoutes()) {
    if (route.routeId() + "/" + route.generation() == *value) {
      manual_ = route;
      return;
    }
  }
}

// Removes the account's stored snapshots for all networks, not just the current one. The stored
// route choices have another prefix and survive, so a later snapshot can bring the choice back.
void RouteContainers::clearSnapshots() {
  snapshot_.reset();
  cache_.clear();
  manual_.reset();
  try {
    for (const auto& key : prefs().keysWithPrefix(snapshotPrefix())) prefs().remove(key);
  } catch (...) {
    vesk::diag::caught("clearing the route snapshots");
  }
}

void RouteContainers::apply(RouteSnapshot fresh) {
  auto shared = std::make_shared<const RouteSnapshot>(std::move(fresh));
  snapshot_ = shared;
  const uint64_t mine = ++applied_;
  if (networkKey_) {
    // Erased and added again at the back, so the front is the entry applied longest ago and is the
    // one dropped above 48.
    std::erase_if(cache_, [this](const auto& entry) { return entry.first == *networkKey_; });
    cache_.emplace_back(*networkKey_, shared);
    while (cache_.size() > kCacheLimit) cache_.pop_front();
  }
  restoreSelection();
  if (manual_) {
    try {
      auto key = selectionKey();
      // Copies a choice found under the older key to the container key. An existing value is left
      // alone.
      if (key && !prefs().contains(*key)) {
        prefs().setString(*key, manual_->routeId() + "/" + manual_->generation());
      }
    } catch (...) {
      vesk::diag::caught("applying a route snapshot");
    }
  }
  // If another apply ran in the meantime, applied_ has moved on, and storing this snapshot would
  // overwrite the newer one.
  if (disposed_ || applied_ != mine) return;
  persistSnapshot(*shared);
}

void RouteContainers::persistSnapshot(const RouteSnapshot& snapshot) {
  if (!networkKey_) return;
  const std::string prefix = snapshotPrefix();
  const std::string key = prefix + *networkKey_;
  try {
    Prefs& store = prefs();
    // Without confirmed routes the stored copy is removed too, or a restart would bring back
    // routes the service no longer confirms.
    if (snapshot.confirmedRoutes().empty()) {
      if (store.contains(key)) store.remove(key);
      return;
    }
    // Room is made only for a new key, since overwriting does not raise the count. The entry
    // removed is the first the store lists, not necessarily the oldest.
    if (!store.contains(key)) {
      auto keys = store.keysWithPrefix(prefix);
      if (keys.size() >= kStoredSnapshotLimit) store.remove(keys.front());
    }
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["cachedAt"] = scheduler_.wallMs();
    record["containerId"] = snapshot.containerId();
    record["revision"] = snapshot.revision();
    // A restored snapshot is never fresh: the next read fetches while it serves the choice.
    record["validUntil"] = 0;
    nlohmann::ordered_json routes = nlohmann::ordered_json::array();
    for (const auto& route : snapshot.routes()) routes.push_back(route.cacheMetadata());
    record["routes"] = std::move(routes);
    store.setString(key, json::dump(record));
  } catch (...) {
    vesk::diag::caught("storing the route snapshot");
  }
}

// Gives an error just for the two refusals the user can act on. Other statuses, a 403 with another
// detail included, give null and are judged by the caller.
std::exception_ptr RouteContainers::denial(const net::HttpResponse& response,
                                           const std::optional<nlohmann::json>& body) const {
  const std::optional<std::string> detail = body ? json::readString(*body, "detail") : std::nullopt;
  if (response.status == 403 && detail == "inactive") {
    return std::make_exception_ptr(AutoAccessError(
        [] {
          return tr("Ваша подписка неактивна.", "Your subscription is inactive.",
                    "您的订阅未激活。");
        },
        true));
  }
  if (response.status == 409 && detail == "telegram_login_required") {
    return std::make_exception_ptr(TelegramLoginRequired());
  }
  return nullptr;
}

std::optional<int64_t> RouteContainers::responseTime(const net::HttpResponse& response) const {
  auto date = response.headers.get("date");
  if (!date) return std::nullopt;
  return net::parseHttpDate(*date, scheduler_.wallMs());
}

// The result is null unless the service refused the account; a failed request shows in
// serviceUnreachable_ instead. `check` fetches even while the snapshot is fresh. With no network,
// or for an account other than the current one, nothing is fetched.
Task<std::exception_ptr> RouteContainers::getSnapshot(AuthAuthenticated auth, bool check) {
  auto self = shared_from_this();
  if (fetch_) {
    // Copied before waiting, because runFetch empties fetch_ before it completes the result.
    Completer<std::exception_ptr> joined = fetch_->result;
    co_return co_await joined;
  }
  if (!disposed_ && accountId_ == auth.account.accountId && networkKey_ &&
      (check || !snapshot_ || !snapshot_->fresh())) {
    Fetch fetch;
    fetch.id = ++nextFetchId_;
    // Result, token and id are copied out before the fetch is moved into fetch_. That happens
    // before the spawn, so a task that runs at once finds its entry there and may already have
    // cleared it on return.
    Completer<std::exception_ptr> result = fetch.result;
    CancelToken token = fetch.cancel.token();
    const uint64_t id = fetch.id;
    fetch_ = std::move(fetch);
    spawn(runFetch(self, std::move(auth), generation_, id, token, result),
          "fetching the route snapshot");
    co_return co_await result;
  }
  co_return nullptr;
}

// Wraps one fetch so that its waiters get an answer even when it throws. `self` is held by value
// and keeps the object alive while the request is out.
Task<void> RouteContainers::runFetch(std::shared_ptr<RouteContainers> self, AuthAuthenticated auth,
                                     uint64_t generation, uint64_t id, CancelToken token,
                                     Completer<std::exception_ptr> result) {
  std::exception_ptr outcome;
  try {
    outcome = co_await self->fetchSnapshot(std::move(auth), generation, token);
  } catch (...) {
    vesk::diag::caught("fetching the route snapshot");
    outcome = nullptr;
  }
  // After a network change fetch_ may already hold a newer fetch, which the id protects from being
  // cleared. Clearing comes before completing, so a resumed waiter that asks again starts a new
  // fetch instead of joining a finished one.
  if (self->fetch_ && self->fetch_->id == id) self->fetch_.reset();
  result.complete(outcome);
}

Task<std::exception_ptr> RouteContainers::fetchSnapshot(AuthAuthenticated auth, uint64_t generation,
                                                        CancelToken token) {
  const int64_t account = auth.account.accountId;
  if (!api_) api_ = net::appApiClientProvider();
  net::HttpRequest req = request(auth, "/subscription/auto/container");
  nlohmann::ordered_json network = nlohmann::ordered_json::object();
  network["networkKey"] = networkKey_.value_or("");
  network["transport"] = transport_ ? nlohmann::ordered_json(*transport_) : nullptr;
  req.body = json::dump(network);
  req.cancel = token;

  std::optional<net::HttpResponse> answer;
  try {
    answer = co_await api_->send(std::move(req));
  } catch (const net::HttpError& e) {
    if (isCurrent(account, generation)) {
      // Unreachable means that no answer came at all. A cancelled request says nothing about the
      // service.
      serviceUnreachable_ = e.kind() != net::HttpErrorKind::cancelled && !e.response();
      g_debug("route containers: snapshot request failed: %s", net::toString(e.kind()));
      notify();
    }
    co_return nullptr;
  }
  // The network may have changed during the wait; from here on the members would belong to another
  // network than the answer.
  if (!isCurrent(account, generation)) co_return nullptr;
  const net::HttpResponse& response = *answer;
  const int status = response.status;
  const std::optional<nlohmann::json> body = json::parse(response.body);
  std::exception_ptr refused = denial(response, body);
  serviceUnreachable_ = status == 502 || status == 503 || status == 504;

  // Tested ahead of status 200: an answer marked as shadow counts as no support, whatever its
  // status.
  const bool shadow = body && json::readBool(*body, "shadow") == true;
  if (status == 404 || shadow) {
    supported_ = ContainersSupported::no;
    clearSnapshots();
  } else if (status == 200) {
    auto snapshot =
        body ? RouteSnapshot::decode(*body, responseTime(response), scheduler_) : std::nullopt;
    if (!snapshot) {
      // "Invalid route container": a format failure, not an unreachable service.
      g_warning("route containers: the service sent an invalid route container");
      serviceUnreachable_ = false;
      notify();
      co_return nullptr;
    }
    supported_ = ContainersSupported::yes;
    if (auto country = json::readString(*body, "networkCountry");
        country && isCountryCode(*country)) {
      networkCountry_ = country;
      // networkKey_ is set here: getSnapshot demanded it, and an unchanged generation means that
      // setNetwork has not replaced it since.
      const std::string key =
          "vesk_route_containers_country_" + std::to_string(account) + "_" + *networkKey_;
      try {
        prefs().setString(key, *country);
        // setNetwork needs both values; a country stored without its time is ignored.
        prefs().setInt(key + "_time", scheduler_.wallMs());
      } catch (...) {
        vesk::diag::caught("fetching the route snapshot");
      }
    }
    apply(std::move(*snapshot));
  } else if (refused || status == 401 || status == 403) {
    // The service did answer, so it is reachable. A 401, or a 403 without a known detail, clears
    // the snapshots but still gives null to the waiters.
    serviceUnreachable_ = false;
    if (isCurrent(account, generation)) clearSnapshots();
  }
  if (!isCurrent(account, generation)) co_return nullptr;
  notify();
  co_return refused;
}

// Unknown support is not reported as unavailable; that takes a 404 or shadow answer for this
// account.
bool RouteContainers::unavailableFor(const AuthAuthenticated& auth) const {
  return supported_ == ContainersSupported::no && accountId_ == auth.account.accountId;
}

// The hand-picked route wins; otherwise the first advanced route in the snapshot's own order.
std::optional<ContainerRoute> RouteContainers::advancedSelection() const {
  if (manual_) return manual_;
  if (!snapshot_) return std::nullopt;
  auto advanced = snapshot_->advancedRoutes();
  if (advanced.empty()) return std::nullopt;
  return advanced.front();
}

void RouteContainers::dispose() {
  // Set before the cancellation, so the ended fetch fails isCurrent and notify stays silent.
  disposed_ = true;
  if (fetch_) {
    Fetch old = std::move(*fetch_);
    fetch_.reset();
    old.cancel.cancel();
  }
  changed_.clear();
}

}  // namespace vesk
