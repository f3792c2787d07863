// Language change for widgets that are already built: every widget that shows a text binds
// it here, and re-reads it when the language changes.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <functional>
#include <string>

#include "core/i18n/app_lang.h"

namespace Gtk {
class Button;
class Label;
class Widget;
class Window;
}  // namespace Gtk

namespace vesk {

class AppLangNotifier;

// A text that is read again in the current language (usually a lambda around `tr`).
using TextFn = std::function<std::string()>;

class Relabel {
 public:
  // Follows the notifier: when it moves to a language other than the one this Relabel was
  // last built for, every bound text re-reads. The app frame keeps one for the app's run.
  explicit Relabel(AppLangNotifier& notifier);
  ~Relabel();
  Relabel(const Relabel&) = delete;
  Relabel& operator=(const Relabel&) = delete;

  AppLang language() const { return language_; }

  // Each sets the text now and again after every relabel, for as long as the widget lives.
  // Texts are plain text, never markup.
  static void label(Gtk::Label& label, TextFn text);
  static void button(Gtk::Button& button, TextFn text);
  static void tooltip(Gtk::Widget& widget, TextFn text);
  static void accessibleName(Gtk::Widget& widget, TextFn text);
  static void title(Gtk::Window& window, TextFn text);
  // Runs `refresh` now and after every relabel while `owner` lives; for widgets that paint
  // texts themselves or rebuild a part.
  static void follow(Gtk::Widget& owner, std::function<void()> refresh);

  // The process-wide relabel signal, after AppLang::current() has changed.
  static sigc::signal<void(AppLang)>& signalRelabel();

 private:
  void rebuild(AppLang lang);

  AppLang language_;
  sigc::connection connection_;
};

}  // namespace vesk
