// The TUN adapter that the core must bring up.
#pragma once

#include <string_view>

namespace vesk::engine {

inline constexpr std::string_view kAdapterAddress = "10.67.0.1";

// The interface "vesksarn0" exists, is up, and holds 10.67.0.1 among its addresses. Any failure
// to look gives false.
bool adapterReady();

}  // namespace vesk::engine
