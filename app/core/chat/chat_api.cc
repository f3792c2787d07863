/*
 * Turns each chat operation into one HTTP request and its answer into a record, or into a
 * ChatApiException whose code tells the caller what went wrong. Requests pass through
 * sendOrNetwork, which translates transport failures; the sends and the history then require
 * status 200, hand other statuses to statusError and give the body to the readers in chat_records.
 * A photo must first pass checkPhoto, before it is encoded and uploaded. Signed-in calls carry a
 * bearer token, while guest calls carry recent turns in the body instead.
 */
#include "core/chat/chat_api.h"

#include <glib.h>

#include <string_view>
#include <utility>

#include "common/json_read.h"
#include "core/async/scheduler.h"
#include "core/async/time.h"
#include "core/net/api_options.h"
#include "core/net/app_api_client.h"
#include "core/net/http_client.h"
#include "core/net/retry_after.h"

namespace vesk {

namespace {

using std::chrono::milliseconds;

// Guests carry their last turns with every question; the service reads no more than these.
constexpr size_t kGuestTurns = 6;
// The pause before checkPhoto asks a second and last time.
constexpr int64_t kCapabilityRepeatMs = 2'000;

// A reply may take long to write; the origin selection still cuts a targeted request short.
net::HttpLimits sendLimits() {
  // Used by the two sends only; the other requests keep the limits a new HttpRequest starts with.
  net::HttpLimits limits;
  limits.send = milliseconds(30'000);
  limits.receive = milliseconds(90'000);
  return limits;
}

void setBearer(net::HttpRequest& request, const std::string& accessToken) {
  request.headers.set("Authorization", "Bearer " + accessToken);
}

// GLib allocates the result, so it is copied and then released with g_free. Every 3 bytes become 4
// characters, padded at the end: a photo of 20,971,520 bytes grows to 27,962,028 characters in the
// body.
std::string base64(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

// The chat's wait is a whole count of seconds; a date or a fraction gives none.
std::optional<int64_t> retryAfterSeconds(const std::optional<std::string>& header) {
  return header ? net::parseDelaySeconds(*header) : std::nullopt;
}

// Returns the exception without throwing it, so callers write the throw themselves. Only 429
// carries a wait. A status without its own case keeps its number in the message, so 500 reads
// "HTTP 500".
ChatApiException statusError(const net::HttpResponse& response) {
  switch (response.status) {
    case 401:
      return ChatApiException(ChatErrorCode::unauthorized, "Access token rejected");
    case 413:
      return ChatApiException(ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit");
    case 429:
      return ChatApiException(ChatErrorCode::rateLimited, "Too many messages",
                              retryAfterSeconds(response.headers.get("retry-after")));
    case 502:
    case 504:
      return ChatApiException(ChatErrorCode::upstream, "AI is temporarily unavailable");
    case 503:
      return ChatApiException(ChatErrorCode::unconfigured, "AI chat is not configured");
    default:
      return ChatApiException(ChatErrorCode::unknown, "HTTP " + std::to_string(response.status));
  }
}

// The answer, or the network failure of the chat API (`fixedMessage` replaces the
// transport's own wording).
Task<net::HttpResponse> sendOrNetwork(std::shared_ptr<net::HttpClient> client,
                                      net::HttpRequest request,
                                      std::optional<std::string> fixedMessage = std::nullopt) {
  // Stays empty if the send throws, which is how the code after the catch tells failure from an
  // answer. Only HttpError is translated; other exceptions pass through unchanged.
  std::optional<net::HttpResponse> response;
  std::string failure;
  try {
    response = co_await client->send(std::move(request));
  } catch (const net::HttpError& e) {
    failure = e.what();
  }
  if (!response) {
    if (fixedMessage) failure = *fixedMessage;
    throw ChatApiException(ChatErrorCode::network, failure.empty() ? "Network error" : failure);
  }
  // The status is not looked at here: a 500 is returned like a 200, and judging it is left to the
  // caller.
  co_return std::move(*response);
}

// The map iterates in key order, so equal contexts always give the same text. An empty context
// becomes an empty object.
nlohmann::ordered_json contextJson(const ChatContext& context) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : context) object[key] = value;
  return object;
}

// An empty photo is refused with the same code as an oversized one. The limit itself is allowed:
// 20,971,520 bytes pass, 20,971,521 do not.
void checkLocalPhotoSize(size_t size) {
  if (size == 0 || size > ChatApi::kMaxPhotoBytes) {
    throw ChatApiException(ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit");
  }
}

}  // namespace

// The scheduler is not owned, so one passed in must outlive this object's pending photo checks.
ChatApi::ChatApi(std::shared_ptr<net::HttpClient> client, Scheduler* scheduler)
    : client_(std::move(client)),
      scheduler_(scheduler ? scheduler : &MainLoopScheduler::instance()) {}

Task<std::vector<ChatMessage>> ChatApi::history(std::string accessToken, CancelToken cancel) {
  net::HttpRequest request;
  request.maxBodyBytes = kMaxChatAnswerBytes;
  request.url = "/chat/history?limit=50";
  setBearer(request, accessToken);
  request.cancel = cancel;
  Task<net::HttpResponse> sending = sendOrNetwork(client_, std::move(request));
  net::HttpResponse response = co_await std::move(sending);
  if (response.status != 200) throw statusError(response);
  // A body of the wrong shape leaves here as JsonTypeFailure or FormatFailure, so catching
  // ChatApiException alone does not cover it.
  co_return readChatHistory(response.body);
}

// Finishes normally if the photo may be sent and throws otherwise. The local size test comes first
// and saves a request. The coroutine reads members after it resumes, so the ChatApi must live
// until the task ends.
Task<void> ChatApi::checkPhoto(size_t size, CancelToken cancel) {
  checkLocalPhotoSize(size);
  // Builds a new request on each call, because sending moves the request away. It carries no
  // token, so guest and signed-in sends can share it.
  auto ask = [this, cancel]() {
    net::HttpRequest request;
    request.maxBodyBytes = kMaxChatAnswerBytes;
    request.url = "/chat/auto/photo";
    request.cancel = cancel;
    return sendOrNetwork(client_, std::move(request));
  };
  net::HttpResponse response = co_await ask();
  // Only these statuses earn a repeat; a transport failure throws out of the first call. The
  // second answer is final: 503 twice ends in statusError as unconfigured.
  if (response.status == 502 || response.status == 503 || response.status == 504) {
    Task<bool> pause = sleep(*scheduler_, kCapabilityRepeatMs, cancel);
    if (!co_await std::move(pause)) {
      throw ChatApiException(ChatErrorCode::network, "Request cancelled");
    }
    response = co_await ask();
  }
  if (response.status == 200) {
    std::optional<int64_t> maxBytes = readPhotoCapability(response.body);
    if (!maxBytes) {
      throw ChatApiException(ChatErrorCode::upstream, "Invalid photo capability");
    }
    // The service may allow less than the local limit. With a max_bytes of 5,000,000, a photo of
    // that size passes and one byte more fails. The reader has ruled out values of 0 or less, so
    // the cast cannot turn a negative limit into a huge one.
    if (static_cast<uint64_t>(size) > static_cast<uint64_t>(*maxBytes)) {
      throw ChatApiException(ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit");
    }
    co_return;
  }
  // Must come before statusError, which would report these two as unknown.
  if (response.status == 404 || response.status == 405) {
    throw ChatApiException(ChatErrorCode::photosUnavailable, "Photo messages are not available");
  }
  throw statusError(response);
}

Task<SendMessageResult> ChatApi::send(std::string accessToken, std::optional<int64_t> accountId,
                                      CancelToken cancel, std::string content,
                                      std::optional<ChatContext> context,
                                      std::optional<std::string> photo) {
  if (photo) {
    // Both photo routes expect a context in the body, so a photo without one is refused before any
    // request.
    if (!context) throw ChatApiException(ChatErrorCode::photosUnavailable, "Photo context missing");
    Task<void> checking = checkPhoto(photo->size(), cancel);
    co_await std::move(checking);
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["content"] = content;
  if (context) body["context"] = contextJson(*context);
  if (photo) body["image_jpeg"] = base64(*photo);

  net::HttpRequest request;
  request.maxBodyBytes = kMaxChatAnswerBytes;
  request.method = "POST";
  // The photo decides first, then the context; plain text with neither goes to the basic route.
  request.url = photo ? "/chat/auto/photo" : context ? "/chat/auto/message" : "/chat/message";
  setBearer(request, accessToken);
  request.headers.set("Content-Type", "application/json");
  request.body = json::dump(body);
  request.limits = sendLimits();
  request.cancel = cancel;
  // The account travels as a request option, not in the JSON body, and stays unset when none is
  // given.
  if (accountId) request.options.set(net::kAccountId, *accountId);
  Task<net::HttpResponse> sending = sendOrNetwork(client_, std::move(request));
  net::HttpResponse response = co_await std::move(sending);
  if (response.status != 200) throw statusError(response);

  co_return readSendAnswer(response.body);
}

Task<std::string> ChatApi::sendGuest(CancelToken cancel, std::string content, ChatContext context,
                                     std::vector<ChatMessage> history,
                                     std::optional<std::string> photo) {
  if (photo) {
    // Gives the check's network failures, a cancelled pause included, the same fixed text as the
    // send below. Other codes are rethrown untouched.
    try {
      Task<void> checking = checkPhoto(photo->size(), cancel);
      co_await std::move(checking);
    } catch (const ChatApiException& e) {
      if (e.code() != ChatErrorCode::network) throw;
      throw ChatApiException(ChatErrorCode::network, "Network error");
    }
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["content"] = content;
  body["context"] = contextJson(context);
  if (photo) body["image_jpeg"] = base64(*photo);
  nlohmann::ordered_json turns = nlohmann::ordered_json::array();
  // Keeps the newest turns: with 10 in the history, first is 4 and turns 4 to 9 are sent. The
  // comparison also keeps the unsigned subtraction from wrapping when there are fewer than 6.
  size_t first = history.size() > kGuestTurns ? history.size() - kGuestTurns : 0;
  for (size_t i = first; i < history.size(); ++i) {
    const ChatMessage& m = history[i];
    nlohmann::ordered_json turn = nlohmann::ordered_json::object();
    turn["role"] = m.role;
    // Earlier pictures are not sent again, so a turn that was only a photo gets this text in place
    // of empty content.
    turn["content"] = (m.content.empty() && m.hasPhoto) ? "[Screenshot attached]" : m.content;
    turns.push_back(std::move(turn));
  }
  body["history"] = std::move(turns);

  net::HttpRequest request;
  request.maxBodyBytes = kMaxChatAnswerBytes;
  request.method = "POST";
  request.url = photo ? "/chat/auto/guest/photo" : "/chat/auto/guest";
  request.headers.set("Content-Type", "application/json");
  request.body = json::dump(body);
  request.limits = sendLimits();
  request.cancel = cancel;
  Task<net::HttpResponse> sending =
      sendOrNetwork(client_, std::move(request), std::string("Network error"));
  net::HttpResponse response = co_await std::move(sending);
  if (response.status != 200) throw statusError(response);
  std::optional<std::string> reply = readGuestReply(response.body);
  if (!reply) throw ChatApiException(ChatErrorCode::upstream, "Empty reply");
  co_return *reply;
}

// The answer is awaited and dropped, so even a 401 completes normally.
Task<void> ChatApi::reset(std::string accessToken) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = "/chat/reset";
  setBearer(request, accessToken);
  Task<net::HttpResponse> sending = sendOrNetwork(client_, std::move(request));
  co_await std::move(sending);
}

std::shared_ptr<ChatApi> chatApiProvider() {
  static std::shared_ptr<net::HttpClient> builtOn;
  static std::shared_ptr<ChatApi> api;
  auto client = net::appApiClientProvider();
  // Rebuilds only when the shared client has been replaced; callers holding the earlier ChatApi
  // keep it working on its own client. Since builtOn holds a reference, a new client cannot reuse
  // the old address and pass for the same one.
  if (!api || builtOn != client) {
    builtOn = client;
    api = std::make_shared<ChatApi>(client);
  }
  return api;
}

}  // namespace vesk
