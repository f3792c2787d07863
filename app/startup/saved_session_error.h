// The screen shown when a saved session exists but the keyring could not give it: the user
// can read it again or start over with a new sign-in.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

namespace vesk {

class SessionSource;

class SavedSessionError : public Gtk::EventBox {
 public:
  // "Try again" reads the saved session again; "Sign in again" ends it locally.
  explicit SavedSessionError(SessionSource& session);

  Gtk::Label& message() { return *message_; }
  Gtk::Button& tryAgainButton() { return *try_again_; }
  Gtk::Button& signInAgainButton() { return *sign_in_again_; }

 private:
  Gtk::Label* message_ = nullptr;
  Gtk::Button* try_again_ = nullptr;
  Gtk::Button* sign_in_again_ = nullptr;
};

}  // namespace vesk
