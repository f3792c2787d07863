// The home screen as a real widget over its state on a virtual clock: what each layout shows
// in each status, the failure actions and the clipboard, the advanced route list, the compact
// rule on real windows, and screenshots of both layouts in the three languages.
#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/api_fakes.h"
#include "app/chat_fakes.h"
#include "app/fake_home_containers.h"
#include "app/home_fixture.h"
#include "app/ui/home_window_fixture.h"
#include "app/ui/ui_support.h"
#include "core/i18n/app_lang.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/relabel.h"
#include "core/net/http_client.h"
#include "core/net/url.h"
#include "core/platform/lifecycle.h"
#include "features/account/account_sheet.h"
#include "features/android_auto/connection/connected_route_label.h"
#include "features/android_auto/connection/vpn_errors.h"
#include "features/android_auto/home/auto_home.h"
#include "features/chat/chat_bubble.h"
#include "features/chat/support_unread.h"
#include "features/chat/vindra_mark.h"
#include "features/common/auto_scaffold.h"
#include "features/common/bottom_sheet.h"
#include "features/telegram/telegram_buttons.h"

namespace vesk {

// Changes the current language alone and emits no relabel of its own. Tests here use it only
// before a home exists or after it is gone; with a window open they go through langNotifier_.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

// The result ends up in screenshot names. Whatever is neither ru nor zh comes out as "en", so a
// further language in AppLang::all() would overwrite the English pictures.
const char* langName(AppLang lang) {
  if (lang == AppLang::ru) return "ru";
  if (lang == AppLang::zh) return "zh";
  return "en";
}

// The id is one character repeated 24 times: routeDoc('c', ...) has the routeId
// "cccccccccccccccccccccccc", which is what a test compares a selection with. The generation and
// the other fields are the same for every route, so routes differ only in id and country.
nlohmann::json routeDoc(char id, const char* code, const char* name) {
  return {{"routeId", std::string(24, id)},
          {"generation", std::string(24, '1')},
          {"technology", "vless"},
          {"basis", "tested"},
          {"confirmed", true},
          {"country", code},
          {"countryName", name}};
}

// Visible and every ancestor visible.
bool shown(Gtk::Widget* w) { return w && w->is_visible(); }

// Starts each test in English and adds fake route containers to the home fixture. Time is virtual:
// after a click nothing is certain until clock.runPending() has run the queued work and settle()
// has let the widgets catch up. To look at a status in between, a test arms a gate (startGate,
// stopGate, statusGate, fetchGate), which holds that step open until complete() is called on it.
class AutoHomeView : public test::HomeWindowFixture {
 protected:
  // The skip returns before the base fixture is set up, and googletest still calls TearDown
  // afterwards, so TearDown has to cope with a base that never started.
  void SetUp() override {
    if (!Gdk::Screen::get_default()) GTEST_SKIP() << "no display";
    // Before the notifier is made, so the switch starts from English.
    AppLangTestAccess::set(AppLang::en);
    HomeWindowFixture::SetUp();
    // Needs the clock, so it comes after the base SetUp. The home sees these containers only when
    // open() is called with withContainers true.
    containers = std::make_shared<test::FakeHomeContainers>(clock);
  }
  // The current language outlives the fixture, so it is put back for the next test in the process,
  // and only after the base has taken its widgets down.
  void TearDown() override {
    HomeWindowFixture::TearDown();
    AppLangTestAccess::set(AppLang::en);
  }

  // The home in a window of the given size, after its first frame and status read.
  AutoHome& open(int w = 450, int h = 720, bool withContainers = false) {
    // Without containers the home gets a null pointer, and the advanced toggle stays hidden.
    return openHome(w, h, withContainers ? containers : nullptr);
  }

  // Waits until the bottom sheet's scrim is on the screen.
  void waitSheetShown() {
    // The name alone is not enough: a scrim can already be a child of the view before GTK maps it,
    // and a screenshot taken then would miss the sheet.
    test::pumpUntil([&] {
      for (Gtk::Widget* child : view_->get_children()) {
        if (child->get_name() == "bottom-sheet-scrim" && child->get_mapped()) return true;
      }
      return false;
    });
  }

  // Without the settle, labels could still show what they held before the timers ran.
  void advance(int64_t ms) {
    clock.advance(ms);
    settle();
  }

  std::string shot(const std::string& name) { return test::screenshot(*window_, name); }

  // clicked() emits the signal directly and does not ask whether the button is sensitive, so a
  // press that works here proves nothing about sensitivity; tests check get_sensitive()
  // separately.
  void press(Gtk::Button& button) {
    button.clicked();
    clock.runPending();
    settle();
  }

  // ATK gives null for an object without a name. It becomes an empty string, so a missing name
  // fails as a plain mismatch instead of building a string from null.
  std::string accessibleName(Gtk::Widget& w) {
    const char* name = atk_object_get_name(w.get_accessible()->gobj());
    return name ? name : "";
  }

  // Shared with the home, so a test can change the fake's fields after opening and emit its
  // changed signal to have them noticed.
  std::shared_ptr<test::FakeHomeContainers> containers;
};

TEST_F(AutoHomeView, FullLayoutInEachStatusWithTheConnectButtonsName) {
  auto& v = open();
  // Both gates are armed before the click, so connecting halts twice: "Getting settings…" lasts
  // until fetchGate completes, "Starting the connection…" until startGate does.
  vpn.startGate.emplace();
  fetchGate.emplace();
  EXPECT_FALSE(v.compactNow());
  ASSERT_TRUE(v.connectButton());
  EXPECT_EQ(v.statusLabel()->get_text(), "VPN is off");
  // The name tells what a press is for, not the status: "on" while the VPN is off, and "off" from
  // the moment connecting begins.
  EXPECT_EQ(accessibleName(*v.connectButton()), "Turn Vesk Dovi on");
  EXPECT_TRUE(v.connectButton()->get_sensitive());
  EXPECT_TRUE(shown(v.telegramButtons()));
  EXPECT_TRUE(shown(v.renewButton()));
  EXPECT_FALSE(shown(v.advancedToggle())) << "no route containers";
  EXPECT_EQ(v.signOutButton()->get_sensitive(), true);
  shot("home_full_disconnected");

  // Connecting: the settings come first, then the start; the button waits, the cancel shows.
  v.connectButton()->clicked();
  clock.runPending();
  settle();
  EXPECT_EQ(v.statusLabel()->get_text(), "Getting settings…");
  // The full layout has a cancel button of its own, so the big button is insensitive while
  // connecting. The simple layout has no such button and keeps the big one pressable.
  EXPECT_FALSE(v.connectButton()->get_sensitive());
  EXPECT_TRUE(shown(v.cancelButton()));
  EXPECT_EQ(accessibleName(*v.connectButton()), "Turn Vesk Dovi off");
  shot("home_full_getting_settings");
  fetchGate->complete({});
  clock.runPending();
  settle();
  EXPECT_EQ(v.statusLabel()->get_text(), "Starting the connection…");
  EXPECT_TRUE(shown(v.cancelButton()));
  shot("home_full_connecting");

  vpn.startGate->complete({});
  clock.runPending();
  settle();
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_EQ(v.statusLabel()->get_text(), "VPN is on");
  EXPECT_TRUE(v.connectButton()->get_sensitive());
  EXPECT_FALSE(shown(v.cancelButton()));
  EXPECT_EQ(accessibleName(*v.connectButton()), "Turn Vesk Dovi off");
  shot("home_full_connected");

  // Holds the stop open; otherwise the click would run straight through to "VPN is off" and the
  // disconnecting state could not be seen.
  vpn.stopGate.emplace();
  v.connectButton()->clicked();
  clock.runPending();
  settle();
  EXPECT_EQ(v.statusLabel()->get_text(), "Disconnecting…");
  EXPECT_FALSE(v.connectButton()->get_sensitive());
  shot("home_full_disconnecting");
  vpn.stopGate->complete({});
  clock.runPending();
  settle();
  EXPECT_EQ(v.statusLabel()->get_text(), "VPN is off");
}

TEST_F(AutoHomeView, TheUnknownStatusDisablesTheButton) {
  // Has to be armed before open(), which already goes through the first status read. The held read
  // leaves the home with no known status.
  vpn.statusGate.emplace();
  auto& v = open();
  EXPECT_EQ(v.statusLabel()->get_text(), "Checking the VPN status…");
  EXPECT_FALSE(v.connectButton()->get_sensitive());
  shot("home_full_unknown");
  vpn.statusGate->complete(AutoStatus::disconnected);
  clock.runPending();
  settle();
  EXPECT_TRUE(v.connectButton()->get_sensitive());
}

TEST_F(AutoHomeView, AFailedConnectOffersRetrySupportAndCopiesOnlyTheCode) {
  auto& v = open();
  // Stays in force for later starts too, which is why it is cleared before the retry further down.
  vpn.startError = std::make_exception_ptr(VpnPlatformError("engine_core"));
  v.connectButton()->clicked();
  clock.runPending();
  settle();
  ASSERT_TRUE(home->failure());
  // Taken from the failure itself, so the check is that label and state agree, whatever the
  // wording.
  const std::string message = home->failure()->message();
  EXPECT_EQ(v.statusLabel()->get_text(), message);
  EXPECT_TRUE(shown(v.retryButton()));
  EXPECT_TRUE(shown(v.supportButton()));
  EXPECT_TRUE(shown(v.copyButton()));
  EXPECT_EQ(v.copyButton()->get_tooltip_text(), "Copy error code");
  EXPECT_EQ(v.supportButton()->get_tooltip_text(), "Support contact");
  shot("home_full_failure");

  auto clipboard = Gtk::Clipboard::get();
  // The clipboard may still hold the same code from an earlier run; the known text makes sure that
  // the value read below was put there by this click.
  clipboard->set_text("before");
  v.copyButton()->clicked();
  test::drain();
  EXPECT_EQ(clipboard->wait_for_text(), "engine_core");
  bool snack = false;
  for (Gtk::Widget* child : view_->get_children()) {
    if (auto* label = dynamic_cast<Gtk::Label*>(child);
        label && label->get_name() == "snack-bar" && label->get_text() == "Error code copied") {
      snack = true;
    }
  }
  EXPECT_TRUE(snack);

  // The support contact: the address as selectable text and one Close.
  v.supportButton()->clicked();
  test::drain();
  Gtk::Dialog* dialog = nullptr;
  // The dialog is a toplevel of its own and not a child of the view, so it is looked up among the
  // windows. The click returned with it still open, and response() below answers it.
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
    if (auto* d = dynamic_cast<Gtk::Dialog*>(w); d && d->get_name() == "support-contact-dialog") {
      dialog = d;
    }
  }
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->get_title(), "Support contact");
  dialog->response(Gtk::RESPONSE_CLOSE);
  test::drain();

  // Try again connects anew.
  vpn.startError = nullptr;
  press(*v.retryButton());
  EXPECT_EQ(home->status(), AutoStatus::connected);
  EXPECT_EQ(v.statusLabel()->get_text(), "VPN is on");
  EXPECT_FALSE(shown(v.retryButton()));
}

TEST_F(AutoHomeView, ALanguageChangeWhileAFailureIsShownRefreshesTheAccess) {
  auto& v = open();
  // A baseline taken after opening, so fetches made by the opening itself do not count.
  const int quiet = fetches;
  langNotifier_->choose(AppLang::ru);
  clock.runPending();
  settle();
  EXPECT_EQ(fetches, quiet);  // nothing shown, nothing asked
  vpn.startError = std::make_exception_ptr(VpnPlatformError("engine_core"));
  v.connectButton()->clicked();
  clock.runPending();
  settle();
  ASSERT_TRUE(home->failure());
  // Counted anew because the connect asks for settings as well; the one extra fetch below then
  // belongs to the language change.
  const int before = fetches;
  langNotifier_->choose(AppLang::en);
  clock.runPending();
  settle();
  EXPECT_EQ(fetches, before + 1);
}

TEST_F(AutoHomeView, TheSimpleLayoutKeepsTheStatusAndShowsTheMessageBeneath) {
  // Written before open(), so the home comes up in the simple layout from the start. Other tests
  // switch a live home with setGrannyMode().
  prefs.setBool("dovi_granny_mode", true);
  auto& v = open();
  ASSERT_TRUE(home->simpleLayout());
  // These are null here, not merely hidden: code that works with both layouts must test the
  // pointers before using them.
  EXPECT_FALSE(v.telegramButtons());
  EXPECT_FALSE(v.signOutButton());
  EXPECT_FALSE(v.cancelButton());
  EXPECT_FALSE(shown(v.renewButton())) << "a term of 30 days is not shown";
  EXPECT_EQ(v.accountButton()->get_tooltip_text(), "Settings");
  vpn.startError = std::make_exception_ptr(VpnPlatformError("engine_core"));
  v.connectButton()->clicked();
  clock.runPending();
  settle();
  // In the full layout the failure message replaces the status text; here the status label stays
  // and a separate label carries the message.
  EXPECT_EQ(v.statusLabel()->get_text(), "VPN is off");
  EXPECT_TRUE(shown(v.failureLabel()));
  EXPECT_EQ(v.failureLabel()->get_text(), home->failure()->message());
  shot("home_simple_failure");

  // A press while connecting cancels there.
  vpn.startError = nullptr;
  vpn.startGate.emplace();
  v.connectButton()->clicked();
  clock.runPending();
  settle();
  ASSERT_EQ(home->status(), AutoStatus::connecting);
  EXPECT_TRUE(v.connectButton()->get_sensitive());
  // startGate is never completed, so the disconnected status below can only come from this second
  // press.
  v.connectButton()->clicked();
  clock.runPending();
  settle();
  EXPECT_EQ(home->status(), AutoStatus::disconnected);
}

TEST_F(AutoHomeView, ATermEndingSoonShowsAHighlightedRenewInBothLayouts) {
  // 3 * 86400 = 259200 seconds, a term that ends three days after kNowS and counts as ending soon.
  // It is set before open(), so the first frame already shows it.
  profile = test::makeProfile("{}", kNowS + 3 * 86400, 7200);
  auto& v = open();
  EXPECT_TRUE(shown(v.renewButton()));
  EXPECT_TRUE(v.renewButton()->highlighted());
  EXPECT_FALSE(v.termLabel()->get_text().empty());
  home->setGrannyMode(true);
  settle();
  // Asked for again after the switch, because the two layouts differ in their widgets and a
  // pointer kept from before may be stale.
  ASSERT_TRUE(v.renewButton());
  EXPECT_TRUE(shown(v.renewButton()));
  EXPECT_TRUE(v.renewButton()->highlighted());
  shot("home_simple_ends_soon");
  v.renewButton()->button().clicked();
  clock.runPending();
  EXPECT_EQ(bots, std::vector<std::string>{"app_tariffs"});
}

TEST_F(AutoHomeView, ALongTermIsPlainInTheFullLayoutAndHiddenInTheSimpleOne) {
  auto& v = open();
  EXPECT_TRUE(shown(v.renewButton()));
  // This test sets no profile, so the fixture's own long term applies: visible but not highlighted
  // here, and hidden once the layout is simple.
  EXPECT_FALSE(v.renewButton()->highlighted());
  home->setGrannyMode(true);
  settle();
  EXPECT_FALSE(shown(v.renewButton()));
}

// Height alone does not decide: 360 x 640 is compact, while the lower 800 x 600 is not. The button
// is 264 at full size and smaller when compact.
TEST_F(AutoHomeView, CompactRuleOnRealWindows) {
  auto& v = open(360, 640);
  EXPECT_TRUE(v.compactNow());
  EXPECT_LT(v.connectButton()->size(), 264);
  shot("home_full_compact_en");
  window_->resize(800, 600);
  settle();
  // A resize is a request that the window system answers later, so the layout is waited for and
  // not assumed after one settle.
  test::pumpUntil([&] { return !v.compactNow(); });
  EXPECT_EQ(v.connectButton()->size(), 264);
}

// The Telegram links of the last one.
std::vector<Gtk::Widget*> roundLinks(Gtk::Widget& root) {
  // Walks the tree depth first in child order, so back() is the link that comes last on the page.
  // Widgets that have the style class but cannot take the focus are left out.
  std::vector<Gtk::Widget*> found;
  std::function<void(Gtk::Widget&)> visit = [&](Gtk::Widget& w) {
    if (w.get_style_context()->has_class("vesk-round-link") && w.get_can_focus()) {
      found.push_back(&w);
    }
    if (auto* c = dynamic_cast<Gtk::Container*>(&w)) {
      for (Gtk::Widget* child : c->get_children()) visit(*child);
    }
  };
  visit(root);
  return found;
}

// In a short window (not compact at 700 x 600) the full layout is taller than its room: the
// scrollbar stays drawn to show that it goes on, and a link that takes the keyboard focus is
// scrolled fully into view.
TEST_F(AutoHomeView, ATallPageShowsItScrollsAndScrollsTheFocusIntoView) {
  auto& v = open(700, 600, true);
  ASSERT_FALSE(v.compactNow());
  const std::vector<Gtk::Widget*> links = roundLinks(v);
  ASSERT_EQ(links.size(), 3u);
  Gtk::Widget* channel = links.back();
  Gtk::ScrolledWindow* scroll = nullptr;
  // Climbs from the link and stops at the nearest scrolled window, the one that has to move for
  // the link.
  for (Gtk::Widget* at = channel->get_parent(); at && !scroll; at = at->get_parent()) {
    scroll = dynamic_cast<Gtk::ScrolledWindow*>(at);
  }
  ASSERT_NE(scroll, nullptr);
  auto adjustment = scroll->get_vadjustment();
  // The upper bound is the height of the whole page and the page size is the part on screen. Were
  // they equal, nothing could scroll and the checks below would mean nothing.
  ASSERT_GT(adjustment->get_upper(), adjustment->get_page_size()) << "the page fits: no test";
  // Drawn beside the page, not over it only while scrolling.
  EXPECT_LT(scroll->get_child()->get_allocated_width(), scroll->get_allocated_width());
  int x = 0, y = 0;
  // Measures the link against the scrolled window, so y changes as the page scrolls. With 500
  // pixels of room and a link 40 high, y = 460 is just in view and y = 461 is not. y keeps the
  // last measurement, which the failure message prints.
  auto inView = [&] {
    channel->translate_coordinates(*scroll, 0, 0, x, y);
    return y >= 0 && y + channel->get_allocated_height() <= scroll->get_allocated_height();
  };
  ASSERT_FALSE(inView()) << "the link is in view already: no test";
  channel->grab_focus();
  settle();
  EXPECT_TRUE(inView()) << "the link's top at " << y;
  shot("home_full_focus_on_channel_en");
}

TEST_F(AutoHomeView, AdvancedModeListsTheRoutesWithNumberedNamesakes) {
  // Three routes share a country, with France between the second and the third, so the numbering
  // has to count by name and not by neighbours.
  containers->useSnapshot({routeDoc('a', "DE", "Germany"), routeDoc('b', "DE", "Germany"),
                           routeDoc('c', "FR", "France"), routeDoc('d', "DE", "Germany")});
  auto& v = open(450, 720, true);
  ASSERT_TRUE(shown(v.advancedToggle()));
  const int fetchesBefore = containers->snapshotFetches;
  press(*v.advancedToggle());
  EXPECT_TRUE(home->advancedMode());
  EXPECT_EQ(prefs.getBool("dovi_advanced_7"), true);
  EXPECT_GT(containers->snapshotFetches, fetchesBefore) << "turning advanced on polls at once";
  ASSERT_TRUE(v.networkBadge());
  // The hyphen is U+2011, the non-breaking one; an ordinary hyphen would not match.
  EXPECT_EQ(v.networkBadge()->get_text(), "Wi\u2011Fi");
  std::vector<std::string> titles;
  for (auto& [title, tile] : v.routeTiles()) titles.push_back(title->get_text());
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Germany · 1", "Germany · 2", "France", "Germany · 3"}));
  // The first route is marked as selected before anything has been tapped.
  EXPECT_TRUE(v.routeTiles()[0].second->get_style_context()->has_class("vesk-selected"));
  shot("home_advanced_en");

  // A tap selects through the containers.
  press(*v.routeTiles()[2].second);
  EXPECT_EQ(containers->selects, std::vector<std::string>{std::string(24, 'c')});

  // In Russian the country names change with the language.
  langNotifier_->choose(AppLang::ru);
  settle();
  titles.clear();
  for (auto& [title, tile] : v.routeTiles()) titles.push_back(title->get_text());
  // The documents carry only English names, so the Russian ones cannot come from countryName. The
  // numbers stay with their routes through the change.
  EXPECT_EQ(titles[2], "Франция");
  EXPECT_EQ(titles[0], "Германия · 1");
  shot("home_advanced_ru");

  // Back to auto.
  langNotifier_->choose(AppLang::en);
  press(*v.advancedToggle());
  EXPECT_FALSE(home->advancedMode());
  EXPECT_TRUE(v.routeTiles().empty());
}

TEST_F(AutoHomeView, AnEmptyRoutePanelSaysWhyAndChecksAgain) {
  auto& v = open(450, 720, true);
  press(*v.advancedToggle());
  ASSERT_TRUE(v.emptyRoutesLabel());
  EXPECT_EQ(v.emptyRoutesLabel()->get_text(), "Finding routes…");
  // Setting a field of the fake tells nobody; the home reads it again when changed is emitted.
  containers->refreshFailed = true;
  containers->changed.emit();
  settle();
  EXPECT_EQ(v.emptyRoutesLabel()->get_text(), "Could not refresh routes.");
  const int before = containers->snapshotFetches;
  press(*v.checkAgainButton());
  EXPECT_GT(containers->snapshotFetches, before);
  // refreshFailed is still true, so this also shows that the unsupported text wins over the failed
  // refresh.
  containers->sup = ContainersSupported::no;
  containers->changed.emit();
  settle();
  EXPECT_EQ(v.emptyRoutesLabel()->get_text(),
            "Advanced Mode is unavailable for this installation.");
}

TEST_F(AutoHomeView, SignOutReadsSigningOutAndDisablesTheControls) {
  vpn.stopGate.emplace();
  // The home opens already connected, so signing out has a VPN to stop, and stopGate keeps that
  // stop unfinished while the controls are checked.
  vpn.current = AutoStatus::connected;
  auto& v = open();
  v.signOutButton()->clicked();
  clock.runPending();
  settle();
  EXPECT_TRUE(home->leaving());
  EXPECT_FALSE(v.signOutButton()->get_sensitive());
  EXPECT_FALSE(v.connectButton()->get_sensitive());
  bool reads = false;
  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(v.signOutButton())}) {
    auto* box = dynamic_cast<Gtk::Box*>(static_cast<Gtk::Bin*>(w)->get_child());
    for (Gtk::Widget* c : box->get_children()) {
      if (auto* l = dynamic_cast<Gtk::Label*>(c)) reads = l->get_text() == "Signing out…";
    }
  }
  EXPECT_TRUE(reads);
  // The stop is never completed, yet the sign-out has happened once by the time 3000 ms have
  // passed: a hanging stop does not block it.
  clock.advance(3000);
  EXPECT_EQ(signOuts, 1);
}

// The chat bubble stays through the status changes of the home: the badge keeps its count with
// no new request (nothing blinks while one would load), the bubble keeps the keyboard focus, and
// a tap opens the assistant with the status of now.
TEST_F(AutoHomeView, TheChatBubbleStaysThroughStatusChanges) {
  test::FakeChatAccount chatAccount;
  chatAccount.signIn(7);
  // Answers only the unread count, and with a delay; everything else gets 404. The test advances
  // by the same 5000 before it expects the badge.
  auto adapter = std::make_shared<test::ScriptedAdapter>(clock, [](const net::HttpRequest& r) {
    auto url = net::Url::parse(r.url);
    if (r.method == "GET" && url && url->path == "/v1/chat/support/unread")
      return test::Outcome::ok(R"({"unread":3})", 5000);
    return test::Outcome::status(404);
  });
  net::ClientDefaults defaults;
  defaults.baseUrl = "https://api.test/v1";
  SupportUnread unread({net::HttpClient::create(adapter, defaults), &chatAccount});
  // Counts every request sent, so a value that stays at 1 proves that no status change asked
  // again.
  auto asked = [&] { return adapter->log.size(); };
  std::vector<std::string> assistant;
  ChatBubble::Ports bubblePorts;
  bubblePorts.unread = &unread;
  bubblePorts.account = &chatAccount;
  bubblePorts.openAssistant = [&](Gtk::Widget&, const std::string& s, const std::string& vpn) {
    assistant.push_back(s + " " + vpn);
  };
  ChatBubble* bubble = nullptr;  // the frame's bubble: the last one made
  AutoScaffold::setSlots({nullptr, [&](const std::string& s, const std::string& vpn) {
                            return bubble = Gtk::make_managed<ChatBubble>(s, vpn, bubblePorts);
                          }});
  // The slots are global and their lambda refers to locals of this test. As the later local, this
  // is destroyed before them, and it clears the slots even when an ASSERT leaves the test early.
  struct Reset {
    ~Reset() { AutoScaffold::setSlots({}); }
  } reset;

  vpn.startGate.emplace();
  fetchGate.emplace();
  auto& v = open();
  advance(5000);
  ASSERT_NE(bubble, nullptr);
  ASSERT_TRUE(bubble->badgeShown());
  ASSERT_EQ(asked(), 1u);
  Gtk::Widget* focusable = bubble->mark().button();
  focusable->grab_focus();
  ASSERT_EQ(window_->get_focus(), focusable);

  // The focus normally sits on the button inside the bubble, so a descendant counts as well as the
  // bubble itself.
  auto expectKept = [&](const char* status) {
    EXPECT_EQ(asked(), 1u) << status;
    EXPECT_TRUE(bubble->badgeShown()) << status;
    EXPECT_EQ(bubble->unread(), 3) << status;
    Gtk::Widget* focus = window_->get_focus();
    EXPECT_TRUE(focus && (focus == bubble || focus->is_ancestor(*bubble))) << status;
  };
  v.connectButton()->clicked();
  clock.runPending();
  settle();
  ASSERT_EQ(home->status(), AutoStatus::connecting);
  expectKept("connecting");
  fetchGate->complete({});
  clock.runPending();
  settle();
  vpn.startGate->complete({});
  clock.runPending();
  settle();
  ASSERT_EQ(home->status(), AutoStatus::connected);
  expectKept("connected");
  // Gives a request that started late the time to show up in the log.
  advance(5000);
  expectKept("connected, later");

  // Signed out, the tap opens the assistant, which learns the status of now.
  chatAccount.signOut();
  settle();
  bubble->tap();
  EXPECT_EQ(assistant, std::vector<std::string>{"home connected"});
}

TEST_F(AutoHomeView, ScreenshotsOfBothLayoutsInThreeLanguages) {
  containers->useSnapshot({routeDoc('a', "DE", "Germany"), routeDoc('b', "FI", "Finland")});
  for (AppLang l : AppLang::all()) {
    SCOPED_TRACE(langName(l));
    langNotifier_->choose(l);
    // The round before ended in the simple layout, so the full one is chosen again before opening.
    prefs.setBool("dovi_granny_mode", false);
    auto& v = open(450, 720, true);
    EXPECT_EQ(v.statusLabel()->get_text(), l == AppLang::ru   ? "VPN выключен"
                                           : l == AppLang::zh ? "VPN 已关闭"
                                                              : "VPN is off");
    shot(std::string("home_full_") + langName(l));
    home->setGrannyMode(true);
    settle();
    shot(std::string("home_simple_") + langName(l));
    // The account sheet from the simple layout's button.
    v.accountButton()->clicked();
    waitSheetShown();
    settle();
    shot(std::string("home_simple_account_sheet_") + langName(l));
    // The widgets go first and the drain lets them be freed, and only then is the state they show
    // disposed. The next round opens a new home.
    window_.reset();
    test::drain();
    home->dispose();
  }
  // The account sheet of the full layout.
  langNotifier_->choose(AppLang::en);
  prefs.setBool("dovi_granny_mode", false);
  auto& v = open();
  v.accountButton()->clicked();
  waitSheetShown();
  settle();
  shot("home_full_account_sheet_en");
}

}  // namespace
}  // namespace vesk
