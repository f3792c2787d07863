// The records of the assistant chat's answers and its failure type, with the readers of the
// answer bodies. Bodies go through the shared JSON reader, which bounds their nesting.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The largest answer body the chats read; a longer one fails as a transport failure.
inline constexpr size_t kMaxChatAnswerBytes = 4 * 1024 * 1024;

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

// The answer readers. A wrong shape throws JsonTypeFailure or FormatFailure, as the records do.

// GET /chat/history: the "messages" list, in the answer's order.
std::vector<ChatMessage> readChatHistory(std::string_view body);

// A send's answer; a body that is not a JSON object fails as upstream "Invalid reply".
SendMessageResult readSendAnswer(std::string_view body);

// A guest's reply text as received; none when there is no text that is non-blank.
std::optional<std::string> readGuestReply(std::string_view body);

// The photo capability's "max_bytes"; none unless it is an integer above 0.
std::optional<int64_t> readPhotoCapability(std::string_view body);

}  // namespace vesk
