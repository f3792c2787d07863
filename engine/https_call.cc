/*
 * Sends one request through libcurl and gathers the answer for the caller. sendHttps puts an
 * Exchange on its stack and hands it to the callbacks: onSslContext installs the origin check for
 * the handshake, onHeader and onBody fill the answer as bytes arrive, and onProgress stops the
 * transfer after a cancellation. A private multi handle drives the transfer, so that a
 * cancellation can interrupt the wait between steps. Failures come back as text in the answer's
 * error, and a status and headers can stand beside such an error when the transfer broke off
 * later.
 */
#include "engine/https_call.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/origin_marker.h"
#include "common/tls_leaf_check.h"
#include "engine/clock.h"

namespace vesk::engine {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The line end is dropped here as well, so the bare CRLF that closes a header block trims to
  // empty, which is how onHeader recognises it.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the callbacks of one exchange share; lives on the stack of sendHttps, which outlives the
// connection (no reuse, so the connection and its TLS context end with the exchange).
struct Exchange {
  const HttpsCall* call = nullptr;
  const TlsSettings* tls = nullptr;
  std::string host;
  HttpsAnswer answer;
  bool inHeaders = false;
};

// libcurl makes one TLS context per connection and calls this before the handshake.
CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // The exchange outlives the connection and its TLS context (no reuse).
  auto check = [ex](std::span<const std::uint8_t> der,
                    std::string_view host) -> std::optional<std::string> {
    TlsState state;
    state.serverName = std::string(host);
    // An empty certificate leaves the list empty, and verifyDoviOrigin then refuses a host that is
    // a listed front.
    if (!der.empty()) state.peerCertificates.emplace_back(der.begin(), der.end());
    // The check runs only once the chain verified.
    state.verifiedChain = true;
    std::string refusal = verifyDoviOrigin(state, *ex->tls);
    if (refusal.empty()) return std::nullopt;
    return refusal;
  };
  // Without the check installed the connection must fail, since a front's pairing would otherwise
  // go unchecked.
  if (!common::installLeafCheck(static_cast<SSL_CTX*>(sslctx), ex->host, std::move(check)))
    return CURLE_SSL_CONNECT_ERROR;
  return CURLE_OK;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim answers (1xx) leave nothing behind.
    ex->answer.headers.clear();
    ex->answer.responded = false;
    ex->inHeaders = true;
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    long status = 0;
    // Reads at most three digits: "HTTP/1.1 200 OK" gives 200. A line with no code gives 0, which
    // is below 200 and so does not count as a response.
    for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
      status = status * 10 + (rest[i] - '0');
    ex->answer.status = status;
    return n;
  }
  if (trim(line).empty()) {
    // The blank line after a 1xx status does not set responded; the next status line starts over.
    // Clearing inHeaders means that trailer fields after the body are ignored.
    if (ex->inHeaders && ex->answer.status >= 200) ex->answer.responded = true;
    ex->inHeaders = false;
    return n;
  }
  if (size_t colon = line.find(':'); colon != std::string_view::npos && ex->inHeaders) {
    ex->answer.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string& body = ex->answer.body;
  // The min keeps the unsigned subtraction from wrapping. With a limit of 10, 8 bytes held and 5
  // arriving, room is 2: two bytes are kept, overLimit is set and the transfer ends with a curl
  // error, so bodyComplete stays false. A limit of 0 refuses any body byte.
  const size_t room = ex->call->bodyLimit - std::min(ex->call->bodyLimit, body.size());
  if (n > room) {
    body.append(data, room);
    ex->answer.overLimit = true;
    return 0;  // ends the transfer: nothing past the limit is read
  }
  body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer, in which case the answer carries curl's own
  // error text rather than "cancelled".
  return static_cast<const Cancellation*>(user)->cancelled() ? 1 : 0;
}

struct Wake {
  std::mutex mutex;
  CURLM* multi = nullptr;
};

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string hostOf(std::string_view url) {
  CURLU* u = curl_url();
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

HttpsAnswer sendHttps(const HttpsCall& call, const TlsSettings& tls, const Cancellation& cancel) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Exchange ex;
  ex.call = &call;
  ex.tls = &tls;
  ex.host = hostOf(call.url);
  if (ex.host.empty()) {
    ex.answer.error = "bad URL";
    return ex.answer;
  }

  SystemClock clock;
  std::int64_t limitMs = call.timeLimitMs;
  // The earlier of the two ends wins: a limit of 15000 ms with a deadline 4000 ms away gives 4000.
  // Zero or less must stop here, because libcurl reads a timeout of 0 as no timeout.
  if (auto deadline = cancel.deadlineMs()) limitMs = std::min(limitMs, *deadline - clock.nowMs());
  if (cancel.cancelled() || limitMs <= 0) {
    ex.answer.error = "cancelled";
    return ex.answer;
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [name, value] : call.headers) {
    std::string line = name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // Only the headers we set; curl's own "Expect" would delay a posted body.
  if (call.hasBody) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  std::unique_ptr<curl_slist, SlistFree> connectTo;
  for (const auto& entry : tls.connectTo)
    connectTo.reset(curl_slist_append(connectTo.release(), entry.c_str()));

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, including those named in environment variables, which
  // libcurl would otherwise use.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &ex);
  if (!tls.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, tls.caFile.c_str());
  if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limitMs));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &cancel);
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (call.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so call must stay alive until the transfer ends. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  // A private multi handle only so that a cancellation wakes the wait at once.
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, e);
  auto wake = std::make_shared<Wake>();
  wake->multi = multi;
  Listeners::Id sub = cancel.subscribe([wake] {
    std::lock_guard lock(wake->mutex);
    if (wake->multi) curl_multi_wakeup(wake->multi);
  });
  CURLcode result = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int left = 0;
    // Messages are read before running is tested, since the transfer's result arrives in the same
    // pass that brings running to 0.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (cancel.cancelled()) break;
    if (auto deadline = cancel.deadlineMs(); deadline && clock.nowMs() >= *deadline) break;
    int waitMs = 1000;
    if (auto deadline = cancel.deadlineMs())
      waitMs = static_cast<int>(std::clamp<std::int64_t>(*deadline - clock.nowMs(), 1, 1000));
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  cancel.unsubscribe(sub);
  {
    // Unsubscribing does not stop a callback already copied for a notification, so multi is
    // cleared under the lock before the handle is destroyed; a late callback then finds null and
    // does nothing.
    std::lock_guard lock(wake->mutex);
    wake->multi = nullptr;
  }
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  if (!finished) {
    ex.answer.error = "cancelled";
    ex.answer.bodyComplete = false;
  } else if (result == CURLE_OK) {
    ex.answer.bodyComplete = ex.answer.responded;
  } else {
    ex.answer.error = curl_easy_strerror(result);
    ex.answer.bodyComplete = false;
  }
  if (!ex.answer.responded && ex.answer.error.empty()) ex.answer.error = "no response";
  return ex.answer;
}

std::string verifyDoviOrigin(const TlsState& state, const TlsSettings& tls) {
  const std::string name = lower(state.serverName);
  const std::string* origin = nullptr;
  for (const auto& [front, paired] : tls.frontOrigins) {
    // There is no early exit, so with a front listed twice the later entry decides. A host that is
    // not listed passes without a pairing check.
    if (lower(front) == name) origin = &paired;
  }
  if (!origin) return {};
  if (state.peerCertificates.empty() || !state.verifiedChain) return std::string(kUnverifiedOrigin);
  const auto& leaf = state.peerCertificates.front();
  if (!common::hasOriginMarker(std::span<const std::uint8_t>(leaf.data(), leaf.size()), *origin))
    return std::string(kUnverifiedOrigin);
  return {};
}

std::string headerValue(const HttpsAnswer& answer, std::string_view name) {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : answer.headers) {
    if (lower(key) == wanted) return value;
  }
  return {};
}

}  // namespace vesk::engine
