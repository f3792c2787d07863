// The app theme: dark surfaces, the violet primary, and the button styles with their focus
// frames (keyboard focus only) and press feedback.
#pragma once

#include <glibmm/refptr.h>

namespace Gdk {
class Screen;
}
namespace Gtk {
class Button;
class CssProvider;
class Window;
}  // namespace Gtk

namespace vesk {

// Style classes of the theme.
inline constexpr const char* kPrimaryClass = "vesk-primary";  // filled buttons
inline constexpr const char* kFramedClass = "vesk-framed";    // text, icon, outlined buttons
inline constexpr const char* kOutlinedClass = "vesk-outlined";
inline constexpr const char* kFocusVisibleClass = "vesk-focus-visible";  // on the window

// Makes the files compiled into the app library (its style sheets) reachable under
// /app/veskdovi/; safe to call any number of times.
void registerAppResources();

// A style sheet of the app library by its resource path, e.g. "/app/veskdovi/style/theme.css".
// A missing sheet or a rule GTK cannot read is logged as a warning.
Glib::RefPtr<Gtk::CssProvider> loadStyleSheet(const char* resourcePath);

// The theme's style sheet.
Glib::RefPtr<Gtk::CssProvider> autoTheme();

// Adds a feature's own style sheet (a resource path), above the theme, for every window of the
// default screen; the same sheet is added once however often it is asked for.
void addFeatureStyles(const char* resourcePath);

// Installs the theme for every window of the screen and asks for the dark variant.
void applyAutoTheme(const Glib::RefPtr<Gdk::Screen>& screen);

// Marks the window while GTK shows keyboard focus, so focus frames appear for keyboard
// focus only and not after a click.
void trackKeyboardFocus(Gtk::Window& window);

// Button styles: the filled primary button (with press feedback on its content), a text or
// icon button (focus frame), an outlined button (focus frame and press feedback). Apply
// after the button has its content. A click never takes the focus from where it is.
void stylePrimary(Gtk::Button& button);
void styleFramed(Gtk::Button& button);
void styleOutlined(Gtk::Button& button);

}  // namespace vesk
