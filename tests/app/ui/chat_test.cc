// The chat pages and the bubble as widgets under Xvfb: the support page's receipts from its
// real layout, one support page per account and navigator, the assistant page's rows, the
// bubble's badge and tap, the support composer's limit, and keyboard and screen-reader use
// (keys go through the window as from the keyboard; names are read from the accessibility
// tree); screenshots of each go to build/screenshots/.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <map>

#include "app/api_fakes.h"
#include "app/chat_fakes.h"
#include "app/ui/ui_support.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"
#include "core/i18n/relabel.h"
#include "core/net/http_client.h"
#include "core/net/url.h"
#include "features/chat/chat_bubble.h"
#include "features/chat/chat_page.h"
#include "features/chat/linked_text.h"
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

// Switches the language as the app does: the current language first, then every bound text.
void switchLanguage(AppLang lang) {
  AppLangTestAccess::set(lang);
  Relabel::signalRelabel().emit(lang);
}

using test::pressKey;

std::string accessibleName(Gtk::Widget& widget) {
  const char* name = atk_object_get_name(widget.get_accessible()->gobj());
  return name ? name : "";
}

Gtk::Widget* focusOf(Gtk::Window& window) { return window.get_focus(); }

// What holds the focus, for a failure's message.
std::string focusName(Gtk::Window& window) {
  Gtk::Widget* focus = window.get_focus();
  if (!focus) return "nothing";
  return std::string(G_OBJECT_TYPE_NAME(focus->gobj())) + " \"" + accessibleName(*focus) + "\"";
}

std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Counts GTK and ATK criticals and warnings while it lives.
class CriticalCount {
 public:
  CriticalCount() {
    for (const char* domain : {"Gtk", "Atk", "GLib-GObject", "Gdk"}) {
      ids_.emplace_back(
          domain,
          g_log_set_handler(
              domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
              [](const gchar* d, GLogLevelFlags, const gchar* m, gpointer self) {
                static_cast<CriticalCount*>(self)->seen.push_back(std::string(d) + ": " + m);
              },
              this));
    }
  }
  ~CriticalCount() {
    for (auto& [domain, id] : ids_) g_log_remove_handler(domain, id);
  }
  std::vector<std::string> seen;

 private:
  std::vector<std::pair<const char*, guint>> ids_;
};

// Walks the accessibility tree below `object` as a screen reader does: name, role and states
// of every object; the objects are kept, as a reader's cache keeps them.
void walk(AtkObject* object, std::vector<AtkObject*>& kept, int depth = 0) {
  if (!object || depth > 40) return;
  kept.push_back(ATK_OBJECT(g_object_ref(object)));
  atk_object_get_name(object);
  atk_object_get_role(object);
  if (AtkStateSet* states = atk_object_ref_state_set(object)) g_object_unref(states);
  for (int i = 0, n = atk_object_get_n_accessible_children(object); i < n; ++i) {
    AtkObject* child = atk_object_ref_accessible_child(object, i);
    walk(child, kept, depth + 1);
    if (child) g_object_unref(child);
  }
}

// The links a label shows a screen reader: its children of the link role, and the URI of
// each of its hyperlinks.
std::pair<int, std::vector<std::string>> accessibleLinks(Gtk::Widget& label) {
  AtkObject* accessible = label.get_accessible()->gobj();
  int roles = 0;
  for (int i = 0, n = atk_object_get_n_accessible_children(accessible); i < n; ++i) {
    AtkObject* child = atk_object_ref_accessible_child(accessible, i);
    if (child && atk_object_get_role(child) == ATK_ROLE_LINK) ++roles;
    if (child) g_object_unref(child);
  }
  std::vector<std::string> uris;
  if (ATK_IS_HYPERTEXT(accessible)) {
    AtkHypertext* text = ATK_HYPERTEXT(accessible);
    for (int i = 0, n = atk_hypertext_get_n_links(text); i < n; ++i) {
      gchar* uri = atk_hyperlink_get_uri(atk_hypertext_get_link(text, i), 0);
      uris.push_back(uri ? uri : "");
      g_free(uri);
    }
  }
  return {roles, uris};
}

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

  // A home of two controls with `opener` second, in place of the plain one: a navigator that
  // shows the home again puts the focus on its first control by itself.
  void showHomeWith(Gtk::Widget& opener) {
    auto* home = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    home->pack_start(*Gtk::make_managed<Gtk::Button>("First"), Gtk::PACK_SHRINK);
    home->pack_start(opener, Gtk::PACK_SHRINK);
    window_->remove();
    navigator_ = Gtk::make_managed<PageNavigator>(*home);
    window_->add(*navigator_);
    test::showAndWaitDrawn(*window_);
  }

  // `key` on the page's focused control takes the page off; `opener` has the focus again.
  void expectBackTo(guint key, Gtk::Widget& opener);

  // An assistant page with the test's ports, pushed over the home.
  ChatPage* pushAssistant(const std::string& screen, const std::string& vpn) {
    auto* page = Gtk::make_managed<ChatPage>(screen, vpn, assistantPorts());
    page->attachRoute(navigator_->push(*page));
    return page;
  }
  ChatPagePorts assistantPorts();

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
  // Links the pages opened.
  std::vector<std::string> opened_;
};

void ChatUiTest::expectBackTo(guint key, Gtk::Widget& opener) {
  pressKey(*window_, key);
  EXPECT_EQ(navigator_->depth(), 0u);
  EXPECT_EQ(focusOf(*window_), &opener) << focusName(*window_);
}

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
  bool gone = false;
  g_object_weak_ref(
      G_OBJECT(page->gobj()), [](gpointer done, GObject*) { *static_cast<bool*>(done) = true; },
      &gone);
  navigator_->pop();
  ASSERT_TRUE(test::pumpUntil([&] { return gone; })) << "a page that left stays alive";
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

ChatPagePorts ChatUiTest::assistantPorts() {
  ChatPagePorts ports;
  ports.model.api = std::make_shared<ChatApi>(client_, &MainLoopScheduler::instance());
  ports.model.account = &account_;
  ports.model.scheduler = &MainLoopScheduler::instance();
  ports.model.vpnStatus = []() -> Task<std::string> { co_return std::string("connected"); };
  ports.model.appVersion = "1.0.0";
  ports.model.pickPhoto = []() -> Task<std::optional<std::string>> { co_return std::nullopt; };
  ports.openLink = [this](const std::string& url) { opened_.push_back(url); };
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
  ChatPage* page = pushAssistant("home", "connected");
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
  EXPECT_EQ(opened_, std::vector<std::string>{"https://pay.example.test"});
  test::redrawn(*window_);
  test::screenshot(*window_, "chat-assistant");
}

TEST_F(ChatUiTest, AssistantPageForAGuestShowsTheEmptyStateAndErrors) {
  routes_["POST /v1/chat/auto/guest"] = [](const net::HttpRequest&) {
    Outcome o = Outcome::status(429);
    o.response.headers.set("retry-after", "17");
    return o;
  };
  ChatPage* page = pushAssistant("login", "disconnected");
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

// A full or almost full composer takes an insertion in the middle only as far as there is room:
// what it held stays whole. Counted in code points, with characters of two and four bytes.
TEST_F(ChatUiTest, TheSupportComposerKeepsItsTextWhenAnInsertionGoesBeyond3000Characters) {
  account_.signIn(7);
  routes_["GET /v1/chat/support"] = [](const net::HttpRequest&) {
    return Outcome::ok(R"({"messages":[],"more":false})");
  };
  SupportChat* page = nullptr;
  spawn(SupportChat::open(*home_, 7,
                          [&](int64_t id) {
                            page = Gtk::make_managed<SupportChat>(id, supportPorts());
                            return page;
                          }),
        "open the support chat");
  test::showAndWaitDrawn(*window_);
  ASSERT_NE(page, nullptr);
  Gtk::TextView& field = page->composer();
  auto buffer = field.get_buffer();
  field.grab_focus();
  auto codePoints = [&] {
    const std::string text = buffer->get_text();
    return g_utf8_strlen(text.c_str(), -1);
  };
  auto fill = [&](const std::string& head, const std::string& tail) {
    buffer->set_text(head + tail);
    buffer->place_cursor(buffer->get_iter_at_offset(g_utf8_strlen(head.c_str(), -1)));
  };

  // What the composer holds, told briefly: its length and whether it is the expected text.
  auto holds = [&](const std::string& expected) -> ::testing::AssertionResult {
    const std::string text = buffer->get_text();
    if (text == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << codePoints() << " code points, expected " << g_utf8_strlen(expected.c_str(), -1)
           << "; the end "
           << (text.size() >= 8 && expected.size() >= 8 &&
                       text.substr(text.size() - 8) == expected.substr(expected.size() - 8)
                   ? "kept"
                   : "lost");
  };

  // Full: a typed character goes nowhere.
  const std::string head = repeated("ж", 1500);
  const std::string tail = repeated("😀", 1500);
  fill(head, tail);
  ASSERT_EQ(codePoints(), 3000);
  pressKey(*window_, GDK_KEY_x);
  EXPECT_TRUE(holds(head + tail));

  // One short: the first typed character lands, the second not.
  const std::string shortTail = repeated("😀", 1499);
  fill(head, shortTail);
  pressKey(*window_, GDK_KEY_x);
  pressKey(*window_, GDK_KEY_y);
  EXPECT_TRUE(holds(head + "x" + shortTail));

  // Two short: a paste (Ctrl+V) longer than the room gives its first two characters.
  const std::string shortHead = repeated("ж", 1499);
  fill(shortHead, shortTail);
  Gtk::Clipboard::get()->set_text("日本abc");
  pressKey(*window_, GDK_KEY_v, GDK_CONTROL_MASK);
  test::pumpUntil([&] { return codePoints() != 2998; });
  EXPECT_TRUE(holds(shortHead + "日本" + shortTail));
}

// Every control of the chat pages has an accessible name of its own, and it follows the
// language; a tooltip is not a name.
TEST_F(ChatUiTest, ChatControlsHaveAccessibleNamesInTheLanguage) {
  account_.signIn(5);
  routes_["GET /v1/chat/history"] = [](const net::HttpRequest&) {
    return Outcome::ok(R"({"messages":[]})");
  };
  routes_["GET /v1/chat/support"] = [](const net::HttpRequest&) {
    return Outcome::ok(R"({"messages":[],"more":false})");
  };
  ChatPage* assistant = pushAssistant("home", "connected");
  SupportChat supportPage(5, supportPorts());
  SupportChat* support = &supportPage;
  test::showAndWaitDrawn(*window_);

  struct Named {
    Gtk::Widget* widget;
    const char* en;
    const char* ru;
  };
  const std::vector<Named> controls = {
      {&assistant->backButton(), "Back", "Назад"},
      {&assistant->supportButton(), "Message support", "Написать в поддержку"},
      {&assistant->resetButton(), "New conversation", "Новый разговор"},
      {&assistant->attachButton(), "Attach photo", "Прикрепить фото"},
      {&assistant->sendButton(), "Send", "Отправить"},
      {&assistant->composer(), "Message", "Сообщение"},
      {&support->backButton(), "Back", "Назад"},
      {&support->sendButton(), "Send", "Отправить"},
      {&support->composer(), "Message support", "Написать в поддержку"},
  };
  for (const Named& c : controls) EXPECT_EQ(accessibleName(*c.widget), c.en);
  switchLanguage(AppLang::ru);
  for (const Named& c : controls) EXPECT_EQ(accessibleName(*c.widget), c.ru);
  switchLanguage(AppLang::en);
}

// The keyboard on the assistant page: it opens with the composer focused, Tab reaches a link in
// a reply and Enter opens it, screen readers see the link as a link, and Escape goes back as
// Back does, with the focus on the control that opened the page.
TEST_F(ChatUiTest, TheAssistantPageIsUsableFromTheKeyboard) {
  account_.signIn(5);
  routes_["GET /v1/chat/history"] = [](const net::HttpRequest&) {
    return Outcome::ok(
        R"({"messages":[{"id":1,"role":"user","content":"Where do I pay?","created_at":"2025-03-01T10:00:00Z"},)"
        R"({"id":2,"role":"assistant","content":"Here: https://pay.example.test/renew <b>now</b>.","created_at":"2025-03-01T10:00:01Z"}]})");
  };
  // The bubble opens the page, as a tap does: the focus leaves it first.
  ChatPage* page = nullptr;
  ChatBubble::Ports ports;
  ports.account = &account_;
  ports.openAssistant = [&](Gtk::Widget& from, const std::string& screen, const std::string& vpn) {
    page = Gtk::make_managed<ChatPage>(screen, vpn, assistantPorts());
    page->setOpener(from);
    page->attachRoute(navigator_->push(*page));
  };
  auto* bubble = Gtk::make_managed<ChatBubble>("home", "connected", ports);
  showHomeWith(*bubble);
  Gtk::Widget* opener = bubble->mark().button();
  opener->grab_focus();
  pressKey(*window_, GDK_KEY_Return);
  ASSERT_NE(page, nullptr) << "the bubble opened nothing";
  EXPECT_EQ(focusOf(*window_), &page->composer())
      << "the composer takes the focus on opening, not " << focusName(*window_);
  ASSERT_TRUE(test::pumpUntil([&] { return page->rowCount() == 2; }));
  test::redrawn(*window_);

  // Tab from the title bar runs into the reply's link.
  page->backButton().grab_focus();
  LinkedText* link = nullptr;
  for (int i = 0; i < 12 && !link; ++i) {
    pressKey(*window_, GDK_KEY_Tab);
    link = dynamic_cast<LinkedText*>(focusOf(*window_));
  }
  ASSERT_NE(link, nullptr) << "Tab never reached the link";
  EXPECT_EQ(std::string(link->get_text()), "Here: https://pay.example.test/renew <b>now</b>.")
      << "the text shows as it came, markup and all";
  const auto [linkRoles, uris] = accessibleLinks(*link);
  EXPECT_EQ(linkRoles, 1);
  EXPECT_EQ(uris, std::vector<std::string>{"https://pay.example.test/renew"});
  pressKey(*window_, GDK_KEY_Return);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://pay.example.test/renew"});

  // Escape from the composer goes back; the bubble has the focus again.
  page->composer().grab_focus();
  expectBackTo(GDK_KEY_Escape, *opener);
}

// The focus stays where the user can go on: Send pressed from the keyboard leaves it in the
// field, "Older messages" keeps it over a reload, and Back gives it to the control that
// opened the page.
TEST_F(ChatUiTest, TheSupportPageKeepsTheFocus) {
  account_.signIn(7);
  // The newest page, then two older ones: the first keeps "Older messages", the last not.
  int older = 0;
  routes_["GET /v1/chat/support"] = [&](const net::HttpRequest& r) {
    if (r.url.find("before=") == std::string::npos) {
      return Outcome::ok(
          R"({"messages":[{"id":5,"content":"Hello","operator":true,"read":true}],"more":true})");
    }
    ++older;
    return Outcome::ok(R"({"messages":[{"id":)" + std::to_string(5 - older) +
                       R"(,"content":"Earlier","operator":true,"read":true}],"more":)" +
                       (older == 1 ? "true" : "false") + "}");
  };
  routes_["POST /v1/chat/support"] = [](const net::HttpRequest&) {
    return Outcome::ok(R"({"id":6,"content":"Thanks","operator":false})");
  };
  auto* opener = Gtk::make_managed<Gtk::Button>("Support");
  showHomeWith(*opener);
  // Opened as the bubble opens it: the tap takes the focus away first.
  window_->unset_focus();
  SupportChat* page = nullptr;
  spawn(SupportChat::open(*opener, 7,
                          [&](int64_t id) {
                            page = Gtk::make_managed<SupportChat>(id, supportPorts());
                            return page;
                          }),
        "open the support chat");
  ASSERT_TRUE(test::pumpUntil([&] { return page && page->olderButton().get_visible(); }));
  test::drain();
  EXPECT_EQ(focusOf(*window_), &page->composer())
      << "the composer takes the focus on opening, not " << focusName(*window_);

  page->composer().get_buffer()->set_text("Thanks");
  page->sendButton().grab_focus();
  pressKey(*window_, GDK_KEY_Return);
  EXPECT_EQ(focusOf(*window_), &page->composer()) << "Send turned insensitive with the focus";
  ASSERT_TRUE(test::pumpUntil([&] { return page->model().messages().size() == 2; }));
  test::drain();
  EXPECT_EQ(focusOf(*window_), &page->composer());

  // The list is rebuilt with each older page: "Older messages" keeps the focus while it stays,
  // and the field takes it when it goes.
  page->olderButton().grab_focus();
  pressKey(*window_, GDK_KEY_space);
  ASSERT_TRUE(test::pumpUntil([&] { return page->model().messages().size() == 3; }));
  test::drain();
  EXPECT_EQ(focusOf(*window_), &page->olderButton()) << focusName(*window_);
  pressKey(*window_, GDK_KEY_space);
  ASSERT_TRUE(test::pumpUntil([&] { return page->model().messages().size() == 4; }));
  test::drain();
  EXPECT_FALSE(page->olderButton().get_visible());
  EXPECT_EQ(focusOf(*window_), &page->composer()) << focusName(*window_);

  page->backButton().grab_focus();
  expectBackTo(GDK_KEY_Return, *opener);
}

// The bubble's name tells a screen reader what its badge shows, in the language.
TEST_F(ChatUiTest, TheBubbleNamesTheUnreadMessages) {
  account_.signIn(7);
  int64_t unread = 3;
  routes_["GET /v1/chat/support/unread"] = [&](const net::HttpRequest&) {
    return Outcome::ok(R"({"unread":)" + std::to_string(unread) + "}");
  };
  SupportUnread counter({client_, &account_});
  ChatBubble::Ports ports;
  ports.unread = &counter;
  ports.account = &account_;
  auto* bubble = Gtk::make_managed<ChatBubble>("home", "connected", ports);
  navigator_->push(*bubble);
  test::showAndWaitDrawn(*window_);
  ASSERT_TRUE(test::pumpUntil([&] { return bubble->badgeShown(); }));
  Gtk::Widget& button = *bubble->mark().button();
  EXPECT_EQ(accessibleName(button), "Vesk Sarn assistant, 3 unread support messages");
  switchLanguage(AppLang::ru);
  EXPECT_EQ(accessibleName(button), "Ассистент Vesk Sarn, непрочитанных сообщений поддержки: 3");
  switchLanguage(AppLang::en);
  unread = 0;
  counter.invalidate();
  ASSERT_TRUE(test::pumpUntil([&] { return !bubble->badgeShown(); }));
  EXPECT_EQ(accessibleName(button), "Vesk Sarn assistant");
}

// At 450 px the assistant's title shows whole, in every language.
TEST_F(ChatUiTest, TheAssistantTitleShowsWholeAt450Pixels) {
  account_.signIn(5);
  routes_["GET /v1/chat/history"] = [](const net::HttpRequest&) {
    return Outcome::ok(R"({"messages":[]})");
  };
  ChatPage* page = pushAssistant("home", "connected");
  test::showAndWaitDrawn(*window_);
  for (AppLang lang : {AppLang::en, AppLang::ru, AppLang::zh}) {
    switchLanguage(lang);
    test::redrawn(*window_);
    test::redrawn(*window_);
    ASSERT_EQ(window_->get_allocated_width(), 450);
    Gtk::Label& title = page->title();
    EXPECT_FALSE(pango_layout_is_ellipsized(title.get_layout()->gobj())) << title.get_text();
    int width = 0;
    int height = 0;
    title.get_layout()->get_pixel_size(width, height);
    EXPECT_LE(width, title.get_allocated_width()) << title.get_text();
    EXPECT_LE(height, title.get_allocated_height()) << title.get_text();
    test::screenshot(*window_,
                     std::string("chat-assistant-title-450-") + (lang == AppLang::en   ? "en"
                                                                 : lang == AppLang::ru ? "ru"
                                                                                       : "zh"));
  }
  switchLanguage(AppLang::en);
}

// A screen reader walking the page while its rows are rebuilt asks the objects of the removed
// rows for their states: nothing may print a critical.
TEST_F(ChatUiTest, WalkingTheAccessibilityTreeOverARebuildPrintsNoCritical) {
  account_.signIn(5);
  routes_["GET /v1/chat/history"] = [](const net::HttpRequest&) {
    return Outcome::ok(
        R"({"messages":[{"id":1,"role":"user","content":"Hi","created_at":"2025-03-01T10:00:00Z"},)"
        R"({"id":2,"role":"assistant","content":"See https://a.example.test and https://b.example.test","created_at":"2025-03-01T10:00:01Z"}]})");
  };
  routes_["POST /v1/chat/reset"] = [](const net::HttpRequest&) { return Outcome::ok("{}"); };
  ChatPage* page = pushAssistant("home", "connected");
  test::showAndWaitDrawn(*window_);
  ASSERT_TRUE(test::pumpUntil([&] { return page->rowCount() == 2; }));
  test::redrawn(*window_);
  CriticalCount criticals;
  std::vector<AtkObject*> kept;
  walk(window_->get_accessible()->gobj(), kept);
  page->resetButton().clicked();
  ASSERT_TRUE(test::pumpUntil([&] { return page->model().messages().empty(); }));
  test::drain();
  for (AtkObject* object : kept) {
    atk_object_get_name(object);
    if (AtkStateSet* states = atk_object_ref_state_set(object)) g_object_unref(states);
    atk_object_get_n_accessible_children(object);
  }
  std::vector<AtkObject*> again;
  walk(window_->get_accessible()->gobj(), again);
  for (AtkObject* object : kept) g_object_unref(object);
  for (AtkObject* object : again) g_object_unref(object);
  EXPECT_TRUE(criticals.seen.empty()) << criticals.seen.front();
}

}  // namespace
}  // namespace vesk
