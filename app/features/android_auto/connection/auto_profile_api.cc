/*
 * Gets the Auto profile over HTTP and turns the answer into an AutoProfile or a typed failure.
 * get() asks for a preferred route, sends the request through fetch(), which does the retries, and
 * checks status and body before it reads the term and interval from the headers. withLoadHints()
 * then waits briefly for learned hints and writes those whose route ids have a tag into the
 * profile's meta, while the body as received is kept as the source. A preferred-route or hint wait
 * that fails or runs out counts as no answer.
 */
#include "features/android_auto/connection/auto_profile_api.h"

#include "common/text.h"

#include <algorithm>
#include <limits>

#include "common/json_read.h"
#include "core/async/completer.h"
#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/i18n/tr.h"
#include "core/model/failures.h"
#include "core/net/api_options.h"
#include "core/net/app_api_client.h"
#include "core/net/http_client.h"
#include "features/android_auto/adaptive/adaptive_measurements.h"
#include "features/android_auto/adaptive/load_learning.h"
#include "features/android_auto/connection/auto_access_error.h"

namespace vesk {
namespace {

constexpr int64_t kPreferredWaitMs = 1500;
constexpr int64_t kLoadHintsWaitMs = 500;
constexpr int64_t kProbeHintsWaitMs = 300;
// One wait fewer than kAttempts: attempt n sleeps for entry n - 1, and the last attempt does not
// sleep. Raising kAttempts needs more entries here, or the index runs past the end.
constexpr int64_t kRetryWaitsMs[] = {2000, 4000, 8000, 12000};
constexpr int kAttempts = 5;
constexpr int64_t kMaxExpiry = 8640000000000;
constexpr int64_t kMaxIntervalHours = 168;

std::string_view trim(std::string_view s) { return trimAsciiSpace(s); }

// Decimal digits as a non-negative number; none when empty, not digits or too large.
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, as signed overflow is undefined. After 922337203685477580
    // a further 7 still fits the int64 maximum, and an 8 gives none.
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The one "retry-after" value; none when absent. Several values fail, as the answer is then
// ambiguous.
std::optional<std::string> retryAfterOf(const net::HttpResponse& response) {
  auto all = response.headers.all("retry-after");
  if (all.size() > 1) throw FormatFailure("Several retry-after values");
  if (all.empty()) return std::nullopt;
  return all.front();
}

// A value that is not a whole number, such as an HTTP date, is treated like a missing header.
std::optional<int64_t> retryAfterSeconds(const net::HttpResponse& response) {
  auto value = retryAfterOf(response);
  return value ? auto_profile_headers::integerSeconds(*value) : std::nullopt;
}

std::string unavailableText() {
  return tr("Режим «Авто» временно недоступен. Попробуйте позже.",
            "Auto mode is temporarily unavailable. Please try again later.",
            "自动模式暂时不可用，请稍后再试。");
}

// A body that is JSON at all; a non-empty body that is not fails as the JSON reader does.
std::optional<nlohmann::json> decodeBody(const std::string& body) {
  if (body.empty()) return std::nullopt;
  auto doc = json::parse(body);
  if (!doc) throw FormatFailure("Auto profile answer: not JSON");
  return doc;
}

template <class T>
Task<std::optional<T>> within(Scheduler& scheduler, int64_t ms, Task<T> task) {
  try {
    co_return co_await withTimeout(scheduler, ms, std::move(task));
  } catch (...) {
    vesk::diag::caught("reading the connection profile");
    // A slow or failing source gives nothing; it never fails the fetch.
    co_return std::nullopt;
  }
}

}  // namespace

namespace auto_profile_headers {

// One leading sign is accepted, so "-5" gives -5. The digits are at most the int64 maximum, so the
// negation can't overflow.
std::optional<int64_t> integerSeconds(const std::string& value) {
  std::string_view s = trim(value);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto n = digits(s);
  if (!n) return std::nullopt;
  return negative ? -*n : *n;
}

// Walks the parts between semicolons: "upload=0; expire = 1700000000" gives 1700000000. The first
// "expire" with an all-digit value decides, even when it is out of range and gives none; a part
// such as "expires=5" or "expire=soon" is passed over.
std::optional<int64_t> expiry(const std::string& userinfo) {
  std::string_view rest = userinfo;
  for (;;) {
    const size_t end = rest.find(';');
    std::string_view part = trim(rest.substr(0, end));
    if (part.substr(0, 6) == "expire") {
      std::string_view value = trim(part.substr(6));
      if (!value.empty() && value.front() == '=') {
        value = trim(value.substr(1));
        if (auto n = digits(value)) {
          if (*n >= 1 && *n <= kMaxExpiry) return n;
          return std::nullopt;
        }
        // Digits too many for a number are no expiry either.
        if (!value.empty() &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return std::nullopt;
        }
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

std::optional<int64_t> refreshIntervalSeconds(const std::optional<std::string>& hours) {
  if (!hours) return std::nullopt;
  auto n = integerSeconds(*hours);
  if (!n || *n < 1) return std::nullopt;
  // Capped before the multiplication, so a huge value can't overflow: 24 hours give 86400 seconds,
  // 200 are cut to 168 and give 604800.
  return std::min(*n, kMaxIntervalHours) * 3600;
}

}  // namespace auto_profile_headers

// The scheduler is taken from ports_, not from the moved parameter, so ports_ must stay declared
// before scheduler_. It is held by reference and has to outlive this object.
AutoProfileApi::AutoProfileApi(Ports ports)
    : ports_(std::move(ports)),
      scheduler_(ports_.scheduler ? *ports_.scheduler : MainLoopScheduler::instance()) {}

Task<net::HttpResponse> AutoProfileApi::fetch(net::HttpRequest request) {
  for (int attempt = 1;; ++attempt) {
    std::optional<net::HttpResponse> response;
    std::optional<net::HttpError> failure;
    try {
      // The request is not moved, since a later attempt sends it again.
      Task<net::HttpResponse> sent = ports_.client->send(request);
      response = co_await std::move(sent);
    } catch (const net::HttpError& e) {
      // A cancelled request is not sent again. A network failure is retried only on the first
      // attempt; after a 503 and a retry it goes straight to the caller.
      if (e.kind() == net::HttpErrorKind::cancelled || attempt > 1) throw;
      failure = e;
    }
    // The wait stands outside the handler because co_await is not allowed inside a catch block.
    if (failure) {
      co_await sleep(scheduler_, kRetryWaitsMs[0]);
      continue;
    }
    const int status = response->status;
    if (attempt < kAttempts && (status == 502 || status == 503 || status == 504)) {
      auto after = retryAfterSeconds(*response);
      // The header only decides whether to try again; the wait comes from the table. Above 15
      // seconds the answer goes back at once, and get() passes the delay on in its error.
      if (!after || *after <= 15) {
        co_await sleep(scheduler_, kRetryWaitsMs[attempt - 1]);
        continue;
      }
    }
    co_return std::move(*response);
  }
}

Task<AutoProfile> AutoProfileApi::get(AuthAuthenticated user) {
  const int64_t accountId = user.account.accountId;
  std::optional<std::string> preferred;
  if (ports_.preferredRoute) {
    auto got = co_await within(scheduler_, kPreferredWaitMs, ports_.preferredRoute(accountId));
    // Three checks: the wait gave a result, the result names a route, and the name is not empty.
    if (got && *got && !(*got)->empty()) preferred = **got;
  }

  net::HttpRequest request;
  request.method = "GET";
  request.url = "/subscription/auto";
  request.followRedirects = false;
  request.options.set(net::kAccountId, accountId);
  request.headers.set("Authorization", "Bearer " + user.accessToken);
  request.headers.set("X-VESK-Auto-Capabilities", "awg31-v1, ss-v1, route-info-v1, load-v1");
  if (preferred) request.headers.set("X-VESK-Preferred-Route", *preferred);
  Task<net::HttpResponse> fetched = fetch(std::move(request));
  net::HttpResponse response = co_await std::move(fetched);

  const int status = response.status;
  std::optional<nlohmann::json> doc;
  // Other statuses are judged without their bodies, so an HTML error page under a 502 ends as an
  // AutoAccessError and not as a FormatFailure.
  if (status == 200 || status == 409) doc = decodeBody(response.body);
  // A 409 with any other detail falls through to the general "unavailable" error below.
  if (status == 409 && doc && json::readString(*doc, "detail") == "telegram_login_required") {
    throw TelegramLoginRequired();
  }
  if (status == 403) {
    throw AutoAccessError(
        [] {
          return tr("Ваша подписка неактивна.", "Your subscription is inactive.",
                    "您的订阅未激活。");
        },
        true);
  }
  if (status == 401) {
    throw AutoAccessError([] {
      return tr("Не удалось проверить доступ. Попробуйте ещё раз.",
                "Couldn't check your access. Please try again.", "无法验证您的访问权限，请重试。");
    });
  }
  // An empty body with status 200 leaves doc unset and ends here too. The delay is held to 5 to
  // 3600 seconds: 2 becomes 5, and 7200 becomes 3600.
  if (status != 200 || !doc) {
    std::optional<int64_t> delay = retryAfterSeconds(response);
    if (delay) delay = std::clamp<int64_t>(*delay, 5, 3600);
    throw AutoAccessError(&unavailableText, false, delay);
  }
  const nlohmann::json* outbounds = json::member(*doc, "outbounds");
  if (!outbounds || !outbounds->is_array() || outbounds->empty()) {
    throw AutoAccessError([] {
      return tr("Не удалось загрузить профиль режима «Авто».",
                "Couldn't load the Auto mode profile.", "无法加载自动模式配置。");
    });
  }

  AutoProfile::Fields f;
  if (auto userinfo = response.headers.get("subscription-userinfo")) {
    f.expiresAt = auto_profile_headers::expiry(*userinfo);
  }
  f.refreshIntervalSeconds =
      auto_profile_headers::refreshIntervalSeconds(response.headers.get("profile-update-interval"));
  // While this state is pending, retry-after replaces the interval in hours, held to 15 to 600
  // seconds. Without a usable retry-after the interval set above stays.
  if (response.headers.get("x-vesk-awg-state") == "pending") {
    if (auto after = retryAfterSeconds(response)) {
      f.refreshIntervalSeconds = std::clamp<int64_t>(*after, 15, 600);
    }
  }
  // Reached only by a body with outbounds, and handed over before any hints are added.
  if (ports_.profileSeen) ports_.profileSeen(accountId, response.body);
  // The body is copied, not moved, because the source below still needs it.
  Task<LoadHintsResult> hinted =
      withLoadHints(scheduler_, response.body, *doc, accountId, ports_.loadLearning,
                    response.headers.get("x-vesk-load-ticket"));
  LoadHintsResult hints = co_await std::move(hinted);
  f.profile = std::move(hints.profile);
  f.source = response.body;
  f.preferredRoute = preferred;
  const nlohmann::json* meta = json::member(*doc, "meta");
  f.routeDirectory = RouteDirectory::fromMeta(meta ? *meta : nlohmann::json());
  f.loadHints = std::move(hints.loadHints);
  f.loadProbeHints = std::move(hints.loadProbeHints);
  co_return AutoProfile(std::move(f));
}

// Without measurements both of their ports stay unset, and get() then sends no preferred route and
// reports no profile.
std::shared_ptr<AutoProfileApi> autoProfileApiProvider() {
  AutoProfileApi::Ports ports;
  ports.client = net::appApiClientProvider();
  // The measurements name the preferred route and learn every new profile text, which gives
  // their route steps something to measure.
  if (auto measurements = adaptiveProvider()) {
    ports.preferredRoute = [measurements](int64_t accountId) {
      return measurements->preferred(accountId);
    };
    ports.profileSeen = [measurements](int64_t accountId, const std::string& body) {
      measurements->profile(accountId, body);
    };
  }
  ports.loadLearning = loadLearningProvider();
  return std::make_shared<AutoProfileApi>(std::move(ports));
}

// The arguments other than the scheduler are taken by value, since a coroutine can outlive the
// caller's temporaries across its waits. The scheduler must live until the task ends.
Task<LoadHintsResult> withLoadHints(Scheduler& scheduler, std::string body, nlohmann::json decoded,
                                    int64_t accountId, std::shared_ptr<LoadHintSource> learning,
                                    std::optional<std::string> ticket) {
  LoadHintsResult result;
  const nlohmann::json* metaPtr = json::member(decoded, "meta");
  const nlohmann::json meta = metaPtr ? *metaPtr : nlohmann::json();
  std::optional<std::map<std::string, std::string>> tags;
  if (learning) {
    tags = learning->preferredTags(meta);
    // Both start now and run side by side; each wait has its own limit.
    auto loads = launch(learning->profileHints(accountId, meta, ticket));
    auto probes = launch(learning->globalHints(accountId, meta, ticket));
    if (auto got = co_await within(scheduler, kLoadHintsWaitMs, loads.wait())) {
      result.loadHints = std::move(*got);
    }
    // This limit starts when the first wait has ended, so the two together hold the profile back
    // for about 800 ms at most.
    if (auto got = co_await within(scheduler, kProbeHintsWaitMs, probes.wait())) {
      result.loadProbeHints = std::move(*got);
    }
  }
  // With nothing to add, the body goes back byte for byte, without a parse and dump. Hints that
  // arrived are still returned in the result, even when there are no tags.
  if (!tags || (result.loadHints.empty() && result.loadProbeHints.empty())) {
    result.profile = std::move(body);
    co_return result;
  }

  auto tagOf = [&tags](const nlohmann::json& hint, const char* key) -> std::optional<std::string> {
    auto id = json::readString(hint, key);
    if (!id) return std::nullopt;
    auto it = tags->find(*id);
    if (it == tags->end()) return std::nullopt;
    return it->second;
  };
  // Parsed a second time to keep the order of the members; the decoded document is a plain json,
  // which sorts them by key.
  auto document = json::parseOrdered(body);
  if (!document || !document->is_object()) {
    result.profile = std::move(body);
    co_return result;
  }
  // Indexing adds a null "meta" when there is none, and the next line turns anything but an object
  // into an empty one.
  nlohmann::ordered_json& metaOut = (*document)["meta"];
  if (!metaOut.is_object()) metaOut = nlohmann::ordered_json::object();
  // Goes through text because the two JSON types store objects differently. A member the hint
  // lacks is written as null.
  auto copy = [](const nlohmann::json& hint, const char* key) {
    const nlohmann::json* v = json::member(hint, key);
    return v ? nlohmann::ordered_json::parse(v->dump()) : nlohmann::ordered_json();
  };
  if (!result.loadHints.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& hint : result.loadHints) {
      auto route = tagOf(hint, "routeId");
      // A hint without a known tag is left out of the text but stays in result.loadHints.
      if (!route) continue;
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["networkContext"] = copy(hint, "networkContext");
      entry["route"] = *route;
      entry["until"] = copy(hint, "until");
      entry["direction"] = copy(hint, "direction");
      entry["bps"] = copy(hint, "bps");
      list.push_back(std::move(entry));
    }
    // Replaces a list the service sent, even when no hint had a tag and the new list is empty.
    // With no load hints at all, the service's list stays.
    metaOut["veskLoadHints"] = std::move(list);
  }
  if (!result.loadProbeHints.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& hint : result.loadProbeHints) {
      auto from = tagOf(hint, "fromId");
      auto route = tagOf(hint, "routeId");
      // A probe hint needs a tag for both ends, or it is left out.
      if (!from || !route) continue;
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      entry["from"] = *from;
      entry["route"] = *route;
      entry["until"] = copy(hint, "until");
      entry["direction"] = copy(hint, "direction");
      entry["network"] = copy(hint, "network");
      list.push_back(std::move(entry));
    }
    metaOut["veskLoadProbeHints"] = std::move(list);
  }
  // Both lists are part of AutoProfile's runtime key, so a change in the written hints changes
  // that key.
  result.profile = json::dump(*document);
  co_return result;
}

}  // namespace vesk
