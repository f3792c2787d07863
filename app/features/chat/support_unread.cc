#include "features/chat/support_unread.h"

#include "common/json_read.h"
#include "core/chat/chat_records.h"
#include "core/diag/log.h"
#include "core/model/failures.h"
#include "core/net/api_options.h"
#include "core/net/app_api_client.h"
#include "core/net/http_client.h"
#include "features/chat/chat_account.h"
#include "features/chat/support_answers.h"

namespace vesk {

struct SupportUnread::State {
  Ports ports;
  int watchers = 0;
  uint64_t generation = 0;
  // A read of the current generation is on its way.
  bool reading = false;
  std::optional<int64_t> value;
  bool failed = false;
  sigc::signal<void()> changed;
  sigc::connection account;
};

namespace {

void start(std::shared_ptr<SupportUnread::State> state);

Task<void> run(std::shared_ptr<SupportUnread::State> state, uint64_t generation) {
  std::optional<int64_t> count;
  try {
    Task<int64_t> reading = SupportUnread::read(state->ports.client, *state->ports.account);
    count = co_await std::move(reading);
  } catch (...) {
    // A failed read shows as no count; the next invalidation asks again.
    diag::caught("counting unread support messages");
  }
  if (generation == state->generation) state->reading = false;
  // A newer read, a change of account or the last watcher gone: this answer is stale.
  if (generation != state->generation || state->watchers == 0) co_return;
  state->value = count;
  state->failed = !count;
  state->changed.emit();
}

void start(std::shared_ptr<SupportUnread::State> state) {
  const uint64_t generation = ++state->generation;
  state->value.reset();
  state->failed = false;
  state->reading = true;
  spawn(run(state, generation), "counting unread support messages");
}

}  // namespace

SupportUnread::SupportUnread(Ports ports) : state_(std::make_shared<State>()) {
  state_->ports = std::move(ports);
  std::weak_ptr<State> weak = state_;
  state_->account = state_->ports.account->onChanged([weak] {
    auto state = weak.lock();
    if (state && state->watchers > 0) start(state);
  });
}

SupportUnread::~SupportUnread() {
  state_->account.disconnect();
  ++state_->generation;
}

SupportUnread::Watch& SupportUnread::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    connection_ = other.connection_;
    other.connection_ = {};
    other.state_.reset();
  }
  return *this;
}

void SupportUnread::Watch::reset() {
  connection_.disconnect();
  // A read on its way is kept: a watcher that comes before it answers (a page frame rebuilt
  // around the badge) takes its answer instead of asking again.
  if (auto state = state_.lock(); state && --state->watchers == 0) {
    state->value.reset();
    state->failed = false;
  }
  state_.reset();
}

SupportUnread::Watch SupportUnread::watch(std::function<void()> changed) {
  auto connection = state_->changed.connect(std::move(changed));
  if (state_->watchers++ == 0 && !state_->reading) start(state_);
  return Watch(state_, connection);
}

std::optional<int64_t> SupportUnread::value() const { return state_->value; }
bool SupportUnread::failed() const { return state_->failed; }

void SupportUnread::invalidate() {
  if (state_->watchers > 0) start(state_);
}

Task<int64_t> SupportUnread::read(std::shared_ptr<net::HttpClient> client,
                                  ChatAccountPort& account) {
  auto signedIn = account.signedIn();
  if (!signedIn) co_return 0;
  net::HttpRequest request;
  request.maxBodyBytes = kMaxChatAnswerBytes;
  request.url = "/chat/support/unread";
  request.headers.set("Authorization", "Bearer " + signedIn->accessToken);
  request.options.set(net::kAccountId, signedIn->accountId);
  net::HttpResponse response = co_await client->send(std::move(request));
  if (response.status != 200)
    throw StateFailure("Support unread: HTTP " + std::to_string(response.status));
  std::optional<int64_t> unread = readSupportUnread(response.body);
  if (!unread) throw JsonTypeFailure("Support unread: \"unread\" is not an integer");
  co_return *unread;
}

SupportUnread& supportUnreadProvider() {
  static SupportUnread unread(SupportUnread::Ports{net::appApiClientProvider(), &appChatAccount()});
  return unread;
}

}  // namespace vesk
