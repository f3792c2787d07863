// The support chat's logic in virtual time: loading and its single flight, the 8 s reload
// only while resumed and on top, the request id kept for a retry of the same text, and read
// receipts only for the operator messages whose rows are on screen.
#include <gtest/gtest.h>

#include <map>

#include "app/api_fakes.h"
#include "app/chat_fakes.h"
#include "common/json_read.h"
#include "core/async/completer.h"
#include "core/net/http_client.h"
#include "core/net/url.h"
#include "core/platform/lifecycle.h"
#include "features/chat/chat_bubble.h"
#include "features/chat/support_chat_model.h"
#include "features/chat/support_unread.h"

namespace vesk {
namespace {

using test::Outcome;
using test::ScriptedAdapter;

// Ids are digits and the content is fixed, so nothing has to be escaped for the JSON.
std::string operatorMessage(int64_t id, bool read = false) {
  return R"({"id":)" + std::to_string(id) + R"(,"content":"op )" + std::to_string(id) +
         R"(","operator":true,"read":)" + (read ? "true" : "false") + "}";
}
std::string userMessage(int64_t id) {
  return R"({"id":)" + std::to_string(id) + R"(,"content":"me","operator":false})";
}
// `messages` is the inside of the array: objects joined with commas, or "" for an empty page.
std::string page(const std::string& messages, bool more) {
  return R"({"messages":[)" + messages + R"(],"more":)" + (more ? "true" : "false") + "}";
}

// Puts the model on a scripted server and a virtual clock. Nothing moves by itself: a test scripts
// answers with on(), builds the model with make(), runs it with settle() or clock_.advance(), then
// looks at the adapter's log. The ports read onTop_ and rows_ at call time, so a change in the
// middle of a test takes effect at the model's next look.
class SupportChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_.signIn(7, "tok-7");
    // routes_ is looked up on each request, so on() may add or replace a route long after SetUp.
    // The key leaves out the query: a load with before=5 draws from the same list as a plain one.
    adapter_ = std::make_shared<ScriptedAdapter>(clock_, [this](const net::HttpRequest& r) {
      auto url = net::Url::parse(r.url);
      std::string key = r.method + " " + (url ? url->path : "");
      auto it = routes_.find(key);
      if (it == routes_.end() || it->second.empty()) return Outcome::status(404);
      Outcome o = it->second.front();
      // With {500, ok} the first request takes the 500 and drops it, and later ones get the ok;
      // the size check keeps the list from running empty.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return o;
    });
    net::ClientDefaults defaults;
    defaults.baseUrl = "https://api.test/v1";
    client_ = net::HttpClient::create(adapter_, defaults);
  }
  void TearDown() override {
    // The model holds pointers to the clock, lifecycle and account, so it is disposed while they
    // still exist. Some tests dispose it themselves, so dispose() has to bear a second call.
    if (model_) model_->dispose();
  }

  // Answers in turn; the last one repeats.
  void on(const std::string& key, std::vector<Outcome> outcomes) { routes_[key] = outcomes; }

  // Account 7 is the one SetUp signed in; with another one the model would refuse to work, as the
  // account switch test shows.
  void make() {
    SupportChatModel::Ports ports;
    ports.client = client_;
    ports.account = &account_;
    ports.scheduler = &clock_;
    ports.lifecycle = &lifecycle_;
    ports.onTop = [this] { return onTop_; };
    // Rectangles are x, y, width, height, so this area spans y 100 to 400.
    ports.listArea = []() -> std::optional<ChatRect> { return ChatRect{0, 100, 400, 300}; };
    // nullopt means the message has no row on screen, the state of an id until a test puts it in
    // rows_.
    ports.rowArea = [this](int64_t id) -> std::optional<ChatRect> {
      auto it = rows_.find(id);
      if (it == rows_.end()) return std::nullopt;
      return it->second;
    };
    ports.newRequestId = [this] { return "req-" + std::to_string(++ids_); };
    ports.unreadChanged = [this] { ++unreadChanged_; };
    ports.afterFrame = [](std::function<void()>) {};  // checks run when the test says
    model_ = SupportChatModel::create(7, std::move(ports));
  }

  // Gives the matches in sending order. The result is a copy, so fetch it again after more
  // traffic.
  std::vector<ScriptedAdapter::Entry> requests(const std::string& method,
                                               const std::string& path) const {
    std::vector<ScriptedAdapter::Entry> out;
    for (const auto& e : adapter_->log) {
      auto url = net::Url::parse(e.request.url);
      if (e.request.method == method && url && url->path == path) out.push_back(e);
    }
    return out;
  }
  // A missing or malformed body becomes a null JSON value, so the caller's field checks fail as
  // ordinary expectations instead of throwing.
  static nlohmann::json bodyOf(const ScriptedAdapter::Entry& e) {
    auto parsed = json::parse(e.request.body.value_or(""));
    return parsed ? *parsed : nlohmann::json();
  }
  // Runs what is due now without moving the time; an answer scripted with a delay stays on its
  // way.
  void settle() { clock_.runPending(); }
  // Only the focus changes; the window stays shown and not iconified. Settling lets the load that
  // a resume starts reach the log before the caller counts.
  void resume(bool resumed) {
    lifecycle_.windowChanged(WindowFacts{true, resumed, false});
    settle();
  }

  VirtualScheduler clock_;
  Lifecycle lifecycle_{clock_};
  test::FakeChatAccount account_;
  std::map<std::string, std::vector<Outcome>> routes_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::shared_ptr<net::HttpClient> client_;
  std::shared_ptr<SupportChatModel> model_;
  std::map<int64_t, ChatRect> rows_;
  bool onTop_ = true;
  int ids_ = 0;
  int unreadChanged_ = 0;
};

TEST_F(SupportChatTest, EveryRequestCarriesTheAccountsTokenAndOption) {
  on("GET /v1/chat/support", {Outcome::ok(page(userMessage(1), false))});
  make();
  model_->start();
  settle();
  auto loads = requests("GET", "/v1/chat/support");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].request.headers.get("Authorization"), "Bearer tok-7");
  EXPECT_EQ(loads[0].request.options.get(net::OptionKey<int64_t>{"accountId"}), 7);
  EXPECT_EQ(model_->messages().size(), 1u);
}

TEST_F(SupportChatTest, ASameTextRetryKeepsItsRequestIdAndAChangedTextGetsANewOne) {
  on("GET /v1/chat/support", {Outcome::ok(page("", false))});
  on("POST /v1/chat/support",
     {Outcome::status(500), Outcome::status(500), Outcome::status(503),
      Outcome::ok(R"({"id":9,"content":"hello again","operator":false})")});
  make();
  model_->start();
  settle();
  struct Step {
    std::string text;
    std::string requestId;
    bool sent;
  };
  // The text is compared after trimming: "  hello " and "hello" are one message, so the retry
  // repeats req-1. "hello again" differs and draws req-2, which its own retry after the 503 keeps.
  const Step steps[] = {
      {"  hello ", "req-1", false},
      {"hello", "req-1", false},
      {"hello again", "req-2", false},
      {"hello again", "req-2", true},
  };
  for (const Step& step : steps) {
    auto done = launch(model_->send(step.text));
    settle();
    ASSERT_TRUE(done.isCompleted());
    EXPECT_EQ(*done.peek(), step.sent) << step.text;
    auto body = bodyOf(requests("POST", "/v1/chat/support").back());
    EXPECT_EQ(body["content"], trimText(step.text));
    EXPECT_EQ(body["request_id"], step.requestId) << step.text;
    EXPECT_EQ(model_->error().has_value(), !step.sent);
  }
  // Success forgets both, so a later send of the same words counts as a new message.
  EXPECT_EQ(model_->lastText(), std::nullopt);
  EXPECT_EQ(model_->requestId(), std::nullopt);
  EXPECT_EQ(model_->messages().count(9), 1u);
  // Compared as raw text, because the parsed body would not show the order of the keys.
  EXPECT_EQ(requests("POST", "/v1/chat/support").back().request.body,
            R"({"content":"hello again","request_id":"req-2"})");
}

TEST_F(SupportChatTest, BlankTextAndASecondSendAreRefused) {
  on("GET /v1/chat/support", {Outcome::ok(page("", false))});
  // Without an answer the first send stays in flight, and the second one runs into it.
  on("POST /v1/chat/support", {Outcome::hung()});
  make();
  model_->start();
  settle();
  auto blank = launch(model_->send(" \n\t "));
  settle();
  EXPECT_FALSE(*blank.peek());
  auto first = launch(model_->send("one"));
  auto second = launch(model_->send("two"));
  settle();
  EXPECT_FALSE(*second.peek());
  EXPECT_TRUE(model_->sending());
  EXPECT_EQ(requests("POST", "/v1/chat/support").size(), 1u);
}

TEST_F(SupportChatTest, TheReloadRunsEvery8sOnlyWhileResumedAndOnTop) {
  on("GET /v1/chat/support", {Outcome::ok(page(userMessage(1), false))});
  make();
  model_->start();
  settle();
  struct Step {
    const char* what;
    std::function<void()> change;
    int64_t advanceMs;
    size_t loads;
  };
  // `loads` is the running total. By clock: the ticks at 8 s and 24 s load, the one at 16 s is
  // skipped as the page is covered, the background sends nothing up to 40 s, the resume loads
  // right there, and the next tick follows at 48 s. onTop_ is only polled, so uncovering the page
  // waits for a tick.
  std::vector<Step> steps = {
      {"first load", [] {}, 0, 1},
      {"not yet at 7999 ms", [] {}, 7'999, 1},
      {"tick at 8 s", [] {}, 1, 2},
      {"covered by another page", [this] { onTop_ = false; }, 8'000, 2},
      {"on top again", [this] { onTop_ = true; }, 8'000, 3},
      {"in the background", [this] { resume(false); }, 16'000, 3},
      {"resumed: at once", [this] { resume(true); }, 0, 4},
      {"and on the next tick", [] {}, 8'000, 5},
  };
  for (const Step& step : steps) {
    step.change();
    clock_.advance(step.advanceMs);
    EXPECT_EQ(requests("GET", "/v1/chat/support").size(), step.loads) << step.what;
  }
  model_->dispose();
  clock_.advance(40'000);
  EXPECT_EQ(requests("GET", "/v1/chat/support").size(), 5u);
}

TEST_F(SupportChatTest, ALoadWhileOneRunsIsDropped) {
  // The 1000 ms delay keeps the first load open while a newest-page load and an older one are
  // asked for.
  on("GET /v1/chat/support", {Outcome::ok(page(userMessage(1), false), 1'000)});
  make();
  model_->start();
  settle();
  spawn(model_->load(), "load");
  spawn(model_->load(true), "load");
  settle();
  EXPECT_EQ(requests("GET", "/v1/chat/support").size(), 1u);
  clock_.advance(1'000);
  EXPECT_FALSE(model_->loading());
}

TEST_F(SupportChatTest, MoreFollowsTheFirstAndTheOlderLoadsOnly) {
  // The second and third answers both say more=false. The second belongs to a reload of the newest
  // page and must not hide the button; the third comes from the older load and does.
  on("GET /v1/chat/support",
     {Outcome::ok(page(userMessage(5) + "," + userMessage(6), true)),
      Outcome::ok(page(userMessage(7), false)), Outcome::ok(page(userMessage(3), false))});
  make();
  model_->start();
  settle();
  EXPECT_TRUE(model_->more());
  spawn(model_->load(), "load");
  settle();
  EXPECT_TRUE(model_->more()) << "a reload of the newest page keeps the button";
  spawn(model_->load(true), "load");
  settle();
  EXPECT_FALSE(model_->more());
  auto loads = requests("GET", "/v1/chat/support");
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(net::Url::parse(loads[1].request.url)->query, "");
  // The cursor is the lowest id held: 5 out of 5, 6 and 7.
  EXPECT_EQ(net::Url::parse(loads[2].request.url)->query, "before=5");
  EXPECT_EQ(model_->messages().size(), 4u);
  EXPECT_EQ(model_->messages().begin()->first, 3);
}

TEST_F(SupportChatTest, ALoadAnswerOfTheWrongShapeFails) {
  // In turn: an id sent as text, a missing id, an object in place of the list, and an array at the
  // top level.
  for (const char* body : {R"({"messages":[{"id":"1","content":"x"}],"more":false})",
                           R"({"messages":[{"content":"x"}]})", R"({"messages":{}})", "[]"}) {
    on("GET /v1/chat/support", {Outcome::ok(body)});
    make();
    model_->start();
    settle();
    EXPECT_EQ(model_->error(), SupportChatError::load) << body;
    EXPECT_TRUE(model_->messages().empty()) << body;
    // Stops this round's model before make() replaces it, so it sends nothing into the next round.
    model_->dispose();
  }
}

TEST_F(SupportChatTest, ReceiptsGoOnlyForVisibleUnreadOperatorMessages) {
  // Only 1, 2 and 5 are unread operator messages; 3 is read already and 4 is the user's own,
  // though both get rows inside the area.
  on("GET /v1/chat/support", {Outcome::ok(page(operatorMessage(1) + "," + operatorMessage(2) + "," +
                                                   operatorMessage(3, true) + "," + userMessage(4) +
                                                   "," + operatorMessage(5),
                                               false))});
  on("POST /v1/chat/support/read", {Outcome::status(500), Outcome::ok("{}")});
  make();
  model_->start();
  settle();
  // The list area is y 100..400: row 1 inside, row 2 below it, row 5 touching its bottom edge.
  rows_[1] = {0, 150, 400, 40};
  rows_[2] = {0, 450, 400, 40};
  rows_[3] = {0, 200, 400, 40};
  rows_[4] = {0, 250, 400, 40};
  rows_[5] = {0, 400, 400, 40};

  spawn(model_->markVisible(), "mark visible");
  settle();
  auto receipts = requests("POST", "/v1/chat/support/read");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].request.body, R"({"ids":[1]})");
  EXPECT_EQ(receipts[0].request.options.get(net::OptionKey<int64_t>{"accountId"}), 7);
  EXPECT_TRUE(model_->marked().empty()) << "a 500 marks nothing";
  EXPECT_EQ(unreadChanged_, 0);

  // The failed receipt left id 1 unmarked, so the same call sends it again.
  spawn(model_->markVisible(), "mark visible");
  settle();
  EXPECT_EQ(requests("POST", "/v1/chat/support/read").size(), 2u);
  EXPECT_EQ(model_->marked(), (std::set<int64_t>{1}));
  EXPECT_EQ(unreadChanged_, 1);

  // Scrolled: row 2 comes into view; row 1 is not sent again.
  rows_[2] = {0, 300, 400, 40};
  // Row 2 now spans y 300 to 340. Row 1 is still in view, but being in marked() keeps it out of
  // the request.
  spawn(model_->markVisible(), "mark visible");
  settle();
  auto all = requests("POST", "/v1/chat/support/read");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].request.body, R"({"ids":[2]})");
}

// The message is unread and in view, so only the guards can stop the receipt. Each is tried alone:
// covered while resumed, then on top while in the background. The focus goes before onTop_
// returns, so both conditions are at no point met together.
TEST_F(SupportChatTest, NoReceiptsWhileInTheBackgroundOrCovered) {
  on("GET /v1/chat/support", {Outcome::ok(page(operatorMessage(1), false))});
  on("POST /v1/chat/support/read", {Outcome::ok("{}")});
  make();
  model_->start();
  settle();
  rows_[1] = {0, 150, 400, 40};
  onTop_ = false;
  spawn(model_->markVisible(), "mark visible");
  settle();
  resume(false);
  onTop_ = true;
  spawn(model_->markVisible(), "mark visible");
  settle();
  EXPECT_TRUE(requests("POST", "/v1/chat/support/read").empty());
}

// The model stays bound to account 7. The switch comes while the load is 500 ms from its answer:
// that answer is thrown away but still ends loading(), sends are refused, and the 8 s tick asks
// for nothing.
TEST_F(SupportChatTest, AfterAnAccountSwitchAnswersInFlightAreDropped) {
  on("GET /v1/chat/support", {Outcome::ok(page(userMessage(1), false), 500)});
  make();
  model_->start();
  settle();
  account_.signIn(8, "tok-8");
  clock_.advance(500);
  EXPECT_FALSE(model_->accountMatches());
  EXPECT_TRUE(model_->messages().empty());
  EXPECT_FALSE(model_->loading());
  auto refused = launch(model_->send("hi"));
  settle();
  EXPECT_FALSE(*refused.peek());
  clock_.advance(8'000);
  EXPECT_EQ(requests("GET", "/v1/chat/support").size(), 1u);
}

TEST_F(SupportChatTest, RectanglesThatOnlyTouchDoNotOverlap) {
  const ChatRect area{0, 0, 10, 10};
  struct Case {
    ChatRect other;
    bool overlap;
  };
  // The comparison is strict: a rectangle starting at y 10 shares only an edge with 0..10, one
  // starting at 9.5 overlaps by half a unit. From the other side, -5 plus 6 reaches 1 and
  // overlaps, -5 plus 5 stops at 0.
  for (const Case& c :
       {Case{{0, 10, 10, 5}, false}, Case{{10, 0, 5, 5}, false}, Case{{0, 9.5, 10, 5}, true},
        Case{{-5, -5, 6, 6}, true}, Case{{2, 2, 1, 1}, true}, Case{{0, -5, 10, 5}, false}}) {
    EXPECT_EQ(overlaps(area, c.other), c.overlap) << c.other.x << "," << c.other.y;
  }
}

// The unread count behind the bubble's badge.
class SupportUnreadTest : public SupportChatTest {};

TEST_F(SupportUnreadTest, ReadsTheCountOnlyWhileSignedIn) {
  struct Case {
    const char* name;
    Outcome answer;
    std::optional<int64_t> count;  // none: the read fails
  };
  // A number in quotes or a missing field fails the read instead of counting as 0, so a caller can
  // tell an unusable answer from no unread messages.
  const Case cases[] = {
      {"count", Outcome::ok(R"({"unread":3})"), 3},
      {"text", Outcome::ok(R"({"unread":"3"})"), std::nullopt},
      {"missing", Outcome::ok("{}"), std::nullopt},
      {"server error", Outcome::status(500), std::nullopt},
      {"transport", Outcome::fail(net::HttpErrorKind::connectionError), std::nullopt},
  };
  for (const Case& c : cases) {
    on("GET /v1/chat/support/unread", {c.answer});
    auto done = launch(SupportUnread::read(client_, account_));
    settle();
    ASSERT_TRUE(done.isCompleted()) << c.name;
    if (c.count) {
      EXPECT_EQ(*done.peek(), *c.count) << c.name;
    } else {
      EXPECT_ANY_THROW(done.peek()) << c.name;
    }
  }
  auto unread = requests("GET", "/v1/chat/support/unread");
  EXPECT_EQ(unread.back().request.headers.get("Authorization"), "Bearer tok-7");
  // Signed out, the read gives 0 without a request; the unchanged log length shows it.
  const size_t before = adapter_->log.size();
  account_.signOut();
  auto signedOut = launch(SupportUnread::read(client_, account_));
  settle();
  EXPECT_EQ(*signedOut.peek(), 0);
  EXPECT_EQ(adapter_->log.size(), before);
}

// The page frame rebuilds the bubble around the badge (as the home screen learns the VPN status
// after a start): a watcher that comes back while the count is on its way takes that answer,
// so the count is asked for once.
TEST_F(SupportUnreadTest, AWatcherThatReturnsWhileTheCountLoadsDoesNotAskAgain) {
  on("GET /v1/chat/support/unread", {Outcome::ok(R"({"unread":3})", 1000)});
  SupportUnread counter({client_, &account_});
  int changes = 0;
  auto first = counter.watch([&] { ++changes; });
  settle();
  // Dropping the handle ends the first watch but not the request. Only the second callback runs at
  // the answer, hence one change.
  first.reset();
  auto second = counter.watch([&] { ++changes; });
  clock_.advance(1000);
  EXPECT_EQ(requests("GET", "/v1/chat/support/unread").size(), 1u);
  EXPECT_EQ(counter.value(), 3);
  EXPECT_EQ(changes, 1);

  // Once answered and left, the next watcher asks again.
  second.reset();
  // The count is not kept when nobody watches, so the third watcher starts from nothing.
  EXPECT_EQ(counter.value(), std::nullopt);
  auto third = counter.watch([] {});
  clock_.advance(1000);
  EXPECT_EQ(requests("GET", "/v1/chat/support/unread").size(), 2u);
  EXPECT_EQ(counter.value(), 3);
}

TEST_F(SupportUnreadTest, TheBubbleOpensSupportOnlyForUnreadMessagesWhileSignedIn) {
  struct Case {
    bool signedIn;
    int64_t unread;
    ChatBubbleTarget target;
  };
  // Both conditions are needed: an unread count of 3 does not open support when signed out.
  for (const Case& c :
       {Case{false, 0, ChatBubbleTarget::assistant}, Case{false, 3, ChatBubbleTarget::assistant},
        Case{true, 0, ChatBubbleTarget::assistant}, Case{true, 3, ChatBubbleTarget::support}}) {
    EXPECT_EQ(chatBubbleTarget(c.signedIn, c.unread), c.target) << c.signedIn << c.unread;
  }
}

}  // namespace
}  // namespace vesk
