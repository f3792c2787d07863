// The attempt history, the failure records, their upload, and the route events of a connection
// that runs on an offline lease; the offline lease lookup.
#include <glib.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "common/hash.h"
#include "common/json_read.h"
#include "common/text.h"
#include "core/diag/log.h"
#include "core/net/app_api_client.h"
#include "core/net/http_client.h"
#include "core/net/retry_after.h"
#include "core/platform/prefs.h"
#include "features/android_auto/connection/container_answers.h"
#include "features/android_auto/connection/mobile_lease.h"
#include "features/android_auto/connection/route_containers.h"

namespace vesk {
namespace {

// Stores attempt events and connection failures locally, then uploads them in small batches, so
// that they outlast a lost network or a restart. note and saveFailure write a record and start
// flushFailures, which lets one drain run at a time and spaces them; drain removes a record once
// the service has settled it. For a connection on an offline lease, rememberOffline stores which
// route each tag stands for, and offlineEvents turns the engine's frames into notes with its help.
// The record also holds the last sequence number taken, so repeated frames are not noted twice.
constexpr int64_t kEventLifeMs = 604800000;
constexpr size_t kEventLimit = 128;
constexpr size_t kAttemptBatch = 16;
constexpr size_t kFailureBatch = 8;
constexpr int64_t kFlushGapMs = 30000;
constexpr int64_t kMaxRetrySeconds = 86400;
constexpr int64_t kDefaultRetrySeconds = 300;
constexpr int64_t kFailureRetryDefault = 60;
constexpr int64_t kFailureRetryMin = 30;
// Stored records are small; a larger text is not ours.
constexpr size_t kMaxRecordBytes = 1 << 20;

std::string randomUuid() {
  // The text belongs to the caller and must be released with g_free, hence the copy.
  gchar* text = g_uuid_string_random();
  std::string out(text);
  g_free(text);
  return out;
}

// Decimal digits only, saturating; none for anything else.
std::optional<int64_t> digitsSaturating(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so nothing overflows: at 922337203685477580 a further 7 gives
    // exactly INT64_MAX, while an 8 saturates. Once saturated, the value stays there for the
    // remaining digits.
    value = value > (INT64_MAX - (c - '0')) / 10 ? INT64_MAX : value * 10 + (c - '0');
  }
  return value;
}

// The recording time of an attempt key (the part after the prefix up to the next "_").
int64_t recordedAt(const std::string& key, size_t prefixLength) {
  std::string_view rest = std::string_view(key).substr(prefixLength);
  rest = rest.substr(0, rest.find('_'));
  int64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // An unreadable time counts as 0, the oldest possible, so note treats such a key as expired.
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return 0;
  return value;
}

// Rounds down where C++ division rounds toward zero: -1500 by 1000 gives -2, not -1. This keeps
// times before 1970 in the right second. b must not be 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<std::string> uuidV5(const std::string& space, const std::string& name) {
  uuid_t ns;
  if (uuid_parse(space.c_str(), ns) != 0) return std::nullopt;
  uuid_t out;
  uuid_generate_sha1(out, ns, name.data(), name.size());
  // Room for the 36 characters of a UUID and the closing zero.
  char text[37];
  uuid_unparse_lower(out, text);
  return std::string(text);
}

std::optional<std::string> RouteContainers::historyPrefix(const AuthAuthenticated& auth) const {
  auto claims = MobileLease::device(auth);
  if (!claims) return std::nullopt;
  // The closing "_" keeps prefixes apart: without it the records of generation 12 would also match
  // generation 1. Records of another device or generation are not seen under this prefix.
  return "dovi_attempt_" + std::to_string(auth.account.accountId) + "_" +
         std::to_string(claims->deviceId) + "_" + std::to_string(claims->generation) + "_";
}

int64_t RouteContainers::retryAt(const std::optional<std::string>& header, int64_t nowMs) {
  if (header) {
    const std::string_view value = trimAsciiSpace(*header);
    if (auto seconds = digitsSaturating(value)) {
      // Clamped before the multiplication, so even a saturated number cannot overflow. "0" waits 1
      // second and "90000" waits 86400.
      return nowMs + std::clamp<int64_t>(*seconds, 1, kMaxRetrySeconds) * 1000;
    }
    if (auto date = net::parseHttpDate(value, nowMs)) {
      // The first clamp only keeps the change to milliseconds from overflowing. The second sets
      // the range: a date in the past gives one second from now, a distant one a day.
      const int64_t dateMs = std::clamp<int64_t>(*date, INT64_MIN / 1000, INT64_MAX / 1000) * 1000;
      return std::clamp<int64_t>(dateMs, nowMs + 1000, nowMs + kMaxRetrySeconds * 1000);
    }
  }
  return nowMs + kDefaultRetrySeconds * 1000;
}

Task<void> RouteContainers::note(AuthAuthenticated auth, std::string attemptId, std::string stage,
                                 NoteOptions options) {
  auto self = shared_from_this();
  try {
    auto prefix = historyPrefix(auth);
    if (!prefix || attemptId.empty()) co_return;
    const int64_t account = auth.account.accountId;
    // The event may belong to an account that is no longer in use. It is still stored, but with
    // transport "unknown" and no network key, since the current network is not known to be its
    // own.
    const bool current = accountId_ == account;
    const int64_t now = scheduler_.wallMs();

    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    const std::string eventId = options.eventId.value_or(randomUuid());
    event["eventId"] = eventId;
    event["attempt"] = attemptId;
    event["measuredAt"] = options.measuredAt.value_or(floorDiv(now, 1000));
    if (options.route) event["routeId"] = *options.route;
    event["stage"] = stage;
    event["transport"] = current && transport_ ? *transport_ : "unknown";
    if (current && networkKey_) event["networkKey"] = *networkKey_;
    if (options.reason) event["reason"] = *options.reason;

    Prefs& store = prefs();
    auto keys = store.keysWithPrefix(*prefix);
    // Keys start with their time after the prefix, so text order is time order as long as the
    // times have equally many digits. The loop below depends on it.
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < keys.size(); ++i) {
      const bool recent = recordedAt(keys[i], prefix->size()) >= now - kEventLifeMs;
      // Stops at the first key that is recent and leaves room for the new one. With 130 recent
      // keys the three oldest go, 127 stay, and the new event makes 128.
      if (recent && keys.size() - i < kEventLimit) break;
      store.remove(keys[i]);
    }
    store.setString(*prefix + std::to_string(now) + "_" + eventId, json::dump(event));
    // Not awaited: the caller goes on once the event is stored.
    if (!disposed_ && accountId_ == account)
      spawn(flushFailures(auth), "sending the stored failures");
  } catch (...) {
    vesk::diag::caught("noting a route outcome");
  }
}

Task<bool> RouteContainers::saveFailure(AuthAuthenticated auth, ContainerConnection connection,
                                        std::string phase, std::optional<std::string> routeId) {
  auto self = shared_from_this();
  try {
    if (!connection.failureReceipt || !connection.attemptIssuedAt) co_return false;
    const std::string& receipt = *connection.failureReceipt;
    // The same receipt, phase and route give the same key. A repeated report finds the record,
    // leaves its first time in place and still counts as saved.
    const std::string key = "dovi_failure_" + std::to_string(auth.account.accountId) + "_" +
                            sha256Hex(receipt + "|" + phase + "|" + routeId.value_or(""));
    Prefs& store = prefs();
    if (!store.contains(key)) {
      nlohmann::ordered_json record = nlohmann::ordered_json::object();
      record["receipt"] = receipt;
      record["phase"] = phase;
      if (routeId) record["routeId"] = *routeId;
      // Issue time plus the time elapsed since, so the wall clock of the device plays no part
      // here: issued at 1000 with 4500 ms elapsed gives 1004.
      record["measuredAt"] = *connection.attemptIssuedAt + connection.elapsedMs() / 1000;
      if (!store.setString(key, json::dump(record))) co_return false;
    }
    spawn(flushFailures(auth), "sending the stored failures");
    co_return true;
  } catch (...) {
    vesk::diag::caught("storing a connection failure");
    co_return false;
  }
}

Task<void> RouteContainers::flushFailures(AuthAuthenticated auth) {
  auto self = shared_from_this();
  if (flush_) {
    // A copy, because flush_ is reset when the drain ends while this caller is still waiting on
    // it.
    Completer<std::monostate> joined = *flush_;
    co_await joined;
    co_return;
  }
  const int64_t now = scheduler_.wallMs();
  if (disposed_ || accountId_ != auth.account.accountId ||
      (flushNotBefore_ && *flushNotBefore_ > now)) {
    co_return;
  }
  // Set before the drain starts, so a failed one is spaced too: after a flush at 100000 ms the
  // next starts at 130000 at the earliest. A 429 during the drain replaces this time.
  flushNotBefore_ = now + kFlushGapMs;
  Completer<std::monostate> done;
  flush_ = done;
  spawn(
      [](std::shared_ptr<RouteContainers> self, AuthAuthenticated auth,
         Completer<std::monostate> done) -> Task<void> {
        try {
          co_await self->drain(std::move(auth));
        } catch (...) {
          vesk::diag::caught("sending the stored failures");
          // A failed drain keeps its entries for the next one; the throttle stays.
        }
        // Reset before done is completed, so a caller resumed by it does not join a flush that is
        // already over.
        if (self->flush_ && self->flush_->sameAs(done)) self->flush_.reset();
        done.complete({});
      }(self, std::move(auth), done),
      "sending the stored failures");
  co_await done;
}

Task<void> RouteContainers::drain(AuthAuthenticated auth) {
  const int64_t account = auth.account.accountId;
  if (!api_) api_ = net::appApiClientProvider();
  Prefs& store = prefs();

  auto prefix = historyPrefix(auth);
  auto claims = MobileLease::device(auth);
  // Until a snapshot says that the service keeps an attempt history, the events stay stored. The
  // failure records further down do not depend on it.
  if (prefix && claims && snapshot_ && snapshot_->attemptHistory()) {
    auto keys = store.keysWithPrefix(*prefix);
    std::sort(keys.begin(), keys.end());
    // The oldest 16 go first; the rest wait for a later drain.
    if (keys.size() > kAttemptBatch) keys.resize(kAttemptBatch);
    if (!keys.empty()) {
      nlohmann::ordered_json events = nlohmann::ordered_json::array();
      for (const auto& key : keys) {
        auto text = store.getString(key);
        if (!text || text->size() > kMaxRecordBytes) continue;
        if (auto event = json::parseOrdered(*text); event && event->is_object()) {
          events.push_back(std::move(*event));
        }
      }
      nlohmann::ordered_json body = nlohmann::ordered_json::object();
      body["device"] = claims->deviceId;
      body["generation"] = claims->generation;
      body["events"] = std::move(events);
      net::HttpRequest req = request(auth, "/subscription/auto/container/attempt-history");
      req.body = json::dump(body);
      net::HttpResponse response = co_await api_->send(std::move(req));
      if (response.status == 204) {
        // The whole batch goes, including keys whose text was too large or unreadable and so was
        // not sent. With any other status all of them stay.
        for (const auto& key : keys) store.remove(key);
      } else if (response.status == 429) {
        flushNotBefore_ = retryAt(response.headers.get("retry-after"), scheduler_.wallMs());
      }
    }
  }

  auto failures = store.keysWithPrefix("dovi_failure_" + std::to_string(account) + "_");
  if (failures.size() > kFailureBatch) failures.resize(kFailureBatch);
  for (const auto& key : failures) {
    // The account can change during each request; its remaining records then wait until it is in
    // use again.
    if (disposed_ || accountId_ != account) break;
    auto text = store.getString(key);
    if (!text) continue;
    net::HttpRequest req = request(auth, "/subscription/auto/container/failure-history");
    req.body = *text;
    net::HttpResponse response = co_await api_->send(std::move(req));
    // The status and body together decide whether the service is done with the record, which may
    // also be the case without it having been accepted.
    if (failureRecordSettled(response.status, response.body)) {
      store.remove(key);
      continue;
    }
    if (response.status == 429) {
      const int64_t now = scheduler_.wallMs();
      const int64_t seconds =
          net::retryAfterSeconds(response.headers, now).value_or(kFailureRetryDefault);
      // At least 30 seconds and at most a day: a "retry-after" of 5 waits 30, and none waits 60.
      flushNotBefore_ =
          now + std::clamp<int64_t>(seconds, kFailureRetryMin, kMaxRetrySeconds) * 1000;
    }
    // The first record that is not settled ends the pass. It and those after it stay stored for a
    // later drain.
    break;
  }
}

Task<void> RouteContainers::rememberOffline(AuthAuthenticated auth, std::string attemptId,
                                            AutoProfile profile) {
  auto self = shared_from_this();
  try {
    auto prefix = historyPrefix(auth);
    if (!prefix) co_return;
    auto document = json::parseOrdered(profile.profile());
    const auto* meta = document ? json::member(*document, "meta") : nullptr;
    const auto* routes = meta ? json::member(*meta, "veskRoutes") : nullptr;
    // A profile that names no routes leaves the remembered lease as it is.
    if (!routes || !routes->is_object()) co_return;
    nlohmann::ordered_json tags = nlohmann::ordered_json::object();
    for (const auto& [tag, value] : routes->items()) {
      // Engine events name a tag, the history needs a route id. Entries without one are left out,
      // and events for their tags are skipped later.
      if (auto id = value.is_object() ? json::readString(value, "routeId") : std::nullopt) {
        tags[tag] = *id;
      }
    }
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["attempt"] = attemptId;
    const auto& revision = profile.routeDirectory().revision;
    record["revision"] = revision ? nlohmann::ordered_json(*revision) : nullptr;
    record["until"] = profile.expiresAt() ? nlohmann::ordered_json(*profile.expiresAt()) : nullptr;
    record["network"] = networkKey_ ? nlohmann::ordered_json(*networkKey_) : nullptr;
    record["transport"] = transport_ ? nlohmann::ordered_json(*transport_) : nullptr;
    record["tags"] = std::move(tags);
    // The record has no "engine" yet, which tells offlineEvents that no run has been tied to it.
    record["seq"] = 0;
    // Set in memory before the store is written, so this process can use the lease even when
    // storing fails.
    lease_ = record;
    leasePrefix_ = prefix;
    prefs().setString("dovi_active_lease_" + *prefix, json::dump(record));
  } catch (...) {
    vesk::diag::caught("storing the offline lease");
  }
}

void RouteContainers::forgetLease() {
  // leasePrefix_ stays set, so offlineEvents does not load the record again for this prefix, even
  // if removing it from the store failed.
  lease_.reset();
  if (!leasePrefix_) return;
  try {
    prefs().remove("dovi_active_lease_" + *leasePrefix_);
  } catch (...) {
    vesk::diag::caught("forgetting the offline lease");
  }
}

Task<void> RouteContainers::offlineEvents(AuthAuthenticated auth, std::string attemptId,
                                          nlohmann::json frame) {
  auto self = shared_from_this();
  auto prefix = historyPrefix(auth);
  auto epoch = json::readString(frame, "epoch");
  const nlohmann::json* events = json::member(frame, "routeEvents");
  if (!prefix || !epoch || !events || !events->is_array() || events->empty() || offlineBusy_) {
    co_return;
  }
  // note is awaited below, so a second frame could arrive halfway and take the same events. It is
  // dropped, not queued. Each way out from here must clear the flag, or later frames would be
  // ignored.
  offlineBusy_ = true;
  try {
    // The stored record is read once for each change of prefix, such as the first frame after a
    // start; later frames use lease_.
    if (prefix != leasePrefix_) {
      leasePrefix_ = prefix;
      lease_.reset();
      auto text = prefs().getString("dovi_active_lease_" + *prefix);
      if (text && text->size() <= kMaxRecordBytes) {
        if (auto stored = json::parseOrdered(*text); stored && stored->is_object()) {
          lease_ = std::move(stored);
        }
      }
    }
    auto until = lease_ ? json::readInt(*lease_, "until") : std::nullopt;
    if (!until) {
      offlineBusy_ = false;
      co_return;
    }
    // The end second itself is already over: with until 1000, a clock at 1000000 ms ends the
    // lease.
    if (*until <= floorDiv(scheduler_.wallMs(), 1000)) {
      // The lease is over: its record goes, and this frame has nothing more to give.
      forgetLease();
      offlineBusy_ = false;
      co_return;
    }
    nlohmann::ordered_json record = *lease_;
    const auto revision = json::readString(record, "revision");
    // The frame must come from the very routes and network the lease was stored for, and on
    // cellular; otherwise its tags could be resolved to the wrong routes.
    const bool matches = revision && json::readString(frame, "routeRevision") == revision &&
                         networkKey_ && json::readString(record, "network") == networkKey_ &&
                         transport_ && json::readString(record, "transport") == transport_ &&
                         *transport_ == "cellular";
    const auto* engine = json::member(record, "engine");
    const auto attempt = json::readString(record, "attempt");
    // Before any event was taken, the attempt id ties the frame to the lease. After that the
    // engine's epoch does, and the attemptId passed in is no longer compared.
    const bool sameRun = (!engine || engine->is_null())
                             ? attempt == attemptId
                             : (engine->is_string() && engine->get<std::string>() == *epoch);
    if (!matches || !sameRun || !attempt) {
      offlineBusy_ = false;
      co_return;
    }
    const int64_t startSeq = json::readInt(record, "seq").value_or(0);
    // Until a run's events were taken ("engine" unset) event 0 counts as new: the engine's
    // sequence starts at 0.
    const int64_t takenUpTo = (!engine || engine->is_null()) ? -1 : startSeq;
    int64_t seq = startSeq;
    bool taken = false;
    const auto* tags = json::member(record, "tags");
    for (const auto& event : *events) {
      if (!event.is_object()) continue;
      auto eventSeq = json::readInt(event, "seq");
      auto at = json::readInt(event, "at");
      auto tag = json::readString(event, "tag");
      auto phase = json::readString(event, "phase");
      // Events up to the stored number were taken before. With 5 stored, event 5 is skipped and
      // event 6 is noted.
      if (!eventSeq || *eventSeq <= takenUpTo || !at || !tag || !phase) continue;
      if (*phase != "route_selected" && *phase != "first_data" && *phase != "route_switched") {
        continue;
      }
      auto routeId = tags ? json::readString(*tags, *tag) : std::nullopt;
      if (!routeId || !isLowerHex(*routeId, 24)) continue;
      // The id is derived, not random: the same attempt, epoch and sequence number give the same
      // id whenever the event is seen. An attempt that is not a UUID gives none and the event is
      // skipped.
      auto eventId = uuidV5(*attempt, *epoch + "/" + std::to_string(*eventSeq));
      if (!eventId) continue;
      NoteOptions options;
      options.route = *routeId;
      options.measuredAt = floorDiv(*at, 1000);
      options.eventId = *eventId;
      co_await note(auth, *attempt, *phase, std::move(options));
      seq = *eventSeq;
      taken = true;
    }
    if (seq != startSeq || taken) {
      // Written once after the loop, not for each event. Storing the epoch ties the lease to this
      // engine run, so frames of another run are refused from now on.
      record["seq"] = seq;
      record["engine"] = *epoch;
      lease_ = record;
      prefs().setString("dovi_active_lease_" + *prefix, json::dump(record));
    }
  } catch (...) {
    vesk::diag::caught("sending the offline route events");
  }
  offlineBusy_ = false;
}

Task<std::optional<AutoProfile>> RouteContainers::offline(AuthAuthenticated auth,
                                                          bool afterNetworkError) {
  auto self = shared_from_this();
  const int64_t account = auth.account.accountId;
  // The lease is a fallback: it needs either a service found unreachable or a caller that has just
  // had a network error, and a cellular network.
  if (!(serviceUnreachable_ || afterNetworkError) || transport_ != "cellular" || disposed_ ||
      accountId_ != account) {
    co_return std::nullopt;
  }
  const uint64_t generation = generation_;
  Prefs* store = nullptr;
  try {
    store = &prefs();
  } catch (...) {
    vesk::diag::caught("sending the offline route events");
    co_return std::nullopt;
  }
  auto profile = co_await MobileLease::read(auth, "cellular", networkCountry_,
                                            {deps_.secureStore, store, &scheduler_});
  // Reading the lease can wait; a profile for a network or account left meanwhile must not be
  // handed out.
  if (!isCurrent(account, generation)) co_return std::nullopt;
  co_return profile;
}

}  // namespace vesk
