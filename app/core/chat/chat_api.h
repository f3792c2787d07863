// The typed client of the service's assistant chat: history, signed-in and guest sends (text,
// context and an optional JPEG photo), reset, and the photo capability check that runs before
// every photo upload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/cancel.h"
#include "core/async/task.h"
#include "core/chat/chat_records.h"

namespace vesk {

class Scheduler;

namespace net {
class HttpClient;
}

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
