// The sign-in screen: one field and two steps (the login, then the one-time code). The
// widget renders TelegramLoginModel and forwards the user's input to it.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/revealer.h>

#include <memory>
#include <optional>

#include "core/brand/icon_art.h"
#include "features/auth/formatted_entry.h"
#include "features/auth/sign_in_layout_widget.h"
#include "features/auth/telegram_login_model.h"

namespace vesk {

class AppLangNotifier;
class AutoScaffold;
class LanguageFlags;
class MotionEntrance;

class TelegramLogin : public Gtk::EventBox {
 public:
  // Without an `openBot` port the bot opens through the desktop's link handler and a failure
  // shows a snack bar on this screen.
  TelegramLogin(AppLangNotifier& lang, TelegramLoginModel::Ports ports);
  ~TelegramLogin() override;

  TelegramLoginModel& model() { return *model_; }
  FormattedEntry& field() { return entry_; }
  Gtk::Label& heading() { return heading_; }
  Gtk::Label& fieldLabel() { return fieldLabel_; }
  Gtk::Label& error() { return error_; }
  Gtk::Button& mainButton() { return main_; }
  Gtk::Button& resendButton() { return resend_; }
  Gtk::Button& changeButton() { return change_; }
  Gtk::Button& botButton() { return bot_; }
  Gtk::Label& inputHint() { return inputHint_; }
  SignInLayout& layout() { return *layout_; }
  AutoScaffold& scaffold() { return *scaffold_; }

  // A short message at the bottom of the screen that goes away by itself.
  void showSnack(const std::string& text);

 private:
  void buildForm();
  void render();
  void renderField(bool stepChanged);
  void frame(bool codeStep);
  // Gives the field the keyboard focus once it is on screen: always (`always`), or only when
  // nothing else holds the focus.
  void focusField(bool always);
  void paintFieldIcon();

  std::shared_ptr<TelegramLoginModel> model_;
  Gtk::Overlay overlay_;
  Gtk::Box form_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label heading_;
  MotionEntrance* headingEntrance_ = nullptr;
  Gtk::Label codeHint_;
  Gtk::Label fieldLabel_;
  FormattedEntry entry_;
  std::optional<IconArt> fieldArt_;
  std::optional<IconArt> fieldIconArt_;
  std::optional<Gdk::RGBA> fieldIconColour_;
  Gtk::Label error_;
  MotionEntrance* errorEntrance_ = nullptr;
  Gtk::Box errorSlot_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Button main_;
  Gtk::Label mainLabel_;
  ArtIcon mainIcon_{IconArt::chevron, 16};
  Gtk::Box codeButtons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  MotionEntrance* codeButtonsEntrance_ = nullptr;
  Gtk::Button resend_;
  Gtk::Button change_;
  Gtk::Button bot_;
  Gtk::Label inputHint_;
  Gtk::Label buildVersion_;
  LanguageFlags* flags_ = nullptr;
  std::unique_ptr<SignInLayout> layout_;
  std::unique_ptr<AutoScaffold> scaffold_;
  Gtk::Revealer snack_;
  Gtk::Label snackLabel_;
  sigc::connection snackTimer_;
  sigc::connection changed_;
  sigc::connection fieldMapped_;

  std::optional<bool> shownCodeStep_;
  std::string shownError_;
  bool fieldEditable_ = false;
  bool codeAutofocus_ = false;
};

}  // namespace vesk
