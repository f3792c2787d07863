// The failures of getting access in the Auto mode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk {

// The service did not hand out a profile. The message is kept as a text function, so a failure
// shown for a while follows a change of the interface language; what() holds the text of the
// moment it was raised.
class AutoAccessError : public std::runtime_error {
 public:
  using Text = std::function<std::string()>;

  explicit AutoAccessError(Text text, bool inactive = false,
                           std::optional<int64_t> retryDelaySeconds = std::nullopt)
      : std::runtime_error(text ? text() : std::string()),
        text_(std::move(text)),
        inactive_(inactive),
        retryDelaySeconds_(retryDelaySeconds) {}

  // A fixed text, the same in every language.
  explicit AutoAccessError(std::string message, bool inactive = false,
                           std::optional<int64_t> retryDelaySeconds = std::nullopt)
      : std::runtime_error(std::move(message)),
        inactive_(inactive),
        retryDelaySeconds_(retryDelaySeconds) {}

  // The message in the current interface language.
  std::string message() const { return text_ ? text_() : std::string(what()); }
  const Text& text() const { return text_; }
  // The subscription is inactive.
  bool inactive() const { return inactive_; }
  // When the service asked to be tried again later.
  const std::optional<int64_t>& retryDelaySeconds() const { return retryDelaySeconds_; }

 private:
  Text text_;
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
