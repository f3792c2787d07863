// The user's switch of the interface language, watched by the app frame and the flag row.
#pragma once

#include <sigc++/signal.h>

#include "core/i18n/app_lang.h"

namespace vesk {

class Prefs;

class AppLangNotifier {
 public:
  // The state starts as AppLang::current() at creation; a null store only loses the
  // saving of a choice.
  explicit AppLangNotifier(Prefs* prefs);
  AppLangNotifier(const AppLangNotifier&) = delete;
  AppLangNotifier& operator=(const AppLangNotifier&) = delete;

  AppLang state() const { return state_; }

  // Sets AppLang::current() first, so every text read by the watchers that the state change
  // wakes is already in the new language; then notifies; then saves the code. A failing
  // store is ignored: the language stays switched for this run. Choosing the current
  // language again is allowed and saves it again.
  void choose(AppLang lang);

  // Emitted on every choose, with the new state.
  sigc::signal<void(AppLang)>& signalChanged() { return changed_; }

 private:
  Prefs* prefs_;
  AppLang state_;
  sigc::signal<void(AppLang)> changed_;
};

// The notifier for the app's run: the first call creates it with the given store, later
// calls return that one.
AppLangNotifier& appLangProvider(Prefs* prefs);

}  // namespace vesk
