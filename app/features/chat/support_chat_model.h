// The logic of the support chat page for one account: loading (newest page, older pages),
// the 8 s reload while the app is resumed and the page on top, sends with a request id that a
// retry of the same text keeps, and read receipts for the operator messages on screen.
// Widgets only render it; every step after a wait checks that the page is still shown and
// the signed-in account is still the page's.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/signal.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/platform/lifecycle.h"

namespace vesk {

class ChatAccountPort;

namespace net {
class HttpClient;
}

// A rectangle in one coordinate space (the window's).
struct ChatRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// True when the two share an area; rectangles that only touch at an edge do not overlap.
bool overlaps(const ChatRect& a, const ChatRect& b);

enum class SupportChatError {
  load,  // "Could not load messages"
  send,  // "Could not send. Try again."
};

class SupportChatModel : public std::enable_shared_from_this<SupportChatModel> {
 public:
  static constexpr int64_t kReloadMs = 8'000;

  struct Ports {
    std::shared_ptr<net::HttpClient> client;
    ChatAccountPort* account = nullptr;
    Scheduler* scheduler = nullptr;
    // Null: no lifecycle events (the page counts as resumed).
    Lifecycle* lifecycle = nullptr;
    // Whether the page's route is the top one of its navigator.
    std::function<bool()> onTop;
    // The message list's area and a laid-out row's area; none while not laid out.
    std::function<std::optional<ChatRect>()> listArea;
    std::function<std::optional<ChatRect>(int64_t id)> rowArea;
    // A random UUID version 4 in its 36-character form.
    std::function<std::string()> newRequestId;
    // The unread count must be read again (a receipt was accepted).
    std::function<void()> unreadChanged;
    // Runs `check` after the next frame; null: on the next loop turn.
    std::function<void(std::function<void()> check)> afterFrame;
  };

  static std::shared_ptr<SupportChatModel> create(int64_t accountId, Ports ports);
  ~SupportChatModel();

  // Registers for lifecycle events, starts the reload timer and loads once.
  void start();
  // Stops everything; late answers are dropped from then on.
  void dispose();

  // A call while a load runs, or while the account check fails, is dropped.
  Task<void> load(bool older = false);
  // True when the text was stored (the composer is cleared then); false when refused or failed.
  Task<bool> send(std::string text);
  Task<void> markVisible();
  void setResumed(bool resumed);

  int64_t accountId() const { return accountId_; }
  bool accountMatches() const;
  bool shown() const { return !disposed_; }
  // Sorted by id, oldest first.
  const std::map<int64_t, nlohmann::json>& messages() const { return messages_; }
  const std::set<int64_t>& marked() const { return marked_; }
  bool more() const { return more_; }
  bool loading() const { return loading_; }
  bool sending() const { return sending_; }
  bool marking() const { return marking_; }
  bool resumed() const { return resumed_; }
  std::optional<SupportChatError> error() const { return error_; }
  const std::optional<std::string>& lastText() const { return lastText_; }
  const std::optional<std::string>& requestId() const { return requestId_; }

  // After every change of what the page shows.
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  SupportChatModel(int64_t accountId, Ports ports);
  void tick();
  void armTimer();
  void scheduleVisibilityCheck();
  bool active() const { return shown() && accountMatches(); }

  int64_t accountId_;
  Ports ports_;
  std::map<int64_t, nlohmann::json> messages_;
  std::set<int64_t> marked_;
  bool more_ = false;
  bool loading_ = false;
  bool sending_ = false;
  bool marking_ = false;
  bool resumed_ = true;
  bool disposed_ = false;
  std::optional<SupportChatError> error_;
  std::optional<std::string> lastText_;
  std::optional<std::string> requestId_;
  TimerId timer_ = 0;
  Lifecycle::Registration lifecycle_;
  sigc::signal<void()> changed_;
};

// Trims white space (ASCII and the Unicode space characters) from both ends.
std::string trimText(const std::string& text);

}  // namespace vesk
