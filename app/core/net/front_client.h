// The client for connections to a regional front. A front's host name belongs to another
// domain, so its certificate must, besides passing the ordinary checks, name the front's
// paired origin host; the test runs inside the handshake, before any request byte is sent.
#pragma once

#include <memory>

#include "core/net/http_transport.h"
#include "core/net/http_client.h"

namespace vesk::net {

// `base` gives the trust store (caFile) and the connect-to map; its TLS hook and proxy rule
// are replaced: every connection is direct and checked for the origin marker. Requests to a
// host that is not a front, not https on port 443, or through a proxy are refused.
std::shared_ptr<HttpClient> reserveApiHttpClient(const TransportConfig& base = {});

// The check the front client runs on the peer's certificate: a refusal text, or nothing.
std::optional<std::string> originRefusal(std::span<const std::uint8_t> der, std::string_view host);

inline constexpr const char* kUnrecognizedOrigin = "Unrecognized API origin";
inline constexpr const char* kMissingMarker =
    "API origin certificate is missing its ownership marker";

}  // namespace vesk::net
