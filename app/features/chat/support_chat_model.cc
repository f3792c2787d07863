#include "features/chat/support_chat_model.h"

#include <glib.h>

#include <utility>

#include "common/json_read.h"
#include "core/chat/chat_records.h"
#include "core/net/api_options.h"
#include "core/net/http_client.h"
#include "features/chat/chat_account.h"
#include "features/chat/support_answers.h"

namespace vesk {

namespace {

bool isSpace(gunichar c) { return g_unichar_isspace(c) || c == 0xFEFF; }

}  // namespace

std::string trimText(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && isSpace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !isSpace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

bool overlaps(const ChatRect& a, const ChatRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

std::shared_ptr<SupportChatModel> SupportChatModel::create(int64_t accountId, Ports ports) {
  return std::shared_ptr<SupportChatModel>(new SupportChatModel(accountId, std::move(ports)));
}

SupportChatModel::SupportChatModel(int64_t accountId, Ports ports)
    : accountId_(accountId), ports_(std::move(ports)) {}

SupportChatModel::~SupportChatModel() { dispose(); }

bool SupportChatModel::accountMatches() const {
  auto signedIn = ports_.account->signedIn();
  return signedIn && signedIn->accountId == accountId_;
}

void SupportChatModel::start() {
  if (ports_.lifecycle) {
    std::weak_ptr<SupportChatModel> weak = weak_from_this();
    lifecycle_ = ports_.lifecycle->onStateChanged([weak](AppState state) {
      if (auto self = weak.lock()) self->setResumed(state == AppState::kResumed);
    });
  }
  armTimer();
  spawn(load(), "loading the support chat");
}

void SupportChatModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  lifecycle_.reset();
  if (timer_) ports_.scheduler->cancel(timer_);
  timer_ = 0;
}

void SupportChatModel::armTimer() {
  std::weak_ptr<SupportChatModel> weak = weak_from_this();
  timer_ = ports_.scheduler->after(kReloadMs, [weak] {
    if (auto self = weak.lock(); self && !self->disposed_) {
      self->armTimer();
      self->tick();
    }
  });
}

void SupportChatModel::tick() {
  if (resumed_ && (!ports_.onTop || ports_.onTop())) spawn(load(), "loading the support chat");
}

void SupportChatModel::setResumed(bool resumed) {
  if (disposed_) return;
  const bool was = resumed_;
  resumed_ = resumed;
  if (resumed && !was) spawn(load(), "loading the support chat");
}

void SupportChatModel::scheduleVisibilityCheck() {
  std::weak_ptr<SupportChatModel> weak = weak_from_this();
  auto check = [weak] {
    if (auto self = weak.lock()) spawn(self->markVisible(), "marking support messages seen");
  };
  if (ports_.afterFrame) {
    ports_.afterFrame(check);
  } else {
    ports_.scheduler->after(0, check);
  }
}

Task<void> SupportChatModel::load(bool older) {
  if (!accountMatches() || loading_) co_return;
  auto self = shared_from_this();
  loading_ = true;
  changed_.emit();

  net::HttpRequest request;
  request.maxBodyBytes = kMaxChatAnswerBytes;
  request.url = "/chat/support";
  if (older && !messages_.empty()) {
    request.url += "?before=" + std::to_string(messages_.begin()->first);
  }
  auto signedIn = ports_.account->signedIn();
  request.headers.set("Authorization", "Bearer " + signedIn->accessToken);
  request.options.set(net::kAccountId, accountId_);

  std::optional<SupportPage> received;
  try {
    auto client = ports_.client;
    net::HttpResponse response = co_await client->send(std::move(request));
    if (response.status == 200) received = readSupportPage(response.body);
  } catch (const std::exception&) {
  }

  if (active()) {
    if (received) {
      const bool wasEmpty = messages_.empty();
      for (auto& [id, message] : received->messages) messages_[id] = std::move(message);
      if (older || wasEmpty) more_ = received->more;
      error_.reset();
      scheduleVisibilityCheck();
    } else {
      error_ = SupportChatError::load;
    }
  }
  loading_ = false;
  changed_.emit();
}

Task<bool> SupportChatModel::send(std::string raw) {
  std::string text = trimText(raw);
  if (text.empty() || sending_ || !accountMatches()) co_return false;
  auto self = shared_from_this();
  if (!lastText_ || *lastText_ != text) {
    lastText_ = text;
    requestId_ = ports_.newRequestId();
  }
  sending_ = true;
  error_.reset();
  changed_.emit();

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["content"] = text;
  body["request_id"] = *requestId_;
  net::HttpRequest request;
  request.maxBodyBytes = kMaxChatAnswerBytes;
  request.method = "POST";
  request.url = "/chat/support";
  request.headers.set("Authorization", "Bearer " + ports_.account->signedIn()->accessToken);
  request.headers.set("Content-Type", "application/json");
  request.body = json::dump(body);
  request.options.set(net::kAccountId, accountId_);

  std::optional<SupportMessage> stored;
  try {
    auto client = ports_.client;
    net::HttpResponse response = co_await client->send(std::move(request));
    if (response.status == 200) stored = readSupportSent(response.body);
  } catch (const std::exception&) {
  }

  bool sent = false;
  if (active()) {
    if (stored) {
      messages_[stored->first] = std::move(stored->second);
      lastText_.reset();
      requestId_.reset();
      sent = true;
    } else {
      error_ = SupportChatError::send;
    }
  }
  if (shown()) {
    sending_ = false;
    changed_.emit();
  }
  co_return sent;
}

Task<void> SupportChatModel::markVisible() {
  if (!accountMatches() || marking_ || !resumed_ || (ports_.onTop && !ports_.onTop())) co_return;
  if (!ports_.listArea || !ports_.rowArea) co_return;
  std::optional<ChatRect> area = ports_.listArea();
  if (!area) co_return;
  nlohmann::json ids = nlohmann::json::array();
  std::vector<int64_t> collected;
  for (const auto& [id, message] : messages_) {
    if (json::readBool(message, "operator") != true) continue;
    if (json::readBool(message, "read") == true) continue;
    if (marked_.count(id)) continue;
    std::optional<ChatRect> row = ports_.rowArea(id);
    if (!row || !overlaps(*row, *area)) continue;
    collected.push_back(id);
    ids.push_back(id);
  }
  if (collected.empty()) co_return;
  auto self = shared_from_this();
  marking_ = true;

  nlohmann::json body = nlohmann::json::object();
  body["ids"] = std::move(ids);
  net::HttpRequest request;
  request.method = "POST";
  request.url = "/chat/support/read";
  request.headers.set("Authorization", "Bearer " + ports_.account->signedIn()->accessToken);
  request.headers.set("Content-Type", "application/json");
  request.body = json::dump(body);
  request.options.set(net::kAccountId, accountId_);
  bool accepted = false;
  try {
    auto client = ports_.client;
    net::HttpResponse response = co_await client->send(std::move(request));
    accepted = response.status == 200;
  } catch (const std::exception&) {
    // Tried again at the next check.
  }
  if (accepted && active()) {
    marked_.insert(collected.begin(), collected.end());
    if (ports_.unreadChanged) ports_.unreadChanged();
  }
  marking_ = false;
}

}  // namespace vesk
