// The first-run notice of the data the app uses and why.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/eventbox.h>

#include "core/telegram/open_link.h"

namespace vesk {

class AppLangNotifier;
class AutoScaffold;
class PrivacyNoticeSeen;

class PrivacyNotice : public Gtk::EventBox {
 public:
  // `seen` is accepted by "Continue"; `opener` opens the privacy page (its answer is not
  // needed); the flags in the header switch the language through `lang`.
  PrivacyNotice(AppLangNotifier& lang, PrivacyNoticeSeen& seen,
                LinkOpener opener = openLinkOutside);

  Gtk::Button& continueButton() { return *continue_; }
  Gtk::Button& privacyPolicyButton() { return *policy_; }
  AutoScaffold& scaffold() { return *scaffold_; }

 protected:
  void on_map() override;

 private:
  Gtk::Widget* buildBody();

  PrivacyNoticeSeen& seen_;
  LinkOpener opener_;
  Gtk::Button* continue_ = nullptr;
  Gtk::Button* policy_ = nullptr;
  AutoScaffold* scaffold_ = nullptr;
  bool focused_once_ = false;
};

}  // namespace vesk
