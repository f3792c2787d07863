// The API hosts that the origin selection races: the primary API host first, then the
// regional fronts in their built-in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::net {

// `primary`, then each host of `frontsText` (separated by ","; blanks around a part trimmed)
// that the pairing table knows as a regional front; duplicates after the first are dropped.
std::vector<std::string> apiHostsFrom(std::string_view primary, std::string_view frontsText);

// The list of this build: the primary API host, front A, front B.
const std::vector<std::string>& apiHosts();

}  // namespace vesk::net
