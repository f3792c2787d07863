// Stand-ins for the sign-in screen and the home screen until those screens exist. Each
// returns a managed widget.
#pragma once

namespace Gtk {
class Widget;
}

namespace vesk {

class SessionSource;
struct SessionView;

Gtk::Widget* makeSignInPlaceholder();
// Shows the signed-in account and a sign-out action.
Gtk::Widget* makeSignedInPlaceholder(SessionSource& session, const SessionView& view);

}  // namespace vesk
