// The number of unread support messages of the signed-in account, for the chat bubble's badge
// and its choice between the two chats. Asked for while someone watches it, again on every
// change of the account and whenever it is invalidated; forgotten when nobody watches.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/async/task.h"

namespace vesk {

class ChatAccountPort;

namespace net {
class HttpClient;
}

class SupportUnread {
 public:
  struct Ports {
    std::shared_ptr<net::HttpClient> client;
    ChatAccountPort* account = nullptr;
  };

  explicit SupportUnread(Ports ports);
  ~SupportUnread();
  SupportUnread(const SupportUnread&) = delete;
  SupportUnread& operator=(const SupportUnread&) = delete;

  struct State;

  // Keeps the count alive while it lives; cut with reset() or by going away.
  class Watch {
   public:
    Watch() = default;
    Watch(std::weak_ptr<State> state, sigc::connection connection)
        : state_(std::move(state)), connection_(std::move(connection)) {}
    Watch(Watch&& other) noexcept { *this = std::move(other); }
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { reset(); }
    void reset();

   private:
    std::weak_ptr<State> state_;
    sigc::connection connection_;
  };

  // The first watcher starts a read. `changed` runs after each new value or failure.
  [[nodiscard]] Watch watch(std::function<void()> changed);
  // The count; none while it loads, after a failure and while nobody watches.
  std::optional<int64_t> value() const;
  // The count as readers use it: a missing value is 0.
  int64_t count() const { return value().value_or(0); }
  bool failed() const;
  // Reads again when someone watches.
  void invalidate();

  // The count's read alone, for tests: 0 without a request when signed out; throws on any
  // answer but a 200 with an integer "unread".
  static Task<int64_t> read(std::shared_ptr<net::HttpClient> client, ChatAccountPort& account);

 private:
  std::shared_ptr<State> state_;
};

// The app's count over the shared API client and the sign-in state holder.
SupportUnread& supportUnreadProvider();

}  // namespace vesk
