/*
 * Holds the application's base stylesheet and the helpers that put it, and the classes it selects
 * on, onto a screen, a window and its buttons. Screen-wide styling comes from CSS providers: the
 * base sheet at application priority and feature sheets one step above it. Buttons get their look
 * from style classes, and two of the three button helpers also rewrap the button's content in a
 * scaling box. Focus frames need both sides, since their rules match only beneath a window that
 * carries the focus-visible class. The static provider and the static set of added sheets last for
 * the whole run.
 */
#include "core/theme/theme.h"

#include <gtkmm.h>

#include <set>

#include "core/theme/action_press_scale.h"

namespace vesk {
namespace {

// Colours: primary #6239EC, page #02031C, focus #9FE0FF, shadow 0xCC5036BA.
constexpr const char* kCss = R"css(
window, .vesk-page {
  background-color: #02031C;
  color: #FFFFFF;
}
window {
  font-family: "Inter", "Noto Sans CJK SC", sans-serif;
}
label { color: inherit; }
.vesk-muted { color: #A7A9C9; }
.vesk-surface { background-color: #0B0D2A; }
.vesk-heading { font-size: 24px; font-weight: 700; }
.vesk-semibold { font-weight: 600; }
.vesk-small { font-size: 13px; }
.vesk-footer { font-size: 12px; }
.vesk-item-icon { color: #B9A8FF; }
.vesk-flag, .vesk-flag:hover, .vesk-flag:active, .vesk-flag:checked {
  padding: 8px;
  margin: 0;
  min-width: 0;
  min-height: 0;
  border: none;
  border-radius: 50%;
  background: none;
  box-shadow: none;
  outline: none;
}
.vesk-flag:hover { background-color: rgba(255, 255, 255, 0.06); }
scrollbar, scrollbar trough { background-color: transparent; border: none; }
scrollbar slider { background-color: rgba(255, 255, 255, 0.25); min-width: 4px; border: none; }

.vesk-framed, .vesk-primary {
  outline: none;
  -gtk-outline-radius: 17px;
}
.vesk-framed {
  background: transparent;
  border: 1px solid transparent;
  box-shadow: none;
  color: #C9BCFF;
  text-shadow: none;
  -gtk-icon-shadow: none;
  border-radius: 17px;
  padding: 6px 12px;
}
.vesk-framed:hover { background-color: rgba(185, 203, 255, 0.08); }
.vesk-framed:active { background-color: rgba(185, 203, 255, 0.16); }
.vesk-framed:disabled { color: #A0A0C7; }
.vesk-outlined { border-color: rgba(155, 174, 255, 0.51); }
.vesk-focus-visible .vesk-framed:focus { box-shadow: inset 0 0 0 3px #9FE0FF; }

.vesk-primary {
  /* GTK's minimum is for the content box: 64 x 50 outside = content + padding + border. */
  min-width: 22px;
  min-height: 48px;
  border-radius: 17px;
  border: 1px solid rgba(155, 174, 255, 0.514);
  padding: 0 20px;
  font-family: "Inter";
  font-size: 15px;
  font-weight: 700;
  color: #FFFFFF;
  text-shadow: none;
  -gtk-icon-shadow: none;
  background-image: linear-gradient(to bottom right, #7558F3, #5144D8, #2655BE);
  box-shadow: 0 1px 5px rgba(80, 54, 186, 0.8);
}
.vesk-primary label { color: #FFFFFF; }
.vesk-primary:hover {
  background-image: linear-gradient(to bottom right, #7A60FC, #5144D8, #2655BE);
  box-shadow: 0 2px 9px rgba(80, 54, 186, 0.8);
}
.vesk-focus-visible .vesk-primary:focus {
  background-image: linear-gradient(to bottom right, #7A60FC, #5144D8, #2655BE);
  box-shadow: inset 0 0 0 3px #9FE0FF, 0 2px 9px rgba(80, 54, 186, 0.8);
}
.vesk-primary:active {
  background-image: linear-gradient(to bottom right, #4730B6, #263C98);
  box-shadow: none;
}
/* Pressed and disabled outrank focus: the focus rule above is more specific, so these
   repeat their backgrounds at its weight and keep only the frame from it. */
.vesk-focus-visible .vesk-primary:active:focus {
  background-image: linear-gradient(to bottom right, #4730B6, #263C98);
  box-shadow: inset 0 0 0 3px #9FE0FF;
}
.vesk-primary:disabled {
  background-image: none;
  background-color: #15122B;
  border-color: #32309D;
  box-shadow: none;
  color: #A0A0C7;
}
.vesk-primary:disabled label { color: #A0A0C7; }
.vesk-focus-visible .vesk-primary:disabled:focus {
  background-image: none;
  box-shadow: inset 0 0 0 3px #9FE0FF;
}
)css";

void addPressScale(Gtk::Button& button) {
  Gtk::Widget* content = button.get_child();
  if (content) {
    // Keep the content alive while it moves into the scaling box.
    content->reference();
    // A button holds a single child, so the old one has to leave before the box can go in; leaving
    // drops the button's own reference to it.
    button.remove();
  }
  button.add(*actionPressScale(button, content));
  if (content) content->unreference();
  // The child is now the scaling box, not the former content. New GTK 3 widgets start hidden, so
  // it is shown here, while the button's own visibility stays as the caller set it.
  button.get_child()->show_all();
}

}  // namespace

Glib::RefPtr<Gtk::CssProvider> autoTheme() {
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kCss);
  return provider;
}

// Sheets are told apart by address, not by text: the same pointer is added once, while equal text
// at another address is added again. Pass a string that lives for the whole run, such as a
// literal, because a reused buffer would count as already added.
void addFeatureStyles(const char* css) {
  static std::set<const char*> added;
  if (added.count(css)) return;
  auto screen = Gdk::Screen::get_default();
  // Returning before the insert leaves the sheet unrecorded, so a later call with a screen still
  // adds it.
  if (!screen) return;
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  // GTK ranks provider priority above selector specificity, so at 601 against 600 a plain feature
  // rule beats even a more specific base rule.
  Gtk::StyleContext::add_provider_for_screen(screen, provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  added.insert(css);
}

void applyAutoTheme(const Glib::RefPtr<Gdk::Screen>& screen) {
  static Glib::RefPtr<Gtk::CssProvider> provider = autoTheme();
  Gtk::StyleContext::add_provider_for_screen(screen, provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (auto settings = Gtk::Settings::get_for_screen(screen)) {
    settings->property_gtk_application_prefer_dark_theme() = true;
  }
}

void trackKeyboardFocus(Gtk::Window& window) {
  auto update = [&window] {
    auto style = window.get_style_context();
    if (window.get_focus_visible()) {
      style->add_class(kFocusVisibleClass);
    } else {
      style->remove_class(kFocusVisibleClass);
    }
  };
  // The signal reports only later changes, so the present state is applied once by hand.
  update();
  window.property_focus_visible().signal_changed().connect(update);
}

// Set the button's content first: whatever child it has now is moved into the scaling box.
void stylePrimary(Gtk::Button& button) {
  button.get_style_context()->add_class(kPrimaryClass);
  button.set_focus_on_click(false);
  addPressScale(button);
}

void styleFramed(Gtk::Button& button) {
  button.get_style_context()->add_class(kFramedClass);
  button.set_focus_on_click(false);
}

// The outlined rule sets only a border colour and relies on the framed rule's 1px transparent
// border, so both classes are needed.
void styleOutlined(Gtk::Button& button) {
  styleFramed(button);
  button.get_style_context()->add_class(kOutlinedClass);
  addPressScale(button);
}

}  // namespace vesk
