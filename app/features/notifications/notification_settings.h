// The notification settings: a bell button on the home screen opens a bottom sheet in which
// the signed-in user switches the service's notice categories on and off. The sheet reads and
// saves through the notification center; a failed save puts the switches back as they were.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "core/auth/auth_state.h"

namespace Gtk {
class Switch;
}

namespace vesk {

class NotificationCenter;

// The sheet's state apart from its widgets.
class NotificationSettingsModel : public std::enable_shared_from_this<NotificationSettingsModel> {
 public:
  struct Ports {
    std::function<AuthState()> auth;
    NotificationCenter* center = nullptr;
  };
  using Switches = std::vector<std::pair<std::string, bool>>;

  static std::shared_ptr<NotificationSettingsModel> create(Ports ports);

  // Reads the permission and the switches; nothing while signed out.
  Task<void> load();
  // A switch row changed: shown at once, saved whole, put back when the save fails.
  Task<void> toggle(std::string category, bool value);
  // "Allow notifications".
  Task<void> allow();
  // The sheet went: results that come later are dropped.
  void close() { shown_ = false; }

  const std::optional<Switches>& switches() const { return switches_; }
  const std::string& permission() const { return permission_; }
  // The error line in the current interface language; none without an error.
  std::optional<std::string> error() const;
  bool saving() const { return saving_; }
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  explicit NotificationSettingsModel(Ports ports) : ports_(std::move(ports)) {}
  std::optional<AuthAuthenticated> session() const;
  void changed() {
    if (shown_) changed_.emit();
  }

  Ports ports_;
  std::optional<Switches> switches_;
  std::string permission_ = "unknown";
  // Kept as what went wrong, not as text, so the line follows a change of language.
  enum class Error { load, save, allow };
  std::optional<Error> error_;
  bool saving_ = false;
  bool shown_ = true;
  sigc::signal<void()> changed_;
};

class NotificationSettingsSheet : public Gtk::Box {
 public:
  // Starts the load.
  explicit NotificationSettingsSheet(std::shared_ptr<NotificationSettingsModel> model);
  ~NotificationSettingsSheet() override;

  NotificationSettingsModel& model() { return *model_; }
  // The switch of a category, or null while it has no row.
  Gtk::Switch* switchOf(const std::string& category) const;
  Gtk::Label& errorLabel() { return error_; }
  Gtk::Spinner& spinner() { return spinner_; }
  Gtk::Box& hint() { return hint_; }
  Gtk::Button& allowButton() { return allow_; }

  // Titles and subtitles of the categories, in the interface language.
  static std::string categoryTitle(const std::string& category);
  static std::string categorySubtitle(const std::string& category);

 private:
  void render();
  void buildRows();
  struct Row {
    std::string category;
    Gtk::Box* box;
    Gtk::Switch* toggle;
  };

  std::shared_ptr<NotificationSettingsModel> model_;
  Gtk::Label title_;
  Gtk::Box hint_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label hintText_;
  Gtk::Label allowLabel_;
  Gtk::Button allow_;
  Gtk::Spinner spinner_;
  Gtk::Box rows_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label error_;
  Gtk::Label footer_;
  std::vector<Row> categoryRows_;
  bool rendering_ = false;
  sigc::connection changed_;
};

// The bell on the home screen's header row.
class NotificationsButton : public Gtk::Button {
 public:
  // `makeModel`: the sheet's state; unset, the app's sign-in state and notification center.
  explicit NotificationsButton(
      std::function<std::shared_ptr<NotificationSettingsModel>()> makeModel = {});

  // Opens the sheet, as a click does; gives it, or null when there is no page to hold it.
  NotificationSettingsSheet* open();

 private:
  void retitle();
  std::function<std::shared_ptr<NotificationSettingsModel>()> makeModel_;
};

}  // namespace vesk
