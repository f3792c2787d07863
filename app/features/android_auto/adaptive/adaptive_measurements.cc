/*
 * Measures the routes of the user's profile in rounds and keeps a scored history per network, from
 * which preferred() names a route. tick() loads the stored state once, rereads the link and, when
 * a round is due, runs round(): read the catalog, choose routes, charge the daily allowance,
 * measure, submit, store scores. These coroutines interleave at their waits, so invalidate()
 * raises generation_ and cancels the token, and code that resumes compares both before using its
 * results. Members may change across a co_await; copies taken beforehand, such as the link and the
 * profile text, belong to the round.
 */
#include "features/android_auto/adaptive/adaptive_measurements.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "common/hash.h"
#include "common/json_read.h"
#include "common/text.h"
#include "core/async/time.h"
#include "core/diag/log.h"
#include "features/android_auto/adaptive/quality_state.h"

namespace vesk {

namespace {

using Json = nlohmann::ordered_json;

// Least time between two catalog reads by tick(); invalidate() does not lift it.
constexpr int64_t kCatalogFloorMs = 60'000;
constexpr int64_t kFixedGapMs = 180'000;
constexpr int64_t kMobileGapMs = 1'200'000;
constexpr int64_t kManualHoldMs = 20'000;
constexpr int64_t kCatalogReuseMs = 300'000;
constexpr int64_t kPreferredCatalogWaitMs = 1400;
// Tolerance on both sides of the probing period when a row's sampledAt is checked.
constexpr int64_t kResultWindowMs = 2000;

// A link reported as "other" is treated like a cellular one, with the longer gap and the mobile
// counter.
bool isMobile(const QualityLink& link) {
  return link.transport == "cellular" || link.transport == "other";
}

using quality_state::storedCount;
using quality_state::storedInt;

// Year-month-day of the UTC day, without leading zeros.
std::string utcDay(int64_t wallMs) {
  // Counts days from 1 March of year 0, so a leap day falls at the end of a counted year. Negative
  // times round down: -1 ms is day -1, not day 0. For wallMs 0, z is 719468, era 4, doe 135080,
  // yoe 369, doy 306 and mp 10, which gives 1970-1-1.
  int64_t z = (wallMs >= 0 ? wallMs : wallMs - 86'399'999) / 86'400'000 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d);
}

struct Picked {
  QualityRoute route;
  std::string node;
};

// A usable row for the route, or none (see the checks below).
std::optional<Json> sampleFromRows(const std::vector<ProbeRow>& rows, const Picked& pick,
                                   int64_t startMs, int64_t nowMs) {
  const ProbeRow* row = nullptr;
  for (const auto& r : rows) {
    if (json::readString(r, "tag") != pick.route.tag) continue;
    // Two rows for one tag cannot be told apart, so neither is used.
    if (row) return std::nullopt;  // more than one row for the tag
    row = &r;
  }
  if (!row) return std::nullopt;
  auto ok = json::readBool(*row, "ok");
  auto ms = json::readInt(*row, "ms");
  auto bytes = json::readInt(*row, "bytes");
  auto transfer = json::readInt(*row, "transferMs");
  auto at = json::readInt(*row, "sampledAt");
  if (!ok || !ms || !bytes || !transfer || !at) return std::nullopt;
  if (*at < startMs - kResultWindowMs || *at > nowMs + kResultWindowMs) return std::nullopt;
  if (*ms < 0 || *ms > 15000 || *transfer < 0 || *transfer > 15000) return std::nullopt;
  // Failed rows may carry a partial byte count, while a successful one must have exactly 32768.
  // With 32000 bytes, a row marked ok is rejected, but a failed row passes and is reported with 0
  // bytes and 0 transfer time.
  if (*bytes < 0 || *bytes > 32769) return std::nullopt;
  if (*ok && (*bytes != 32768 || *ms <= 0 || *transfer <= 0)) return std::nullopt;
  return Json{
      {"node", pick.node}, {"tech", pick.route.tech},   {"ok", *ok},
      {"ms", *ms},         {"bytes", *ok ? *bytes : 0}, {"transfer_ms", *ok ? *transfer : 0}};
}

}  // namespace

std::shared_ptr<AdaptiveMeasurements> AdaptiveMeasurements::create(std::shared_ptr<QualityIo> io,
                                                                   Scheduler* scheduler) {
  // The methods call shared_from_this, which needs an object already owned by a shared_ptr, so
  // instances are made here.
  return std::shared_ptr<AdaptiveMeasurements>(new AdaptiveMeasurements(
      std::move(io), scheduler ? *scheduler : MainLoopScheduler::instance()));
}

AdaptiveMeasurements::AdaptiveMeasurements(std::shared_ptr<QualityIo> io, Scheduler& scheduler)
    : io_(std::move(io)), scheduler_(scheduler) {}

// Drops whatever is in flight and makes a round due again. The link, the profile and the time of
// the last catalog read stay.
void AdaptiveMeasurements::invalidate() {
  ++generation_;
  // Has to precede cancel(), after which the test would fail. tick() cancels the token when its
  // round ends, so an invalidation between rounds sends no needless cancelProbes.
  if (cancel_ && !cancel_->cancelled()) spawn(io_->cancelProbes(), "cancelling the route probes");
  if (cancel_) cancel_->cancel();
  catalogNetwork_.reset();
  nextRoundMs_ = 0;
  catalogMs_ = 0;
}

void AdaptiveMeasurements::session(std::optional<QualitySession> session) {
  std::optional<int64_t> before = session_ ? std::optional(session_->accountId) : std::nullopt;
  std::optional<int64_t> after = session ? std::optional(session->accountId) : std::nullopt;
  // Compares the accounts alone: a new session of the same account replaces the old one without
  // disturbing a running round.
  if (before != after) {
    profile_.reset();
    invalidate();
  }
  session_ = std::move(session);
}

void AdaptiveMeasurements::foreground(bool on) {
  if (on == foreground_) return;
  foreground_ = on;
  invalidate();
}

void AdaptiveMeasurements::profile(int64_t accountId, std::string text) {
  if (!session_ || session_->accountId != accountId) return;
  if (profile_ == text) return;
  profile_ = std::move(text);
  // Makes a round due without invalidating. A running round compares profile_ with its own copy
  // after probing and stops if they differ.
  nextRoundMs_ = 0;
}

void AdaptiveMeasurements::manualChange() {
  invalidate();
  // Set after invalidate(), which resets nextRoundMs_ to 0.
  nextRoundMs_ = now() + kManualHoldMs;
}

Task<void> AdaptiveMeasurements::ensureLoaded() {
  // The first caller starts the load and later callers wait for the same completer, so the stored
  // state is read once. A failed load becomes an empty object and still completes, so waiters are
  // not left hanging.
  if (!stateLoad_) {
    stateLoad_.emplace();
    auto loading = *stateLoad_;
    auto self = shared_from_this();
    spawn(
        [](std::shared_ptr<AdaptiveMeasurements> self,
           Completer<std::monostate> done) -> Task<void> {
          try {
            Task<Json> load = self->io_->load();
            self->state_ = co_await std::move(load);
          } catch (...) {
            vesk::diag::caught("loading the stored quality state");
            g_debug("The stored measurement state is unreadable; starting afresh");
            self->state_ = Json::object();
          }
          done.complete({});
        }(self, loading),
        "loading the stored quality state");
  }
  auto loading = *stateLoad_;
  co_await loading;
}

Task<void> AdaptiveMeasurements::networkRead() {
  auto self = shared_from_this();
  const uint64_t generation = generation_;
  Task<QualityLink> reading = io_->link();
  QualityLink link = co_await std::move(reading);
  // A reading that began before an invalidation is dropped. A new epoch, or the first link,
  // invalidates first and is then stored, so a round on the old network stops.
  if (generation_ == generation && (!link_ || link_->epoch() != link.epoch())) {
    invalidate();
    link_ = std::move(link);
  }
}

int64_t AdaptiveMeasurements::allowance(bool mobile) {
  return quality_state::allowanceLeft(state_, utcDay(now()), mobile);
}

nlohmann::ordered_json& AdaptiveMeasurements::record(const std::string& key) {
  return quality_state::record(state_, key);
}

std::string AdaptiveMeasurements::networkKey(const std::optional<QualitySession>& session,
                                             const QualityLink& link,
                                             const std::string& catalogNetwork) const {
  std::string owner = session ? std::to_string(session->accountId) : "guest";
  // History is kept apart by account, transport, link and catalog network. Without a session the
  // owner part is "guest".
  return qualityId(owner + "/" + link.transport + "/" + link.linkId + "/" + catalogNetwork);
}

std::vector<QualityRoute> AdaptiveMeasurements::byTechTurns(
    const std::vector<QualityRoute>& routes) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const QualityRoute*>> groups;
  for (const auto& r : routes) {
    auto& group = groups[r.tech];
    if (group.empty()) order.push_back(r.tech);
    group.push_back(&r);
  }
  std::vector<QualityRoute> out;
  // Takes one route per technology in each turn, with technologies in order of first appearance:
  // A1 A2 B1 C1 becomes A1 B1 C1 A2. A turn adds at least one route until none is left, so the
  // loop ends.
  for (size_t turn = 0; out.size() < routes.size(); ++turn) {
    for (const auto& tech : order) {
      const auto& group = groups[tech];
      if (turn < group.size()) out.push_back(*group[turn]);
    }
  }
  return out;
}

Task<void> AdaptiveMeasurements::tick() {
  auto self = shared_from_this();
  // loading_ covers just the load and the link read, and busy_ covers the round. A tick during a
  // round can therefore still notice a new network and invalidate that round.
  if (!foreground_ || loading_) co_return;
  loading_ = true;
  try {
    Task<void> loading = ensureLoaded();
    co_await std::move(loading);
    Task<void> reading = networkRead();
    co_await std::move(reading);
    loading_ = false;
  } catch (const std::exception& e) {
    g_debug("The network could not be read: %s", e.what());
    invalidate();
    // With the link forgotten, the next successful reading counts as a new network.
    link_.reset();
    loading_ = false;
    co_return;
  }
  if (!foreground_) co_return;
  const int64_t t = now();
  if (!link_ || !link_->usable || busy_ || t < nextRoundMs_) co_return;
  // invalidate() sets nextRoundMs_ to 0, so this separate floor keeps frequent network or state
  // changes from reading the catalog more than once a minute.
  if (lastCatalogReadMs_ && t < *lastCatalogReadMs_ + kCatalogFloorMs) co_return;

  // Taken after networkRead(), which may itself have raised the generation; an earlier value would
  // end the round at once.
  const uint64_t generation = generation_;
  CancelSource token;
  cancel_ = token;
  std::optional<QualitySession> session = session_;
  busy_ = true;
  // A provisional gap of one minute. round() replaces it with the full gap once it has a catalog,
  // so a failed catalog read is tried again sooner.
  nextRoundMs_ = t + kCatalogFloorMs;
  try {
    Task<void> running = round(generation, token, session);
    co_await std::move(running);
  } catch (const std::exception& e) {
    g_debug("A measurement round ended early: %s", e.what());
  } catch (...) {
    vesk::diag::caught("measuring the network");
    g_debug("A measurement round ended early");
  }
  // Marks the round as over, so a later invalidate() does not cancel probes that no longer run.
  token.cancel();
  busy_ = false;
}

Task<void> AdaptiveMeasurements::round(uint64_t generation, CancelSource token,
                                       std::optional<QualitySession> session) {
  auto self = shared_from_this();
  auto valid = [&] { return foreground_ && generation_ == generation && !token.cancelled(); };
  // A copy, because another tick may replace or reset link_ while this round waits.
  const QualityLink link = *link_;

  // Noted before the read, so a failing read counts towards the floor too.
  lastCatalogReadMs_ = now();
  Task<std::optional<QualityCatalog>> reading = io_->catalog(link, session, token.token());
  std::optional<QualityCatalog> catalog = co_await std::move(reading);
  if (!catalog || !valid()) co_return;

  catalogNetwork_ = catalog->network;
  catalogMs_ = now();
  const std::string key = networkKey(session, link, catalog->network);
  const bool mobile = isMobile(link);
  const int64_t gap = mobile ? kMobileGapMs : kFixedGapMs;
  nextRoundMs_ = now() + gap;
  // "last" is saved with the state, so the gap also holds after a restart or an invalidation. On a
  // fixed link with the last round 100 s ago, 180 s have not passed and the round ends here.
  if (now() - gap < storedInt(record(key), "last")) co_return;

  const int64_t allowed = allowance(mobile);
  if (allowed < 1) co_return;

  // Candidates: the profile's routes that some catalog node measures.
  const std::optional<std::string> profileAtStart = profile_;
  std::vector<QualityRoute> routes;
  if (profileAtStart) routes = QualityRoute::parse(*profileAtStart);
  std::map<std::string, std::string> nodeOf;
  for (const auto& node : catalog->nodes) {
    // If several nodes list the same address, the last one in the catalog measures it.
    for (const auto& address : node.routes) nodeOf[address] = node.id;
  }
  std::erase_if(routes, [&](const QualityRoute& r) { return !nodeOf.contains(r.addressId); });

  // The service's hinted order first, then the rest in technology turns.
  const size_t hintCount = catalog->hints.size();
  auto rank = [&](const QualityRoute& r) {
    auto it =
        std::find(catalog->hints.begin(), catalog->hints.end(), nodeOf[r.addressId] + "/" + r.tech);
    // The position in the hints, or hintCount for a route that is not hinted, which sorts it
    // behind the hinted ones.
    return static_cast<size_t>(it - catalog->hints.begin());
  };
  // Routes of equal rank are sorted by key. Without hints the order of the profile is kept.
  if (hintCount > 0) {
    std::stable_sort(routes.begin(), routes.end(),
                     [&](const QualityRoute& a, const QualityRoute& b) {
                       size_t ra = rank(a), rb = rank(b);
                       return ra != rb ? ra < rb : a.key < b.key;
                     });
  }
  size_t hinted = 0;
  for (const auto& r : routes) hinted += rank(r) < hintCount ? 1 : 0;
  std::vector<QualityRoute> ordered(routes.begin(), routes.begin() + static_cast<long>(hinted));
  for (auto& r : byTechTurns(
           std::vector<QualityRoute>(routes.begin() + static_cast<long>(hinted), routes.end()))) {
    ordered.push_back(std::move(r));
  }

  const int64_t paid = storedCount(record(key), "paidCursor");
  std::vector<Picked> picked;
  for (size_t j = 0; j < ordered.size(); ++j) {
    // At most two probes a round, and no more than the allowance left for the day.
    if (picked.size() >= 2 || static_cast<int64_t>(picked.size()) >= allowed) break;
    // The stored cursor moves the starting point from round to round: with 5 routes and a cursor
    // of 7 the order is 2, 3, 4, 0, 1. The loop body runs only for a non-empty list, so the modulo
    // is never by zero.
    const QualityRoute& r = ordered[(static_cast<size_t>(paid) + j) % ordered.size()];
    const std::string& node = nodeOf[r.addressId];
    // A second route with the same technology on the same node is passed over in favour of a
    // different one.
    bool twin = std::any_of(picked.begin(), picked.end(), [&](const Picked& p) {
      return p.route.tech == r.tech && p.node == node;
    });
    if (!twin) picked.push_back({r, node});
  }

  // Surveys get what the probes leave: with 3 allowed on a fixed link and 2 routes picked, 1
  // survey remains. The limit by node count makes this 0 for an empty catalog, which also keeps
  // the survey loop from dividing by zero.
  int64_t surveys =
      std::clamp<int64_t>(allowed - static_cast<int64_t>(picked.size()), 0, mobile ? 1 : 2);
  surveys = std::min<int64_t>(surveys, static_cast<int64_t>(catalog->nodes.size()));

  // Charged before measuring: a round cut short still counts against the day.
  const char* counter = mobile ? "mobile" : "fixed";
  state_[counter] = storedCount(state_, counter) + surveys + static_cast<int64_t>(picked.size());
  // Taken after the counter is written: ordered_json stores members in a vector, so adding a key
  // to state_ can move them and leave an earlier reference dangling.
  Json& rec = record(key);
  const int64_t cursor = storedCount(rec, "cursor");
  rec["cursor"] = cursor + surveys;
  // Moves by one even when two routes were picked, so successive rounds overlap: A and B, then B
  // and C.
  rec["paidCursor"] = picked.empty() ? paid : paid + 1;
  rec["last"] = now();
  rec["seen"] = now();
  {
    Task<void> saving = io_->save(state_);
    co_await std::move(saving);
  }
  if (!valid()) co_return;

  Json samples = Json::array();
  for (int64_t j = 0; j < surveys; ++j) {
    const QualityNode& node = catalog->nodes[static_cast<size_t>(
        (cursor + j) % static_cast<int64_t>(catalog->nodes.size()))];
    Task<SurveyResult> surveying = io_->survey(node.host, token.token());
    SurveyResult result = co_await std::move(surveying);
    samples.push_back(surveySample(node.id, result));
    // Checked between surveys, so an invalidated round does not start the next one.
    if (!foreground_ || generation_ != generation || token.cancelled()) co_return;
  }

  std::vector<std::pair<Json, QualityRoute>> measured;
  if (!picked.empty() && profileAtStart) {
    const int64_t start = now();
    std::vector<std::string> tags;
    for (const auto& p : picked) tags.push_back(p.route.tag);
    Task<std::vector<ProbeRow>> probing = io_->probes(*profileAtStart, tags);
    std::vector<ProbeRow> rows = co_await std::move(probing);
    // Rows measured with a replaced profile are discarded along with the samples gathered so far.
    if (!valid() || profile_ != profileAtStart) co_return;
    for (const auto& p : picked) {
      if (auto sample = sampleFromRows(rows, p, start, now())) {
        // Copied here first, because the next statement moves the sample away.
        samples.push_back(*sample);
        measured.emplace_back(std::move(*sample), p.route);
      }
    }
  }

  {
    // Looks at the network once more: if it changed while measuring, networkRead() invalidates and
    // the samples are not submitted for the wrong one.
    Task<void> reading2 = networkRead();
    co_await std::move(reading2);
  }
  if (!valid() || samples.empty()) co_return;
  Task<bool> submitting = io_->submit(catalog->ticket, samples, token.token());
  const bool accepted = co_await std::move(submitting);
  // Scores are stored only for samples that were accepted. A refused round has still used its
  // allowance, which was saved earlier.
  if (!accepted || !valid()) co_return;

  // Looked up again, since state_ may have changed during the waits and the earlier reference may
  // no longer hold.
  Json& after = record(key);
  if (!after.contains("history") || !after["history"].is_object())
    after["history"] = Json::object();
  Json& history = after["history"];
  const int64_t t = now();
  quality_state::pruneHistory(history, t);
  for (const auto& [sample, route] : measured) {
    const bool ok = sample.at("ok").get<bool>();
    const int64_t ms = sample.at("ms").get<int64_t>();
    const int64_t transfer = sample.at("transfer_ms").get<int64_t>();
    // The right side of an assignment is evaluated first, so the old entry is read before
    // history[route.key] can insert a member and move the others.
    history[route.key] = quality_state::scoredEntry(json::member(history, route.key), ok, ms,
                                                    transfer, route.tech, t);
  }
  Task<void> saving = io_->save(state_);
  co_await std::move(saving);
}

// Names the best route for the present network, or nothing when the account, the link or the
// history gives no answer. Exceptions also end as nothing, so the caller needs no handler.
Task<std::optional<std::string>> AdaptiveMeasurements::preferred(int64_t accountId) {
  auto self = shared_from_this();
  try {
    if (!foreground_ || !session_ || session_->accountId != accountId) co_return std::nullopt;
    {
      Task<void> loading = ensureLoaded();
      co_await std::move(loading);
    }
    // Tested before the network is touched: without a proven route, no link or catalog read could
    // produce an answer.
    if (!quality_state::anyProven(state_)) co_return std::nullopt;
    {
      Task<void> reading = networkRead();
      co_await std::move(reading);
    }
    // Asked again because the account or the link may have changed during the two waits.
    if (!session_ || session_->accountId != accountId || !link_ || !link_->usable) {
      co_return std::nullopt;
    }
    // The network's name is part of the history key. It is reused for five minutes, and
    // invalidate() clears it, so a new link asks for it again.
    if (!catalogNetwork_ || now() - catalogMs_ > kCatalogReuseMs) {
      const uint64_t generation = generation_;
      CancelSource token;
      // The outer optional is empty on timeout, the inner one when there is no catalog; both must
      // hold a value below.
      Task<std::optional<std::optional<QualityCatalog>>> reading = withTimeout(
          scheduler_, kPreferredCatalogWaitMs, io_->catalog(*link_, session_, token.token()));
      auto catalog = co_await std::move(reading);
      const bool good =
          catalog && *catalog && generation_ == generation && foreground_ && !token.cancelled();
      // Stops a read that is still running after the timeout. This token is not stored in cancel_,
      // so an invalidation shows up through the generation instead.
      token.cancel();
      if (!good) co_return std::nullopt;
      catalogNetwork_ = (*catalog)->network;
      catalogMs_ = now();
    }
    const Json* networks = json::member(state_, "networks");
    const Json* rec = networks
                          ? json::member(*networks, networkKey(session_, *link_, *catalogNetwork_))
                          : nullptr;
    const Json* history = rec ? json::member(*rec, "history") : nullptr;
    if (!history) co_return std::nullopt;
    co_return quality_state::bestRoute(*history, now());
  } catch (...) {
    vesk::diag::caught("naming the preferred route");
    co_return std::nullopt;
  }
}

namespace {
std::shared_ptr<AdaptiveMeasurements>& slot() {
  static std::shared_ptr<AdaptiveMeasurements> measurements;
  return measurements;
}
}  // namespace

std::shared_ptr<AdaptiveMeasurements> adaptiveProvider() {
  auto& s = slot();
  // Created on first use, so an override set earlier means the default is not built.
  if (!s) s = AdaptiveMeasurements::create(std::make_shared<QualityIo>());
  return s;
}

void overrideAdaptiveProvider(std::shared_ptr<AdaptiveMeasurements> measurements) {
  auto& s = slot();
  // The replaced object is put in the background, which cancels its round even if others still
  // hold it. Passing null makes the next adaptiveProvider() call create a fresh default.
  if (s && s != measurements) s->foreground(false);
  s = std::move(measurements);
}

}  // namespace vesk
