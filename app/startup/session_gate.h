// Decides from the privacy-notice flag and the sign-in state which screen the user sees, and
// stops the VPN and detaches the notification center whenever the user becomes signed out.
#pragma once

#include <gtkmm/eventbox.h>
#include <sigc++/connection.h>

#include <functional>
#include <memory>

#include "core/async/scheduler.h"
#include "startup/gate_choice.h"
#include "startup/session_source.h"

namespace vesk {

class AppLangNotifier;
class AutoVpn;
class NotificationCenter;
class PrivacyNoticeSeen;
class SignOutWatch;

class SessionGate : public Gtk::EventBox {
 public:
  struct Parts {
    SessionSource* session = nullptr;
    PrivacyNoticeSeen* privacy = nullptr;
    AppLangNotifier* lang = nullptr;
    // Reads a privacy flag that was not read yet on the next loop turn.
    Scheduler* scheduler = nullptr;
    // Managed widgets for the sign-in screen and the signed-in screen of an account.
    std::function<Gtk::Widget*()> signIn;
    std::function<Gtk::Widget*(const SessionView&)> home;
    std::function<AutoVpn&()> vpn;
    std::function<NotificationCenter&()> notifications;
  };

  explicit SessionGate(Parts parts);
  ~SessionGate() override;

  const GateChoice& shown() const { return shown_; }
  // The current screen (inside its entrance where it has one).
  Gtk::Widget* screen() const { return screen_; }

 private:
  void update();
  Gtk::Widget* build(const GateChoice& choice);

  Parts parts_;
  std::unique_ptr<SignOutWatch> sign_out_;
  GateChoice shown_;
  bool has_screen_ = false;
  Gtk::Widget* screen_ = nullptr;
  TimerId read_privacy_ = 0;
  sigc::connection session_changed_;
  sigc::connection privacy_changed_;
};

}  // namespace vesk
