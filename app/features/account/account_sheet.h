// The account's few settings on the home screen: a person button that opens a bottom sheet
// with the simple-layout switch, the privacy policy, the deletion of the account and the
// app's version. The sheet holds no account data: the home hands it the three values below.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/telegram/open_link.h"

namespace vesk {

struct AccountActions {
  // The deletion at the service (the home passes AuthNotifier::deleteAccount); throws on
  // any failure.
  std::function<Task<void>()> deleteAccount;
  // Whether the home shows the simple layout now.
  bool simpleLayout = false;
  // Switches and stores the home's layout.
  std::function<void(bool)> setSimpleLayout;

  // Seams with the app's defaults: the link opener, and the question before deleting (true:
  // delete, false: cancel, none: dismissed otherwise).
  LinkOpener opener;
  std::function<Task<std::optional<bool>>(Gtk::Widget& from)> confirmDelete;
};

class AccountSheet : public Gtk::Box {
 public:
  // `close`: takes the sheet away; unset, the bottom sheet that holds it closes.
  AccountSheet(AccountActions actions, std::function<void()> close);

  bool deleting() const { return deleting_; }
  const std::optional<std::string>& error() const { return error_; }
  Gtk::Switch& layoutSwitch() { return switch_; }
  Gtk::Label& layoutTitle() { return switchTitle_; }
  Gtk::Button* privacyRow() { return privacy_; }
  Gtk::Button* deleteRow() { return delete_; }
  Gtk::Label& errorLabel() { return errorLabel_; }
  Gtk::Label& version() { return version_; }

  // The deletion: asks, then deletes; the error line on any failure.
  Task<void> confirm();

  // "Version <version> (<build>)".
  static std::string versionText();
  // The question the app asks before deleting.
  static Task<std::optional<bool>> askDelete(Gtk::Widget& from);

 private:
  void render();
  void closeSheet();

  AccountActions actions_;
  std::function<void()> close_;
  bool deleting_ = false;
  bool resetting_ = false;
  std::optional<std::string> error_;
  Gtk::Box switchRow_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Label switchTitle_;
  Gtk::Switch switch_;
  Gtk::Button* privacy_ = nullptr;
  Gtk::Button* delete_ = nullptr;
  Gtk::Label deleteTitle_;
  Gtk::Label errorLabel_;
  Gtk::Box errorSlot_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label version_;
  std::function<bool()> shown_;
};

// The person icon of the home's header; opens the account sheet.
class AccountButton : public Gtk::Button {
 public:
  explicit AccountButton(AccountActions actions);
  // The home hands new values when its layout changes.
  void setActions(AccountActions actions);
  void open();

 private:
  void retitle();
  AccountActions actions_;
};

}  // namespace vesk
