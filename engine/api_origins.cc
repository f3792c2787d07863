/*
 * Sends a request through whichever API host first proves healthy. roundTrip accepts only plain
 * https URLs for the primary host, lets selectHost run the race, then puts the winner's name into
 * the URL and sends the request. selectHost starts one detached thread per host; each posts its
 * result into a shared box, which the calling thread reads in order of arrival. Cancellations are
 * nested: the exchange is a child of the caller's, the race a child of the exchange, so a stop
 * from above reaches the probes while ending the race leaves the exchange alive.
 */
#include "engine/api_origins.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/json_read.h"
#include "engine/clock.h"
#include "engine/waiter.h"

namespace vesk::engine {
namespace {

struct Target {
  std::string scheme, host, port, user, password, rest;
  bool ok = false;
};

Target parseTarget(const std::string& url) {
  Target t;
  CURLU* u = curl_url();
  auto part = [u](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(u, which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  // Unknown schemes are let through the parser here; roundTrip then refuses whatever is not https.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    t.scheme = part(CURLUPART_SCHEME);
    t.host = part(CURLUPART_HOST);
    // Empty when the URL names no port. An explicit one is reported even if it is the default, so
    // ":443" is refused too.
    t.port = part(CURLUPART_PORT);
    t.user = part(CURLUPART_USER);
    t.password = part(CURLUPART_PASSWORD);
    t.ok = true;
  }
  curl_url_cleanup(u);
  return t;
}

// The same URL with another host; nothing else changes.
std::string withHost(const std::string& url, const std::string& host) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK) {
    char* value = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
  }
  curl_url_cleanup(u);
  return out;
}

// The race's answers: one place per host, so no task ever waits to answer.
struct RaceBox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> answers;
};

}  // namespace

DoviApiClient::DoviApiClient(ApiSettings settings)
    : settings_(std::make_shared<const ApiSettings>(std::move(settings))) {}

HttpsAnswer DoviApiClient::roundTrip(const HttpsCall& call, const Cancellation& cancel) const {
  HttpsAnswer none;
  Target target = parseTarget(call.url);
  if (!target.ok || target.scheme != "https" || target.host != settings_->primaryHost ||
      !target.port.empty() || !target.user.empty() || !target.password.empty()) {
    none.error = std::string(kUnexpectedDestination);
    return none;
  }
  // One limit for the whole exchange, the race included.
  SystemClock clock;
  Cancellation exchange = cancel.child(clock.nowMs() + settings_->exchangeLimitMs);
  HostChoice choice = selectHost(exchange);
  if (choice.host.empty()) {
    none.error = choice.error;
    return none;
  }
  HttpsCall copy = call;
  copy.url = withHost(call.url, choice.host);
  // The request gets what the race left over: with a limit of 15000 ms and a race of 3000 ms,
  // about 12000 ms remain.
  if (auto deadline = exchange.deadlineMs()) copy.timeLimitMs = *deadline - clock.nowMs();
  return sendHttps(copy, settings_->tls, exchange);
}

HostChoice DoviApiClient::selectHost(const Cancellation& cancel) const {
  SystemClock clock;
  Cancellation race = cancel.child(clock.nowMs() + settings_->raceLimitMs);
  auto box = std::make_shared<RaceBox>();
  const auto& hosts = settings_->hosts;
  // Starts are staggered by place in the list: with a step of 200 ms, the three hosts begin at 0,
  // 200 and 400 ms, which favours the earlier ones.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Late tasks finish on their own: they hold the box, the settings and the race.
    std::thread([box, race, client = *this, host = hosts[i],
                 delayMs = static_cast<std::int64_t>(i) * settings_->raceStepMs] {
      SystemClock clock;
      auto waiter = std::make_shared<Waiter>();
      // Cancelling the race wakes a thread that is still waiting for its turn, so it need not sit
      // out its delay.
      Listeners::Id sub = race.subscribe(waiter->notifier());
      const std::int64_t startAt = clock.nowMs() + delayMs;
      while (!race.done(clock) && clock.nowMs() < startAt) clock.wait(*waiter, startAt);
      race.unsubscribe(sub);
      std::string answer;
      if (!race.done(clock) && client.healthy(race, host)) answer = host;
      {
        std::lock_guard lock(box->mutex);
        // A failure is posted as an empty string, so the reader can count answers and tell when no
        // host is left to wait for.
        box->answers.push_back(std::move(answer));
      }
      box->cv.notify_all();
    }).detach();
  }

  Listeners::Id sub = race.subscribe([box] { box->cv.notify_all(); });
  HostChoice choice;
  {
    std::unique_lock lock(box->mutex);
    std::size_t taken = 0;
    for (;;) {
      // Answers are read before the deadline is looked at, so a healthy host already in the box
      // wins even if time has just run out.
      for (; taken < box->answers.size(); ++taken) {
        if (!box->answers[taken].empty()) {
          choice.host = box->answers[taken];
          break;
        }
      }
      if (!choice.host.empty()) break;
      // With an empty host list this holds at once, and the race ends as unavailable.
      if (taken == hosts.size()) {
        choice.error = std::string(kApiUnavailable);
        break;
      }
      if (race.done(clock)) {
        choice.error = race.cancelled() ? "race cancelled" : "race deadline exceeded";
        break;
      }
      std::int64_t waitMs = 1000;
      // At least 1 ms and at most a second: a cancellation signalled just before the wait begins
      // is still noticed on the next round.
      if (auto deadline = race.deadlineMs())
        waitMs = std::clamp<std::int64_t>(*deadline - clock.nowMs(), 1, 1000);
      box->cv.wait_for(lock, std::chrono::milliseconds(waitMs));
    }
  }
  race.unsubscribe(sub);
  // Ends the race on every way out; the losers' requests stop at once.
  race.cancel();
  return choice;
}

bool DoviApiClient::healthy(const Cancellation& cancel, const std::string& host) const {
  HttpsCall call;
  call.url = "https://" + host + "/v1/version";
  call.bodyLimit = settings_->versionBodyLimit;
  call.timeLimitMs = settings_->exchangeLimitMs;
  HttpsAnswer answer = sendHttps(call, settings_->tls, cancel);
  if (!answer.responded || answer.status != 200) return false;
  // Read through the limit: a longer body is cut there and then judged as it stands.
  if (!answer.bodyComplete && !answer.overLimit) return false;
  // A body cut at the limit passes only if the part kept is a complete JSON object by itself.
  auto doc = vesk::json::parse(answer.body);
  if (!doc || !doc->is_object()) return false;
  auto api = vesk::json::readString(*doc, "api_version");
  auto minApp = vesk::json::readString(*doc, "min_supported_app_version");
  return api && !api->empty() && minApp && !minApp->empty();
}

}  // namespace vesk::engine
