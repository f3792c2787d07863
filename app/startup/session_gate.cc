/*
 * Shows one screen at a time and swaps it when the privacy flag or the session changes. Both
 * signals lead to update(), which asks chooseGateScreen for a choice and rebuilds only if it
 * differs from the one shown. Signing out is handled separately by SignOutWatch.
 */
#include "startup/session_gate.h"

#include <gtkmm.h>

#include "core/theme/motion_entrance.h"
#include "features/auth/privacy_notice.h"
#include "features/auth/privacy_notice_seen.h"
#include "features/common/auto_scaffold.h"
#include "startup/saved_session_error.h"
#include "startup/sign_out_watch.h"

namespace vesk {
namespace {

Gtk::Widget* entrance(Gtk::Widget* child) { return Gtk::make_managed<MotionEntrance>(*child, 0.0); }

}  // namespace

SessionGate::SessionGate(Parts parts) : parts_(std::move(parts)) {
  set_visible_window(false);
  // First, so the sign-out reaction does not depend on which screen is shown.
  sign_out_ = std::make_unique<SignOutWatch>(*parts_.session, parts_.vpn, parts_.notifications);
  session_changed_ = parts_.session->onChanged([this] { update(); });
  privacy_changed_ = parts_.privacy->signalChanged().connect([this](bool) { update(); });
  if (!parts_.privacy->value()) {
    read_privacy_ = parts_.scheduler->after(0, [this] {
      // Cleared first, since the timer has fired and the destructor must not cancel its id.
      read_privacy_ = 0;
      parts_.privacy->build();
      // Called directly so the result does not hinge on build() emitting a change; a repeated
      // update with the same choice returns early.
      update();
    });
  }
  // Gives the gate a screen at once; while the flag is unread this is the empty frame.
  update();
}

SessionGate::~SessionGate() {
  if (read_privacy_) parts_.scheduler->cancel(read_privacy_);
  session_changed_.disconnect();
  privacy_changed_.disconnect();
}

void SessionGate::update() {
  GateChoice next = chooseGateScreen(parts_.privacy->value(), parts_.session->state());
  if (has_screen_ && next == shown_) return;
  if (Gtk::Widget* old = get_child()) {
    // The change may come from a click inside the old screen: it goes only once that
    // handler has returned.
    old->reference();
    // The reference taken above keeps the managed widget alive once the container lets go of it.
    remove();
    // Captures only the old widget, so the release still works if the gate is destroyed before the
    // loop is idle.
    Glib::signal_idle().connect_once([old] { old->unreference(); });
  }
  // Recorded before the build, so an update arriving meanwhile is compared with the new choice.
  shown_ = std::move(next);
  has_screen_ = true;
  screen_ = build(shown_);
  add(*screen_);
  screen_->show_all();
}

Gtk::Widget* SessionGate::build(const GateChoice& choice) {
  switch (choice.screen) {
    case GateScreen::kEmptyFrame:
      return Gtk::make_managed<AutoScaffold>(*Gtk::make_managed<Gtk::Box>());
    case GateScreen::kPrivacyNotice:
      return entrance(Gtk::make_managed<PrivacyNotice>(*parts_.lang, *parts_.privacy));
    case GateScreen::kSpinner: {
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->set_halign(Gtk::ALIGN_CENTER);
      spinner->set_valign(Gtk::ALIGN_CENTER);
      spinner->set_size_request(32, 32);
      spinner->start();
      return Gtk::make_managed<AutoScaffold>(*spinner);
    }
    case GateScreen::kSavedSessionError:
      return Gtk::make_managed<SavedSessionError>(*parts_.session);
    case GateScreen::kSignIn:
      return entrance(parts_.signIn());
    case GateScreen::kHome:
      // The choice carries only a key, so the account's details are read from the session again.
      return entrance(parts_.home(parts_.session->state()));
  }
  return Gtk::make_managed<Gtk::Box>();
}

}  // namespace vesk
