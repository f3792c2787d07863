/*
 * Builds the application frame from the inside out: the session gate, the adaptive lifecycle
 * around it, then the keyboard-hiding wrapper and the page navigator. Relabel is created before
 * any text is registered with it.
 */
#include "startup/auto_app.h"

#include <gtkmm.h>

#include "core/i18n/app_lang_notifier.h"
#include "core/i18n/relabel.h"
#include "core/theme/hide_keyboard_on_tap.h"
#include "core/theme/theme.h"
#include "features/android_auto/desktop_tray.h"
#include "features/common/page_navigator.h"

namespace vesk {

AutoApp::AutoApp(Gtk::Window* window, SessionGate::Parts gate,
                 AdaptiveLifecycleState::Ports adaptive) {
  set_visible_window(false);
  // Taken before gate is moved into the session gate below.
  AppLangNotifier& lang = *gate.lang;
  relabel_ = std::make_unique<Relabel>(lang);
  // The tray's menu has texts of its own.
  lang_changed_ = lang.signalChanged().connect([](AppLang) { DesktopTray::instance().refresh(); });

  if (window) {
    Relabel::title(*window, [] { return std::string("Vesk Dovi"); });
    applyAutoTheme(window->get_screen());
    trackKeyboardFocus(*window);
  }

  gate_ = Gtk::make_managed<SessionGate>(std::move(gate));
  auto* home = Gtk::make_managed<AdaptiveLifecycle>(*gate_, std::move(adaptive));
  // Full pages (the chats) are pushed over the home.
  add(*Gtk::make_managed<PageNavigator>(*Gtk::make_managed<HideKeyboardOnTap>(*home)));
}

// The listener captures nothing of the frame, so without this it would keep refreshing the tray
// after the frame is gone.
AutoApp::~AutoApp() { lang_changed_.disconnect(); }

}  // namespace vesk
