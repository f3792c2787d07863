#include "core/i18n/relabel.h"

#include <gtkmm.h>
#include <sigc++/adaptors/track_obj.h>

#include "core/i18n/app_lang_notifier.h"

namespace vesk {

Relabel::Relabel(AppLangNotifier& notifier) : language_(notifier.state()) {
  connection_ = notifier.signalChanged().connect([this](AppLang lang) { rebuild(lang); });
}

Relabel::~Relabel() { connection_.disconnect(); }

void Relabel::rebuild(AppLang lang) {
  if (lang == language_) return;
  language_ = lang;
  signalRelabel().emit(lang);
}

sigc::signal<void(AppLang)>& Relabel::signalRelabel() {
  static sigc::signal<void(AppLang)> signal;
  return signal;
}

void Relabel::follow(Gtk::Widget& owner, std::function<void()> refresh) {
  refresh();
  // track_obj drops the slot when the widget dies, so no text is ever set on a dead widget.
  signalRelabel().connect(
      sigc::track_obj([refresh = std::move(refresh)](AppLang) { refresh(); }, owner));
}

void Relabel::label(Gtk::Label& label, TextFn text) {
  follow(label, [&label, text = std::move(text)] { label.set_text(text()); });
}

void Relabel::button(Gtk::Button& button, TextFn text) {
  follow(button, [&button, text = std::move(text)] {
    // A styled button wraps its label (press feedback); set_label would replace the wrapper,
    // so a nested label gets the text itself.
    Gtk::Widget* child = button.get_child();
    if (auto* bin = dynamic_cast<Gtk::Bin*>(child)) {
      child = bin->get_child();
      while (auto* inner = dynamic_cast<Gtk::Bin*>(child)) child = inner->get_child();
      if (auto* label = dynamic_cast<Gtk::Label*>(child)) {
        label->set_text(text());
        return;
      }
    }
    button.set_label(text());
  });
}

void Relabel::tooltip(Gtk::Widget& widget, TextFn text) {
  follow(widget, [&widget, text = std::move(text)] { widget.set_tooltip_text(text()); });
}

void Relabel::accessibleName(Gtk::Widget& widget, TextFn text) {
  follow(widget, [&widget, text = std::move(text)] {
    if (auto accessible = widget.get_accessible()) accessible->set_name(text());
  });
}

void Relabel::title(Gtk::Window& window, TextFn text) {
  follow(window, [&window, text = std::move(text)] { window.set_title(text()); });
}

}  // namespace vesk
