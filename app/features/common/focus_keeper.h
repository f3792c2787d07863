// Keeps the keyboard focus in the window when the focused control goes (hidden, disabled or
// destroyed with a rebuilt view). GTK then leaves the window with no focus at all and the next
// Tab starts again at the top; a screen reader says nothing. Here the focus moves to the
// control that takes the lost one's place: a control of the same name (the same control in a
// rebuilt view), else one of the successors the lost control names. When none of them can
// take the focus yet (a button disabled for a moment), the wish waits until the view says it
// has changed (`settle`) or the user puts the focus somewhere.
#pragma once

#include <string>
#include <vector>

namespace Gtk {
class Widget;
class Window;
}  // namespace Gtk

namespace vesk::focus_keeper {

// Names (widget names) of the controls that take `widget`'s place, in order of preference.
void setSuccessors(Gtk::Widget& widget, std::vector<std::string> names);

// Watches the window that holds `inside` (once per window) and gives a waiting focus to the
// first control that can take it now. Views call it at the end of every update.
void settle(Gtk::Widget& inside);

// Moves the focus of the window that holds `inside` to `target` when it can take it now, else
// to a control named like it or one of `names`; when none can, the wish waits as above.
void moveTo(Gtk::Widget& inside, Gtk::Widget* target, std::vector<std::string> names);

// A mapped, enabled control of the window named `name` that can take the focus, or null.
Gtk::Widget* findFocusable(Gtk::Widget& root, const std::string& name);

// Whether `widget` can take the keyboard focus now (mapped, enabled, focusable).
bool canTakeFocus(const Gtk::Widget& widget);

// The explicit name of `widget`, empty when it has none (GTK then gives its type name).
std::string explicitName(const Gtk::Widget& widget);

}  // namespace vesk::focus_keeper
