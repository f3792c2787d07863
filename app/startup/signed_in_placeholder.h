// A stand-in for the home screen until it exists: a managed widget with the signed-in
// account and a sign-out action.
#pragma once

namespace Gtk {
class Widget;
}

namespace vesk {

class SessionSource;
struct SessionView;

Gtk::Widget* makeSignedInPlaceholder(SessionSource& session, const SessionView& view);

}  // namespace vesk
