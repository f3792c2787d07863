// The app's HTTP/1.1 transport over GnuTLS, driven by the GLib main loop (fd watches and
// timers), no threads of its own; host names resolve through GIO. Connections are pooled per
// transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http_adapter.h"
#include "core/net/url.h"

namespace vesk::net {

// Runs inside the TLS handshake for the peer's own certificate, after the ordinary chain and
// host-name checks passed, so before any request byte is sent. Answers a refusal text to
// stop the handshake, or nothing to accept. It must not send, cancel or close anything.
using TlsHook = std::function<std::optional<std::string>(std::span<const std::uint8_t> der,
                                                         std::string_view host)>;

// Sends connections for host (and port, 0: any) to toHost:toPort instead; the URL's host
// still names the server for SNI and verification.
struct ConnectTo {
  std::string host{};
  int port = 0;
  std::string toHost{};
  int toPort = 0;
};

struct TransportConfig {
  // PEM bundle that replaces the system's trust store; empty: the system's.
  std::string caFile{};
  // Applies to every connection of this transport, so a pooled connection was always
  // checked by the same hook.
  TlsHook tlsHook{};
  // Direct connections only; a proxy is told the URL's host.
  std::vector<ConnectTo> connectTo{};
  // The proxy rule for a request that states none; unset: "DIRECT".
  std::function<std::string(const Url&)> findProxy{};
};

class HttpTransport final : public HttpAdapter {
 public:
  explicit HttpTransport(TransportConfig config = {});
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  Task<HttpResponse> fetch(HttpRequest request) override;
  void close() override;

  // Requests in flight.
  size_t activeCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::net
