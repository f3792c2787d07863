/*
 * Builds the signed-in screen as one managed widget: the account's name above a sign-out button,
 * centred in an AutoScaffold. The button only starts the operation; the session gate replaces the
 * screen when the session changes.
 */
#include "startup/signed_in_placeholder.h"

#include <gtkmm.h>

#include <string>

#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/theme/theme.h"
#include "features/common/auto_scaffold.h"
#include "startup/session_source.h"

namespace vesk {

Gtk::Widget* makeSignedInPlaceholder(SessionSource& session, const SessionView& view) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  column->set_halign(Gtk::ALIGN_CENTER);
  column->set_valign(Gtk::ALIGN_CENTER);
  auto* account = Gtk::make_managed<Gtk::Label>();
  // The session gate passes a temporary view, so the text function holds copies of the id and
  // email instead of a reference to it.
  const std::string id = std::to_string(view.accountId);
  const std::string email = view.accountEmail;
  Relabel::label(*account, [id, email] {
    return email.empty() ? tr("Аккаунт ", "Account ", "账户 ") + id : email;
  });
  column->pack_start(*account, Gtk::PACK_SHRINK);

  auto* signOut = Gtk::make_managed<Gtk::Button>();
  signOut->add(*Gtk::make_managed<Gtk::Label>());
  styleOutlined(*signOut);
  Relabel::button(*signOut, [] { return tr("Выйти", "Sign out", "退出登录"); });
  // The session is held by reference and must outlive the button.
  signOut->signal_clicked().connect(
      [&session] { spawn(session.signOutThisDevice(), "signing out this device"); });
  column->pack_start(*signOut, Gtk::PACK_SHRINK);
  return Gtk::make_managed<AutoScaffold>(*column, "home");
}

}  // namespace vesk
