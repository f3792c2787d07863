// A minimal service tunnel without an engine: nothing is ever active, so every request goes
// directly. It keeps the API client buildable until the tunnel itself lands.
#include "core/net/service_tunnel.h"

#include <string_view>

#include "core/net/api_options.h"
#include "vesk/deployment.h"

namespace vesk {

struct ServiceTunnel::Impl {
  Deps deps;
};

namespace {

ServiceTunnel* gOverride = nullptr;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of a query parameter.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = percentDecoded(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

ServiceTunnel::ServiceTunnel(Deps deps) : impl_(std::make_shared<Impl>()) {
  impl_->deps = std::move(deps);
}

ServiceTunnel::~ServiceTunnel() = default;

ServiceTunnel& ServiceTunnel::instance() {
  if (gOverride) return *gOverride;
  static ServiceTunnel tunnel(Deps{});
  return tunnel;
}

void ServiceTunnel::overrideInstance(ServiceTunnel* tunnel) { gOverride = tunnel; }

bool ServiceTunnel::hasEngine() const { return false; }

Task<void> ServiceTunnel::ensureStarted() { co_return; }

Task<bool> ServiceTunnel::waitReady() { co_return false; }

void ServiceTunnel::failed(const std::string&) {}

Task<void> ServiceTunnel::stop() { co_return; }

Task<void> ServiceTunnel::resume() { co_return; }

int ServiceTunnel::activePort() const { return 0; }

std::optional<std::string> ServiceTunnel::activeName() const { return std::nullopt; }

std::string ServiceTunnel::findProxy(const net::Url&) const { return "DIRECT"; }

std::shared_ptr<net::HttpClient> ServiceTunnel::createHttpClient() {
  net::TransportConfig config = impl_->deps.transport;
  std::weak_ptr<Impl> weak = impl_;
  config.findProxy = [this, weak](const net::Url& url) -> std::string {
    if (!weak.lock()) return "DIRECT";
    return findProxy(url);
  };
  return net::HttpClient::create(std::make_shared<net::CurlTransport>(std::move(config)));
}

const net::TransportConfig& ServiceTunnel::transportConfig() const { return impl_->deps.transport; }

bool ServiceTunnel::isProviderCheck(const net::Url& url) {
  if (queryValue(url.query, "directProviderCheck") != "1") return false;
  return url.path.ends_with("/subscription/auto/container") ||
         url.path.ends_with("/subscription/auto/container/connect");
}

bool ServiceTunnel::isTunnelHost(const std::string& host) {
  return host == deployment::kApiHost || host == deployment::kDownloadHost;
}

Task<net::RequestStep> TunnelFallbackInterceptor::onRequest(net::HttpClient&,
                                                            net::HttpRequest request) {
  auto url = net::Url::parse(request.url);
  std::optional<std::string> name;
  if (url && ServiceTunnel::isTunnelHost(url->host)) name = tunnel_.activeName();
  if (name) {
    request.options.set(net::kVeskTunnel, *name);
  } else {
    request.options.erase(net::kVeskTunnel.name);
  }
  co_return std::move(request);
}

Task<net::ResultStep> TunnelFallbackInterceptor::onError(net::HttpClient&, const net::HttpRequest&,
                                                         net::HttpError error) {
  co_return std::move(error);
}

}  // namespace vesk
