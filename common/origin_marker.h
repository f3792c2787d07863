#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The rule that ties a regional front to the service: a front's certificate, besides passing
// the ordinary chain and host-name checks, must list the front's paired origin host as a DNS
// name. The app and the engine both apply it through this code.
namespace vesk::common {

// True when the certificate's first subjectAltName extension lists `originHost` as a dNSName
// (ASCII case ignored). Wildcard names, the subject's common name, other name types and any
// malformed certificate never match.
bool hasOriginMarker(std::span<const std::uint8_t> certificateDer, std::string_view originHost);

// The origin host paired with a regional front (host compared ignoring ASCII case); none for
// every host that is not a regional front.
std::optional<std::string_view> frontOrigin(std::string_view host);

bool isRegionalFront(std::string_view host);

}  // namespace vesk::common
