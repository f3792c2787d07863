// The typed client of the service's assistant chat: history, signed-in and guest sends (text,
// context and an optional JPEG photo), reset, and the photo capability check that runs before
// every photo upload.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/cancel.h"
#include "core/async/task.h"

namespace vesk {

class Scheduler;

namespace net {
class HttpClient;
}

struct ChatMessage {
  int64_t id = 0;
  std::string role;
  std::string content;
  bool hasPhoto = false;

  bool isUser() const { return role == "user"; }
  // Throws JsonTypeFailure or FormatFailure (never ChatApiException) on a wrong shape.
  static ChatMessage fromJson(const nlohmann::json& json);
  bool operator==(const ChatMessage&) const = default;
};

struct ChatAction {
  std::string type;
  std::string label;
  std::string value;

  static ChatAction fromJson(const nlohmann::json& json);
  bool operator==(const ChatAction&) const = default;
};

struct SendMessageResult {
  ChatMessage userMessage;
  ChatMessage assistantMessage;
  std::vector<ChatAction> actions;
};

enum class ChatErrorCode {
  network,
  photoTooLarge,
  photosUnavailable,
  rateLimited,
  unauthorized,
  unconfigured,
  unknown,
  upstream,
};

// "ChatErrorCode." followed by the member name.
std::string toString(ChatErrorCode code);

class ChatApiException : public std::runtime_error {
 public:
  ChatApiException(ChatErrorCode code, std::string message,
                   std::optional<int64_t> retryAfter = std::nullopt);

  ChatErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // Seconds; only with rateLimited.
  std::optional<int64_t> retryAfter() const { return retryAfter_; }

 private:
  ChatErrorCode code_;
  std::string message_;
  std::optional<int64_t> retryAfter_;
};

using ChatContext = std::map<std::string, std::string>;

class ChatApi {
 public:
  // The largest photo this client uploads, before base64.
  static constexpr size_t kMaxPhotoBytes = 20'971'520;

  // `scheduler` paces the capability check's one repeat; null: the main loop.
  explicit ChatApi(std::shared_ptr<net::HttpClient> client, Scheduler* scheduler = nullptr);

  Task<std::vector<ChatMessage>> history(std::string accessToken, CancelToken cancel);
  Task<SendMessageResult> send(std::string accessToken, std::optional<int64_t> accountId,
                               CancelToken cancel, std::string content,
                               std::optional<ChatContext> context,
                               std::optional<std::string> photo);
  // The reply text as received.
  Task<std::string> sendGuest(CancelToken cancel, std::string content, ChatContext context,
                              std::vector<ChatMessage> history, std::optional<std::string> photo);
  // Any answer counts as done; only a transport failure fails.
  Task<void> reset(std::string accessToken);

 private:
  Task<void> checkPhoto(size_t size, CancelToken cancel);

  std::shared_ptr<net::HttpClient> client_;
  Scheduler* scheduler_;
};

// A client on the app's shared API client.
std::shared_ptr<ChatApi> chatApiProvider();

}  // namespace vesk
