/*
 * Shows a message with two ways on: read the saved session again or end it. The buttons only start
 * operations on the session source and report nothing back here; the session gate swaps this
 * screen out when the source announces a different state.
 */
#include "startup/saved_session_error.h"

#include <gtkmm.h>

#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/theme/theme.h"
#include "features/common/auto_scaffold.h"
#include "startup/session_source.h"

namespace vesk {

// The window-less event box only groups the content. The widgets are managed, so the container
// tree owns them and the member pointers are valid only while this screen keeps them.
SavedSessionError::SavedSessionError(SessionSource& session) {
  set_visible_window(false);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  column->set_halign(Gtk::ALIGN_CENTER);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->set_margin_start(24);
  column->set_margin_end(24);

  message_ = Gtk::make_managed<Gtk::Label>();
  // Wrapping lets the message break into several lines in a narrow window instead of forcing the
  // window wider.
  message_->set_line_wrap(true);
  message_->set_justify(Gtk::JUSTIFY_CENTER);
  Relabel::label(*message_, [] {
    return tr("Не удалось открыть сохранённую сессию.", "Couldn't open the saved session.",
              "无法打开已保存的会话。");
  });
  column->pack_start(*message_, Gtk::PACK_SHRINK);

  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  buttons->set_halign(Gtk::ALIGN_CENTER);
  try_again_ = Gtk::make_managed<Gtk::Button>();
  sign_in_again_ = Gtk::make_managed<Gtk::Button>();
  for (Gtk::Button* button : {try_again_, sign_in_again_}) {
    styleFramed(*button);
    buttons->pack_start(*button, Gtk::PACK_SHRINK);
  }
  Relabel::button(*try_again_, [] { return tr("Попробовать снова", "Try again", "重试"); });
  Relabel::button(*sign_in_again_, [] { return tr("Войти заново", "Sign in again", "重新登录"); });
  // The source lives for the app's run, so the operations may outlive this screen.
  try_again_->signal_clicked().connect(
      [&session] { spawn(session.retrySavedSession(), "retrying the saved session"); });
  // Uses logout() rather than signOutThisDevice(), which is kept for a sign-out the user asks for
  // from a signed-in screen.
  sign_in_again_->signal_clicked().connect(
      [&session] { spawn(session.logout(), "signing out after a saved-session error"); });
  column->pack_start(*buttons, Gtk::PACK_SHRINK);

  add(*Gtk::make_managed<AutoScaffold>(*column));
}

}  // namespace vesk
