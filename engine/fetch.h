// The profile fetch: one request line in, the service's profile turned into a core
// configuration and its lease end out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api_origins.h"
#include "engine/fetcher.h"
#include "engine/request.h"

namespace vesk::engine {

inline constexpr std::string_view kAutoProfilePath = "/v1/subscription/auto";
inline constexpr std::string_view kContainerProfilePath = "/v1/subscription/auto/container/profile";
inline constexpr std::size_t kMaxProfileBytes = 8 * 1024 * 1024;
inline constexpr std::int64_t kMaxLeaseSeconds = 253402300799;  // the last second of 9999

struct LeaseRead {
  std::optional<std::int64_t> leaseEnd;  // Unix seconds
  std::string error;
};

// The lease end of a "Subscription-Userinfo" value.
LeaseRead expiryHeader(std::string_view text);

// The one "X-VESK-Auto-Capabilities" value of a request.
std::string capabilities(const ProfileRequest& request);

FetchResult fetch(const DoviApiClient& client, const Cancellation& cancel,
                  const ProfileRequest& request);

}  // namespace vesk::engine
