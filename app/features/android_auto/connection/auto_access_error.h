// The failures of getting access in the Auto mode.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk {

// The service did not hand out a profile. The message is in the interface language of the
// moment it was raised.
class AutoAccessError : public std::runtime_error {
 public:
  explicit AutoAccessError(std::string message, bool inactive = false,
                           std::optional<int64_t> retryDelaySeconds = std::nullopt)
      : std::runtime_error(std::move(message)),
        inactive_(inactive),
        retryDelaySeconds_(retryDelaySeconds) {}

  std::string message() const { return what(); }
  // The subscription is inactive.
  bool inactive() const { return inactive_; }
  // When the service asked to be tried again later.
  const std::optional<int64_t>& retryDelaySeconds() const { return retryDelaySeconds_; }

 private:
  bool inactive_;
  std::optional<int64_t> retryDelaySeconds_;
};

// No route container route is available for the current network.
class ContainerRoutesUnavailable : public AutoAccessError {
 public:
  ContainerRoutesUnavailable();
};

// The service demands a Telegram sign-in.
class TelegramLoginRequired : public std::runtime_error {
 public:
  TelegramLoginRequired() : std::runtime_error("Telegram sign-in required") {}
};

}  // namespace vesk
