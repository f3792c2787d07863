// The chat widgets' own style rules (bubbles, badge, composer), installed once per screen
// on top of the app theme.
#pragma once

namespace Gtk {
class Widget;
}

namespace vesk {

void ensureChatStyle(Gtk::Widget& widget);

}  // namespace vesk
