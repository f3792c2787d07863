// How the home screen reads a failure of a connect, stop, refresh or renewal: the code the
// user can copy, the message shown and the kind noted in the attempt history.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace vesk {

struct FailureFacts {
  bool telegramLoginRequired = false;
  // An AutoAccessError of any kind (ContainerRoutesUnavailable included).
  bool access = false;
  bool containersUnavailable = false;
  bool inactive = false;
  // A failure of the HTTP client itself, not an answer of the service.
  bool transport = false;
  // The VPN controller's code, as it came.
  std::optional<std::string> platformCode;
  // What the copy button copies.
  std::optional<std::string> code;
  // The access error's own message, in the language of the moment it is read.
  std::function<std::string()> message;
  std::optional<int64_t> retryDelaySeconds;
};

FailureFacts failureFacts(std::exception_ptr error);
// The message for a failure that is not an access error, in the language of the moment it is
// read.
std::function<std::string()> failureMessage(const FailureFacts& facts);
// "transport", "inactive", "unavailable", "permission", "engine" or "unknown".
std::string failureKind(const FailureFacts& facts);

}  // namespace vesk
