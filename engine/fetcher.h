// The seam to the profile fetch: a request line in, a core configuration and its lease end out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/cancellation.h"
#include "engine/request.h"

namespace vesk::engine {

// The one fetch error that ends a run even while a core is running.
inline constexpr std::string_view kAccessDenied = "access denied";

struct FetchResult {
  std::string configuration;
  std::optional<std::int64_t> leaseEnd;  // Unix seconds; none when the profile has no expiry
  std::string error;                     // empty on success
};

// Called with the run's cancellation limited by the current lease end.
using Fetcher = std::function<FetchResult(const Cancellation&, const ProfileRequest&)>;

}  // namespace vesk::engine
