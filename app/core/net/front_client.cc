/*
 * Builds an HttpClient limited to front hosts. A request is screened before the network is touched
 * and then handed to the inner transport, whose handshake hook, originRefusal, must also accept
 * the peer's certificate.
 */
#include "core/net/front_client.h"

#include "common/origin_marker.h"
#include "core/net/proxy_rule.h"

namespace vesk::net {

namespace {

HttpError unrecognized() {
  return std::move(
      HttpError(HttpErrorKind::connectionError, kUnrecognizedOrigin).withTlsHandshake());
}

// Refuses what the front rule does not allow before a connection is made.
class FrontAdapter final : public HttpAdapter {
 public:
  explicit FrontAdapter(TransportConfig config) : inner_(std::move(config)) {}

  Task<HttpResponse> fetch(HttpRequest request) override {
    auto url = Url::parse(request.url);
    if (!url || !common::isRegionalFront(url->host) || url->scheme != "https" || url->port != 443) {
      throw unrecognized();
    }
    // A rule of the request's own passes only when it parses to exactly one route and that route
    // is direct; a direct route with a fallback proxy is refused too.
    if (request.proxy) {
      auto routes = parseProxyRule(*request.proxy);
      if (!routes || routes->size() != 1 || !routes->front().direct) throw unrecognized();
    }
    request.proxy = "DIRECT";
    co_return co_await inner_.fetch(std::move(request));
  }

  void close() override { inner_.close(); }

 private:
  HttpTransport inner_;
};

}  // namespace

// An empty result accepts the certificate; a host without a paired origin is refused before the
// certificate is looked at.
std::optional<std::string> originRefusal(std::span<const std::uint8_t> der, std::string_view host) {
  auto origin = common::frontOrigin(host);
  if (!origin) return std::string(kUnrecognizedOrigin);
  if (!common::hasOriginMarker(der, *origin)) return std::string(kMissingMarker);
  return std::nullopt;
}

std::shared_ptr<HttpClient> reserveApiHttpClient(const TransportConfig& base) {
  TransportConfig config = base;
  config.findProxy = [](const Url&) { return std::string("DIRECT"); };
  config.tlsHook = originRefusal;
  return HttpClient::create(std::make_shared<FrontAdapter>(std::move(config)));
}

}  // namespace vesk::net
