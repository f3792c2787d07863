/*
 * Runs HTTP requests on libcurl's multi interface, driven by the GLib main loop. begin checks a
 * request and turns its proxy rule into routes, and attach starts a handle for the current route.
 * Socket and timer events then reach drive, which advances libcurl and has collectDone settle the
 * completer that fetch awaits. libcurl's callbacks and the phase timer hold raw pointers to the
 * InFlight, so it must stay owned until detach has removed both. A failed connect may start over
 * on the next route.
 */
#include "core/net/curl_transport.h"

#include <curl/curl.h>
#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "common/tls_leaf_check.h"
#include "core/async/completer.h"
#include "core/diag/log.h"
#include "core/net/proxy_rule.h"

namespace vesk::net {

namespace curl_detail {

// The stages of an attempt, each with its own time limit. The stage also decides what a failure
// means: during connect another route may be tried, later the server may already have the request.
enum class Phase { connect, send, receive, body };

// What the TLS hook said about the handshake of one request.
struct TlsVerdict {
  // Empty unless the check turned the certificate down. classify reads it before the curl code,
  // which would tell only of a general TLS failure.
  std::optional<std::string> refusal;
};

struct InFlight;

}  // namespace curl_detail

using namespace curl_detail;

namespace {

void globalInit() {
  // libcurl's global setup has to come before its other calls; a second transport built at the
  // same time waits here until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // With letters and digits, these are the characters HTTP allows in a token. Space, colon and
  // line breaks are not among them, so a method or header name cannot split the line it stands in.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

// A header value must not end the line early: that would let it add headers of its own.
bool isFieldValue(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the search set; a view made from the bare literal
  // would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are stripped at the back, which turns the blank line that closes a header block into
  // an empty view; onHeader relies on that.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<milliseconds> limitFor(const HttpLimits& limits, Phase phase) {
  switch (phase) {
    case Phase::connect:
      return limits.connect;
    case Phase::send:
      return limits.send;
    case Phase::receive:
      return limits.receive;
    case Phase::body:
      // Without a body limit the receive limit is used a second time: with 15 s, the headers get
      // 15 s and the body another 15 s from their end.
      return limits.body ? limits.body : limits.receive;
  }
  return std::nullopt;
}

// Receive and body share one error kind; the message tells them apart.
HttpError phaseTimeout(Phase phase, milliseconds limit) {
  const std::string ms = std::to_string(limit.count()) + " ms";
  switch (phase) {
    case Phase::connect:
      return HttpError(HttpErrorKind::connectTimeout, "The connection was not ready within " + ms);
    case Phase::send:
      return HttpError(HttpErrorKind::sendTimeout, "The request was not sent within " + ms);
    case Phase::receive:
      return HttpError(HttpErrorKind::receiveTimeout, "No response headers within " + ms);
    case Phase::body:
      return HttpError(HttpErrorKind::receiveTimeout, "The response body did not end within " + ms);
  }
  return HttpError(HttpErrorKind::other, "timed out");
}

}  // namespace

// Held by shared_ptr so that a running callback or a suspended fetch keeps it alive when the
// CurlTransport is destroyed meanwhile. After close, multi is null and begin refuses requests.
struct CurlTransport::Impl : std::enable_shared_from_this<Impl> {
  TransportConfig config;
  std::shared_ptr<const TlsHook> hook;
  CURLM* multi = nullptr;
  guint timer = 0;
  // GLib source ids, at most one per socket.
  std::map<curl_socket_t, guint> watches;
  // Owns the attempts in progress. detach erases the entry, so code that goes on using an InFlight
  // afterwards needs a shared_ptr of its own.
  std::map<CURL*, std::shared_ptr<InFlight>> active;
  bool closed = false;

  std::shared_ptr<InFlight> begin(HttpRequest request);
  void attach(const std::shared_ptr<InFlight>& f);
  void detach(InFlight& f);
  void drive(curl_socket_t socket, int events);
  void collectDone();
  // Settles a failed attempt: the next proxy route when connecting failed, else the end.
  void onFailure(const std::shared_ptr<InFlight>& f, HttpError error);
  void close();
};

namespace curl_detail {

// One request across all its proxy routes. attach resets what belongs to a single attempt, while
// request, routes, route and done carry over to the next.
struct InFlight {
  // Weak, since the owner's active map holds this object and a strong pointer back would make a
  // cycle.
  std::weak_ptr<CurlTransport::Impl> owner;
  HttpRequest request;
  std::vector<ProxyRoute> routes;
  size_t route = 0;
  CURL* easy = nullptr;
  // libcurl keeps a pointer to the list and makes no copy, so the list must last as long as the
  // handle.
  curl_slist* headerList = nullptr;
  curl_slist* connectToList = nullptr;
  size_t bodyOffset = 0;
  Phase phase = Phase::connect;
  guint phaseTimer = 0;
  Completer<HttpResponse> done;
  CancelRegistration cancelled;
  std::shared_ptr<TlsVerdict> verdict = std::make_shared<TlsVerdict>();
  int status = 0;
  bool interim = false;
  bool tooLarge = false;
  // Sends of this request on the wire, and whether an answer began since the last one.
  int sends = 0;
  bool answered = false;
  // The library was about to send the request again on a fresh connection.
  bool resendRefused = false;
  HttpHeaders headers;
  std::string body;
  // The sink was given this response's head / refused to go on.
  bool headSent = false;
  bool sinkStopped = false;
  char errorText[CURL_ERROR_SIZE] = {0};

  // An empty body counts as none: there is nothing to upload, and onProgress, which waits for a
  // total above 0, would not end the send phase.
  bool hasBody() const { return request.body && !request.body->empty(); }
  bool idempotent() const { return request.method == "GET" || request.method == "HEAD"; }
};

}  // namespace curl_detail

namespace {

void finish(const std::shared_ptr<InFlight>& f, const HttpError& error) {
  // Dropped before the waiter can run, so that a cancel issued by the waiter does not settle this
  // request again.
  f->cancelled.reset();
  f->done.fail(std::make_exception_ptr(error));
}

gboolean onPhaseTimeout(gpointer data) {
  auto* raw = static_cast<InFlight*>(data);
  // The source ends with this callback's return value. Forgetting its id first keeps detach, or
  // the enterPhase of a retry, from removing it a second time.
  raw->phaseTimer = 0;
  auto owner = raw->owner.lock();
  if (!owner) return G_SOURCE_REMOVE;
  auto it = owner->active.find(raw->easy);
  if (it == owner->active.end()) return G_SOURCE_REMOVE;
  // A copy, because onFailure detaches the request and so erases the map entry this iterator
  // points to.
  auto f = it->second;
  auto limit = limitFor(f->request.limits, f->phase).value_or(milliseconds(0));
  owner->onFailure(f, phaseTimeout(f->phase, limit));
  return G_SOURCE_REMOVE;
}

// Phases only move forward within one request on the wire; a redirect starts anew at
// its own connect (see onPrereq).
void enterPhase(InFlight& f, Phase phase) {
  f.phase = phase;
  // The old timer is replaced, not extended: a connect that took 14 of its 15 s still leaves the
  // next phase its full limit.
  if (f.phaseTimer) {
    g_source_remove(f.phaseTimer);
    f.phaseTimer = 0;
  }
  auto limit = limitFor(f.request.limits, phase);
  // The phase is recorded even without a limit, since classify and onFailure depend on it.
  if (!limit) return;
  // A negative limit becomes 0 and fires on a coming loop turn; a huge one is capped instead of
  // wrapping round to a short one.
  auto ms = std::clamp<int64_t>(limit->count(), 0, G_MAXUINT);
  f.phaseTimer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), onPhaseTimeout, &f, nullptr);
}

// Called before every send of the request. libcurl sends a request again on a fresh connection
// when a reused one closed before any answer, though the server may have acted on it; only GET
// and HEAD may be sent twice. A redirect is a new request and comes after an answer.
int onPrereq(void* user, char*, char*, int, int) {
  auto* f = static_cast<InFlight*>(user);
  // For a POST on a reused connection that dies unanswered, the first call raises sends to 1 and
  // the second finds sends at 1 with answered false, so it aborts. After a redirect onHeader has
  // set answered, and the request passes.
  if (f->sends > 0 && !f->answered && !f->idempotent()) {
    f->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++f->sends;
  f->answered = false;
  enterPhase(*f, f->hasBody() ? Phase::send : Phase::receive);
  return CURL_PREREQFUNC_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* f = static_cast<InFlight*>(user);
  // The total is 0 until libcurl knows the upload size, which must not count as finished. A body
  // of 500 bytes moves on to receive once 500 are sent.
  if (f->phase == Phase::send && ultotal > 0 && ulnow >= ultotal) enterPhase(*f, Phase::receive);
  return 0;
}

// The Content-Length of the headers; 0 when absent or unreadable (the body limit still holds).
uint64_t declaredLength(const HttpHeaders& headers) {
  auto value = headers.get("Content-Length");
  // Nineteen digits reach at most 9999999999999999999, which still fits into 64 bits (about
  // 1.8e19), so the loop below cannot overflow.
  if (!value || value->empty() || value->size() > 19) return 0;
  uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Once per response on the wire; false when the sink refused it (the transfer stops).
bool sendHead(InFlight& f) {
  // Both onHeader and onBody call this; after the first time it just repeats whether the sink
  // still wants data.
  if (!f.request.sink || f.headSent) return !f.sinkStopped;
  f.headSent = true;
  bool more = false;
  try {
    // A sink without a head callback agrees by default. If the callback throws, `more` stays false
    // and the transfer stops; the exception must not pass through libcurl's C frames.
    more = !f.request.sink->head || f.request.sink->head(f.status, f.headers);
  } catch (...) {
    vesk::diag::caught("reading a response's head");
  }
  if (!more) f.sinkStopped = true;
  return more;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* f = static_cast<InFlight*>(user);
  const size_t len = size * count;
  // libcurl delivers one complete header line per call, the closing blank line included.
  std::string_view line = trimmed(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    f->answered = true;
    // A new response begins (an interim one, or the next hop of a redirect).
    size_t space = line.find(' ');
    int code = 0;
    // In "HTTP/1.1 204 No Content" the space is at index 8 and the digits at 9 to 11, so the line
    // needs at least 12 characters.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (size_t i = space + 1; i < space + 4; ++i) {
        char c = line[i];
        // A non-digit makes the code so negative that later digits cannot bring it back: "2x4"
        // runs 2, -1000, -9996 and ends as status 0.
        code = (c >= '0' && c <= '9') ? code * 10 + (c - '0') : -1000;
      }
    }
    f->status = code > 0 ? code : 0;
    f->interim = code >= 100 && code < 200;
    // Drops what an interim answer or an earlier redirect hop left, so the caller receives the
    // headers and body of the last response alone.
    f->headers.clear();
    f->body.clear();
    f->headSent = false;
  } else if (line.empty()) {
    // An interim answer leaves the receive timer running, as the real response is still due. The
    // phase test lets this block run once per send, because onPrereq moves the phase back for the
    // next hop.
    if (!f->interim && f->status > 0 && f->phase != Phase::body) {
      enterPhase(*f, Phase::body);
      if (f->request.maxBodyBytes && declaredLength(f->headers) > *f->request.maxBodyBytes) {
        // A return value other than len makes libcurl end with a write error; this flag lets
        // classify name the real cause.
        f->tooLarge = true;
        return 0;  // ends the transfer before any body byte is read
      }
      if (f->request.onHeaders) f->request.onHeaders();
    }
    // A redirect that is followed is no final response: its body never reaches the sink.
    const bool followed = f->request.followRedirects && f->status >= 300 && f->status < 400 &&
                          f->headers.has("Location");
    if (!f->interim && f->status > 0 && !followed && !sendHead(*f)) return 0;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so a value with colons of its own stays whole. A line without a
    // colon is ignored.
    f->headers.add(std::string(trimmed(line.substr(0, colon))),
                   std::string(trimmed(line.substr(colon + 1))));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* f = static_cast<InFlight*>(user);
  const size_t len = size * count;
  if (!f->request.sink) {
    // Tests the bytes really received, since Content-Length may be absent or count compressed
    // data. With a limit of 1000 and 900 held, a piece of 100 is taken and one of 101 ends the
    // transfer before it is stored.
    if (f->request.maxBodyBytes && f->body.size() + len > *f->request.maxBodyBytes) {
      f->tooLarge = true;
      return 0;
    }
    f->body.append(data, len);
    return len;
  }
  if (!sendHead(*f) || f->sinkStopped) return 0;
  bool more = false;
  try {
    more = !f->request.sink->chunk || f->request.sink->chunk(std::string_view(data, len));
  } catch (...) {
    vesk::diag::caught("reading a response's body");
  }
  if (!more) {
    f->sinkStopped = true;
    return 0;
  }
  return len;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* f = static_cast<InFlight*>(user);
  const std::string& body = *f->request.body;
  // The inner min keeps the subtraction from wrapping below zero. With 10 bytes, offset 8 and room
  // for 4, this returns 2 and then 0, which tells libcurl that the body has ended.
  size_t n = std::min(size * count, body.size() - std::min(f->bodyOffset, body.size()));
  std::copy_n(body.data() + f->bodyOffset, n, buffer);
  f->bodyOffset += n;
  return n;
}

// libcurl rewinds through this when it has to send the body again, for example after a 307
// redirect. An offset equal to the body size is allowed and makes the next read return 0.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* f = static_cast<InFlight*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > f->request.body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  f->bodyOffset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// libcurl makes one SSL_CTX per new connection and calls this before the handshake.
CURLcode onSslContext(CURL* easy, void* sslctx, void* user) {
  auto* f = static_cast<InFlight*>(user);
  auto owner = f->owner.lock();
  if (!owner) return CURLE_ABORTED_BY_CALLBACK;
  if (!owner->hook || !*owner->hook) return CURLE_OK;
  // The effective URL follows redirects; the certificate has to be checked against the host of
  // this connection, not the one first asked for.
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  auto url = Url::parse(effective ? effective : f->request.url);
  if (!url) return CURLE_SSL_CONNECT_ERROR;
  // The hook and the verdict outlive the transport's handle if need be: the SSL_CTX owns the
  // check and frees it with itself.
  auto check = [hook = owner->hook, verdict = f->verdict](
                   std::span<const std::uint8_t> der,
                   std::string_view host) -> std::optional<std::string> {
    std::optional<std::string> refusal;
    if (der.empty()) {
      refusal = "The peer sent no certificate";
    } else {
      try {
        refusal = (*hook)(der, host);
      } catch (...) {
        vesk::diag::caught("setting up TLS");
        // A hook that throws counts as a refusal, so an error in the check cannot let the
        // connection through.
        refusal = "The certificate check failed";
      }
    }
    if (refusal) verdict->refusal = *refusal;
    return refusal;
  };
  // If the check cannot be installed the connection fails, rather than going ahead without it.
  if (!common::installLeafCheck(static_cast<SSL_CTX*>(sslctx), url->host, std::move(check))) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  return CURLE_OK;
}

gboolean onSocketReady(gint fd, GIOCondition condition, gpointer data) {
  auto* impl = static_cast<CurlTransport::Impl*>(data);
  // drive can resume a waiter that destroys the transport; this reference keeps the raw pointer
  // valid until the callback returns.
  auto keep = impl->shared_from_this();
  int events = 0;
  if (condition & G_IO_IN) events |= CURL_CSELECT_IN;
  if (condition & G_IO_OUT) events |= CURL_CSELECT_OUT;
  if (condition & (G_IO_ERR | G_IO_HUP)) events |= CURL_CSELECT_ERR;
  impl->drive(fd, events);
  // drive may already have removed this watch through onCurlSocket. GLib ignores the return value
  // of a destroyed source, so that is harmless.
  return G_SOURCE_CONTINUE;
}

int onCurlSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto* impl = static_cast<CurlTransport::Impl*>(user);
  // A watch has fixed conditions, so a change of interest means a new one. On removal it must go
  // at once, as libcurl may close the descriptor and its number may be used again.
  if (auto it = impl->watches.find(socket); it != impl->watches.end()) {
    g_source_remove(it->second);
    impl->watches.erase(it);
  }
  if (what == CURL_POLL_REMOVE) return 0;
  int condition = G_IO_ERR | G_IO_HUP;
  if (what & CURL_POLL_IN) condition |= G_IO_IN;
  if (what & CURL_POLL_OUT) condition |= G_IO_OUT;
  impl->watches[socket] =
      g_unix_fd_add_full(G_PRIORITY_DEFAULT, socket, static_cast<GIOCondition>(condition),
                         onSocketReady, impl, nullptr);
  return 0;
}

gboolean onTimerFired(gpointer data) {
  auto* impl = static_cast<CurlTransport::Impl*>(data);
  // Cleared before drive, because libcurl may ask for a new timer in there and onCurlTimer would
  // then remove the source that is ending now.
  impl->timer = 0;
  auto keep = impl->shared_from_this();
  impl->drive(CURL_SOCKET_TIMEOUT, 0);
  return G_SOURCE_REMOVE;
}

// libcurl may not be driven from inside this callback, so the timer always fires later.
int onCurlTimer(CURLM*, long timeoutMs, void* user) {
  auto* impl = static_cast<CurlTransport::Impl*>(user);
  if (impl->timer) {
    g_source_remove(impl->timer);
    impl->timer = 0;
  }
  // The multi handle has a single timeout, so a new value replaces the old one. -1 asks just for
  // removal, and 0 means as soon as the loop comes round.
  if (timeoutMs >= 0) {
    impl->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(timeoutMs),
                                     onTimerFired, impl, nullptr);
  }
  return 0;
}

HttpError classify(const InFlight& f, CURLcode code) {
  std::string text = f.errorText[0] ? std::string(f.errorText) : curl_easy_strerror(code);
  // Our own flags come before the curl code, because libcurl reports such stops only in general
  // terms: an exceeded size limit, for one, arrives as a plain write error.
  if (f.verdict->refusal) {
    return std::move(
        HttpError(HttpErrorKind::connectionError, *f.verdict->refusal).withTlsHandshake());
  }
  if (f.tooLarge) {
    return HttpError(HttpErrorKind::badResponse,
                     "The response is larger than " +
                         std::to_string(f.request.maxBodyBytes.value_or(0)) + " bytes");
  }
  if (f.resendRefused) {
    return std::move(
        HttpError(HttpErrorKind::other, "The connection closed before an answer").withIoFailure());
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      // The body limit is a timer of ours; libcurl times out a body only for a stall.
      if (f.request.limits.stall && f.phase == Phase::body) {
        return HttpError(
            HttpErrorKind::receiveTimeout,
            "No data arrived within " + std::to_string(f.request.limits.stall->count()) + " ms");
      }
      // attach gives libcurl the same connect limit as the phase timer, so the caller gets the
      // same connectTimeout whichever fires first.
      auto limit = limitFor(f.request.limits, f.phase).value_or(milliseconds(0));
      return phaseTimeout(f.phase, limit);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return HttpError(HttpErrorKind::connectionError, text);
    case CURLE_SSL_CONNECT_ERROR:
      return std::move(HttpError(HttpErrorKind::connectionError, text).withTlsHandshake());
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpError(HttpErrorKind::badCertificate, text);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      // Before the connection was ready this is a failure to connect (a proxy or a TLS peer
      // that hung up); after it, the request may have reached the server.
      if (f.phase == Phase::connect) return HttpError(HttpErrorKind::connectionError, text);
      return std::move(HttpError(HttpErrorKind::other, text).withIoFailure());
    case CURLE_WRITE_ERROR:
      if (f.sinkStopped)
        return HttpError(HttpErrorKind::other, "The body sink stopped the transfer");
      return HttpError(HttpErrorKind::other, text);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError(HttpErrorKind::badResponse, text);
    default:
      return HttpError(HttpErrorKind::other, text);
  }
}

}  // namespace

std::shared_ptr<InFlight> CurlTransport::Impl::begin(HttpRequest request) {
  if (closed) throw HttpError(HttpErrorKind::cancelled, "Transport closed");
  if (request.cancel.cancelled()) throw HttpError(HttpErrorKind::cancelled, "Request cancelled");
  auto url = Url::parse(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    throw HttpError(HttpErrorKind::other, "Invalid request URL");
  }
  if (!isToken(request.method)) throw HttpError(HttpErrorKind::other, "Invalid request method");
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isToken(name) || !isFieldValue(value)) {
      throw HttpError(HttpErrorKind::other, "Invalid request header");
    }
  }
  // The request's own rule beats the configured lookup, and with neither the connection is direct.
  // The rule is worked out once, for the first URL; redirects followed by libcurl stay on the
  // chosen route.
  std::string rule = request.proxy      ? *request.proxy
                     : config.findProxy ? config.findProxy(*url)
                                        : std::string("DIRECT");
  auto routes = parseProxyRule(rule);
  if (!routes) throw HttpError(HttpErrorKind::other, "Invalid proxy rule");

  auto f = std::make_shared<InFlight>();
  f->owner = weak_from_this();
  f->request = std::move(request);
  f->routes = std::move(*routes);
  attach(f);

  std::weak_ptr<InFlight> weakFlight = f;
  std::weak_ptr<Impl> weakImpl = weak_from_this();
  // Captures weak pointers, because the registration is kept inside the InFlight and a strong one
  // would let it keep itself alive.
  f->cancelled = f->request.cancel.onCancel([weakFlight, weakImpl] {
    auto flight = weakFlight.lock();
    if (!flight) return;
    // Detaching first makes sure that no libcurl callback or phase timer reaches the request once
    // its waiter runs.
    if (auto impl = weakImpl.lock(); impl && flight->easy) impl->detach(*flight);
    finish(flight, HttpError(HttpErrorKind::cancelled, "Request cancelled"));
  });
  return f;
}

// Starts one attempt on the current route: the first from begin, later ones from onFailure. It
// clears what the last attempt left, and throws with the handle released if libcurl will not take
// it.
void CurlTransport::Impl::attach(const std::shared_ptr<InFlight>& f) {
  const HttpRequest& r = f->request;
  CURL* e = curl_easy_init();
  if (!e) throw HttpError(HttpErrorKind::other, "Could not start a request");
  f->easy = e;
  f->bodyOffset = 0;
  f->status = 0;
  f->interim = false;
  f->tooLarge = false;
  // Can restart at 0, since a retry follows only a failure in the connect phase, before onPrereq
  // has counted a send.
  f->sends = 0;
  f->answered = false;
  f->resendRefused = false;
  f->headers.clear();
  f->body.clear();
  f->headSent = false;
  f->sinkStopped = false;
  f->errorText[0] = 0;
  f->verdict->refusal.reset();

  curl_easy_setopt(e, CURLOPT_PRIVATE, f.get());
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this limit a redirect could lead to another protocol that libcurl supports.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, f->errorText);
  // A request cut off while its host name is still being resolved must not wait for the
  // resolver: the lookup thread is left to finish on its own (a quit waits on nothing).
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);

  const bool withBody = r.body.has_value();
  if (r.method == "GET" && !withBody) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD" && !withBody) {
    // HEAD needs its own option: set as a custom method, libcurl would wait for the body that
    // Content-Length announces and that does not come.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    // POST mode serves any method with a body, and the custom method below changes just the verb.
    // As no data pointer is set, libcurl fetches the body through onRead.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, f.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, f.get());
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers.fields()) {
    // In libcurl's list "Name:" removes a header, while "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl's own additions to a body request are not ours to send.
  if (withBody && !r.headers.has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  // Otherwise libcurl may hold back a larger body while it waits for an interim 100 answer.
  if (!r.headers.has("Expect")) list = curl_slist_append(list, "Expect:");
  f->headerList = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  // The empty string offers every encoding this libcurl can decode, and the body arrives decoded.
  // A caller who sets the header gets the bytes as sent.
  if (!r.headers.has("Accept-Encoding")) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

  const ProxyRoute& route = f->routes[f->route];
  // Only a direct connection is redirected: through a proxy the proxy is told the URL's host
  // and finds it itself (its routing rules go by host name).
  curl_slist* connectTo = nullptr;
  for (const auto& c : route.direct ? config.connectTo : std::vector<ConnectTo>{}) {
    // Port 0 is left blank, which libcurl reads as any port: a.test with port 0, sent to localhost
    // 8443, gives "a.test::localhost:8443".
    std::string line = c.host + ":" + (c.port ? std::to_string(c.port) : "") + ":" + c.toHost +
                       ":" + std::to_string(c.toPort);
    connectTo = curl_slist_append(connectTo, line.c_str());
  }
  f->connectToList = connectTo;
  if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);

  if (route.direct) {
    // An empty string, unlike an unset option, also stops libcurl from taking a proxy out of the
    // environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    std::string proxy = "http://" + route.host + ":" + std::to_string(route.port);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // The proxy's reply to CONNECT would otherwise reach onHeader and pass for the server's
    // answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }

  if (r.freshConnection) {
    // The first option takes no connection from the pool and the second puts none back; both are
    // needed to keep the request apart.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.maxRedirects));
  if (r.limits.stall) {
    // Below one byte per second for that long: nothing came.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts whole seconds here, so the limit is rounded up: 1500 ms becomes 2. At least 1
    // is set, as 0 would turn the check off.
    curl_easy_setopt(
        e, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<int64_t>(1, (r.limits.stall->count() + 999) / 1000)));
  }
  if (r.limits.connect) {
    // At least 1 ms, because libcurl takes 0 as its own default limit.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, r.limits.connect->count())));
  }

  if (!config.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, config.caFile.c_str());
    // Clears the default certificate directory, so that the given file is the whole trust store.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (hook) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, f.get());
    // A resumed session skips certificate verification and with it the hook.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, f.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, f.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, f.get());
  // Progress calls are off by default. Without them a request with a body would stay in the send
  // phase until the response headers end.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, f.get());

  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    detach(*f);
    throw HttpError(HttpErrorKind::other, "Could not start a request");
  }
  // Adding the handle merely schedules work; the transfer advances in a later drive, when
  // collectDone can find it here.
  active[e] = f;
  enterPhase(*f, Phase::connect);
}

// Ends an attempt without settling the request. The handle leaves the multi before it is freed,
// and the lists go last because libcurl points into them. Pointers are reset, so a second call
// does nothing.
void CurlTransport::Impl::detach(InFlight& f) {
  if (f.phaseTimer) {
    g_source_remove(f.phaseTimer);
    f.phaseTimer = 0;
  }
  if (f.easy) {
    active.erase(f.easy);
    if (multi) curl_multi_remove_handle(multi, f.easy);
    curl_easy_cleanup(f.easy);
    f.easy = nullptr;
  }
  curl_slist_free_all(f.headerList);
  f.headerList = nullptr;
  curl_slist_free_all(f.connectToList);
  f.connectToList = nullptr;
}

void CurlTransport::Impl::onFailure(const std::shared_ptr<InFlight>& f, HttpError error) {
  // Must come before attach, which overwrites the handle and list pointers. The phase survives
  // detach and is read next.
  detach(*f);
  const bool connectFailed = f->phase == Phase::connect &&
                             error.kind() != HttpErrorKind::cancelled && !f->verdict->refusal;
  // With two routes, a failure on route 0 passes (1 < 2) and moves on to route 1, while one there
  // does not (2 < 2) and ends the request. A refused certificate ends it on any route.
  if (connectFailed && f->route + 1 < f->routes.size() && !closed) {
    ++f->route;
    try {
      attach(f);
      return;
    } catch (const HttpError& e) {
      // If the next route cannot even be started, its error is reported and no further route is
      // tried.
      error = e;
    }
  }
  finish(f, error);
}

void CurlTransport::Impl::drive(curl_socket_t socket, int events) {
  if (!multi) return;
  int running = 0;
  curl_multi_socket_action(multi, socket, events, &running);
  collectDone();
}

void CurlTransport::Impl::collectDone() {
  std::vector<std::pair<std::shared_ptr<InFlight>, CURLcode>> ended;
  int left = 0;
  // Messages are copied out before any handle is detached, because removing a handle makes its
  // message invalid.
  while (CURLMsg* msg = multi ? curl_multi_info_read(multi, &left) : nullptr) {
    if (msg->msg != CURLMSG_DONE) continue;
    if (auto it = active.find(msg->easy_handle); it != active.end()) {
      ended.emplace_back(it->second, msg->data.result);
    }
  }
  // Settle everything first, then resume the waiters: a waiter may start requests, cancel
  // others or close the transport.
  std::vector<std::pair<std::shared_ptr<InFlight>, HttpResponse>> answered;
  std::vector<std::pair<std::shared_ptr<InFlight>, HttpError>> failed;
  for (auto& [f, code] : ended) {
    if (code != CURLE_OK) {
      failed.emplace_back(f, classify(*f, code));
      continue;
    }
    long status = 0;
    char* effective = nullptr;
    curl_easy_getinfo(f->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(f->easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string finalUrl = effective ? effective : f->request.url;
    detach(*f);
    if (status <= 0) {
      failed.emplace_back(f,
                          HttpError(HttpErrorKind::badResponse, "The response carried no status"));
      continue;
    }
    answered.emplace_back(f, HttpResponse{static_cast<int>(status), std::move(f->headers),
                                          std::move(f->body), std::move(finalUrl)});
  }
  for (auto& [f, error] : failed) {
    // A response without a status was detached above and goes straight to finish.
    if (f->easy) {
      onFailure(f, std::move(error));
    } else {
      finish(f, error);
    }
  }
  for (auto& [f, response] : answered) {
    f->cancelled.reset();
    f->done.complete(std::move(response));
  }
}

void CurlTransport::Impl::close() {
  if (closed) return;
  closed = true;
  // A copy, as detach erases from active and would break a loop over it.
  std::vector<std::shared_ptr<InFlight>> open;
  for (auto& [easy, f] : active) open.push_back(f);
  for (auto& f : open) detach(*f);
  // libcurl may still call onCurlSocket during the cleanup, so the remaining watches and the timer
  // are cleared after it.
  if (multi) curl_multi_cleanup(multi);
  multi = nullptr;
  for (auto& [socket, id] : watches) g_source_remove(id);
  watches.clear();
  if (timer) g_source_remove(timer);
  timer = 0;
  // Waiters come last: one that calls back in finds the transport fully closed, and a new request
  // is refused.
  for (auto& f : open) finish(f, HttpError(HttpErrorKind::cancelled, "Transport closed"));
}

CurlTransport::CurlTransport(TransportConfig config) : impl_(std::make_shared<Impl>()) {
  globalInit();
  impl_->config = std::move(config);
  if (impl_->config.tlsHook) impl_->hook = std::make_shared<const TlsHook>(impl_->config.tlsHook);
  impl_->multi = curl_multi_init();
  if (!impl_->multi) throw HttpError(HttpErrorKind::other, "Could not start the HTTP transport");
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETFUNCTION, onCurlSocket);
  // A raw pointer is enough, since close destroys the multi while Impl still exists.
  curl_multi_setopt(impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERFUNCTION, onCurlTimer);
  curl_multi_setopt(impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
}

// A suspended fetch shares impl_, so releasing it here would not end open requests; close does.
CurlTransport::~CurlTransport() { impl_->close(); }

Task<HttpResponse> CurlTransport::fetch(HttpRequest request) {
  // A copy in the coroutine's frame, so that fetch does not depend on the CurlTransport while it
  // is suspended.
  auto impl = impl_;
  auto flight = impl->begin(std::move(request));
  co_return co_await flight->done;
}

void CurlTransport::close() { impl_->close(); }

size_t CurlTransport::activeCount() const { return impl_->active.size(); }

}  // namespace vesk::net
