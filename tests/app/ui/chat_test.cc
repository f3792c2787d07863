// The chat pages and the bubble as widgets under Xvfb: the support page's receipts from its
// real layout, one support page per account and navigator, the assistant page's rows, the
// bubble's badge and tap; screenshots of each go to build/screenshots/.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <map>

#include "app/api_fakes.h"
#include "app/chat_fakes.h"
#include "app/ui/ui_support.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"
#include "core/net/http_client.h"
#include "core/net/url.h"
#include "features/chat/chat_bubble.h"
#include "features/chat/chat_page.h"
#include "features/chat/support_chat.h"
#include "features/chat/support_unread.h"
#include "features/chat/vindra_mark.h"
#include "features/common/auto_scaffold.h"
#include "features/common/page_navigator.h"

namespace vesk {

struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using test::Outcome;
using test::ScriptedAdapter;

class ChatUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gdk_display_get_default()) GTEST_SKIP() << "no display";
    AppLangTestAccess::set(AppLang::en);
    adapter_ = std::make_shared<ScriptedAdapter>(
        MainLoopScheduler::instance(), [this](const net::HttpRequest& r) {
          auto url = net::Url::parse(r.url);
          auto it = routes_.find(r.method + " " + (url ? url->path : ""));
          return it == routes_.end() ? Outcome::status(404) : it->second(r);
        });
    net::ClientDefaults defaults;
    defaults.baseUrl = "https://api.test/v1";
    client_ = net::HttpClient::create(adapter_, defaults);
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(450, 720);
    home_ = Gtk::make_managed<Gtk::Label>("home");
    navigator_ = Gtk::make_managed<PageNavigator>(*home_);
    window_->add(*navigator_);
  }
  void TearDown() override {
    window_.reset();
    test::drain();
  }

  size_t count(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const auto& e : adapter_->log) {
      auto url = net::Url::parse(e.request.url);
      if (e.request.method == method && url && url->path == path) ++n;
    }
    return n;
  }

  SupportChatModel::Ports supportPorts() {
    SupportChatModel::Ports ports;
    ports.client = client_;
    ports.account = &account_;
    ports.scheduler = &MainLoopScheduler::instance();
    ports.newRequestId = randomRequestId;
    ports.unreadChanged = [this] { ++unreadChanged_; };
    return ports;
  }

  std::map<std::string, std::function<Outcome(const net::HttpRequest&)>> routes_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::shared_ptr<net::HttpClient> client_;
  test::FakeChatAccount account_;
  std::unique_ptr<Gtk::Window> window_;
  Gtk::Label* home_ = nullptr;
  PageNavigator* navigator_ = nullptr;
  int unreadChanged_ = 0;
};

std::string supportPage() {
  std::string messages;
  for (int id = 1; id <= 24; ++id) {
    bool op = id % 2 == 1;
    if (!messages.empty()) messages += ",";
    messages += R"({"id":)" + std::to_string(id) + R"(,"content":")" +
                (op ? "Support answer number " : "My question number ") + std::to_string(id) +
                R"(","operator":)" + (op ? "true" : "false") + R"(,"read":false})";
  }
  return R"({"messages":[)" + messages + R"(],"more":true})";
}

TEST_F(ChatUiTest, SupportPageMarksOnlyTheOperatorMessagesOnScreen) {
  account_.signIn(7);
  std::string receipt;
  routes_["GET /v1/chat/support"] = [](const net::HttpRequest&) {
    return Outcome::ok(supportPage());
  };
  routes_["POST /v1/chat/support/read"] = [&](const net::HttpRequest& r) {
    receipt = r.body.value_or("");
    return Outcome::ok("{}");
  };
  test::showAndWaitDrawn(*window_);
  SupportChat* page = nullptr;
  spawn(SupportChat::open(*home_, 7,
                          [&](int64_t id) {
                            page = Gtk::make_managed<SupportChat>(id, supportPorts());
                            return page;
                          }),
        "open");
  ASSERT_TRUE(test::pumpUntil([&] { return !receipt.empty(); }));
  test::drain();
  // The list sits at its newest end: the last operator message is on screen, the first not.
  EXPECT_NE(receipt.find("23"), std::string::npos) << receipt;
  EXPECT_EQ(receipt.find("[1,"), std::string::npos) << receipt;
  EXPECT_TRUE(page->olderButton().get_visible());
  EXPECT_EQ(unreadChanged_, 1);
  test::screenshot(*window_, "chat-support");

  // A second open brings the same page back instead of pushing another.
  auto* cover = Gtk::make_managed<Gtk::Label>("cover");
  navigator_->push(*cover);
  EXPECT_EQ(navigator_->depth(), 2u);
  int made = 0;
  spawn(SupportChat::open(*home_, 7,
                          [&](int64_t id) {
                            ++made;
                            return Gtk::make_managed<SupportChat>(id, supportPorts());
                          }),
        "open");
  test::drain();
  EXPECT_EQ(made, 0);
  EXPECT_EQ(navigator_->depth(), 1u);
  EXPECT_EQ(navigator_->get_visible_child(), page);

  // Signed out: the page turns into an empty frame.
  account_.signOut();
  EXPECT_FALSE(page->framed());
  navigator_->pop();
  test::drain();
  spawn(SupportChat::open(*home_, 7,
                          [&](int64_t id) {
                            ++made;
                            return Gtk::make_managed<SupportChat>(id, supportPorts());
                          }),
        "open");
  test::drain();
  EXPECT_EQ(made, 1) << "after it was closed a new page is pushed";
}

ChatPagePorts assistantPorts(std::shared_ptr<ChatApi> api, ChatAccountPort* account,
                             std::vector<std::string>* opened) {
  ChatPagePorts ports;
  ports.model.api = std::move(api);
  ports.model.account = account;
  ports.model.scheduler = &MainLoopScheduler::instance();
  ports.model.vpnStatus = []() -> Task<std::string> { co_return std::string("connected"); };
  ports.model.appVersion = "1.0.0";
  ports.model.pickPhoto = []() -> Task<std::optional<std::string>> { co_return std::nullopt; };
  ports.openLink = [opened](const std::string& url) { opened->push_back(url); };
  ports.openBot = [](Gtk::Widget&) {};
  ports.openSupport = [](Gtk::Widget&, int64_t) {};
  return ports;
}

TEST_F(ChatUiTest, AssistantPageShowsTheConversationWithLinksAndActions) {
  account_.signIn(5);
  routes_["GET /v1/chat/history"] = [](const net::HttpRequest&) {
    return Outcome::ok(
        R"({"messages":[{"id":1,"role":"user","content":"How do I renew?","created_at":"2025-03-01T10:00:00Z"},)"
        R"({"id":2,"role":"assistant","content":"Open https://pay.example.test/renew (it takes a minute).","created_at":"2025-03-01T10:00:01Z"},)"
        R"({"id":3,"role":"user","content":"","created_at":"2025-03-01T10:00:02Z","has_photo":true}]})");
  };
  routes_["POST /v1/chat/auto/message"] = [](const net::HttpRequest&) {
    return Outcome::ok(
        R"({"session_id":1,"user_message":{"id":4,"role":"user","content":"Thanks","created_at":"2025-03-01T10:00:03Z"},)"
        R"("assistant_message":{"id":5,"role":"assistant","content":"You're welcome!","created_at":"2025-03-01T10:00:04Z"},)"
        R"("actions":[{"type":"open_url","label":"Renew","value":"https://pay.example.test"},)"
        R"({"type":"open_url","label":"Plain","value":"http://pay.example.test"}]})");
  };
  std::vector<std::string> opened;
  auto api = std::make_shared<ChatApi>(client_, &MainLoopScheduler::instance());
  auto* page = Gtk::make_managed<ChatPage>(std::string("home"), "connected",
                                           assistantPorts(api, &account_, &opened));
  page->attachRoute(navigator_->push(*page));
  test::showAndWaitDrawn(*window_);
  ASSERT_TRUE(test::pumpUntil([&] { return !page->model().loading(); }));
  page->composer().get_buffer()->set_text("Thanks");
  page->sendButton().clicked();
  ASSERT_TRUE(test::pumpUntil([&] { return page->model().messages().size() == 5; }));
  test::drain();
  EXPECT_EQ(page->rowCount(), 5u);
  EXPECT_TRUE(page->supportButton().get_visible());
  EXPECT_TRUE(page->resetButton().get_sensitive());
  // One button: the http action shows none.
  int buttons = 0;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    if (auto* b = dynamic_cast<Gtk::Button*>(&w);
        b && b->get_style_context()->has_class("vesk-primary")) {
      ++buttons;
      b->clicked();
    }
    if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : c->get_children()) walk(*child);
    }
  };
  walk(page->rows());
  EXPECT_EQ(buttons, 1);
  EXPECT_EQ(opened, std::vector<std::string>{"https://pay.example.test"});
  test::screenshot(*window_, "chat-assistant");
}

TEST_F(ChatUiTest, AssistantPageForAGuestShowsTheEmptyStateAndErrors) {
  routes_["POST /v1/chat/auto/guest"] = [](const net::HttpRequest&) {
    Outcome o = Outcome::status(429);
    o.response.headers.set("retry-after", "17");
    return o;
  };
  std::vector<std::string> opened;
  auto api = std::make_shared<ChatApi>(client_, &MainLoopScheduler::instance());
  auto* page = Gtk::make_managed<ChatPage>(std::string("login"), "disconnected",
                                           assistantPorts(api, &account_, &opened));
  page->attachRoute(navigator_->push(*page));
  test::showAndWaitDrawn(*window_);
  EXPECT_FALSE(page->supportButton().get_visible());
  EXPECT_FALSE(page->resetButton().get_sensitive());
  test::screenshot(*window_, "chat-assistant-empty");
  page->composer().get_buffer()->set_text("Is it working?");
  page->sendButton().clicked();
  ASSERT_TRUE(test::pumpUntil([&] { return page->model().error().has_value(); }));
  test::drain();
  EXPECT_EQ(page->errorLabel().get_text(), "Too many messages. Try again in 17 seconds.");
  EXPECT_EQ(page->composer().get_buffer()->get_text(), "Is it working?");
  test::screenshot(*window_, "chat-assistant-error");

  // Signing in closes the guest page.
  account_.signIn(3);
  ASSERT_TRUE(test::pumpUntil([&] { return navigator_->depth() == 0; }));
}

TEST_F(ChatUiTest, TheBubbleShowsTheUnreadCountAndOpensSupport) {
  account_.signIn(7);
  int64_t unread = 3;
  routes_["GET /v1/chat/support/unread"] = [&](const net::HttpRequest&) {
    if (unread < 0) return Outcome::status(500);
    return Outcome::ok(R"({"unread":)" + std::to_string(unread) + "}");
  };
  SupportUnread counter({client_, &account_});
  std::vector<std::string> taps;
  ChatBubble::Ports ports;
  ports.unread = &counter;
  ports.account = &account_;
  ports.openSupport = [&](Gtk::Widget&, int64_t id) {
    taps.push_back("support " + std::to_string(id));
  };
  ports.openAssistant = [&](Gtk::Widget&, const std::string& s, const std::string& v) {
    taps.push_back("assistant " + s + " " + v);
  };
  // Animations on for this frame, so the rings are drawn.
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  AutoScaffold::setSlots({nullptr, [&](const std::string& s, const std::string& v) -> Gtk::Widget* {
                            return Gtk::make_managed<ChatBubble>(s, v, ports);
                          }});
  auto* body = Gtk::make_managed<Gtk::Label>("sign-in screen");
  auto* frame = Gtk::make_managed<AutoScaffold>(*body, std::string("login"), "disconnected");
  navigator_->push(*frame);
  Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  AutoScaffold::setSlots({});
  auto* bubble = dynamic_cast<ChatBubble*>(frame->chatBubble());
  ASSERT_NE(bubble, nullptr);
  test::showAndWaitDrawn(*window_);
  ASSERT_TRUE(test::pumpUntil([&] { return bubble->badgeShown(); }));
  EXPECT_NE(bubble->mark().waves(), nullptr);
  EXPECT_EQ(bubble->mark().waves()->get_name(), "support-vindra-waves");
  test::screenshot(*window_, "chat-bubble");
  bubble->mark().button()->clicked();
  EXPECT_EQ(taps, std::vector<std::string>{"support 7"});

  // The count fails: no badge, and a tap opens the assistant.
  unread = -1;
  counter.invalidate();
  ASSERT_TRUE(test::pumpUntil([&] { return counter.failed(); }));
  EXPECT_FALSE(bubble->badgeShown());
  bubble->tap();
  EXPECT_EQ(taps.back(), "assistant login disconnected");

  // Signed out: no badge and no request.
  account_.signOut();
  test::drain();
  EXPECT_FALSE(bubble->badgeShown());
}

TEST_F(ChatUiTest, WithReducedMotionTheMarkHasNoRings) {
  VindraMark still(62, [] {});
  EXPECT_EQ(still.waves(), nullptr);
  EXPECT_TRUE(still.interactive());
  VindraMark plain(35);
  EXPECT_FALSE(plain.interactive());
}

}  // namespace
}  // namespace vesk
