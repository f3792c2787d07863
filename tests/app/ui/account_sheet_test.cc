// The account button and its bottom sheet as real widgets in a page, with the real deletion
// dialog answered through its buttons.
#include <atk/atk.h>
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <stdexcept>

#include "app/ui/ui_support.h"
#include "core/async/completer.h"
#include "core/i18n/app_lang.h"
#include "features/account/account_sheet.h"
#include "features/common/bottom_sheet.h"

namespace vesk {

// Drives the account button and its sheet in a real GTK window and checks what the user would see.
// Each test puts a button in the header, waits for the window to be drawn, opens the sheet by a
// click and presses its rows. The sheet's actions lead back into the fixture, which records layout
// changes, opened links and deletions. A deletion stays suspended until the test completes
// deleted_, so the state in between can be checked. Effects that arrive through the main loop are
// awaited with pumpUntil, or given time with drain before a check that nothing happened.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

// The dialog is a toplevel window of its own, so it is searched for among all toplevels and not
// inside the page. A hidden one is passed over, which lets the tests read null as "closed".
Gtk::Dialog* openDialog() {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
        dialog && dialog->get_name() == "delete-account-dialog" && dialog->get_visible()) {
      return dialog;
    }
  }
  return nullptr;
}

// Looks only at direct children of the action area. The static_cast relies on the name belonging
// to a button, so don't pass the name of another kind of widget.
Gtk::Button* dialogButton(Gtk::Dialog& dialog, const char* name) {
  for (Gtk::Widget* child : dialog.get_action_area()->get_children()) {
    if (child->get_name() == name) return static_cast<Gtk::Button*>(child);
  }
  return nullptr;
}

class AccountSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without a display reports
    // skipped tests and not failures.
    if (!Gdk::Screen::get_default()) GTEST_SKIP() << "no display";
    AppLangTestAccess::set(AppLang::en);
    window_.set_default_size(450, 720);
    header_.set_valign(Gtk::ALIGN_START);
    header_.set_halign(Gtk::ALIGN_END);
    page_.add(header_);
    window_.add(page_);
  }
  void TearDown() override { AppLangTestAccess::set(AppLang::en); }

  // The callbacks capture the fixture. The buttons and sheets that receive them are made inside
  // the test body, so they are gone before the fixture is.
  AccountActions actions(bool simple) {
    AccountActions a;
    a.simpleLayout = simple;
    a.setSimpleLayout = [this](bool v) { layouts_.push_back(v); };
    a.deleteAccount = [this]() -> Task<void> {
      // Counted before the wait, so deletions_ == 1 tells a test that the deletion has started and
      // is now held.
      ++deletions_;
      // The copy shares its state with deleted_, so completing the member resumes this coroutine.
      // It also lives in the coroutine's own frame, so nothing after the wait reads the lambda's
      // captures, which last only as long as the lambda object.
      Completer<bool> result = deleted_;
      bool ok = co_await result;
      // Failure reaches the sheet as an exception; a plain return means that the account was
      // deleted.
      if (!ok) throw std::runtime_error("offline");
    };
    a.opener = [this](std::string link) -> Task<bool> {
      opened_.push_back(link);
      // Reports that the link could not be opened, the case in which the sheet must stay quiet.
      co_return false;
    };
    return a;
  }

  // Opens the sheet through the button, as a click would.
  AccountSheet* openSheet(AccountButton& button) {
    button.clicked();
    AccountSheet* sheet = nullptr;
    // Waits for the sheet to be mapped, not merely created, so that later presses act on a widget
    // that is on screen. The last search result is kept, so a sheet that was never found reaches
    // the caller's ASSERT_NE as null.
    test::pumpUntil([&] {
      sheet = findSheet();
      return sheet && sheet->get_mapped();
    });
    return sheet;
  }

  // The sheet lives inside the page: an overlay child with the scrim's name leads to the
  // BottomSheet, whose content is then cast. Null means that no account sheet is open, and the
  // tests wait for exactly that after a close.
  AccountSheet* findSheet() {
    for (Gtk::Widget* child : page_.get_children()) {
      if (auto* scrim = dynamic_cast<Gtk::EventBox*>(child);
          scrim && scrim->get_name() == "bottom-sheet-scrim") {
        if (auto* sheet = BottomSheet::of(*scrim)) {
          return dynamic_cast<AccountSheet*>(&sheet->content());
        }
      }
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so the header and the page go before the window that
  // contains them.
  Gtk::Window window_;
  Gtk::Overlay page_;
  Gtk::Box header_;
  std::vector<bool> layouts_;
  std::vector<std::string> opened_;
  int deletions_ = 0;
  // Googletest builds a new fixture for each test, so every test starts with this pending. It
  // serves one deletion: a second one in the same test would find it already completed.
  Completer<bool> deleted_;
};

TEST_F(AccountSheetTest, FullLayoutShowsEveryRow) {
  AccountButton button(actions(false));
  header_.add(button);
  test::showAndWaitDrawn(window_);
  EXPECT_EQ(button.get_tooltip_text(), "Account");
  // Assistive tools read the name from the ATK object, so it is checked apart from the tooltip.
  EXPECT_STREQ(atk_object_get_name(button.get_accessible()->gobj()), "Account");

  AccountSheet* sheet = openSheet(button);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->layoutTitle().get_text(), "Granny mode");
  EXPECT_FALSE(sheet->layoutSwitch().get_active());
  EXPECT_EQ(sheet->layoutSwitch().get_name(), "granny-mode-switch");
  ASSERT_NE(sheet->privacyRow(), nullptr);
  ASSERT_NE(sheet->deleteRow(), nullptr);
  EXPECT_TRUE(sheet->deleteRow()->get_sensitive());
  EXPECT_FALSE(sheet->errorLabel().get_visible());
  EXPECT_EQ(sheet->version().get_text(), "Version 1.0.0 (1)");
  EXPECT_EQ(sheet->version().get_name(), "account-version");
  test::redrawn(window_);
  test::screenshot(window_, "account-sheet-en");

  // The privacy page opens outside; the sheet stays and the failure is not reported.
  sheet->privacyRow()->clicked();
  test::pumpUntil([&] { return opened_.size() == 1; });
  EXPECT_EQ(opened_[0], "https://vesk.example/privacy#en");
  // Gives a reaction to the failed opening time to appear; without it the two checks below could
  // pass too early.
  test::drain();
  EXPECT_EQ(findSheet(), sheet);
  EXPECT_TRUE(sheet->errorLabel().get_text().empty());
}

TEST_F(AccountSheetTest, SimpleLayoutShowsOnlyTheSwitchAndTheVersion) {
  AccountButton button(actions(true));
  header_.add(button);
  test::showAndWaitDrawn(window_);
  EXPECT_EQ(button.get_tooltip_text(), "Settings");
  AccountSheet* sheet = openSheet(button);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->layoutTitle().get_text(), "Restore all buttons");
  EXPECT_EQ(sheet->privacyRow(), nullptr);
  EXPECT_EQ(sheet->deleteRow(), nullptr);
  EXPECT_EQ(sheet->get_children().size(), 2u) << "the switch row and the version";
  test::redrawn(window_);
  test::screenshot(window_, "account-sheet-simple");

  // Turning the switch restores the full layout and closes the sheet; it never shows on.
  sheet->layoutSwitch().set_active(true);
  EXPECT_FALSE(sheet->layoutSwitch().get_active());
  // The switch means the opposite here: turning on "Restore all buttons" asks for simple layout =
  // false, while the same gesture in the full layout asks for true.
  EXPECT_EQ(layouts_, std::vector<bool>{false});
  test::pumpUntil([&] { return findSheet() == nullptr; });
}

TEST_F(AccountSheetTest, SwitchInTheFullLayoutTurnsOnTheSimpleOne) {
  AccountButton button(actions(false));
  header_.add(button);
  test::showAndWaitDrawn(window_);
  AccountSheet* sheet = openSheet(button);
  ASSERT_NE(sheet, nullptr);
  // Activates the widget as a key press would, instead of setting its state directly.
  sheet->layoutSwitch().activate();
  EXPECT_EQ(layouts_, std::vector<bool>{true});
  test::pumpUntil([&] { return findSheet() == nullptr; });
}

TEST_F(AccountSheetTest, CancelChangesNothingAndAFailedDeletionShowsTheError) {
  AccountButton button(actions(false));
  header_.add(button);
  test::showAndWaitDrawn(window_);
  AccountSheet* sheet = openSheet(button);
  ASSERT_NE(sheet, nullptr);

  sheet->deleteRow()->clicked();
  Gtk::Dialog* dialog = nullptr;
  // The predicate also stores the dialog it finds, so the lines below use the one that ended the
  // wait.
  test::pumpUntil([&] { return (dialog = openDialog()) != nullptr; });
  EXPECT_EQ(dialog->get_title(), "Delete your account?");
  test::redrawn(*dialog);
  test::screenshot(*dialog, "account-delete-dialog");
  dialogButton(*dialog, "delete-account-cancel")->clicked();
  // The first dialog must be gone before the row is pressed again, or the next search could return
  // it instead of the new one.
  test::pumpUntil([&] { return openDialog() == nullptr; });
  // A deletion started by mistake gets its chance to run before the count is compared with zero.
  test::drain();
  EXPECT_EQ(deletions_, 0);
  EXPECT_FALSE(sheet->deleting());

  sheet->deleteRow()->clicked();
  test::pumpUntil([&] { return (dialog = openDialog()) != nullptr; });
  dialogButton(*dialog, "delete-account-confirm")->clicked();
  test::pumpUntil([&] { return deletions_ == 1; });
  // The deletion is now held at deleted_, so this is the busy state: the row and the switch are
  // locked, which rules out a second deletion or a layout change meanwhile.
  EXPECT_TRUE(sheet->deleting());
  EXPECT_FALSE(sheet->deleteRow()->get_sensitive());
  EXPECT_FALSE(sheet->layoutSwitch().get_sensitive());
  deleted_.complete(false);  // no network
  // The end of the busy state marks the failure as handled; only then are the row usable again and
  // the error text in place.
  test::pumpUntil([&] { return !sheet->deleting(); });
  EXPECT_TRUE(sheet->deleteRow()->get_sensitive());
  EXPECT_TRUE(sheet->errorLabel().get_visible());
  EXPECT_EQ(sheet->errorLabel().get_text(),
            "Couldn't delete the account. Check your internet connection and try again.");
  // The alert role lets a screen reader announce the error without the label having focus.
  EXPECT_EQ(atk_object_get_role(sheet->errorLabel().get_accessible()->gobj()), ATK_ROLE_ALERT);
  test::redrawn(window_);
  test::screenshot(window_, "account-sheet-error");
}

TEST_F(AccountSheetTest, ASuccessfulDeletionClosesTheSheet) {
  AccountButton button(actions(false));
  header_.add(button);
  test::showAndWaitDrawn(window_);
  AccountSheet* sheet = openSheet(button);
  ASSERT_NE(sheet, nullptr);
  sheet->deleteRow()->clicked();
  Gtk::Dialog* dialog = nullptr;
  test::pumpUntil([&] { return (dialog = openDialog()) != nullptr; });
  // Dismissed otherwise: no answer, nothing happens.
  dialog->response(Gtk::RESPONSE_DELETE_EVENT);
  test::pumpUntil([&] { return openDialog() == nullptr; });
  test::drain();
  EXPECT_EQ(deletions_, 0);

  sheet->deleteRow()->clicked();
  test::pumpUntil([&] { return (dialog = openDialog()) != nullptr; });
  dialogButton(*dialog, "delete-account-confirm")->clicked();
  test::pumpUntil([&] { return deletions_ == 1; });
  deleted_.complete(true);
  // The sheet may be destroyed on closing, so its end is seen through a new search and never
  // through the old pointer.
  test::pumpUntil([&] { return findSheet() == nullptr; });
}

TEST_F(AccountSheetTest, TextsInRussianAndChinese) {
  // Set before the button is built, so that its tooltip is already made in this language.
  AppLangTestAccess::set(AppLang::ru);
  AccountButton button(actions(false));
  header_.add(button);
  test::showAndWaitDrawn(window_);
  EXPECT_EQ(button.get_tooltip_text(), "Аккаунт");
  AccountSheet* sheet = openSheet(button);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->version().get_text(), "Версия 1.0.0 (1)");
  test::redrawn(window_);
  test::screenshot(window_, "account-sheet-ru");
  sheet->privacyRow()->clicked();
  test::pumpUntil([&] { return opened_.size() == 1; });
  EXPECT_EQ(opened_[0], "https://vesk.example/privacy#ru");
  // BottomSheet::of is given the content here and the scrim in findSheet; both lead to the same
  // sheet.
  BottomSheet::of(*sheet)->close();
  test::pumpUntil([&] { return findSheet() == nullptr; });

  AppLangTestAccess::set(AppLang::zh);
  // Built without a button or a page, since only its title text is read and nothing has to be
  // drawn.
  AccountSheet chinese(actions(true), [] {});
  EXPECT_EQ(chinese.layoutTitle().get_text(), "恢复所有按钮");
}

}  // namespace
}  // namespace vesk
