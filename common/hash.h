// SHA-256 helpers shared by the app and the engine.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Lower-case hex of the SHA-256 of the bytes (64 characters).
std::string sha256Hex(std::string_view bytes);

// The first 24 lower-case hex characters of the SHA-256 of a text: the form of network, route,
// container and storage-owner ids.
std::string qualityId(std::string_view text);

}  // namespace vesk
