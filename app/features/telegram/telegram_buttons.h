// Two small views of the home screen: the row of three round links to the service in
// Telegram (its bot, the users' chat, the information channel), and the renew button.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <functional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/brand/icon_art.h"
#include "core/i18n/relabel.h"
#include "core/telegram/open_link.h"

namespace vesk {

// One round link: a 52 px blue circle with a white icon and a Telegram badge, the label
// below; one accessible button named by its tooltip.
class RoundLink : public Gtk::Button {
 public:
  RoundLink(IconArt icon, TextFn label, TextFn tooltip);
  Gtk::Label& label() { return label_; }
  // The focus ring is drawn while this holds (keyboard focus only).
  bool focused() const { return focused_; }

 private:
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 7};
  Gtk::Label label_;
  bool focused_ = false;
};

class TelegramButtons : public Gtk::Box {
 public:
  // `opener`: how a link is opened (the app's one link opener when unset).
  explicit TelegramButtons(LinkOpener opener = openLinkOutside);

  // Bot, chat and channel, in this order.
  const std::vector<RoundLink*>& links() const { return links_; }

  // Opens the link; when it did not open and this row is still shown, one snack bar
  // "Couldn't open Telegram. Please try again." Errors other than ordinary ones go on.
  Task<void> go(std::string link);

 private:
  LinkOpener opener_;
  std::vector<RoundLink*> links_;
};

// "Renew subscription": the home's renewal action; highlighted when the subscription ends
// soon. There is no disabled form.
class TelegramTariffsButton : public Gtk::Box {
 public:
  TelegramTariffsButton(std::function<void()> action, bool highlighted);

  void setHighlighted(bool highlighted);
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  bool highlighted() const { return highlighted_; }
  Gtk::Button& button() { return button_; }

 private:
  std::function<void()> action_;
  bool highlighted_ = false;
  Gtk::Button button_;
  Gtk::Label label_;
};

}  // namespace vesk
