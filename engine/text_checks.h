// Plain character-class checks of the identifiers that cross the engine's boundaries.
#pragma once

#include <string_view>

namespace vesk::engine {

// 24 lower-case hex characters: route ids, route revisions, runtime ids, network contexts.
bool isHex24(std::string_view s);
// 1 to 100 letters, digits, '_', '.' or '-': an outbound tag of the core configuration.
bool isRouteTag(std::string_view s);
// Three non-empty base64url segments joined by dots: access tokens and container tickets.
bool isThreeSegmentToken(std::string_view s);
// A version-4 UUID in lower case.
bool isLowerUuidV4(std::string_view s);

}  // namespace vesk::engine
