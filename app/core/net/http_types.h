// Requests, responses and failures of the HTTP stack.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/async/cancel.h"
#include "core/net/http_headers.h"
#include "core/net/request_options.h"

namespace vesk::net {

using std::chrono::milliseconds;

// Each limit bounds one phase of an attempt; an unset limit does not bound it.
struct HttpLimits {
  // From the start until the connection is ready (TCP, proxy tunnel and TLS); a reused
  // connection is ready at once.
  std::optional<milliseconds> connect{};
  // From the connection being ready until the whole request body is sent (no body: none).
  std::optional<milliseconds> send{};
  // From the request being sent until the response headers have arrived; also the whole
  // body after them, unless `body` is set.
  std::optional<milliseconds> receive{};
  // From the response headers until the end of the body.
  std::optional<milliseconds> body{};
  // The longest time without a received byte once the connection is ready (whole seconds,
  // rounded up): a long download may take its time as long as data keeps coming.
  std::optional<milliseconds> stall{};
};

// Takes the response body as it arrives instead of the response keeping it, so a body
// larger than memory can go to a file. A false answer (or a throw) stops the transfer,
// which then fails.
struct BodySink {
  // The final response's status and headers, before its first body byte.
  std::function<bool(int status, const HttpHeaders& headers)> head;
  // One piece of the body, in order.
  std::function<bool(std::string_view chunk)> chunk;
};

struct HttpRequest {
  std::string method = "GET";
  // Absolute; an HttpClient with a base URL also takes a path starting with "/".
  std::string url{};
  HttpHeaders headers{};
  std::optional<std::string> body{};
  RequestOptions options{};
  HttpLimits limits{};
  // Proxy rule: "DIRECT", "PROXY host:port", or several separated by ";" tried in order
  // (the next one only when connecting through the one before failed). Unset: the
  // transport's rule for the URL. The environment's proxy variables are never used.
  std::optional<std::string> proxy{};
  // A new connection that is closed after the response and never pooled.
  bool freshConnection = false;
  bool followRedirects = false;
  int maxRedirects = 5;
  // Which statuses are responses; unset: every status below 600.
  std::function<bool(int)> acceptStatus{};
  CancelToken cancel{};
  // A response whose declared length or body goes beyond this many bytes fails as a bad
  // response as soon as that is known, without reading further.
  std::optional<size_t> maxBodyBytes{};
  // Called when a response's headers have all arrived, before its body.
  std::function<void()> onHeaders{};
  // Set: the body goes here and the response's body stays empty. Each attempt on the wire
  // (a handler's repeat included) calls head again before its own body.
  std::shared_ptr<BodySink> sink{};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers{};
  std::string body{};
  // The URL that answered (after redirects, when followed).
  std::string url{};
};

enum class HttpErrorKind {
  connectionError,
  connectTimeout,
  sendTimeout,
  receiveTimeout,
  cancelled,
  badCertificate,
  badResponse,
  other,
};

const char* toString(HttpErrorKind kind);

class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}

  HttpErrorKind kind() const { return kind_; }
  // The TLS handshake failed (a refusal of the transport's TLS hook included).
  bool tlsHandshake() const { return tlsHandshake_; }
  // An I/O failure after the connection was up: reset, closed early, truncated.
  bool ioFailure() const { return ioFailure_; }
  // A response that the status rule refused (kind badResponse).
  const std::optional<HttpResponse>& response() const { return response_; }

  HttpError& withTlsHandshake() {
    tlsHandshake_ = true;
    return *this;
  }
  HttpError& withIoFailure() {
    ioFailure_ = true;
    return *this;
  }
  HttpError& withResponse(HttpResponse response) {
    response_ = std::move(response);
    return *this;
  }

 private:
  HttpErrorKind kind_;
  bool tlsHandshake_ = false;
  bool ioFailure_ = false;
  std::optional<HttpResponse> response_;
};

}  // namespace vesk::net
