// Per-request options that the API client's handlers set and read. They travel with a
// request (and are copied into every repeat) and are never sent on the wire.
#pragma once

#include <cstdint>
#include <string>

#include "core/net/request_options.h"

namespace vesk::net {

// The account the request acts for; a 401 is refreshed and repeated only while that account
// is still the signed-in one.
inline constexpr OptionKey<int64_t> kAccountId{"accountId"};
// Send directly (never through the service tunnel), on a fresh connection, never repeated
// through the tunnel.
inline constexpr OptionKey<bool> kVeskApiDirect{"veskApiDirect"};
// Hard end of a targeted request, in the scheduler's monotonic milliseconds.
inline constexpr OptionKey<int64_t> kVeskApiDeadline{"veskApiDeadline"};
// The request's URL before its host was replaced by the origin selection.
inline constexpr OptionKey<std::string> kVeskApiOriginal{"veskApiOriginal"};
// The one repeat on another host: no further origin selection or repeat.
inline constexpr OptionKey<bool> kVeskApiRetry{"veskApiRetry"};
// The service-tunnel entry that was active when the request started (absent: none).
inline constexpr OptionKey<std::string> kVeskTunnel{"veskTunnel"};
// The one repeat through or around the tunnel: no further tunnel repeat.
inline constexpr OptionKey<bool> kVeskTunnelRepeated{"veskTunnelRepeated"};

}  // namespace vesk::net
