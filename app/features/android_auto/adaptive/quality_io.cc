/*
 * Does the measurement component's outside work: HTTP calls to the service, timed fetches from
 * test hosts, the stored state and probe runs in a child process. A catalog is fetched for a link,
 * its hosts are surveyed one call at a time, and the samples go back under the catalog's ticket.
 * Each coroutine copies impl_ into a local, so the state it uses stays alive if the QualityIo is
 * destroyed while it waits. The probe run, its cancellation and the destructor meet in two shared
 * fields, the running child and the cancelled flag.
 */
#include "features/android_auto/adaptive/quality_io.h"

#include <glib.h>

#include <algorithm>
#include <stdexcept>

#include "common/hash.h"
#include "common/json_read.h"
#include "core/diag/log.h"
#include "core/net/api_options.h"
#include "core/net/app_api_client.h"
#include "core/net/desktop_tunnel_engine.h"
#include "core/platform/app_prefs.h"
#include "core/platform/child_process.h"
#include "core/platform/prefs.h"
#include "features/android_auto/adaptive/quality_state.h"
#include "vesk/deployment.h"

namespace vesk {

namespace {

constexpr int64_t kTestObjectBytes = 32768;
constexpr const char* kTestObjectPath = "/.well-known/vesk-quality-v1";
// One answer list for one tag; far more than any honest core prints.
constexpr size_t kProbeOutputCap = 1024 * 1024;

// Callers pass 1 as low for a good sample and 0 for a failed one. Headers that arrive within the
// starting millisecond therefore count as 1, and a span of 20000 is reported as 15000.
int64_t clampMs(int64_t ms, int64_t low) { return std::clamp<int64_t>(ms, low, 15000); }

std::vector<ProbeRow> objectRows(const nlohmann::ordered_json& list) {
  std::vector<ProbeRow> rows;
  for (const auto& entry : list) {
    if (entry.is_object()) rows.push_back(entry);
  }
  return rows;
}

}  // namespace

struct QualityIo::Impl {
  Deps deps;
  // Set from the child's start until its result is in; cancelProbes and the destructor kill
  // through it. It has room for one run at a time.
  std::shared_ptr<ChildProcess> running;
  // Set by cancelProbes and cleared when probeCandidate starts. It covers the time in which the
  // network is still being read and no child exists to kill.
  bool cancelled = false;

  Scheduler& scheduler() {
    return deps.scheduler ? *deps.scheduler : MainLoopScheduler::instance();
  }
  Prefs& prefs() { return deps.prefs ? *deps.prefs : appPrefs(); }
  std::shared_ptr<net::HttpClient> api() {
    // The provider is asked on first use and the client is kept in deps, so later calls share it.
    if (!deps.api) deps.api = net::appApiClientProvider();
    return deps.api;
  }
  const std::vector<std::string>& domains() {
    return deps.testDomains.empty() ? serviceTestDomains() : deps.testDomains;
  }
  std::string digest() {
    return deps.surveyDigest.empty() ? std::string(deployment::kQualityDigest) : deps.surveyDigest;
  }
  std::string corePath() {
    return deps.corePath.empty() ? DesktopTunnelEngine::defaultCorePath() : deps.corePath;
  }
};

QualityIo::QualityIo() : QualityIo(Deps{}) {}

QualityIo::QualityIo(Deps deps) : impl_(std::make_shared<Impl>()) { impl_->deps = std::move(deps); }

QualityIo::~QualityIo() {
  // A waiting coroutine can keep Impl alive beyond this object, so the child is ended here and not
  // left to Impl's own destruction.
  if (impl_->running) impl_->running->kill();
}

Task<QualityLink> QualityIo::link() { return readQualityLink(impl_->deps.network, false); }

Task<QualityLink> QualityIo::containerLink() { return readQualityLink(impl_->deps.network, true); }

Task<std::optional<QualityCatalog>> QualityIo::catalog(QualityLink link,
                                                       std::optional<QualitySession> session,
                                                       CancelToken cancel) {
  auto self = impl_;
  net::HttpRequest request;
  // With no extra characters allowed and UTF-8 off, all but unreserved characters are
  // percent-escaped: "a b" becomes "a%20b". The string belongs to this function and is freed once
  // the URL holds a copy.
  gchar* transport = g_uri_escape_string(link.transport.c_str(), nullptr, FALSE);
  request.url = std::string(session ? "/auto/quality/catalog/session" : "/auto/quality/catalog") +
                "?transport=" + transport;
  g_free(transport);
  if (session) {
    request.headers.set("Authorization", "Bearer " + session->accessToken);
    request.options.set(net::kAccountId, session->accountId);
  }
  // A redirect answer is taken as it stands, so it ends at the status check below and gives no
  // catalog.
  request.followRedirects = false;
  request.cancel = cancel;
  auto client = self->api();
  Task<net::HttpResponse> sending = client->send(std::move(request));
  net::HttpResponse response = co_await std::move(sending);
  if (response.status != 200) co_return std::nullopt;
  auto body = json::parse(response.body);
  if (!body) co_return std::nullopt;
  co_return QualityCatalog::decode(*body, self->domains());
}

nlohmann::ordered_json surveySample(const std::string& nodeId, const SurveyResult& result) {
  return {{"node", nodeId},  {"tech", "https"},       {"ok", result.ok},
          {"ms", result.ms}, {"bytes", result.bytes}, {"transfer_ms", result.transferMs}};
}

Task<SurveyResult> QualityIo::survey(std::string host, CancelToken cancel) {
  auto self = impl_;
  Scheduler& clock = self->scheduler();
  // A client of its own: direct, fresh, with the transport's ordinary TLS verification; the
  // environment's proxy settings are never read by the transport.
  auto transport = std::make_shared<net::HttpTransport>(self->deps.surveyTransport);
  auto client = net::HttpClient::create(transport);

  // What the callbacks share with the coroutine. The timer and the headers callback hold it
  // weakly, so one that fires after the survey has ended finds nothing to change.
  struct Watch {
    int64_t start = 0;
    std::optional<int64_t> headersAt;
    CancelSource stop;
  };
  auto watch = std::make_shared<Watch>();
  watch->start = clock.nowMs();
  // The caller's cancellation and the time limit both end in watch->stop, so the request needs
  // just that one token. The registration is held in a local until the cleanup at the end.
  auto cancelled = cancel.onCancel([watch, transport] {
    watch->stop.cancel();
    transport->close();
  });
  std::weak_ptr<Watch> weakWatch = watch;
  // This limit covers the whole survey, connecting and reading the body included; surveyConnectMs
  // bounds the connecting alone.
  TimerId limit = clock.after(self->deps.surveyLimitMs, [weakWatch] {
    if (auto w = weakWatch.lock()) w->stop.cancel();
  });

  net::HttpRequest request;
  request.url = "https://" + host + kTestObjectPath;
  // A compressed body would differ from the published object in both size and digest, so the plain
  // form is asked for.
  request.headers.set("accept-encoding", "identity");
  request.headers.set("cache-control", "no-cache");
  request.proxy = "DIRECT";
  // A reused connection would leave the time for connecting and the TLS handshake out of ms, and
  // samples could not be compared.
  request.freshConnection = true;
  request.followRedirects = false;
  request.limits.connect = std::chrono::milliseconds(self->deps.surveyConnectMs);
  request.maxBodyBytes = static_cast<size_t>(kTestObjectBytes);
  // The first call sets the time and later ones leave it, so ms and transferMs are split at one
  // fixed point.
  request.onHeaders = [weakWatch, &clock] {
    if (auto w = weakWatch.lock(); w && !w->headersAt) w->headersAt = clock.nowMs();
  };
  request.cancel = watch->stop.token();

  SurveyResult result;
  try {
    Task<net::HttpResponse> sending = client->send(std::move(request));
    net::HttpResponse response = co_await std::move(sending);
    // Taken before the digest is computed, so hashing does not count as transfer time.
    const int64_t end = clock.nowMs();
    auto length = response.headers.get("Content-Length");
    // An absent Content-Length is accepted, because the size of the body itself is checked below.
    const bool lengthOk = !length || *length == std::to_string(kTestObjectBytes);
    // The last condition turns a complete and correct answer into a failed sample when the limit
    // or the caller's cancellation came first. For a start at 1000, headers at 1120 and an end at
    // 1180, the result has ms 120 and transferMs 60.
    if (response.status == 200 && lengthOk && watch->headersAt &&
        static_cast<int64_t>(response.body.size()) == kTestObjectBytes &&
        sha256Hex(response.body) == self->digest() && !watch->stop.cancelled()) {
      result.ok = true;
      result.ms = clampMs(*watch->headersAt - watch->start, 1);
      result.bytes = kTestObjectBytes;
      result.transferMs = clampMs(end - *watch->headersAt, 1);
    }
  } catch (...) {
    vesk::diag::caught("surveying a test host");
    // Every failure is a failed sample.
  }
  // Reached after an exception as well as after an answer that missed a condition. A cancelled
  // survey also ends here, as a failed sample and not as an exception.
  if (!result.ok) {
    result = SurveyResult{false, clampMs(clock.nowMs() - watch->start, 0), 0, 0};
  }
  // Runs on success and failure alike, since the catch above lets nothing out. The timer and the
  // cancel registration go first, then the transport they could still act on.
  clock.cancel(limit);
  cancelled.reset();
  transport->close();
  co_return result;
}

Task<bool> QualityIo::submit(std::string ticket, nlohmann::ordered_json samples,
                             CancelToken cancel) {
  auto self = impl_;
  net::HttpRequest request;
  request.method = "POST";
  request.url = "/auto/quality/samples";
  request.headers.set("Content-Type", "application/json");
  nlohmann::ordered_json body = {{"ticket", std::move(ticket)}, {"samples", std::move(samples)}};
  request.body = json::dump(body);
  request.followRedirects = false;
  request.cancel = cancel;
  auto client = self->api();
  Task<net::HttpResponse> sending = client->send(std::move(request));
  net::HttpResponse response = co_await std::move(sending);
  co_return response.status == 204;
}

Task<nlohmann::ordered_json> QualityIo::load() {
  auto self = impl_;
  auto text = self->prefs().getString(kStateKey);
  if (!text) co_return nlohmann::ordered_json::object();
  auto value = quality_state::read(*text);
  // A missing key means that nothing is stored yet, but text that cannot be read is an error: an
  // empty object in its place would look like a fresh start to the caller.
  if (!value) throw std::runtime_error("The stored measurement state is unreadable");
  co_return std::move(*value);
}

Task<void> QualityIo::save(nlohmann::ordered_json state) {
  auto self = impl_;
  if (!self->prefs().setString(kStateKey, json::dump(state))) {
    throw std::runtime_error("The measurement state could not be stored");
  }
  co_return;
}

Task<std::vector<ProbeRow>> QualityIo::probeCandidate(std::string profile, std::string tag,
                                                      bool vpnActive) {
  auto self = impl_;
  // Cleared before the first wait, so that a cancelProbes during the network read is still seen by
  // the check after it.
  self->cancelled = false;
  Task<QualityLink> reading = containerLink();
  QualityLink link = co_await std::move(reading);
  if (self->cancelled || !link.usable || !link.adapter || link.adapter->empty())
    co_return std::vector<ProbeRow>{};

  nlohmann::ordered_json line = {{"profile", std::move(profile)},
                                 {"tags", nlohmann::ordered_json::array({std::move(tag)})},
                                 {"adapter", *link.adapter},
                                 {"vpnActive", vpnActive}};
  ChildOptions options;
  // The request is a single JSON line, closed by the newline.
  options.input = json::dump(line) + "\n";
  options.outputCap = kProbeOutputCap;
  options.utf8 = true;
  // Counted from the start, so a core that never reads a large request cannot hold us.
  options.limitMs = self->deps.probeLimitMs;
  std::shared_ptr<ChildProcess> child;
  try {
    child = std::make_shared<ChildProcess>(
        std::vector<std::string>{self->corePath(), "vesk-dovi-probe"}, std::move(options),
        self->scheduler());
  } catch (const ChildStartError&) {
    vesk::diag::caught("starting the probe run");
    co_return std::vector<ProbeRow>{};
  }
  self->running = child;
  Task<ChildResult> finishing = child->finish();
  ChildResult result = co_await std::move(finishing);
  child->kill();
  // Clears the field just when it still names this child, so a run started in the meantime stays
  // within reach of cancelProbes.
  if (self->running == child) self->running.reset();

  if (result.exitCode != 0 || !result.output || result.inputFailed)
    co_return std::vector<ProbeRow>{};
  auto value = json::parseOrdered(*result.output);
  if (!value || !value->is_array()) co_return std::vector<ProbeRow>{};
  co_return objectRows(*value);
}

Task<void> QualityIo::cancelProbes() {
  auto self = impl_;
  // The flag stops a run that has no child yet, and the kill stops one that has. Both come before
  // the channel is awaited, so a slow or failing channel cannot delay them.
  self->cancelled = true;
  if (auto child = self->running) child->kill();
  if (!self->deps.vpnChannel) co_return;
  try {
    Task<nlohmann::ordered_json> call = self->deps.vpnChannel("cancelProbes", nullptr);
    co_await std::move(call);
  } catch (...) {
    vesk::diag::caught("cancelling the route probes");
    // No receiver or a failure on the channel: there is nothing else to stop.
  }
}

Task<std::vector<ProbeRow>> QualityIo::probes(std::string profile, std::vector<std::string> tags) {
  auto self = impl_;
  if (!self->deps.vpnChannel) co_return std::vector<ProbeRow>{};
  nlohmann::ordered_json answer;
  try {
    nlohmann::ordered_json args = {{"profile", std::move(profile)}, {"tags", std::move(tags)}};
    Task<nlohmann::ordered_json> call = self->deps.vpnChannel("probeRoutes", std::move(args));
    answer = co_await std::move(call);
  } catch (...) {
    vesk::diag::caught("probing routes");
    co_return std::vector<ProbeRow>{};
  }
  // Any other JSON type counts as no result, and inside an array the entries that are not objects
  // are left out.
  if (!answer.is_array()) co_return std::vector<ProbeRow>{};
  co_return objectRows(answer);
}

}  // namespace vesk
