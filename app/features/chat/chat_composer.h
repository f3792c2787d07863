// The composer row both chat pages end with: a text field of 1 to 4 lines with its hint drawn
// while it is empty, and the Send button. Both have accessible names that follow the language.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>
#include <sigc++/signal.h>

#include <string>

#include "core/i18n/relabel.h"

namespace vesk {

class ChatComposer : public Gtk::Box {
 public:
  // `hint` is drawn in the empty field; `name` is the field's accessible name.
  ChatComposer(TextFn hint, TextFn name);

  Gtk::TextView& field() { return field_; }
  Gtk::Button& sendButton() { return send_; }
  std::string text() const;
  void setText(const std::string& text);
  // Puts `widget` before the field (the assistant's attach button).
  void addLeading(Gtk::Widget& widget);
  // Send was pressed. When Send held the focus, the field has it by then: Send turns
  // insensitive while it sends, and the focus must not be lost.
  sigc::signal<void()>& signalSend() { return send_signal_; }

 private:
  Gtk::ScrolledWindow scroll_;
  Gtk::TextView field_;
  Gtk::Button send_;
  sigc::signal<void()> send_signal_;
};

// A button that shows only an icon: its tooltip and its accessible name, in the language.
void nameIconButton(Gtk::Button& button, TextFn name);

}  // namespace vesk
