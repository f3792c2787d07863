/*
 * Checks the chat's JSON answers and turns them into records, all or nothing: one bad message or
 * action fails the whole answer. The history and send readers throw on a wrong shape, while the
 * guest reply and photo capability readers return nothing and leave the choice of error to
 * ChatApi. The exception type that carries the chat's error codes is built here too.
 */
#include "core/chat/chat_records.h"

#include <algorithm>

#include "common/json_read.h"
#include "core/auth/auth_records.h"
#include "core/model/failures.h"

namespace vesk {

// There is no default case, so a compiler can warn when a new code is not handled. The final
// return serves unknown and any value outside the enumeration.
std::string toString(ChatErrorCode code) {
  switch (code) {
    case ChatErrorCode::network:
      return "ChatErrorCode.network";
    case ChatErrorCode::photoTooLarge:
      return "ChatErrorCode.photoTooLarge";
    case ChatErrorCode::photosUnavailable:
      return "ChatErrorCode.photosUnavailable";
    case ChatErrorCode::rateLimited:
      return "ChatErrorCode.rateLimited";
    case ChatErrorCode::unauthorized:
      return "ChatErrorCode.unauthorized";
    case ChatErrorCode::unconfigured:
      return "ChatErrorCode.unconfigured";
    case ChatErrorCode::upstream:
      return "ChatErrorCode.upstream";
    case ChatErrorCode::unknown:
      break;
  }
  return "ChatErrorCode.unknown";
}

// The text of what() combines both parts, as in "ChatApiException(ChatErrorCode.rateLimited, Too
// many messages)", while message() gives the bare wording. The base class is initialised first and
// copies the message, so moving it into message_ afterwards is fine.
ChatApiException::ChatApiException(ChatErrorCode code, std::string message,
                                   std::optional<int64_t> retryAfter)
    : std::runtime_error("ChatApiException(" + toString(code) + ", " + message + ")"),
      code_(code),
      message_(std::move(message)),
      retryAfter_(retryAfter) {}

ChatMessage ChatMessage::fromJson(const nlohmann::json& json) {
  constexpr std::string_view kRecord = "ChatMessage";
  authjson::requireObject(json, kRecord);
  ChatMessage m;
  m.id = authjson::requireInt(json, kRecord, "id");
  m.role = authjson::requireString(json, kRecord, "role");
  m.content = authjson::requireString(json, kRecord, "content");
  // Read only so that an answer with a broken time fails whole.
  if (!parseIsoDateTime(authjson::requireString(json, kRecord, "created_at"))) {
    throw FormatFailure("ChatMessage: \"created_at\" is not a date-time");
  }
  // Optional, unlike the fields above: without a value the message counts as having no photo.
  m.hasPhoto = json::readBool(json, "has_photo").value_or(false);
  return m;
}

// All three strings are required, but type is not compared with a list of known ones, so callers
// must expect types they do not handle.
ChatAction ChatAction::fromJson(const nlohmann::json& json) {
  constexpr std::string_view kRecord = "ChatAction";
  authjson::requireObject(json, kRecord);
  ChatAction a;
  a.type = authjson::requireString(json, kRecord, "type");
  a.label = authjson::requireString(json, kRecord, "label");
  a.value = authjson::requireString(json, kRecord, "value");
  return a;
}

std::vector<ChatMessage> readChatHistory(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) throw JsonTypeFailure("Chat history: not a JSON object");
  const nlohmann::json* messages = json::member(*parsed, "messages");
  if (!messages || !messages->is_array()) {
    throw JsonTypeFailure("Chat history: \"messages\" is not a list");
  }
  // An empty list is a valid history and gives an empty vector.
  std::vector<ChatMessage> out;
  out.reserve(messages->size());
  for (const auto& item : *messages) out.push_back(ChatMessage::fromJson(item));
  return out;
}

SendMessageResult readSendAnswer(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) {
    throw ChatApiException(ChatErrorCode::upstream, "Invalid reply");
  }
  constexpr std::string_view kRecord = "SendMessageResult";
  // Required to be present as an integer, but its value is not kept.
  authjson::requireInt(*parsed, kRecord, "session_id");
  const nlohmann::json* user = json::member(*parsed, "user_message");
  const nlohmann::json* assistant = json::member(*parsed, "assistant_message");
  if (!user || !assistant) throw JsonTypeFailure("SendMessageResult: a message is missing");
  SendMessageResult result;
  result.userMessage = ChatMessage::fromJson(*user);
  result.assistantMessage = ChatMessage::fromJson(*assistant);
  const nlohmann::json* actions = json::member(*parsed, "actions");
  // A missing or null list means no actions; any other value that is not a list is an error.
  if (actions && !actions->is_null()) {
    if (!actions->is_array()) throw JsonTypeFailure("SendMessageResult: \"actions\" is not a list");
    for (const auto& item : *actions) result.actions.push_back(ChatAction::fromJson(item));
  }
  return result;
}

std::optional<std::string> readGuestReply(std::string_view body) {
  auto parsed = json::parse(body);
  std::optional<std::string> reply;
  if (parsed) reply = json::readString(*parsed, "reply");
  // An empty string counts as blank too, since all_of is true for an empty range. The text is
  // tested but not trimmed: " Hi " is returned with its spaces, while a lone newline gives
  // nothing.
  auto blank = [](const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
  };
  if (!reply || blank(*reply)) return std::nullopt;
  return reply;
}

std::optional<int64_t> readPhotoCapability(std::string_view body) {
  auto parsed = json::parse(body);
  std::optional<int64_t> maxBytes;
  if (parsed) maxBytes = json::readInt(*parsed, "max_bytes");
  // Zero and negative limits are dropped here because checkPhoto converts the result to unsigned,
  // where -1 would become the largest possible limit.
  if (!maxBytes || *maxBytes <= 0) return std::nullopt;
  return maxBytes;
}

}  // namespace vesk
