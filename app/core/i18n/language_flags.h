// The row of round flag buttons through which the user switches the interface language.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/togglebutton.h>

#include <array>

#include "core/i18n/app_lang.h"
#include "core/theme/tween.h"

namespace vesk {

class AppLangNotifier;

// One round flag: 26 px picture clipped to a circle inside an 8 px tap area. The ring shows
// the state (3 px when keyboard-focused, 2 px when selected, in the light-blue accent; else
// 1 px white at 25 %); opacity 1 when selected or focused, else 0.55, changing over 150 ms.
class LanguageFlag : public Gtk::ToggleButton {
 public:
  LanguageFlag(AppLang lang, Gtk::Widget* down_target);
  ~LanguageFlag() override;

  AppLang lang() const { return lang_; }
  bool selected() const { return selected_; }
  void setSelected(bool selected);
  double ringWidth() const;
  double opacityNow() const;

  // The user's tap (never a programmatic change of the selected state).
  sigc::signal<void()>& signalChosen() { return chosen_; }

 protected:
  void on_clicked() override;
  bool on_focus_in_event(GdkEventFocus* event) override;
  bool on_focus_out_event(GdkEventFocus* event) override;
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  bool paint(const Cairo::RefPtr<Cairo::Context>& cr);
  void restyle();
  int64_t now() const;

  AppLang lang_;
  Gtk::Widget* down_target_;
  Gtk::DrawingArea picture_;
  bool selected_ = false;
  bool focused_ = false;
  bool syncing_ = false;
  Tween opacity_;
  guint tick_ = 0;
  sigc::signal<void()> chosen_;
};

class LanguageFlags : public Gtk::Box {
 public:
  // `down_target`: where the Down arrow on a flag moves the keyboard focus (the login or code
  // field); without one, the arrows do what GTK does by default.
  explicit LanguageFlags(AppLangNotifier& notifier, Gtk::Widget* down_target = nullptr);

  LanguageFlag& flag(AppLang lang) { return *flags_[lang.index()]; }

 private:
  void show(AppLang lang);

  AppLangNotifier& notifier_;
  std::array<LanguageFlag*, 3> flags_{};
};

}  // namespace vesk
