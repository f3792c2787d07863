/*
 * Builds a one-page notice in its constructor: a scrolling column of texts above two fixed
 * buttons, held to a maximum width inside a scaffold with language flags. Relabel is given
 * functions that return the texts, not finished strings, so a text can be fetched again in another
 * language. The page keeps no record of acceptance itself. One button calls accept on the shared
 * seen_ object, which must therefore outlive the widget, and the other starts opener_.
 */
#include "features/auth/privacy_notice.h"

#include <gtkmm.h>

#include "core/brand/brand.h"
#include "core/brand/icon_art.h"
#include "core/i18n/language_flags.h"
#include "core/i18n/relabel.h"
#include "core/theme/theme.h"
#include "features/auth/privacy_notice_items.h"
#include "features/auth/privacy_notice_seen.h"
#include "features/common/auto_scaffold.h"
#include "features/common/max_width.h"

namespace vesk {
namespace {

// Applied to the whole body, so the buttons are held to the same width as the texts.
constexpr int kMaxWidth = 450;

// Drawn, not taken from the icon theme: this is the first screen of a new install, and many
// themes would load their SVG loader for these few symbols.
IconArt artOf(PrivacyNoticeItem::Icon icon) {
  using Icon = PrivacyNoticeItem::Icon;
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when an Icon is added. The return below covers a value outside the enum.
  switch (icon) {
    case Icon::badge:
      return IconArt::badge;
    case Icon::devices:
      return IconArt::monitor;
    case Icon::gauge:
      return IconArt::gauge;
    case Icon::pin:
      return IconArt::locate;
    case Icon::chat:
      return IconArt::chatNew;
    case Icon::bell:
      return IconArt::bellFilled;
  }
  return IconArt::badge;
}

// The label is managed, so the container it is packed into owns it. A null style_class adds no
// class.
Gtk::Label* wrapped(const char* style_class) {
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_line_wrap(true);
  // Breaks inside a word when the word alone is wider than the line, so one long word cannot widen
  // the column.
  label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label->set_xalign(0);
  label->set_max_width_chars(1);  // width comes from the column, not from the text
  label->set_hexpand(true);
  if (style_class) label->get_style_context()->add_class(style_class);
  return label;
}

}  // namespace

PrivacyNotice::PrivacyNotice(AppLangNotifier& lang, PrivacyNoticeSeen& seen, LinkOpener opener)
    : seen_(seen), opener_(std::move(opener)) {
  set_visible_window(false);
  auto* flags = Gtk::make_managed<LanguageFlags>(lang);
  // buildBody also sets policy_ and continue_, which the accessors and on_map dereference
  // unchecked, so it has to run during construction.
  auto* body = Gtk::make_managed<MaxWidth>(*buildBody(), kMaxWidth);
  scaffold_ = Gtk::make_managed<AutoScaffold>(*body, std::nullopt, "unknown", flags, nullptr);
  add(*scaffold_);
  show_all_children();
}

Gtk::Widget* PrivacyNotice::buildBody() {
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  content->set_margin_start(20);
  content->set_margin_end(20);
  content->set_margin_top(12);
  content->set_margin_bottom(12);

  auto* heading = wrapped("vesk-heading");
  Relabel::label(*heading, privacyNoticeHeading);
  heading->set_margin_bottom(6);
  content->pack_start(*heading, Gtk::PACK_SHRINK);

  auto* lead = wrapped("vesk-muted");
  Relabel::label(*lead, privacyNoticeLead);
  lead->set_margin_bottom(14);
  content->pack_start(*lead, Gtk::PACK_SHRINK);

  const auto items = privacyNoticeItems();
  for (size_t i = 0; i < items.size(); ++i) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    row->set_margin_bottom(14);
    auto* icon = Gtk::make_managed<ArtIcon>(artOf(items[i].icon), 24);
    // Top alignment keeps the icon beside the title when the text next to it wraps over several
    // lines.
    icon->set_valign(Gtk::ALIGN_START);
    icon->set_margin_top(2);
    icon->get_style_context()->add_class("vesk-item-icon");
    row->pack_start(*icon, Gtk::PACK_SHRINK);

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 3);
    auto* title = wrapped("vesk-semibold");
    // Captures the index, not the item: items is a local and holds the texts of one language only.
    // This relies on the list having the same order and length in each language.
    Relabel::label(*title, [i] { return privacyNoticeItems()[i].title; });
    auto* text = wrapped("vesk-muted");
    text->get_style_context()->add_class("vesk-small");
    Relabel::label(*text, [i] { return privacyNoticeItems()[i].text; });
    texts->pack_start(*title, Gtk::PACK_SHRINK);
    texts->pack_start(*text, Gtk::PACK_SHRINK);
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    content->pack_start(*row, Gtk::PACK_SHRINK);
  }

  auto* closing = wrapped("vesk-semibold");
  Relabel::label(*closing, privacyNoticeClosing);
  closing->set_margin_top(4);
  content->pack_start(*closing, Gtk::PACK_SHRINK);

  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // No sideways scrolling, so the labels have to wrap to the width at hand.
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll->set_vexpand(true);
  // Text only: the pane itself would be an invisible stop between the controls for Tab.
  scroll->set_can_focus(false);
  scroll->add(*content);

  // Always visible below the scrolling part.
  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  actions->set_margin_start(20);
  actions->set_margin_end(20);
  actions->set_margin_top(8);
  actions->set_margin_bottom(8);

  policy_ = Gtk::make_managed<Gtk::Button>();
  policy_->add(*Gtk::make_managed<Gtk::Label>());
  styleFramed(*policy_);
  policy_->set_halign(Gtk::ALIGN_CENTER);
  Relabel::button(*policy_, privacyPolicyButtonText);
  // The page opens or not; either way the notice stays as it is.
  policy_->signal_clicked().connect(
      [this] { spawn(opener_(Brand::privacyPolicy()), "opening the privacy policy"); });

  continue_ = Gtk::make_managed<Gtk::Button>();
  continue_->add(*Gtk::make_managed<Gtk::Label>());
  stylePrimary(*continue_);
  Relabel::button(*continue_, continueButtonText);
  // accept emits its signal before it saves, so listeners run inside this click handler.
  continue_->signal_clicked().connect([this] { seen_.accept(); });

  actions->pack_start(*policy_, Gtk::PACK_SHRINK);
  actions->pack_start(*continue_, Gtk::PACK_SHRINK);

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  // The scrolling part takes the spare height and the buttons keep their own.
  column->pack_start(*scroll, Gtk::PACK_EXPAND_WIDGET);
  column->pack_start(*actions, Gtk::PACK_SHRINK);
  return column;
}

void PrivacyNotice::on_map() {
  Gtk::EventBox::on_map();
  // "Continue" has the initial focus, so Enter accepts at once.
  if (!focused_once_) {
    // Set once, so mapping the page again does not pull the focus away from another control.
    focused_once_ = true;
    continue_->grab_focus();
  }
}

}  // namespace vesk
