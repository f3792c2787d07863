// The three round Telegram links and the renew button as real widgets in a page.
#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <stdexcept>

#include "app/ui/ui_support.h"
#include "core/async/completer.h"
#include "core/i18n/app_lang.h"
#include "features/telegram/telegram_buttons.h"
#include "vesk/deployment.h"

namespace vesk {

// Declared outside the unnamed namespace, so it is vesk::AppLangTestAccess by linkage. The
// language it sets is static and outlasts a test, which is why SetUp puts English back each time.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

// The snack bars shown in the page.
std::vector<std::string> snacks(Gtk::Overlay& page) {
  std::vector<std::string> out;
  // The column is a child of the overlay too, so bars are picked out by widget name. The cast
  // below is unchecked and relies on that name being used for labels alone.
  for (Gtk::Widget* child : page.get_children()) {
    if (child->get_name() == "snack-bar") {
      out.push_back(static_cast<Gtk::Label*>(child)->get_text());
    }
  }
  return out;
}

class TelegramButtonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Gdk::Screen::get_default()) GTEST_SKIP() << "no display";
    AppLangTestAccess::set(AppLang::en);
    window_.set_default_size(450, 300);
    column_.set_valign(Gtk::ALIGN_CENTER);
    // The column is the overlay's main child, so rows packed into it lie under whatever is laid
    // over the page.
    page_.add(column_);
    window_.add(page_);
  }

  // An opener that answers what the test says, when it says.
  LinkOpener scripted() {
    // The link is recorded before the wait, so a test can check the request while the answer is
    // still open. The completer is copied into the coroutine's own frame, and nothing after the
    // wait touches the captured this, so the answer may arrive after the row holding this opener
    // has gone.
    return [this](std::string link) -> Task<bool> {
      opened_.push_back(link);
      Completer<bool> answer = answer_;
      co_return co_await answer;
    };
  }

  // Members are destroyed in reverse order, so the column goes before the page, and the page
  // before the window that contains it.
  Gtk::Window window_;
  Gtk::Overlay page_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 16};
  std::vector<std::string> opened_;
  Completer<bool> answer_;
};

TEST_F(TelegramButtonsTest, ThreeRoundLinksInOrder) {
  auto* row = Gtk::make_managed<TelegramButtons>([this](std::string link) -> Task<bool> {
    opened_.push_back(link);
    co_return true;
  });
  column_.pack_start(*row, Gtk::PACK_SHRINK);
  // These two are here for the screenshot, one in each form; their action is empty because nothing
  // clicks them.
  auto* plain = Gtk::make_managed<TelegramTariffsButton>([] {}, false);
  auto* highlighted = Gtk::make_managed<TelegramTariffsButton>([] {}, true);
  column_.pack_start(*plain, Gtk::PACK_SHRINK);
  column_.pack_start(*highlighted, Gtk::PACK_SHRINK);
  test::showAndWaitDrawn(window_);

  struct Expected {
    const char* label;
    const char* tooltip;
    std::string link;
  };
  // Listed in the row's order, as index i pairs an entry with links()[i].
  const std::vector<Expected> expected{
      {"Bot", "The Vesk Sarn bot in Telegram", "https://t.me/vesk_dovi_bot?start=ref_00000005"},
      {"Chat", "Users’ chat in Telegram", std::string(deployment::kTelegramChatLink)},
      {"Channel", "The Vesk Info channel in Telegram",
       std::string(deployment::kTelegramChannelLink)},
  };
  ASSERT_EQ(row->links().size(), 3u);
  EXPECT_EQ(row->get_spacing(), 18);
  for (size_t i = 0; i < expected.size(); ++i) {
    RoundLink& link = *row->links()[i];
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(link.label().get_text(), expected[i].label);
    EXPECT_EQ(link.get_tooltip_text(), expected[i].tooltip);
    AtkObject* accessible = link.get_accessible()->gobj();
    // A screen reader gets the full tooltip as the name, not the short visible label: "The Vesk
    // Sarn bot in Telegram" rather than "Bot".
    EXPECT_STREQ(atk_object_get_name(accessible), expected[i].tooltip);
    EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_PUSH_BUTTON);
    link.clicked();
    // Links opened so far add up over the loop: after the click at i = 1 the list must hold 2
    // entries, and the last is the one to compare.
    test::pumpUntil([&] { return opened_.size() == i + 1; });
    EXPECT_EQ(opened_.back(), expected[i].link);
  }
  // Lets work queued by the clicks finish first; otherwise a late snack bar would slip past the
  // check.
  test::drain();
  EXPECT_TRUE(snacks(page_).empty()) << "nothing else happens when the link opens";
  test::screenshot(window_, "telegram-buttons");

  AppLangTestAccess::set(AppLang::ru);
  // A new row is built after each switch, since this test covers the texts a row starts with, not
  // relabelling. It needs no window for that.
  TelegramButtons russian;
  EXPECT_EQ(russian.links()[0]->label().get_text(), "Бот");
  AppLangTestAccess::set(AppLang::zh);
  TelegramButtons chinese;
  EXPECT_EQ(chinese.links()[2]->label().get_text(), "频道");
}

TEST_F(TelegramButtonsTest, ALinkThatDoesNotOpenShowsOneSnackBar) {
  auto* row = Gtk::make_managed<TelegramButtons>(scripted());
  column_.pack_start(*row, Gtk::PACK_SHRINK);
  test::showAndWaitDrawn(window_);
  row->links()[0]->clicked();
  // Checked without pumping: the click itself runs the opener up to its wait for the answer.
  ASSERT_EQ(opened_.size(), 1u);
  answer_.complete(false);
  test::pumpUntil([&] { return !snacks(page_).empty(); });
  // Comparing the whole list checks the text and also that there is exactly one bar.
  EXPECT_EQ(snacks(page_), std::vector<std::string>{"Couldn't open Telegram. Please try again."});
}

TEST_F(TelegramButtonsTest, AnOrdinaryFailureOfTheOpenerIsASnackBarToo) {
  auto* row = Gtk::make_managed<TelegramButtons>([](std::string) -> Task<bool> {
    // The co_return below is not reached, but it makes the lambda a coroutine. Without it the
    // exception would leave the call itself instead of being delivered through the Task.
    throw std::runtime_error("no handler");
    co_return true;
  });
  column_.pack_start(*row, Gtk::PACK_SHRINK);
  test::showAndWaitDrawn(window_);
  row->links()[1]->clicked();
  test::pumpUntil([&] { return !snacks(page_).empty(); });
  EXPECT_EQ(snacks(page_).size(), 1u);
}

TEST_F(TelegramButtonsTest, NothingIsShownWhenTheRowWentMeanwhile) {
  auto* row = Gtk::make_managed<TelegramButtons>(scripted());
  column_.pack_start(*row, Gtk::PACK_SHRINK);
  test::showAndWaitDrawn(window_);
  row->links()[2]->clicked();
  column_.remove(*row);  // the row is destroyed
  // The answer has to come after the removal, so that the waiting click resumes with its row gone.
  // Draining then gives it the chance to show a bar, without which the empty list would prove
  // nothing.
  answer_.complete(false);
  test::drain();
  EXPECT_TRUE(snacks(page_).empty());
}

TEST_F(TelegramButtonsTest, KeyboardFocusDrawsTheRing) {
  auto* row = Gtk::make_managed<TelegramButtons>(scripted());
  auto* other = Gtk::make_managed<Gtk::Button>("elsewhere");
  column_.pack_start(*row, Gtk::PACK_SHRINK);
  column_.pack_start(*other, Gtk::PACK_SHRINK);
  test::showAndWaitDrawn(window_);
  // GTK keeps focus marks hidden until the window's focus-visible flag is set, and grabbing focus
  // from code does not set it.
  window_.set_focus_visible(true);
  RoundLink& bot = *row->links()[0];
  EXPECT_FALSE(bot.focused());
  bot.grab_focus();
  EXPECT_TRUE(bot.focused());
  test::screenshot(window_, "telegram-buttons-focused");
  // The second button exists to take the focus away, so the ring is checked going off as well as
  // on.
  other->grab_focus();
  EXPECT_FALSE(bot.focused());
}

TEST_F(TelegramButtonsTest, RenewButtonRunsTheActionInBothForms) {
  int runs = 0;
  // The action captures runs by reference, so the counter is declared first and outlives the
  // button.
  TelegramTariffsButton renew([&] { ++runs; }, false);
  EXPECT_EQ(static_cast<Gtk::Label*>(renew.button().get_child())->get_text(), "Renew subscription");
  EXPECT_FALSE(renew.button().get_style_context()->has_class("vesk-renew-highlight"));
  renew.button().clicked();
  // Highlighting swaps the style class rather than adding one, and the same button must keep its
  // action: one click before and one after give 2 runs.
  renew.setHighlighted(true);
  EXPECT_TRUE(renew.button().get_style_context()->has_class("vesk-renew-highlight"));
  EXPECT_FALSE(renew.button().get_style_context()->has_class("vesk-renew"));
  EXPECT_TRUE(renew.button().get_sensitive());
  renew.button().clicked();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vesk
