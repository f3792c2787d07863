/*
 * Holds the state of one assistant conversation and changes it through coroutines that load the
 * history, send, pick a photo and start over. start() fixes the account before anything loads, and
 * loading_, sending_ and picking_ hold back steps that must not overlap. Once a request or pick
 * has come back, active() is checked before shared state is touched, since the account may have
 * changed or the page gone during the wait. Listeners learn of new state through emit() and read
 * it from the getters, while composer text, scrolling and leaving go through the ports. A failed
 * load, send or pick becomes a ChatPageError.
 */
#include "features/chat/chat_page_model.h"

#include <algorithm>
#include <utility>

#include "core/diag/log.h"
#include "core/i18n/tr.h"
#include "features/chat/chat_account.h"
#include "features/chat/support_chat_model.h"

namespace vesk {

namespace {

// 20 * 1024 * 1024 bytes, the same limit the file reader applies. A photo of exactly this size
// passes.
constexpr size_t kMaxPhotoBytes = 20'971'520;
// Wait shown when a rate-limited reply names no retry time.
constexpr int64_t kDefaultRetrySeconds = 60;

bool blank(const std::string& text) { return trimText(text).empty(); }

}  // namespace

std::string chatPageErrorText(const ChatPageError& error) {
  switch (error.kind) {
    case ChatPageErrorKind::history:
      return tr("Не удалось загрузить чат.", "Could not load the chat.", "无法加载聊天。");
    case ChatPageErrorKind::unauthorized:
      return tr("Сессия истекла. Войдите снова.", "Your session has expired. Please sign in again.",
                "会话已过期，请重新登录。");
    case ChatPageErrorKind::network:
      return tr("Нет соединения с сервером.", "No connection to the server.", "无法连接到服务器。");
    case ChatPageErrorKind::unavailable:
      return tr("Ассистент временно недоступен. Попробуйте через несколько секунд.",
                "The assistant is temporarily unavailable. Try again in a few seconds.",
                "助手暂时不可用，请几秒后重试。");
    case ChatPageErrorKind::photoTooLarge:
      return tr("Выберите фото до 20 МБ.", "Choose a photo up to 20 MB.",
                "请选择不超过 20 MB 的照片。");
    case ChatPageErrorKind::rateLimited: {
      std::string n = std::to_string(error.seconds);
      return tr("Слишком много сообщений. Попробуйте через " + n + " с.",
                "Too many messages. Try again in " + n + " seconds.",
                "消息过多，请在 " + n + " 秒后重试。");
    }
    case ChatPageErrorKind::photosUnavailable:
      return tr("Сервер пока не принимает фото.", "The server is not accepting photos yet.",
                "服务器暂不接受照片。");
    case ChatPageErrorKind::photoUnreadable:
      return tr("Не удалось открыть фото.", "Could not open the photo.", "无法打开照片。");
    case ChatPageErrorKind::photoDimensions:
      return tr("В этом фото слишком много пикселей. Выберите снимок поменьше.",
                "This photo has too many pixels. Choose a smaller picture.",
                "这张照片像素过多，请选择较小的图片。");
    case ChatPageErrorKind::noReply:
      break;
  }
  return tr("Не удалось получить ответ. Попробуйте ещё раз.",
            "Couldn't get a reply. Please try again.", "未能获得回复，请重试。");
}

// Rethrows the failure to sort it by type, so `failure` must not be null. Anything that is not a
// ChatApiException is logged and ends, like the unknown code, as noReply.
ChatPageError chatSendError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ChatApiException& e) {
    switch (e.code()) {
      case ChatErrorCode::unauthorized:
        return {ChatPageErrorKind::unauthorized};
      case ChatErrorCode::network:
        return {ChatPageErrorKind::network};
      case ChatErrorCode::upstream:
      case ChatErrorCode::unconfigured:
        return {ChatPageErrorKind::unavailable};
      case ChatErrorCode::photoTooLarge:
        return {ChatPageErrorKind::photoTooLarge};
      case ChatErrorCode::rateLimited:
        return {ChatPageErrorKind::rateLimited, e.retryAfter().value_or(kDefaultRetrySeconds)};
      case ChatErrorCode::photosUnavailable:
        return {ChatPageErrorKind::photosUnavailable};
      case ChatErrorCode::unknown:
        break;
    }
  } catch (...) {
    vesk::diag::caught("sending a chat message");
  }
  return {ChatPageErrorKind::noReply};
}

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required:
// start() and the coroutines take weak or shared references to this object.
std::shared_ptr<ChatPageModel> ChatPageModel::create(std::optional<std::string> screen,
                                                     std::string vpnStatusName, Ports ports) {
  return std::shared_ptr<ChatPageModel>(
      new ChatPageModel(std::move(screen), std::move(vpnStatusName), std::move(ports)));
}

ChatPageModel::ChatPageModel(std::optional<std::string> screen, std::string vpnStatusName,
                             Ports ports)
    : screen_(std::move(screen)),
      vpnStatusName_(std::move(vpnStatusName)),
      ports_(std::move(ports)) {}

ChatPageModel::~ChatPageModel() { dispose(); }

// accountId_ must be set before loadHistory() runs, which reads it to tell a guest from an
// account. The handler holds a weak reference so that the subscription does not keep the model
// alive, and locks it for the length of the call, so the model outlives the close port.
void ChatPageModel::start() {
  if (auto signedIn = ports_.account->signedIn()) accountId_ = signedIn->accountId;
  std::weak_ptr<ChatPageModel> weak = weak_from_this();
  account_ = ports_.account->onChanged([weak] {
    if (auto self = weak.lock()) self->accountChanged();
  });
  spawn(loadHistory(), "loading the chat history");
}

void ChatPageModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  account_.disconnect();
  cancel_.cancel();
}

// Compares optionals, so a guest stays active while nobody is signed in (none equals none), and
// becomes inactive once account 7 signs in (7 against none).
bool ChatPageModel::active() const {
  if (disposed_ || closed_ || cancel_.cancelled()) return false;
  auto signedIn = ports_.account->signedIn();
  std::optional<int64_t> now;
  if (signedIn) now = signedIn->accountId;
  return now == accountId_;
}

void ChatPageModel::accountChanged() {
  if (disposed_ || closed_) return;
  auto signedIn = ports_.account->signedIn();
  std::optional<int64_t> now;
  if (signedIn) now = signedIn->accountId;
  // A notice that leaves the same account signed in must not close the page.
  if (now == accountId_) return;
  // Set before emit() so that listeners already see closed(), and so that a later account change
  // cannot call the close port again.
  closed_ = true;
  cancel_.cancel();
  emit();
  if (ports_.close) ports_.close();
}

// Ids for messages that have no server id. The factor 1000 leaves a gap for the guest reply,
// stored under local - 1: at 5 ms the message gets -5000 and its reply -5001, while a message at 6
// ms gets -6000.
int64_t ChatPageModel::localId() const { return -(ports_.scheduler->wallMs() * 1000); }

const std::vector<ChatAction>* ChatPageModel::actionsOf(int64_t id) const {
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : &it->second;
}

// Returns a pointer into previews_, or null when there is none. Do not hold it across a change of
// the previews.
const std::string* ChatPageModel::previewOf(int64_t id) const {
  for (const auto& [key, bytes] : previews_) {
    if (key == id) return &bytes;
  }
  return nullptr;
}

// Removing the old entry first keeps one preview per id and moves a replaced one to the back,
// where it is trimmed last.
void ChatPageModel::setPreview(int64_t id, std::string bytes) {
  dropPreview(id);
  previews_.emplace_back(id, std::move(bytes));
}

void ChatPageModel::dropPreview(int64_t id) {
  previews_.erase(std::remove_if(previews_.begin(), previews_.end(),
                                 [id](const auto& p) { return p.first == id; }),
                  previews_.end());
}

// Removing one entry is enough because a send adds at most one: with six kept and a seventh added,
// the oldest goes.
void ChatPageModel::trimPreviews() {
  if (previews_.size() > kMaxPreviews) previews_.pop_front();
}

Task<void> ChatPageModel::loadHistory() {
  // Keeps the model alive while the request is awaited, even if the page lets go of it.
  auto self = shared_from_this();
  auto signedIn = ports_.account->signedIn();
  if (!accountId_ || !signedIn) {
    loading_ = false;
    emit();
    co_return;
  }
  // Stays empty when the load fails, which tells a failure apart from a history with no messages.
  std::optional<std::vector<ChatMessage>> loaded;
  try {
    auto api = ports_.api;
    Task<std::vector<ChatMessage>> reading = api->history(signedIn->accessToken, cancel_.token());
    loaded = co_await std::move(reading);
  } catch (const std::exception&) {
  }
  if (!active()) co_return;
  loading_ = false;
  if (loaded) {
    messages_ = std::move(*loaded);
    if (ports_.jumpToBottom) ports_.jumpToBottom();
  } else {
    error_ = ChatPageError{ChatPageErrorKind::history};
  }
  emit();
}

Task<std::optional<ChatContext>> ChatPageModel::context() {
  if (!screen_) co_return std::nullopt;
  ChatContext context;
  context["platform"] = "linux";
  context["screen"] = *screen_;
  context["version"] = ports_.appVersion;
  // The home screen asks for the status at send time, and a missing port or a failed read gives
  // "unknown". Other screens report the status passed in at opening.
  if (*screen_ == "home") {
    std::string vpn = "unknown";
    try {
      if (ports_.vpnStatus) vpn = co_await ports_.vpnStatus();
    } catch (...) {
      vesk::diag::caught("reading the VPN status for the chat");
      vpn = "unknown";
    }
    context["vpn"] = vpn;
  } else {
    context["vpn"] = vpnStatusName_;
  }
  co_return context;
}

// Shows the message at once under a local id, then sends it. An account's reply replaces that row
// with the server's copies; a guest's row stays and the reply is added after it. On failure the
// row is taken back and the draft restored.
Task<void> ChatPageModel::send() {
  std::string text = trimText(ports_.readComposer ? ports_.readComposer() : std::string());
  std::optional<std::string> photo = pending_;
  // A photo without text is enough to send.
  if (text.empty() && !photo) co_return;
  if (sending_ || picking_ || loading_ || !active()) co_return;
  std::optional<SignedInAccount> signedIn = ports_.account->signedIn();
  // A guest needs no token, but an account without one cannot send.
  if (accountId_ && (!signedIn || signedIn->accessToken.empty())) co_return;
  auto self = shared_from_this();

  // Copied before the new message is appended, because the guest request passes the new text
  // separately and would otherwise carry it twice.
  std::vector<ChatMessage> history = messages_;
  const int64_t local = localId();
  error_.reset();
  sending_ = true;
  messages_.push_back(ChatMessage{local, "user", text, photo.has_value()});
  if (photo) setPreview(local, *photo);
  pending_.reset();
  if (ports_.writeComposer) ports_.writeComposer("");
  emit();
  if (ports_.jumpToBottom) ports_.jumpToBottom();

  std::optional<ChatContext> context = co_await this->context();
  if (!active()) co_return;

  std::exception_ptr failure;
  try {
    auto api = ports_.api;
    if (!accountId_) {
      Task<std::string> asking = api->sendGuest(
          cancel_.token(), text, context.value_or(ChatContext{}), std::move(history), photo);
      std::string reply = co_await std::move(asking);
      if (active()) {
        messages_.push_back(ChatMessage{local - 1, "assistant", reply, false});
        trimPreviews();
        if (ports_.assistantReplied) ports_.assistantReplied(reply);
      }
    } else {
      Task<SendMessageResult> asking =
          api->send(signedIn->accessToken, accountId_, cancel_.token(), text, context, photo);
      SendMessageResult result = co_await std::move(asking);
      if (active()) {
        // The local row goes before the server's user message is appended, or the message would
        // show twice.
        messages_.erase(std::remove_if(messages_.begin(), messages_.end(),
                                       [local](const ChatMessage& m) { return m.id == local; }),
                        messages_.end());
        dropPreview(local);
        // Files the picture under the server's id, since previewOf() looks it up by message id.
        if (photo) setPreview(result.userMessage.id, *photo);
        trimPreviews();
        messages_.push_back(result.userMessage);
        messages_.push_back(result.assistantMessage);
        if (!result.actions.empty()) actions_[result.assistantMessage.id] = result.actions;
        if (ports_.assistantReplied) ports_.assistantReplied(result.assistantMessage.content);
      }
    }
    if (active() && ports_.jumpToBottom) ports_.jumpToBottom();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && active()) {
    messages_.erase(std::remove_if(messages_.begin(), messages_.end(),
                                   [local](const ChatMessage& m) { return m.id == local; }),
                    messages_.end());
    dropPreview(local);
    if (photo && !pending_) pending_ = photo;
    // Gives the text back only if the composer is still blank. If "hello" fails after the user has
    // begun typing "also", "also" stays.
    if (ports_.readComposer && ports_.writeComposer && blank(ports_.readComposer())) {
      ports_.writeComposer(text);
    }
    error_ = chatSendError(failure);
  }
  if (active()) {
    sending_ = false;
    emit();
  }
}

// The photo becomes the pending one, replacing any earlier pick. While picking_ is set, send() and
// removePendingPhoto() do nothing.
Task<void> ChatPageModel::pickAttachment() {
  if (!active() || sending_ || picking_ || !ports_.pickPhoto) co_return;
  auto self = shared_from_this();
  picking_ = true;
  emit();
  std::optional<std::string> bytes;
  std::exception_ptr failure;
  try {
    bytes = co_await ports_.pickPhoto();
    // Thrown inside the try so that size failures take the same path as the picker's own. The
    // empty-photo error below has no case of its own and ends as photoUnreadable.
    if (bytes && bytes->size() > kMaxPhotoBytes) {
      throw ChatApiException(ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit");
    }
    if (bytes && bytes->empty()) throw std::length_error("Invalid photo size");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!active()) co_return;
  if (failure) {
    ChatPageErrorKind kind = ChatPageErrorKind::photoUnreadable;
    try {
      std::rethrow_exception(failure);
    } catch (const ChatApiException& e) {
      if (e.code() == ChatErrorCode::photoTooLarge) kind = ChatPageErrorKind::photoTooLarge;
    } catch (const PhotoDimensionsFailure&) {
      kind = ChatPageErrorKind::photoDimensions;
    } catch (...) {
      vesk::diag::caught("picking a chat attachment");
    }
    // The photo that was pending before stays. A cancelled pick, with neither bytes nor failure,
    // also leaves the earlier error in place.
    error_ = ChatPageError{kind};
  } else if (bytes) {
    pending_ = std::move(*bytes);
    error_.reset();
  }
  picking_ = false;
  emit();
}

void ChatPageModel::removePendingPhoto() {
  if (busy() || picking_) return;
  pending_.reset();
  emit();
}

// For an account the server is asked first, and a failed request leaves the conversation as it
// was. A guest needs no request: the history sent along comes from messages_, so clearing it
// starts afresh.
Task<void> ChatPageModel::reset() {
  auto self = shared_from_this();
  if (accountId_) {
    auto signedIn = ports_.account->signedIn();
    if (!signedIn) co_return;
    try {
      auto api = ports_.api;
      Task<void> resetting = api->reset(signedIn->accessToken);
      co_await std::move(resetting);
    } catch (const std::exception&) {
      co_return;
    }
  }
  if (!active()) co_return;
  // Actions and previews are keyed by message id, so they go together with the messages. The
  // pending photo is kept.
  messages_.clear();
  actions_.clear();
  previews_.clear();
  emit();
}

}  // namespace vesk
