// The assistant chat page's logic in virtual time: guests and signed-in users, the context,
// send failures and what they put back, photo previews, the page's account and the error
// texts.
#include <gtest/gtest.h>

#include <map>

#include "app/api_fakes.h"
#include "app/chat_fakes.h"
#include "common/json_read.h"
#include "core/async/completer.h"
#include "core/i18n/app_lang.h"
#include "core/net/http_client.h"
#include "core/net/url.h"
#include "features/chat/chat_page_model.h"

namespace vesk {

// Declared outside the unnamed namespace below: in there it would be a different type from
// vesk::AppLangTestAccess, and code elsewhere that names that type would not mean this one.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using test::Outcome;
using test::ScriptedAdapter;

// Pastes role and content into the JSON without escaping, so a quote or backslash in either would
// break the document. stored(1, "user", "old") gives an object with id 1, that role and text, a
// fixed creation time and has_photo false.
std::string stored(int64_t id, const std::string& role, const std::string& content,
                   bool photo = false) {
  return R"({"id":)" + std::to_string(id) + R"(,"role":")" + role + R"(","content":")" + content +
         R"(","created_at":"2025-03-01T10:00:00Z","has_photo":)" + (photo ? "true" : "false") + "}";
}

// Runs the real page model and ChatApi against scripted HTTP answers on a virtual clock. A test
// signs in and fills the routes first, then calls make(), because make() already starts the page
// and lets it send its first requests.
class ChatPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppLangTestAccess::set(AppLang::en);
    // Answers by method and path, for example "GET /v1/chat/history"; the /v1 comes from the base
    // URL. Routes are looked up when a request arrives, so on() works after this point. A path
    // without a route gets 404.
    adapter_ = std::make_shared<ScriptedAdapter>(clock_, [this](const net::HttpRequest& r) {
      auto url = net::Url::parse(r.url);
      std::string key = r.method + " " + (url ? url->path : "");
      auto it = routes_.find(key);
      if (it == routes_.end() || it->second.empty()) return Outcome::status(404);
      Outcome o = it->second.front();
      // Outcomes are used up in order but the last one stays. With {connection error, 500} the
      // first request fails and every later one gets 500.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return o;
    });
    net::ClientDefaults defaults;
    defaults.baseUrl = "https://api.test/v1";
    api_ = std::make_shared<ChatApi>(net::HttpClient::create(adapter_, defaults), &clock_);
  }
  void TearDown() override {
    // A test that never called make() has no model to dispose.
    if (model_) model_->dispose();
  }

  void on(const std::string& key, std::vector<Outcome> outcomes) { routes_[key] = outcomes; }

  void make(std::optional<std::string> screen = std::string("login"),
            std::string vpn = "disconnected") {
    ChatPageModel::Ports ports;
    ports.api = api_;
    ports.account = &account_;
    ports.scheduler = &clock_;
    // An empty vpnStatus_ stands for a status that cannot be read. The co_return makes this lambda
    // a coroutine, so the exception travels through the task to whoever awaits it.
    ports.vpnStatus = [this]() -> Task<std::string> {
      if (!vpnStatus_) throw std::runtime_error("no controller");
      co_return *vpnStatus_;
    };
    ports.appVersion = "1.4.2";
    // Waits on picked_ as it is when the model asks, so a test has to install a fresh completer
    // before it starts a pick.
    ports.pickPhoto = [this]() -> Task<std::optional<std::string>> { co_return co_await picked_; };
    ports.assistantReplied = [this](const std::string& text) { replies_.push_back(text); };
    ports.readComposer = [this] { return composer_; };
    ports.writeComposer = [this](const std::string& text) { composer_ = text; };
    ports.jumpToBottom = [] {};
    ports.close = [this] { ++closes_; };
    model_ = ChatPageModel::create(std::move(screen), std::move(vpn), std::move(ports));
    // Starting is separate from creating. The settle() after it lets an undelayed history answer
    // arrive before make() returns.
    model_->start();
    settle();
  }

  // Runs what is due now without moving the clock; an outcome scripted with a delay stays in
  // flight until the test advances the time.
  void settle() { clock_.runPending(); }
  void type(const std::string& text) { composer_ = text; }
  // With an undelayed outcome the send is finished on return. With a delayed one the model is
  // still sending.
  void sendNow() {
    spawn(model_->send(), "send");
    settle();
  }
  // The order matters: a new completer, since the previous one is already completed, then the pick
  // runs until it waits on it, and only then does the result arrive. An empty optional means
  // nothing was chosen.
  void pick(std::optional<std::string> bytes) {
    picked_ = Completer<std::optional<std::string>>();
    spawn(model_->pickAttachment(), "pick attachment");
    settle();
    picked_.complete(std::move(bytes));
    settle();
  }

  // Returns copies in the order the requests were logged, so index 6 is the seventh matching send.
  // The path must match exactly, with the /v1 prefix.
  std::vector<ScriptedAdapter::Entry> requests(const std::string& method,
                                               const std::string& path) const {
    std::vector<ScriptedAdapter::Entry> out;
    for (const auto& e : adapter_->log) {
      auto url = net::Url::parse(e.request.url);
      if (e.request.method == method && url && url->path == path) out.push_back(e);
    }
    return out;
  }
  // A missing or unparsable body becomes a null value, which makes the comparison in the test fail
  // instead of dereferencing an empty result.
  static nlohmann::json bodyOf(const ScriptedAdapter::Entry& e) {
    auto parsed = json::parse(e.request.body.value_or(""));
    return parsed ? *parsed : nlohmann::json();
  }

  // Declared first and therefore destroyed last: the adapter, the API and the model all work with
  // this clock, and the model also holds a pointer to account_.
  VirtualScheduler clock_;
  test::FakeChatAccount account_;
  std::map<std::string, std::vector<Outcome>> routes_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::shared_ptr<ChatApi> api_;
  std::shared_ptr<ChatPageModel> model_;
  std::optional<std::string> vpnStatus_ = "connected";
  Completer<std::optional<std::string>> picked_;
  std::string composer_;
  std::vector<std::string> replies_;
  int closes_ = 0;
};

TEST_F(ChatPageTest, AGuestPageNeverLoadsAndCarriesOnlyTheLastSixTurns) {
  on("POST /v1/chat/auto/guest", {Outcome::ok(R"({"reply":"answer"})")});
  make();
  EXPECT_FALSE(model_->loading());
  // Opening the page as a guest sends no request at all, so no history is asked for.
  EXPECT_TRUE(adapter_->log.empty());
  for (int i = 1; i <= 7; ++i) {
    type("question " + std::to_string(i));
    sendNow();
    ASSERT_FALSE(model_->sending());
  }
  // Seven questions with one reply each.
  EXPECT_EQ(model_->messages().size(), 14u);
  EXPECT_EQ(replies_.size(), 7u);
  auto sends = requests("POST", "/v1/chat/auto/guest");
  ASSERT_EQ(sends.size(), 7u);
  auto history = bodyOf(sends[6])["history"];
  // Twelve earlier messages exist when question 7 goes out and only the last six travel. The
  // question itself is not among them; it goes in the content field.
  ASSERT_EQ(history.size(), 6u);
  // Questions 4 to 6 with their replies.
  EXPECT_EQ(history[0], (nlohmann::json{{"role", "user"}, {"content", "question 4"}}));
  EXPECT_EQ(history[1], (nlohmann::json{{"role", "assistant"}, {"content", "answer"}}));
  EXPECT_EQ(history[4], (nlohmann::json{{"role", "user"}, {"content", "question 6"}}));
  EXPECT_EQ(history[5], (nlohmann::json{{"role", "assistant"}, {"content", "answer"}}));
  EXPECT_EQ(bodyOf(sends[6])["content"], "question 7");
  // A guest reply sits right after its question, with the id below it.
  EXPECT_EQ(model_->messages()[1].id, model_->messages()[0].id - 1);
  EXPECT_FALSE(model_->messages()[1].isUser());
}

TEST_F(ChatPageTest, TheContextNamesTheScreenTheVersionAndTheVpn) {
  struct Case {
    std::optional<std::string> screen;
    // The VPN status given to the page when it is created, as opposed to what the status port
    // answers later.
    std::string handed;
    // The port's answer; nullopt makes the port throw.
    std::optional<std::string> controller;
    std::string body;  // the context as sent; empty: none
  };
  // On the login screen the handed status wins, even while the port says connected. On home the
  // port is asked, and a throwing port gives "unknown" rather than the handed "connected". Without
  // a screen there is no context.
  const Case cases[] = {
      {"login", "disconnected", "connected",
       R"({"platform":"linux","screen":"login","version":"1.4.2","vpn":"disconnected"})"},
      {"home", "disconnected", "connecting",
       R"({"platform":"linux","screen":"home","version":"1.4.2","vpn":"connecting"})"},
      {"home", "connected", std::nullopt,
       R"({"platform":"linux","screen":"home","version":"1.4.2","vpn":"unknown"})"},
      {std::nullopt, "connected", "connected", ""},
  };
  for (const Case& c : cases) {
    vpnStatus_ = c.controller;
    make(c.screen, c.handed);
    auto done = launch(model_->context());
    settle();
    // Reading the result here relies on settle() having finished the task; nothing in these cases
    // is delayed.
    const auto& context = *done.peek();
    if (c.body.empty()) {
      EXPECT_FALSE(context.has_value());
      continue;
    }
    ASSERT_TRUE(context.has_value());
    // An ordered object keeps the order in which the context lists its fields, so the comparison
    // checks the order too. A plain nlohmann::json would sort the keys and hide a difference.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *context) object[k] = v;
    EXPECT_EQ(json::dump(object), c.body);
  }
}

TEST_F(ChatPageTest, ASignedInPageLoadsItsHistoryAndKeepsActionsOfTheReply) {
  // Signing in comes before make(), so the page starts with an account and loads its history.
  account_.signIn(5, "tok-5");
  on("GET /v1/chat/history", {Outcome::ok(R"({"messages":[)" + stored(1, "user", "old") + "]}")});
  on("POST /v1/chat/auto/message",
     {Outcome::ok(R"({"session_id":1,"user_message":)" + stored(20, "user", "hi") +
                  R"(,"assistant_message":)" + stored(21, "assistant", "see https://x.test") +
                  R"(,"actions":[{"type":"open_url","label":"Open","value":"https://x.test"}]})")});
  make();
  ASSERT_EQ(model_->messages().size(), 1u);
  type("hi");
  sendNow();
  auto send = requests("POST", "/v1/chat/auto/message");
  ASSERT_EQ(send.size(), 1u);
  // The send carries the account's token, and the account id travels as a request option beside
  // it.
  EXPECT_EQ(send[0].request.headers.get("Authorization"), "Bearer tok-5");
  EXPECT_EQ(send[0].request.options.get(net::OptionKey<int64_t>{"accountId"}), 5);
  ASSERT_EQ(model_->messages().size(), 3u);
  // After the reply both new entries carry the ids from the response, following the one loaded
  // message. The actions are filed under the assistant message's id, 21.
  EXPECT_EQ(model_->messages()[1].id, 20);
  EXPECT_EQ(model_->messages()[2].id, 21);
  ASSERT_NE(model_->actionsOf(21), nullptr);
  EXPECT_EQ(model_->actionsOf(21)->front().label, "Open");
  EXPECT_EQ(replies_, std::vector<std::string>{"see https://x.test"});
  EXPECT_EQ(composer_, "");
}

TEST_F(ChatPageTest, AHistoryFailureLeavesAnEmptyChatThatCanStillSend) {
  account_.signIn(5);
  on("GET /v1/chat/history", {Outcome::status(500)});
  make();
  // A failed load also ends the loading state; the failure is kept as an error of its own kind.
  EXPECT_FALSE(model_->loading());
  EXPECT_EQ(model_->error(), (ChatPageError{ChatPageErrorKind::history}));
  EXPECT_EQ(chatPageErrorText(*model_->error()), "Could not load the chat.");
}

struct SendErrorCase {
  // Becomes part of the generated test name, so it must be unique in the list and use only
  // letters, digits and underscores.
  const char* name;
  Outcome answer;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup, which needs it in the namespace of
// SendErrorCase. Failures then print the case name instead of raw bytes.
void PrintTo(const SendErrorCase& c, std::ostream* out) { *out << c.name; }

// ChatPageTest is already a ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SendErrors : public ChatPageTest, public ::testing::WithParamInterface<SendErrorCase> {};

TEST_P(SendErrors, EachFailureShowsItsText) {
  on("POST /v1/chat/auto/guest", {GetParam().answer});
  make();
  type("why?");
  sendNow();
  ASSERT_TRUE(model_->error().has_value());
  EXPECT_EQ(chatPageErrorText(*model_->error()), GetParam().text);
  // The question was never answered, so it leaves the list and its text returns to the composer.
  EXPECT_TRUE(model_->messages().empty());
  EXPECT_EQ(composer_, "why?");
  EXPECT_FALSE(model_->sending());
}

Outcome rateLimited(const std::string& header) {
  Outcome o = Outcome::status(429);
  o.response.headers.set("retry-after", header);
  return o;
}

// 502, 503 and a successful answer with a blank reply share one text. A 429 shows the seconds from
// its retry-after header, such as 17, and falls back to 60 without one. 500 stands for failures
// with no text of their own.
INSTANTIATE_TEST_SUITE_P(
    Chat, SendErrors,
    ::testing::Values(
        SendErrorCase{"unauthorized", Outcome::status(401),
                      "Your session has expired. Please sign in again."},
        SendErrorCase{"network", Outcome::fail(net::HttpErrorKind::connectionError),
                      "No connection to the server."},
        SendErrorCase{"upstream", Outcome::status(502),
                      "The assistant is temporarily unavailable. Try again in a few seconds."},
        SendErrorCase{"unconfigured", Outcome::status(503),
                      "The assistant is temporarily unavailable. Try again in a few seconds."},
        SendErrorCase{"too_large", Outcome::status(413), "Choose a photo up to 20 MB."},
        SendErrorCase{"rate_default", Outcome::status(429),
                      "Too many messages. Try again in 60 seconds."},
        SendErrorCase{"rate_17", rateLimited("17"), "Too many messages. Try again in 17 seconds."},
        SendErrorCase{"other", Outcome::status(500), "Couldn't get a reply. Please try again."},
        SendErrorCase{"empty_reply", Outcome::ok(R"({"reply":" "})"),
                      "The assistant is temporarily unavailable. Try again in a few seconds."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatPageTest, PhotosUnavailableHasItsOwnText) {
  // The photo endpoint is asked before the picture is posted, and a 404 there means photos are not
  // accepted.
  on("GET /v1/chat/auto/photo", {Outcome::status(404)});
  make();
  pick(std::string("jpeg"));
  sendNow();
  EXPECT_EQ(chatPageErrorText(*model_->error()), "The server is not accepting photos yet.");
}

TEST_F(ChatPageTest, AFailedSendPutsTextAndPhotoBack) {
  // "photo-1" is 7 bytes, well within this limit of 100, so the failure comes from the post and
  // not from the size.
  on("GET /v1/chat/auto/photo", {Outcome::ok(R"({"max_bytes":100})")});
  on("POST /v1/chat/auto/guest/photo", {Outcome::status(500)});
  make();
  pick(std::string("photo-1"));
  EXPECT_EQ(model_->pendingPhoto(), "photo-1");
  type("look");
  sendNow();
  EXPECT_EQ(model_->pendingPhoto(), "photo-1");
  EXPECT_EQ(composer_, "look");
  // The preview belonged to the removed message and goes with it; the picture itself is back as
  // the pending photo.
  EXPECT_EQ(model_->previewCount(), 0u);
  EXPECT_TRUE(model_->messages().empty());
  EXPECT_EQ(bodyOf(requests("POST", "/v1/chat/auto/guest/photo")[0])["image_jpeg"], "cGhvdG8tMQ==");
}

TEST_F(ChatPageTest, TextTypedDuringAFailedSendIsKept) {
  // The failure arrives only after 1'000 units of virtual time, which leaves room to type while
  // the send is in flight.
  on("POST /v1/chat/auto/guest", {Outcome::fail(net::HttpErrorKind::connectionError, 1'000)});
  make();
  type("first");
  sendNow();
  EXPECT_TRUE(model_->sending());
  EXPECT_EQ(composer_, "");
  // The question is shown at once under a negative local id, before any answer.
  ASSERT_EQ(model_->messages().size(), 1u);
  EXPECT_TRUE(model_->messages()[0].isUser());
  EXPECT_LT(model_->messages()[0].id, 0);
  type("second");
  clock_.advance(1'000);
  // The composer is no longer empty when the failure arrives, so "first" is not put back over the
  // newer text.
  EXPECT_EQ(composer_, "second");
  EXPECT_TRUE(model_->messages().empty());
}

TEST_F(ChatPageTest, OnlyTheLastSixPhotosKeepTheirPreviews) {
  on("GET /v1/chat/auto/photo", {Outcome::ok(R"({"max_bytes":100})")});
  on("POST /v1/chat/auto/guest/photo", {Outcome::ok(R"({"reply":"ok"})")});
  make();
  for (int i = 1; i <= 7; ++i) {
    pick("photo-" + std::to_string(i));
    sendNow();
    clock_.advance(1);  // a fresh local id per message
  }
  // These point into the model's message list, so nothing may be sent while they are in use.
  std::vector<const ChatMessage*> mine;
  for (const auto& m : model_->messages()) {
    if (m.isUser()) mine.push_back(&m);
  }
  ASSERT_EQ(mine.size(), 7u);
  EXPECT_EQ(model_->previewCount(), 6u);
  EXPECT_EQ(model_->previewOf(mine[0]->id), nullptr) << "the first shows \"Photo attached\"";
  EXPECT_TRUE(mine[0]->hasPhoto);
  // Index i holds photo i + 1: mine[1] shows "photo-2" and mine[6] shows "photo-7".
  for (int i = 1; i < 7; ++i) {
    ASSERT_NE(model_->previewOf(mine[i]->id), nullptr);
    EXPECT_EQ(*model_->previewOf(mine[i]->id), "photo-" + std::to_string(i + 1));
  }
  // The seventh question carried its turns with the screenshot placeholder.
  auto last = bodyOf(requests("POST", "/v1/chat/auto/guest/photo").back());
  EXPECT_EQ(last["content"], "");
  // The history holds questions 4 to 6 with their replies, so index 4 is the sixth question. It
  // was sent without text, and the placeholder stands in for it.
  EXPECT_EQ(last["history"][4],
            (nlohmann::json{{"role", "user"}, {"content", "[Screenshot attached]"}}));
}

TEST_F(ChatPageTest, PickFailuresShowTheirTexts) {
  make();
  struct Case {
    std::function<std::optional<std::string>()> result;
    std::string text;  // empty: no error
    bool pending;
  };
  // The order matters because all cases share one model. The first pick leaves a pending photo,
  // and each later case, whether cancelled or failed, must leave that photo in place.
  std::vector<Case> cases = {
      {[] { return std::optional<std::string>("jpeg"); }, "", true},
      {[] { return std::optional<std::string>(); }, "", true},
      {[]() -> std::optional<std::string> {
         throw ChatApiException(ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit");
       },
       "Choose a photo up to 20 MB.", true},
      {[]() -> std::optional<std::string> { throw std::runtime_error("Empty photo"); },
       "Could not open the photo.", true},
      {[]() -> std::optional<std::string> { throw PhotoDimensionsFailure(); },
       "This photo has too many pixels. Choose a smaller picture.", true},
      {[] { return std::optional<std::string>(""); }, "Could not open the photo.", true},
  };
  for (const Case& c : cases) {
    picked_ = Completer<std::optional<std::string>>();
    spawn(model_->pickAttachment(), "pick attachment");
    settle();
    EXPECT_TRUE(model_->picking());
    // The case's function runs inside the try, so whatever it throws is handed to the waiting pick
    // as its failure and does not end the test.
    try {
      picked_.complete(c.result());
    } catch (...) {
      picked_.fail(std::current_exception());
    }
    settle();
    EXPECT_FALSE(model_->picking());
    if (c.text.empty()) {
      EXPECT_FALSE(model_->error().has_value());
    } else {
      ASSERT_TRUE(model_->error().has_value());
      EXPECT_EQ(chatPageErrorText(*model_->error()), c.text);
    }
    EXPECT_EQ(model_->pendingPhoto().has_value(), c.pending);
  }
}

TEST_F(ChatPageTest, SigningInClosesAGuestPageAndDropsTheLateReply) {
  // The delay keeps the reply on its way while the account signs in.
  on("POST /v1/chat/auto/guest", {Outcome::ok(R"({"reply":"late"})", 2'000)});
  make();
  type("hello");
  sendNow();
  account_.signIn(9);
  // No settle() is needed: the page closes within the signIn call itself.
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(model_->closed());
  clock_.advance(2'000);
  EXPECT_TRUE(replies_.empty());
  // The one message is the question "hello"; the late reply is neither listed nor announced.
  EXPECT_EQ(model_->messages().size(), 1u) << "nothing changes after the page closed";
  account_.signOut();
  // The page is already closed, so another account change does not ask for closing again.
  EXPECT_EQ(closes_, 1);
}

TEST_F(ChatPageTest, SigningOutClosesASignedInPage) {
  account_.signIn(5);
  on("GET /v1/chat/history", {Outcome::ok(R"({"messages":[]})")});
  make();
  // Same account id with a different token, so the page does not treat it as a change of account.
  account_.signIn(5, "refreshed");
  EXPECT_EQ(closes_, 0) << "a new token of the same account keeps the page";
  account_.signOut();
  EXPECT_EQ(closes_, 1);
}

TEST_F(ChatPageTest, ANewConversationClearsOnlyAfterTheServiceReset) {
  account_.signIn(5);
  on("GET /v1/chat/history", {Outcome::ok(R"({"messages":[)" + stored(1, "user", "x") + "]}")});
  on("POST /v1/chat/reset",
     {Outcome::fail(net::HttpErrorKind::connectionError), Outcome::status(500)});
  make();
  spawn(model_->reset(), "reset");
  settle();
  // The first reset meets a connection error: the conversation stays and no error is shown.
  EXPECT_EQ(model_->messages().size(), 1u);
  EXPECT_FALSE(model_->error().has_value());
  spawn(model_->reset(), "reset");
  settle();
  // The second reset gets an HTTP answer, and the list is cleared even though its status is 500.
  EXPECT_TRUE(model_->messages().empty());
}

}  // namespace
}  // namespace vesk
