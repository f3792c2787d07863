// The logic of the assistant chat page: the history of a signed-in user, sends as a user or a
// guest with the screen's context and an optional photo, the photo previews (the last six),
// link actions, the photo pick and a new conversation. The page is tied to the account it was
// opened with (none for a guest); any change of the signed-in account closes it, and every
// result that arrives after that, or after the page went, is dropped.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/cancel.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/chat/chat_api.h"
#include "features/chat/chat_photo.h"

namespace vesk {

class ChatAccountPort;

enum class ChatPageErrorKind {
  history,            // "Could not load the chat."
  unauthorized,       // "Your session has expired. Please sign in again."
  network,            // "No connection to the server."
  unavailable,        // "The assistant is temporarily unavailable. Try again in a few seconds."
  photoTooLarge,      // "Choose a photo up to 20 MB."
  rateLimited,        // "Too many messages. Try again in N seconds."
  photosUnavailable,  // "The server is not accepting photos yet."
  noReply,            // "Couldn't get a reply. Please try again."
  photoUnreadable,    // "Could not open the photo."
  photoDimensions,    // "This photo has too many pixels. Choose a smaller picture."
};

struct ChatPageError {
  ChatPageErrorKind kind = ChatPageErrorKind::noReply;
  int64_t seconds = 0;  // rateLimited only
  bool operator==(const ChatPageError&) const = default;
};

// The text of an error in the current language.
std::string chatPageErrorText(const ChatPageError& error);
// The error shown for a failed send.
ChatPageError chatSendError(std::exception_ptr failure);

class ChatPageModel : public std::enable_shared_from_this<ChatPageModel> {
 public:
  static constexpr size_t kMaxPreviews = 6;

  struct Ports {
    std::shared_ptr<ChatApi> api;
    ChatAccountPort* account = nullptr;
    Scheduler* scheduler = nullptr;
    // The VPN controller's status name; throws when it cannot tell.
    std::function<Task<std::string>()> vpnStatus;
    // The version number without the build number.
    std::string appVersion;
    ChatPhotoPicker pickPhoto;
    // Every reply text, for the notification center.
    std::function<void(const std::string&)> assistantReplied;
    // The composer's text, read and replaced by the logic.
    std::function<std::string()> readComposer;
    std::function<void(const std::string&)> writeComposer;
    // Scroll to the newest message after the next frame.
    std::function<void()> jumpToBottom;
    // The page must leave its navigator (its account is no longer the signed-in one).
    std::function<void()> close;
  };

  // `screen`: "home", "login", "code" or none (no context and no photos); `vpnStatusName`: the
  // status the opening screen saw.
  static std::shared_ptr<ChatPageModel> create(std::optional<std::string> screen,
                                               std::string vpnStatusName, Ports ports);
  ~ChatPageModel();

  // Remembers the account and loads the history.
  void start();
  // Cancels the requests in flight; nothing changes the page from then on.
  void dispose();

  Task<void> loadHistory();
  Task<void> send();
  Task<std::optional<ChatContext>> context();
  Task<void> pickAttachment();
  Task<void> reset();
  void removePendingPhoto();

  bool active() const;
  bool guest() const { return !accountId_; }
  bool closed() const { return closed_; }
  const std::optional<std::string>& screen() const { return screen_; }
  const std::vector<ChatMessage>& messages() const { return messages_; }
  const std::vector<ChatAction>* actionsOf(int64_t id) const;
  const std::string* previewOf(int64_t id) const;
  size_t previewCount() const { return previews_.size(); }
  const std::optional<std::string>& pendingPhoto() const { return pending_; }
  bool picking() const { return picking_; }
  bool loading() const { return loading_; }
  bool sending() const { return sending_; }
  const std::optional<ChatPageError>& error() const { return error_; }
  // Busy for the composer: a send or the history load runs.
  bool busy() const { return sending_ || loading_; }

  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  ChatPageModel(std::optional<std::string> screen, std::string vpnStatusName, Ports ports);
  void accountChanged();
  void setPreview(int64_t id, std::string bytes);
  void dropPreview(int64_t id);
  void trimPreviews();
  int64_t localId() const;
  void emit() { changed_.emit(); }

  std::optional<std::string> screen_;
  std::string vpnStatusName_;
  Ports ports_;
  CancelSource cancel_;
  std::optional<int64_t> accountId_;
  std::vector<ChatMessage> messages_;
  std::map<int64_t, std::vector<ChatAction>> actions_;
  // In the order they were added.
  std::deque<std::pair<int64_t, std::string>> previews_;
  std::optional<std::string> pending_;
  bool picking_ = false;
  bool loading_ = true;
  bool sending_ = false;
  bool disposed_ = false;
  bool closed_ = false;
  std::optional<ChatPageError> error_;
  sigc::connection account_;
  sigc::signal<void()> changed_;
};

}  // namespace vesk
