/*
 * Collects the load outcomes the engine reports, stores them per account, posts them in small
 * batches to the service under a ticket, and turns the recent ones into connection hints. A
 * session comes first and restores the stored rows; `profile` then supplies the directory and
 * ticket, without which `observe` drops its frames or `flush` has nothing to send under. Both
 * methods start a flush, which rearms itself by timer while work remains. The coroutines share one
 * state object and recheck it after waiting, since an account change can happen meanwhile.
 */
#include "features/android_auto/adaptive/load_learning.h"

#include <algorithm>
#include <climits>
#include <set>

#include "common/hash.h"
#include "common/json_read.h"
#include "core/async/cancel.h"
#include "core/diag/log.h"
#include "core/net/api_options.h"
#include "core/net/app_api_client.h"
#include "core/net/http_client.h"
#include "core/net/retry_after.h"
#include "core/platform/app_prefs.h"
#include "core/platform/prefs.h"
#include "features/android_auto/adaptive/load_probe_hints.h"
#include "features/android_auto/adaptive/quality_io.h"
#include "features/auth/auth_notifier.h"

namespace vesk {

namespace {

constexpr const char* kStoreKey = "vesk_load_outcomes_v1";
constexpr size_t kMaxStoredText = 196608;
constexpr size_t kMaxOutcomes = 96;
constexpr size_t kEventsLooked = 24;
constexpr size_t kUploadBatch = 8;
constexpr size_t kMaxHints = 4;
// Seven days: 7 * 24 * 3600 * 1000 ms. Older outcomes are neither sent nor kept when new ones
// arrive.
constexpr int64_t kWeekMs = 604'800'000;
constexpr int64_t kTicketLifeMs = 900'000;
constexpr int64_t kEmptyAckBackoffMs = 30'000;
constexpr int64_t kAckBackoffMs = 1'000;
constexpr int64_t kFailureBackoffMs = 30'000;
// Caps the service's wait before it is turned into milliseconds; 2147483647 * 1000 still fits in
// int64_t.
constexpr int64_t kMaxRetryAfterSeconds = 2147483647;

// Accepts exactly 32 characters from A-Z, a-z, 0-9, '_' and '-'. A missing ticket, or one of 31
// characters, counts as no ticket.
bool isTicket(const std::optional<std::string>& t) {
  if (!t || t->size() != 32) return false;
  for (char c : *t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Written into the stored document and compared on restore, so rows saved for one account are not
// loaded for another.
std::string ownerOf(int64_t accountId) { return qualityId("load/" + std::to_string(accountId)); }

// Goes through text to change the JSON type. Key order is lost, as nlohmann::json sorts its keys.
std::vector<nlohmann::json> plain(const std::vector<nlohmann::ordered_json>& list) {
  std::vector<nlohmann::json> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(nlohmann::json::parse(v.dump()));
  return out;
}

}  // namespace

// Held by shared_ptr so that a coroutine still waiting for a response can finish after its
// LoadLearning is gone.
struct LoadLearning::State {
  Ports ports;
  std::vector<LoadOutcome> outcomes;
  std::optional<QualitySession> session;
  std::optional<LoadDirectory> directory;
  std::optional<std::string> ticket;
  int64_t ticketUntil = 0;
  std::optional<int64_t> backoffUntil;
  // Set while a batch is in flight, which keeps a second flush from starting. An account change
  // clears it early, so an old upload may still be ending while a new one runs.
  std::shared_ptr<CancelSource> upload;
  std::optional<TimerId> flushTimer;
  // Raised on an account change and on dispose. Code that waited compares it with its own copy to
  // learn whether its result still belongs to the current account.
  uint64_t generation = 0;
  std::optional<std::string> engineEpoch;
  // The engine epoch last seen under the account that was left. Frames still carrying it are
  // ignored, so that account's events are not credited to the next one.
  std::optional<std::string> previousEpoch;
  // The directory revision for which `cachedHints` was computed; unset means the next `profile`
  // call computes them anew.
  std::optional<std::string> hintsRevision;
  // Events dated before this are refused by `observe`, as they may belong to an earlier account.
  int64_t switchTime = 0;
  std::vector<nlohmann::ordered_json> cachedHints;

  int64_t now() const { return ports.scheduler->wallMs(); }
  Prefs& prefs() const { return *ports.prefs; }

  LoadOutcome* find(const std::string& id) {
    for (auto& o : outcomes) {
      if (o.id() == id) return &o;
    }
    return nullptr;
  }

  void cancelTimer() {
    if (flushTimer) ports.scheduler->cancel(*flushTimer);
    flushTimer.reset();
  }

  // The store writes synchronously, so the chain of storage tasks is program order here and a
  // restore has always ended before anything waits for it.
  void restore(bool hadSession) {
    // Leaving an account deletes its rows, so only a session that follows no other one finds
    // something to restore.
    if (!session || hadSession) prefs().remove(kStoreKey);
    if (!session) return;
    auto text = prefs().getString(kStoreKey);
    if (!text) return;
    // An oversized document is never decoded.
    if (text->size() <= kMaxStoredText) {
      auto doc = json::parse(*text);
      const nlohmann::json* rows = doc ? json::member(*doc, "rows") : nullptr;
      if (doc && doc->is_object() &&
          json::readString(*doc, "owner") == ownerOf(session->accountId) && rows &&
          rows->is_array()) {
        const int64_t at = now();
        size_t looked = 0;
        for (const auto& row : *rows) {
          // Counts rows looked at, not rows accepted, so unreadable rows also use up the 96.
          if (looked++ == kMaxOutcomes) break;
          auto outcome = LoadOutcome::fromStorage(row, at);
          if (!outcome) continue;
          if (LoadOutcome* kept = find(outcome->id())) {
            *kept = std::move(*outcome);
          } else {
            outcomes.push_back(std::move(*outcome));
          }
        }
        return;
      }
    }
    // The document was oversized, malformed or another owner's. Moving the switch time to now also
    // keeps out events that happened before this moment.
    switchTime = now();
    prefs().remove(kStoreKey);
  }

  void save() {
    if (!session) return;
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["owner"] = ownerOf(session->accountId);
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& o : outcomes) rows.push_back(o.stored());
    doc["rows"] = std::move(rows);
    // A refused write only loses what a restart would have kept.
    prefs().setString(kStoreKey, json::dump(doc));
  }

  // Outcomes recorded under another directory revision don't count, because `flush` would skip
  // them too.
  bool hasPending() const {
    if (!directory) return false;
    for (const auto& o : outcomes) {
      if (!o.acknowledged() && o.revision() == directory->revision()) return true;
    }
    return false;
  }
};

namespace {

Task<void> flush(std::shared_ptr<LoadLearning::State> s);

// Overwrites the timer id, so an earlier timer must be cancelled first. The weak pointer keeps a
// waiting timer from prolonging the state's life, and a time already past fires without delay.
void armTimer(const std::shared_ptr<LoadLearning::State>& s, int64_t atMs) {
  std::weak_ptr<LoadLearning::State> weak = s;
  s->flushTimer = s->ports.scheduler->after(std::max<int64_t>(0, atMs - s->now()), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->flushTimer.reset();
    spawn(flush(self), "sending the load outcomes");
  });
}

// Sends at most one batch, oldest entries in the list first, and leaves the rest to the timer.
// With 20 pending outcomes and every id acknowledged, batches of 8, 8 and 4 go out about a second
// apart.
Task<void> flush(std::shared_ptr<LoadLearning::State> s) {
  const int64_t start = s->now();
  if (s->upload || !s->session || !s->directory || !s->ticket || s->ticketUntil <= start ||
      (s->backoffUntil && *s->backoffUntil > start)) {
    co_return;
  }
  std::vector<std::string> sent;
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& o : s->outcomes) {
    if (sent.size() == kUploadBatch) break;
    if (o.acknowledged() || o.revision() != s->directory->revision() || o.at() < start - kWeekMs) {
      continue;
    }
    sent.push_back(o.id());
    events.push_back(o.body());
  }
  if (sent.empty()) co_return;

  // Copies of what the batch was built from; the state may change during the wait below, and the
  // response is judged against these.
  const uint64_t generation = s->generation;
  const std::string ticket = *s->ticket;
  const LoadDirectory directory = *s->directory;
  auto upload = std::make_shared<CancelSource>();
  s->upload = upload;

  net::HttpRequest request;
  request.method = "POST";
  request.url = "/auto/quality/load";
  request.headers.set("Authorization", "Bearer " + s->session->accessToken);
  request.headers.set("Content-Type", "application/json");
  request.options.set(net::kAccountId, s->session->accountId);
  request.followRedirects = false;
  request.cancel = upload->token();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["ticket"] = ticket;
  body["events"] = std::move(events);
  request.body = json::dump(body);

  std::optional<net::HttpResponse> response;
  try {
    Task<net::HttpResponse> sending = s->ports.api->send(std::move(request));
    response = co_await std::move(sending);
  } catch (...) {
    vesk::diag::caught("sending the load outcomes");
    response.reset();
  }
  const int64_t now = s->now();
  // If the account, ticket or directory changed during the wait, the response is not applied. The
  // outcomes stay unacknowledged and can be sent again.
  const bool same = generation == s->generation && s->ticket == ticket && s->directory == directory;
  if (!response) {
    // Checked by generation alone: a failed send delays the same account even under a new ticket,
    // but must not delay another account.
    if (generation == s->generation) s->backoffUntil = now + kFailureBackoffMs;
  } else if (same) {
    const int status = response->status;
    auto doc = status == 200 ? json::parse(response->body) : std::nullopt;
    const nlohmann::json* acknowledged = doc ? json::member(*doc, "acknowledged") : nullptr;
    if (acknowledged && acknowledged->is_array()) {
      std::set<std::string> ids;
      for (const auto& v : *acknowledged) {
        if (auto id = json::asString(v)) ids.insert(*id);
      }
      // Only ids from this batch are marked. Those the service left out stay pending and go into a
      // later batch.
      for (const auto& id : sent) {
        if (ids.count(id) > 0) {
          if (LoadOutcome* o = s->find(id)) o->acknowledge();
        }
      }
      // An empty list waits 30 s rather than 1 s, so a batch the service acknowledges nothing of
      // is not repeated every second.
      s->backoffUntil = now + (ids.empty() ? kEmptyAckBackoffMs : kAckBackoffMs);
      s->save();
    } else if (status == 403 || status == 404 || status == 409) {
      // The service no longer takes outcomes under this ticket.
      s->ticket.reset();
    } else {
      // Also reached by a 200 without a usable `acknowledged` array. A Retry-After of 120 waits
      // 120 s; a missing one or 0 waits 30 s.
      auto seconds = net::retryAfterSeconds(response->headers, now);
      int64_t wait = 30;
      if (seconds && *seconds >= 1) wait = std::min(*seconds, kMaxRetryAfterSeconds);
      s->backoffUntil = now + wait * 1000;
    }
  }
  // After an account change `upload` may be empty or belong to a newer flush, whose marker and
  // timer must be left alone.
  if (s->upload == upload) {
    s->upload.reset();
    s->cancelTimer();
    // The timer lives only inside the ticket's life: past it nothing could be sent.
    if (s->ticket && s->backoffUntil && s->ticketUntil > *s->backoffUntil && s->hasPending()) {
      armTimer(s, *s->backoffUntil);
    }
  }
}

}  // namespace

LoadLearning::LoadLearning(Ports ports) : s_(std::make_shared<State>()) {
  if (!ports.scheduler) ports.scheduler = &MainLoopScheduler::instance();
  s_->ports = std::move(ports);
}

LoadLearning::~LoadLearning() { dispose(); }

// For the same account only the session, with its token, is replaced. Otherwise everything tied to
// the old account is dropped. The order matters: the epoch is saved before it is cleared, and
// `restore` comes last because it reads the new session and adds to the emptied list.
void LoadLearning::session(std::optional<QualitySession> next) {
  auto& s = *s_;
  std::optional<int64_t> before;
  if (s.session) before = s.session->accountId;
  std::optional<int64_t> after;
  if (next) after = next->accountId;
  const bool hadSession = s.session.has_value();
  s.session = std::move(next);
  if (before == after) return;
  if (hadSession) {
    s.previousEpoch = s.engineEpoch;
    s.switchTime = s.now();
  }
  s.engineEpoch.reset();
  newConnection();
  s.cancelTimer();
  if (s.ports.probeHints) s.ports.probeHints->clear();
  ++s.generation;
  if (s.upload) s.upload->cancel();
  s.upload.reset();
  s.ticket.reset();
  s.directory.reset();
  s.backoffUntil.reset();
  s.outcomes.clear();
  s.restore(hadSession);
}

// Takes new outcomes from an engine frame, but only if account, route revision and epoch fit the
// current state. Then it saves them and tries to send.
Task<void> LoadLearning::observe(int64_t accountId, nlohmann::json frame) {
  auto s = s_;
  if (!s->session || s->session->accountId != accountId || !s->directory) co_return;
  if (json::readString(frame, "routeRevision") != s->directory->revision()) co_return;
  const uint64_t generation = s->generation;
  const LoadDirectory directory = *s->directory;
  auto epoch = json::readString(frame, "epoch");
  if (!epoch || epoch->empty() || epoch == s->previousEpoch) co_return;
  s->engineEpoch = epoch;

  bool added = false;
  const nlohmann::json* events = json::member(frame, "loadEvents");
  if (events && events->is_array()) {
    const int64_t now = s->now();
    // Only the last 24 events are looked at: of 30, those at indexes 6 to 29.
    const size_t first = events->size() > kEventsLooked ? events->size() - kEventsLooked : 0;
    for (size_t i = first; i < events->size(); ++i) {
      auto outcome = LoadOutcome::parse((*events)[i], directory.revision(), now, false, &directory);
      if (!outcome || outcome->at() < s->switchTime) continue;
      // The known entry is kept, since replacing it would lose its acknowledged mark and send it
      // again.
      if (s->find(outcome->id())) continue;
      s->outcomes.push_back(std::move(*outcome));
      added = true;
    }
  }
  if (added) {
    const int64_t now = s->now();
    std::erase_if(s->outcomes, [now](const LoadOutcome& o) { return o.at() < now - kWeekMs; });
    // Beyond 96 the oldest go first, whether acknowledged or not.
    while (s->outcomes.size() > kMaxOutcomes) {
      auto oldest = std::min_element(s->outcomes.begin(), s->outcomes.end(),
                                     [](const auto& a, const auto& b) { return a.at() < b.at(); });
      s->outcomes.erase(oldest);
    }
    s->save();
  }
  if (generation == s->generation) co_await flush(s);
}

// Installs the directory and ticket that sending depends on, then returns up to four hints. The
// ticket's 15 minutes start again with each call, and a null directory stops both sending and
// observing.
Task<std::vector<nlohmann::ordered_json>> LoadLearning::profile(
    int64_t accountId, std::optional<LoadDirectory> directory, std::optional<std::string> ticket) {
  auto s = s_;
  if (!s->session || s->session->accountId != accountId)
    co_return std::vector<nlohmann::ordered_json>{};
  s->directory = std::move(directory);
  s->ticket = isTicket(ticket) ? ticket : std::nullopt;
  const int64_t now = s->now();
  s->ticketUntil = now + kTicketLifeMs;
  if (!s->directory) co_return std::vector<nlohmann::ordered_json>{};
  // Spawned rather than awaited, so the hints don't wait for the service's response.
  spawn(flush(s), "sending the load outcomes");
  // Outcomes observed since the first computation don't alter the hints until the revision changes
  // or `newConnection` is called.
  if (s->hintsRevision == s->directory->revision()) co_return s->cachedHints;

  // Pointers into `outcomes`; they hold because nothing below suspends or changes that list.
  std::vector<const LoadOutcome*> newest;
  for (const auto& o : s->outcomes) newest.push_back(&o);
  std::stable_sort(newest.begin(), newest.end(),
                   [](const LoadOutcome* a, const LoadOutcome* b) { return a->at() > b->at(); });
  std::vector<nlohmann::ordered_json> hints;
  std::set<std::string> seen;
  for (const LoadOutcome* o : newest) {
    if (hints.size() == kMaxHints) break;
    auto hint = o->hint(*s->directory, now);
    if (!hint) continue;
    std::string key = (*hint)["networkContext"].get<std::string>() + "/" +
                      (*hint)["direction"].get<std::string>();
    // Newest come first, so each pair of network context and direction keeps its most recent hint
    // and older ones are skipped.
    if (!seen.insert(key).second) continue;
    hints.push_back(std::move(*hint));
  }
  s->cachedHints = hints;
  s->hintsRevision = s->directory->revision();
  co_return hints;
}

// Asks the probe hints instead of the account's own outcomes, and leaves the stored directory and
// ticket as they are.
Task<std::vector<nlohmann::ordered_json>> LoadLearning::globalHints(
    int64_t accountId, std::optional<LoadDirectory> directory, std::optional<std::string> ticket) {
  auto s = s_;
  if (!s->session || s->session->accountId != accountId || !directory || !isTicket(ticket) ||
      !s->ports.probeHints) {
    co_return std::vector<nlohmann::ordered_json>{};
  }
  Task<std::vector<nlohmann::ordered_json>> reading =
      s->ports.probeHints->read(*s->session, std::move(*directory), *ticket);
  co_return co_await std::move(reading);
}

void LoadLearning::newConnection() {
  s_->hintsRevision.reset();
  s_->cachedHints.clear();
}

// Ends the work but leaves the stored document in place for a later restore. With the session
// gone, later `observe` and `profile` calls return at once.
void LoadLearning::dispose() {
  auto& s = *s_;
  s.cancelTimer();
  if (s.ports.probeHints) s.ports.probeHints->clear();
  ++s.generation;
  if (s.upload) s.upload->cancel();
  s.outcomes.clear();
  s.session.reset();
}

std::optional<std::map<std::string, std::string>> LoadLearning::preferredTags(
    const nlohmann::json& meta) {
  auto directory = LoadDirectory::parse(meta);
  if (!directory) return std::nullopt;
  return directory->preferredTags();
}

// `meta` is held by reference, so it must live until the coroutine has parsed it. If it doesn't
// parse, `profile` receives no directory and the result is empty.
Task<std::vector<nlohmann::json>> LoadLearning::profileHints(int64_t accountId,
                                                             const nlohmann::json& meta,
                                                             std::optional<std::string> ticket) {
  Task<std::vector<nlohmann::ordered_json>> hints =
      profile(accountId, LoadDirectory::parse(meta), std::move(ticket));
  co_return plain(co_await std::move(hints));
}

Task<std::vector<nlohmann::json>> LoadLearning::globalHints(int64_t accountId,
                                                            const nlohmann::json& meta,
                                                            std::optional<std::string> ticket) {
  Task<std::vector<nlohmann::ordered_json>> hints =
      globalHints(accountId, LoadDirectory::parse(meta), std::move(ticket));
  co_return plain(co_await std::move(hints));
}

std::vector<LoadOutcome> LoadLearning::outcomes() const { return s_->outcomes; }

namespace {
std::shared_ptr<LoadLearning>& overriddenLearning() {
  static std::shared_ptr<LoadLearning> learning;
  return learning;
}
}  // namespace

// Null brings the app's own instance back into use; the replaced one is not disposed here.
void overrideLoadLearningProvider(std::shared_ptr<LoadLearning> learning) {
  overriddenLearning() = std::move(learning);
}

// Returns the override if there is one, else builds the app's instance once. The current sign-in
// state is applied before connecting to the signal, which reports later changes.
std::shared_ptr<LoadLearning> loadLearningProvider() {
  if (auto overridden = overriddenLearning()) return overridden;
  static std::shared_ptr<LoadLearning> learning;
  if (!learning) {
    LoadLearning::Ports ports;
    ports.api = net::appApiClientProvider();
    ports.prefs = &appPrefs();
    auto io = std::make_shared<QualityIo>();
    ports.probeHints = std::make_shared<LoadProbeHints>(
        LoadProbeHints::Ports{ports.api, [io] { return io->link(); }, nullptr});
    learning = std::make_shared<LoadLearning>(std::move(ports));
    AuthNotifier& auth = authNotifierProvider();
    learning->session(qualitySessionFrom(auth.state()));
    std::weak_ptr<LoadLearning> weak = learning;
    // Lives as long as the process, as the one load learning does.
    auth.signalChanged().connect([weak](const AuthState& state) {
      if (auto self = weak.lock()) self->session(qualitySessionFrom(state));
    });
  }
  return learning;
}

}  // namespace vesk
