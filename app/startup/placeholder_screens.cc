/*
 * Builds two simple screens, each a centred column inside an AutoScaffold. The sign-in one is only
 * a title; the signed-in one names the account and starts the sign-out through the session source,
 * leaving any change of screen to whoever listens to that source.
 */
#include "startup/placeholder_screens.h"

#include <gtkmm.h>

#include <string>

#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "core/theme/theme.h"
#include "features/common/auto_scaffold.h"
#include "startup/session_source.h"

namespace vesk {
namespace {

Gtk::Box* centredColumn() {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  column->set_halign(Gtk::ALIGN_CENTER);
  column->set_valign(Gtk::ALIGN_CENTER);
  return column;
}

}  // namespace

Gtk::Widget* makeSignInPlaceholder() {
  auto* column = centredColumn();
  auto* title = Gtk::make_managed<Gtk::Label>();
  Relabel::label(*title, [] { return tr("Вход", "Sign in", "登录"); });
  column->pack_start(*title, Gtk::PACK_SHRINK);
  return Gtk::make_managed<AutoScaffold>(*column, "login");
}

Gtk::Widget* makeSignedInPlaceholder(SessionSource& session, const SessionView& view) {
  auto* column = centredColumn();
  auto* account = Gtk::make_managed<Gtk::Label>();
  // Copied out of the view because the text function must not depend on a reference the caller may
  // drop after this call.
  const std::string id = std::to_string(view.accountId);
  const std::string email = view.accountEmail;
  Relabel::label(*account, [id, email] {
    // Account 42 without an email reads "Account 42" in English; with an email, the email alone is
    // shown.
    return email.empty() ? tr("Аккаунт ", "Account ", "账户 ") + id : email;
  });
  column->pack_start(*account, Gtk::PACK_SHRINK);

  auto* signOut = Gtk::make_managed<Gtk::Button>();
  signOut->add(*Gtk::make_managed<Gtk::Label>());
  styleOutlined(*signOut);
  Relabel::button(*signOut, [] { return tr("Выйти", "Sign out", "退出登录"); });
  signOut->signal_clicked().connect([&session] { spawn(session.signOutThisDevice()); });
  column->pack_start(*signOut, Gtk::PACK_SHRINK);
  return Gtk::make_managed<AutoScaffold>(*column, "home");
}

}  // namespace vesk
