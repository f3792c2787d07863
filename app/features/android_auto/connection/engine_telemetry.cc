/*
 * Turns the engine's traffic frames into reports that survive in the preferences until they are
 * sent. observe translates the frame's clock and tags, then journals hours, events and the latest
 * presence as separate entries; close journals the end of the report. Both pass their writes
 * through chain, which runs them one after another, and then start flush without waiting for it.
 * flush posts the account's due entries and removes those that are settled, while other answers
 * and exceptions set a back-off. The report state is keyed by account, receipt and epoch.
 */
#include "features/android_auto/connection/engine_telemetry.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/json_read.h"
#include "core/diag/log.h"
#include "core/net/api_options.h"
#include "core/net/app_api_client.h"
#include "core/net/http_client.h"
#include "core/net/retry_after.h"
#include "core/platform/app_prefs.h"
#include "core/platform/prefs.h"

namespace vesk {
namespace {

constexpr int64_t kPresenceWindowMs = 90000;
constexpr int64_t kThrottleMs = 30000;
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kHourDueMs = 900000;
// 14 days, measured from an entry's queued time.
constexpr int64_t kEntryLifeMs = 1209600000;
constexpr int64_t kFinalSeq = 9007199254740991;
constexpr int64_t kDefaultBackoffSeconds = 30;
constexpr int64_t kMinBackoffSeconds = 15;
constexpr int64_t kMaxBackoffSeconds = 86400;
constexpr int64_t kFailureBackoffMs = 30000;
// The core's clock values are cut to this range before any arithmetic (about 35 000 years of ms).
constexpr int64_t kTimeBound = int64_t{1} << 50;

// Two bounded values can be added and then multiplied by 1000 without overflow: 2^51 * 1000 is
// about 2.3e18, below the int64 limit of 9.2e18.
int64_t bounded(int64_t v) { return std::clamp(v, -kTimeBound, kTimeBound); }

std::string accountPrefix(int64_t account) {
  // The closing underscore keeps account 1 from matching the keys of account 12.
  return "dovi_engine_" + std::to_string(account) + "_";
}

// Rounds to the nearest integer, halves away from zero.
int64_t roundedHours(int64_t offsetMs) {
  return static_cast<int64_t>(std::llround(static_cast<double>(offsetMs) / kHourMs));
}

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::shared_ptr<DoviEngineTelemetry> DoviEngineTelemetry::create(Deps deps) {
  return std::shared_ptr<DoviEngineTelemetry>(new DoviEngineTelemetry(std::move(deps)));
}

DoviEngineTelemetry::DoviEngineTelemetry(Deps deps)
    : deps_(std::move(deps)),
      scheduler_(deps_.scheduler ? *deps_.scheduler : MainLoopScheduler::instance()) {
  tail_.complete({});
}

Prefs& DoviEngineTelemetry::prefs() {
  if (!prefs_) prefs_ = deps_.prefs ? deps_.prefs : &appPrefs();
  return *prefs_;
}

// The wait covers the writes queued earlier. An exception from work is swallowed here, so the
// caller goes on as if the write had succeeded, and mine completes in both cases or the chain
// would hang.
Task<void> DoviEngineTelemetry::chain(std::function<void()> work) {
  auto self = shared_from_this();
  Signal previous = tail_;
  Signal mine;
  tail_ = mine;
  co_await previous;
  try {
    work();
  } catch (...) {
    vesk::diag::caught("sending the engine telemetry");
    // A failed write loses that write only; the chain goes on.
    g_debug("engine telemetry: a journal write failed");
  }
  mine.complete({});
}

// A replaced entry keeps its old due time. An hour first saved at T is due at T + 900000 ms and
// stays so when rewritten at T + 600000; otherwise steady traffic would put off its sending for
// ever.
void DoviEngineTelemetry::saveEntry(const std::string& reportKey, const std::string& suffix,
                                    const nlohmann::ordered_json& body, int64_t due) {
  const std::string key = reportKey + "/" + suffix;
  if (auto text = prefs().getString(key)) {
    if (auto existing = TelemetryEntry::decode(*text)) due = existing->due;
  }
  TelemetryEntry entry{due, scheduler_.wallMs(), body};
  if (!prefs().setString(key, entry.encode())) throw std::runtime_error("journal write refused");
}

Task<void> DoviEngineTelemetry::observe(AuthAuthenticated auth, ContainerConnection connection,
                                        nlohmann::json frame, bool force) {
  auto self = shared_from_this();
  const auto& revision = connection.profile.routeDirectory().revision;
  auto epoch = json::readString(frame, "epoch");
  auto nativeTimeRaw = json::readInt(frame, "nativeTime");
  // Tags are resolved through the connection's table, so a frame for another route revision is
  // dropped whole.
  if (!connection.failureReceipt || !connection.attemptIssuedAt || !epoch || !nativeTimeRaw ||
      !revision || json::readString(frame, "routeRevision") != revision) {
    co_return;
  }
  const std::string receipt = *connection.failureReceipt;
  const int64_t nativeTime = bounded(*nativeTimeRaw);
  const int64_t anchored = *connection.anchoredNowMs();
  // With anchored 1000000 and nativeTime 400000 the offset is 600000, so a core time of 390000
  // becomes 990000.
  const int64_t offset = anchored - nativeTime;
  const int64_t floor = *connection.attemptIssuedAt * 1000;
  // Keeps times between the attempt's issue and now; the max holds the upper limit at or above the
  // lower one, which std::clamp requires.
  auto clamped = [&](int64_t coreTime) {
    return std::clamp(offset + bounded(coreTime), floor, std::max(floor, anchored));
  };

  const std::string key = accountPrefix(auth.account.accountId) + sha256Hex(receipt + "/" + *epoch);
  // A new key starts a new report and so lifts closed_; late frames of a closed report stop at the
  // check below.
  if (reportKey_ != key) {
    reportKey_ = key;
    account_ = auth.account.accountId;
    closed_ = false;
    // Below every "seq" the engine gives (they start at 0), so its first event is sent too.
    eventSeq_ = -1;
    lastWrite_ = 0;
    presenceRoute_.reset();
    hoursWritten_.clear();
  }
  if (closed_) co_return;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["engine"] = *epoch;
  body["receipt"] = receipt;
  body_ = body;

  auto routeOf = [&connection](const std::string& tag) -> std::optional<std::string> {
    auto it = connection.tags.find(tag);
    if (it == connection.tags.end()) return std::nullopt;
    return it->second;
  };

  std::optional<std::string> presenceRoute;
  int64_t presenceTime = 0;
  if (const auto* lastRx = json::member(frame, "lastRx"); lastRx && lastRx->is_object()) {
    for (const auto& [tag, value] : lastRx->items()) {
      auto route = routeOf(tag);
      auto t = json::asInt(value);
      if (!route || !t) continue;
      const int64_t at = bounded(*t);
      // Ages from 0 to 89999 ms count: with nativeTime 500000, a time of 410001 is accepted and
      // 410000 is not.
      if (nativeTime - at < 0 || nativeTime - at >= kPresenceWindowMs || at <= 0) continue;
      if (!presenceRoute || at > presenceTime) {
        presenceRoute = route;
        presenceTime = at;
      }
    }
  }

  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  int64_t highestSeq = eventSeq_;
  int64_t lastSeq = 0;
  if (const auto* list = json::member(frame, "routeEvents"); list && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      auto seq = json::readInt(item, "seq");
      auto at = json::readInt(item, "at");
      auto phase = json::readString(item, "phase");
      // Compared with the journaled mark, not with highestSeq, so the order of events inside one
      // frame does not cause any to be skipped.
      if (!seq || !at || !phase || *seq <= eventSeq_) continue;
      std::optional<std::string> route;
      if (const auto* tag = json::member(item, "tag"); tag && !tag->is_null()) {
        route = tag->is_string() ? routeOf(tag->get<std::string>()) : std::nullopt;
        if (!route) continue;
      }
      nlohmann::ordered_json event = nlohmann::ordered_json::object();
      event["seq"] = *seq;
      event["at"] = clamped(*at);
      event["phase"] = *phase;
      if (route) event["routeId"] = *route;
      events.push_back(std::move(event));
      highestSeq = std::max(highestSeq, *seq);
      lastSeq = *seq;
    }
  }

  // A new event or a change of presence route gets through at once; otherwise a frame is written
  // after 30 seconds or when forced.
  if (!force && events.empty() && presenceRoute == presenceRoute_ &&
      anchored - lastWrite_ < kThrottleMs) {
    co_return;
  }
  lastWrite_ = anchored;
  presenceRoute_ = presenceRoute;
  nlohmann::ordered_json presence = nlohmann::ordered_json::object();
  presence["at"] = anchored;
  if (presenceRoute) {
    presence["routeId"] = *presenceRoute;
    presence["receivedAt"] = clamped(presenceTime);
  }

  // Hours move by whole hours to stay on hour boundaries: an offset of 7190000 ms rounds to 2, and
  // hour 3600 becomes 10800 seconds.
  const int64_t shift = roundedHours(offset);
  std::vector<std::pair<int64_t, nlohmann::ordered_json>> hours;
  if (const auto* hourly = json::member(frame, "hourly"); hourly && hourly->is_array()) {
    for (const auto& item : *hourly) {
      if (!item.is_object()) continue;
      auto hour = json::readInt(item, "hour");
      auto rx = json::readInt(item, "rx");
      auto tx = json::readInt(item, "tx");
      if (!hour || !rx || !tx) continue;
      std::optional<std::string> route;
      const auto* tag = json::member(item, "tag");
      const bool untagged = !tag || tag->is_null() ||
                            (tag->is_string() && tag->get_ref<const std::string&>().empty());
      if (!untagged) {
        route = tag->is_string() ? routeOf(tag->get<std::string>()) : std::nullopt;
        if (!route) continue;
      }
      const int64_t h = shift * 3600 + bounded(*hour);
      // The hour must overlap the span from floor to anchored. With floor 5000000 ms, hour 3600
      // ends at 7200000 and stays, while hour 0 ends at 3600000 and goes.
      if (!((h + 3600) * 1000 > floor && h * 1000 <= anchored)) continue;
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      if (route) row["routeId"] = *route;
      row["hour"] = h;
      row["rx"] = *rx;
      row["tx"] = *tx;
      auto it =
          std::find_if(hours.begin(), hours.end(), [h](const auto& e) { return e.first == h; });
      if (it == hours.end()) {
        hours.emplace_back(h, nlohmann::ordered_json::array({std::move(row)}));
      } else {
        it->second.push_back(std::move(row));
      }
    }
  }
  const int64_t hourDue = scheduler_.wallMs() + kHourDueMs;

  // The work is named before the wait: a lambda inside an awaited expression is not safe with
  // every compiler's coroutines.
  std::function<void()> work = [&]() {
    for (const auto& [hour, rows] : hours) {
      const std::string text = json::dump(rows);
      auto written = hoursWritten_.find(hour);
      // Another observe may have switched the report while this work waited its turn;
      // hoursWritten_ then belongs to the new one and is neither read nor updated, but the rows
      // are still saved under their own key.
      if (reportKey_ == key && written != hoursWritten_.end() && written->second == text) continue;
      nlohmann::ordered_json entry = body;
      entry["hours"] = rows;
      saveEntry(key, "h" + std::to_string(hour), entry, hourDue);
      // Noted after the save, so a refused write is tried again with a later frame.
      if (reportKey_ == key) hoursWritten_[hour] = text;
    }
    if (!events.empty()) {
      nlohmann::ordered_json entry = body;
      entry["events"] = events;
      // The seq in the key keeps a later batch from replacing one not yet sent; due 0 makes it
      // ready for the next pass.
      saveEntry(key, "e" + std::to_string(lastSeq), entry, 0);
      if (reportKey_ == key) eventSeq_ = std::max(eventSeq_, highestSeq);
    }
    nlohmann::ordered_json live = body;
    live["presence"] = presence;
    saveEntry(key, "live", live, 0);
  };
  // The lambda refers to locals of this coroutine, so it has to be awaited before they go out of
  // scope.
  Task<void> written = chain(std::move(work));
  co_await std::move(written);
  spawn(flush(auth), "sending the engine telemetry");
}

Task<void> DoviEngineTelemetry::close(AuthAuthenticated auth,
                                      std::optional<ContainerConnection> connection) {
  auto self = shared_from_this();
  if (!connection || !reportKey_ || !body_ || account_ != auth.account.accountId ||
      connection->failureReceipt != json::readString(*body_, "receipt") || closed_) {
    co_return;
  }
  auto anchored = connection->anchoredNowMs();
  if (!anchored) co_return;
  // Set before the wait, so a later observe of this report cannot write a live entry over the
  // closing one.
  closed_ = true;
  const std::string key = *reportKey_;
  const nlohmann::ordered_json body = *body_;
  const int64_t at = *anchored;
  std::function<void()> work = [&]() {
    nlohmann::ordered_json live = body;
    live["presence"] = {{"at", at}, {"closed", true}};
    nlohmann::ordered_json final = nlohmann::ordered_json::object();
    final["seq"] = kFinalSeq;
    final["phase"] = "disconnected";
    final["at"] = at;
    live["events"] = nlohmann::ordered_json::array({final});
    TelemetryEntry entry{0, scheduler_.wallMs(), live};
    if (!prefs().setString(key + "/live", entry.encode())) {
      throw std::runtime_error("journal write refused");
    }
    // No more rows will be added, so the hours become due now instead of after their 15 minutes;
    // queued stays as it was.
    for (const auto& hourKey : prefs().keysWithPrefix(key + "/h")) {
      auto text = prefs().getString(hourKey);
      auto hour = text ? TelemetryEntry::decode(*text) : std::nullopt;
      if (!hour) continue;
      hour->due = 0;
      prefs().setString(hourKey, hour->encode());
    }
  };
  Task<void> written = chain(std::move(work));
  co_await std::move(written);
  spawn(flush(auth), "sending the engine telemetry");
}

Task<void> DoviEngineTelemetry::flush(AuthAuthenticated auth) {
  auto self = shared_from_this();
  // A call during a pass is dropped, not queued; what the running pass misses waits for a later
  // call.
  if (flushing_ || scheduler_.wallMs() < backoffUntil_) co_return;
  flushing_ = true;
  try {
    co_await runFlush(std::move(auth));
  } catch (...) {
    vesk::diag::caught("sending the engine telemetry");
    backoffUntil_ = scheduler_.wallMs() + kFailureBackoffMs;
  }
  flushing_ = false;
}

Task<void> DoviEngineTelemetry::removeUnchanged(std::string key, std::string text) {
  // Removes the entry unless a newer write replaced it meanwhile.
  std::function<void()> work = [this, &key, &text]() {
    // text is what was read before the request, so a live entry rewritten during the request
    // differs and stays to be sent.
    if (prefs().getString(key) == text) prefs().remove(key);
  };
  Task<void> removed = chain(std::move(work));
  co_await std::move(removed);
}

Task<void> DoviEngineTelemetry::runFlush(AuthAuthenticated auth) {
  if (!deps_.api) deps_.api = net::appApiClientProvider();
  auto keys = prefs().keysWithPrefix(accountPrefix(auth.account.accountId));
  // Live entries go first, so that if an answer ends the pass, the latest state has been tried
  // before older hours and events.
  std::stable_partition(keys.begin(), keys.end(),
                        [](const std::string& k) { return endsWith(k, "/live"); });
  for (const auto& key : keys) {
    auto text = prefs().getString(key);
    if (!text) continue;
    auto entry = TelemetryEntry::decode(*text);
    if (!entry) {
      // An entry that cannot be read would stop every later pass: it goes.
      Task<void> removed = removeUnchanged(key, *text);
      co_await std::move(removed);
      continue;
    }
    const int64_t now = scheduler_.wallMs();
    if (entry->queued <= now - kEntryLifeMs) {
      Task<void> removed = removeUnchanged(key, *text);
      co_await std::move(removed);
      continue;
    }
    if (now < entry->due) continue;

    net::HttpRequest req;
    req.method = "POST";
    req.url = "/subscription/auto/container/engine";
    req.headers.set("Authorization", "Bearer " + auth.accessToken);
    req.headers.set("Content-Type", "application/json");
    req.options.set(net::kAccountId, auth.account.accountId);
    req.followRedirects = false;
    req.maxBodyBytes = 65536;
    req.body = json::dump(entry->body);
    net::HttpResponse response = co_await deps_.api->send(std::move(req));
    const int status = response.status;
    std::optional<std::string> detail;
    if (status == 403 || status == 422) {
      if (auto doc = json::parse(response.body)) detail = json::readString(*doc, "detail");
    }
    // This one detail means the report itself was refused, so it is removed like an accepted one;
    // any other 403 or 422 backs off and keeps the entry.
    if (status == 204 ||
        ((status == 403 || status == 422) && detail == "invalid_dovi_engine_report")) {
      Task<void> removed = removeUnchanged(key, *text);
      co_await std::move(removed);
      continue;
    }
    const int64_t after = scheduler_.wallMs();
    const int64_t seconds =
        net::retryAfterSeconds(response.headers, after).value_or(kDefaultBackoffSeconds);
    // A wait of 5 seconds is raised to 15, a missing one becomes 30, and 100000 is cut to 86400.
    backoffUntil_ =
        after + std::clamp<int64_t>(seconds, kMinBackoffSeconds, kMaxBackoffSeconds) * 1000;
    break;
  }
}

}  // namespace vesk
