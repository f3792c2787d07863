/*
 * Asks for location consent and sends a coarse daily report of place and network kind. askOnceIn
 * stores that the question was put and whether the user agreed. reportIn hands that consent to the
 * location source, turns coordinates into a place through the region map, lets geoBody filter the
 * values and posts the result. Errors in either task end in logDropped instead of reaching the
 * caller.
 */
#include "features/geo/geo_report.h"

#include <glib.h>

#include <cstdlib>
#include <ctime>

#include "core/device/device_info.h"
#include "core/diag/log.h"
#include "core/i18n/unicode_text.h"
#include "core/net/api_options.h"
#include "core/net/app_api_client.h"
#include "core/net/http_client.h"
#include "core/platform/app_prefs.h"
#include "core/platform/prefs.h"
#include "features/android_auto/adaptive/quality_io.h"
#include "features/geo/linux_geo_source.h"

namespace vesk {
namespace {

// These keys carry the state between runs: the question was put, the user agreed, and the day and
// account of the last accepted report. Renaming one forgets its stored value, so a new kAskedKey
// would bring the question back.
constexpr const char* kAskedKey = "geo_asked_v1";
constexpr const char* kAgreedKey = "geo_agreed_v1";
constexpr const char* kSentKey = "geo_sent_v1";
constexpr size_t kMaxNameChars = 96;

// An empty text passes here and in isAsciiDigits, so callers check the length as well.
bool isAsciiLetters(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool isAsciiDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The trimmed name cut to its first 96 code points; empty when nothing is left.
std::string placeName(const std::optional<std::string>& raw) {
  if (!raw) return {};
  return clipText(trimSpaces(*raw), kMaxNameChars);
}

// "YYYY-MM-DD" of the UTC day of a wall-clock time in milliseconds.
std::string utcDate(int64_t wallMs) {
  // Whole seconds are enough for the day: 86400000 ms becomes 86400 s, which gives "1970-01-02".
  std::time_t seconds = static_cast<std::time_t>(wallMs / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return out;
}

// Rethrows the stored exception only to reach its message; nothing leaves this function.
void logDropped(const char* what, const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    g_debug("geo report: %s failed: %s", what, e.what());
  } catch (...) {
    vesk::diag::caught("sending the location report");
    g_debug("geo report: %s failed", what);
  }
}

}  // namespace

// Each value is checked by itself and left out when it does not fit, except the transport, which
// falls back to "other". With cc "de", no region, city "Berlin" and transport "vpn", the body is
// transport "other", cc "DE" and city "Berlin".
std::optional<nlohmann::ordered_json> geoBody(const GeoRaw& raw) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  const std::string transport = raw.transport.value_or("");
  body["transport"] = (transport == "wifi" || transport == "cellular" || transport == "ethernet" ||
                       transport == "other")
                          ? transport
                          : "other";
  if (raw.cc && raw.cc->size() == 2 && isAsciiLetters(*raw.cc)) {
    std::string cc = *raw.cc;
    for (char& c : cc) c = static_cast<char>(g_ascii_toupper(c));
    body["cc"] = cc;
  }
  std::string region = placeName(raw.region);
  if (!region.empty()) body["region"] = region;
  std::string city = placeName(raw.city);
  // A city goes in only beside a region or when a country code was given.
  if (!city.empty() && !(region.empty() && !raw.cc)) body["city"] = city;
  // The operator needs a cellular link and a code of 5 or 6 digits; on Wi-Fi it is left out even
  // if the source supplied one.
  if (transport == "cellular" && raw.op && (raw.op->size() == 5 || raw.op->size() == 6) &&
      isAsciiDigits(*raw.op)) {
    body["operator"] = *raw.op;
  }
  // "transport" is always present, so a single key means there is nothing about place or operator
  // to report.
  if (body.size() < 2) return std::nullopt;
  return body;
}

std::shared_ptr<GeoSource> GeoSource::platform() {
  // The variable counts by being set, whatever its value. A null source makes both askOnceIn and
  // reportIn return at once.
  if (std::getenv("VESK_TEST_MODE")) return nullptr;
  return std::make_shared<LinuxGeoSource>();
}

// The constructor is private, so make_shared cannot reach it. Shared ownership is required because
// askOnce and reportDaily call shared_from_this.
std::shared_ptr<GeoReport> GeoReport::create(Ports ports) {
  return std::shared_ptr<GeoReport>(new GeoReport(std::move(ports)));
}

Task<void> GeoReport::askOnce(GeoAskContext context) {
  return askOnceIn(shared_from_this(), std::move(context));
}

// Static with an owning `self`, so the report stays alive while the coroutine is suspended, even
// if its other owners let go.
Task<void> GeoReport::askOnceIn(std::shared_ptr<GeoReport> self, GeoAskContext context) {
  auto& ports = self->ports_;
  if (!ports.source || ports.prefs->getBool(kAskedKey).value_or(false)) co_return;
  std::exception_ptr failure;
  try {
    auto source = ports.source;
    std::string state = co_await source->state();
    // An absent service stores nothing, so the question comes again once it runs.
    if (state == "unavailable") co_return;
    // Settled only when the question is really asked (or cannot be, for good): a view that
    // has gone away asks again next time.
    if (state != "unknown" || !context.mounted || !context.mounted()) co_return;
    // Stored before the dialog opens, so quitting with the question on screen does not bring it
    // back; if the mark cannot be stored, the question is not shown.
    if (!ports.prefs->setBool(kAskedKey, true)) co_return;
    auto shown = context.showRationale();
    bool allowed = co_await std::move(shown);
    if (!allowed) co_return;
    // Consent is saved before the request, so an error in request() does not lose the user's
    // answer.
    ports.prefs->setBool(kAgreedKey, true);
    auto asked = source->request();
    co_await std::move(asked);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logDropped("consent", failure);
}

Task<void> GeoReport::reportDaily(AuthAuthenticated auth) {
  return reportIn(shared_from_this(), std::move(auth));
}

// A missing port or a failed reading gives "other", so the report can still go out without the
// network kind.
Task<std::string> GeoReport::transport() {
  if (!ports_.linkTransport) co_return "other";
  try {
    auto link = ports_.linkTransport();
    co_return co_await std::move(link);
  } catch (...) {
    vesk::diag::caught("reading the network kind");
    co_return "other";
  }
}

Task<void> GeoReport::reportIn(std::shared_ptr<GeoReport> self, AuthAuthenticated auth) {
  auto& ports = self->ports_;
  // Overlapping calls end here: until the first has stored its mark, a second would pass the mark
  // check too and send again.
  if (!ports.source || self->running_) co_return;
  self->running_ = true;
  std::exception_ptr failure;
  try {
    // Day and account form one mark, such as "1970-01-02:42", so another account or a new UTC day
    // allows a new report.
    const std::string mark =
        utcDate(ports.clock->wallMs()) + ":" + std::to_string(auth.account.accountId);
    if (ports.prefs->getString(kSentKey) != mark) {
      auto source = ports.source;
      auto reading = source->read(ports.prefs->getBool(kAgreedKey).value_or(false));
      std::optional<GeoFix> fix = co_await std::move(reading);
      if (fix) {
        RegionMap map = ports.loadMap();
        std::optional<RegionPlace> place;
        // Without both coordinates there is no place, yet an operator code on a cellular link can
        // still make a report.
        if (fix->lat && fix->lon) place = map.lookup(*fix->lat, *fix->lon);
        auto linkTask = self->transport();
        std::string transport = co_await std::move(linkTask);
        GeoRaw raw;
        if (place) {
          raw.cc = place->cc;
          raw.region = place->region;
          raw.city = place->city;
        }
        raw.op = fix->op;
        raw.transport = transport;
        if (auto body = geoBody(raw)) {
          net::HttpRequest request;
          request.method = "POST";
          request.url = "/app/geo";
          request.headers.set("Content-Type", "application/json");
          request.headers.set("Authorization", "Bearer " + auth.accessToken);
          request.body = body->dump();
          request.options.set(net::kAccountId, auth.account.accountId);
          auto api = ports.api;
          auto sent = api->send(std::move(request));
          net::HttpResponse response = co_await std::move(sent);
          // Only status 204 stores the mark; after any other status or an exception, the next call
          // tries again.
          if (response.status == 204) ports.prefs->setString(kSentKey, mark);
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after success and failure alike, since the catch above takes everything; left set, the
  // flag would block all later reports of this object.
  self->running_ = false;
  if (failure) logDropped("report", failure);
}

std::shared_ptr<GeoReport> geoReportProvider() {
  static std::shared_ptr<net::HttpClient> builtOn;
  static std::shared_ptr<GeoReport> report;
  auto api = net::appApiClientProvider();
  // Holding the client in builtOn keeps its address from being reused, so the comparison reliably
  // shows a change. A replaced report lives on until its running tasks finish.
  if (!report || builtOn != api) {
    builtOn = api;
    GeoReport::Ports ports;
    ports.api = api;
    ports.source = GeoSource::platform();
    ports.loadMap = [] { return RegionMap::load(); };
    // The network in use, read as the quality measurements read it; on the shared client.
    ports.linkTransport = [api]() -> Task<std::string> {
      QualityIo::Deps deps;
      deps.api = api;
      // Kept in the coroutine's frame so that it outlives the awaited reading.
      auto io = std::make_shared<QualityIo>(std::move(deps));
      auto reading = io->link();
      QualityLink link = co_await std::move(reading);
      co_return link.transport;
    };
    ports.prefs = &appPrefs();
    ports.clock = &MainLoopScheduler::instance();
    report = GeoReport::create(std::move(ports));
  }
  return report;
}

}  // namespace vesk
