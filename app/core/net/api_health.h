// The answer of an API host's health probe, as the origin race reads it.
#pragma once

#include <string_view>

namespace vesk::net {

// A host is healthy when it answers 200 with a JSON object whose "api_version" and
// "min_supported_app_version" are both texts.
bool isHealthAnswer(int status, std::string_view body);

}  // namespace vesk::net
