#include "features/common/auto_scaffold.h"

#include <gtkmm.h>

#include <algorithm>

#include "core/brand/brand.h"
#include "features/common/cosmic_background.h"
#include "features/common/fit_label.h"
#include "features/common/scaffold_header.h"

namespace vesk {
namespace {

constexpr int kSide = 12;
constexpr int kChatReserve = 70;

}  // namespace

ScaffoldSlots& AutoScaffold::slots() {
  static ScaffoldSlots slots;
  return slots;
}

void AutoScaffold::setSlots(ScaffoldSlots s) { slots() = std::move(s); }

void AutoScaffold::setUpdateNotice(std::function<Gtk::Widget*()> factory) {
  slots().update_notice = std::move(factory);
}

AutoScaffold::AutoScaffold(Gtk::Widget& body, std::optional<std::string> chat_screen,
                           std::string vpn_status, Gtk::Widget* header, Gtk::Widget* language_flags)
    : body_(body), chat_screen_(chat_screen), vpn_status_(std::move(vpn_status)) {
  get_style_context()->add_class("vesk-page");
  if (slots().update_notice) update_notice_ = slots().update_notice();

  // Header row: flags, notice and header; without a header the notice floats instead.
  if (header) {
    header_row_ = Gtk::make_managed<ScaffoldHeader>(language_flags, update_notice_, header);
    header_row_->set_margin_start(kSide);
    header_row_->set_margin_end(kSide);
    header_row_->set_margin_top(kSide);
    column_.pack_start(*header_row_, Gtk::PACK_SHRINK);
  }

  body.set_vexpand(true);
  column_.pack_start(body, Gtk::PACK_EXPAND_WIDGET);

  // Footer: one line with the years and the company, shrunk to fit; room is kept for the
  // chat bubble at both sides so the line stays centred.
  footer_label_ = Gtk::make_managed<FitLabel>();
  footer_label_->set_text(Brand::footerNotice());
  footer_label_->get_style_context()->add_class("vesk-footer");
  footer_label_->get_style_context()->add_class("vesk-muted");
  int reserve = chat_screen ? kChatReserve : 0;
  footer_label_->set_margin_start(kSide + reserve);
  footer_label_->set_margin_end(kSide + reserve);
  footer_label_->set_margin_top(5);
  footer_label_->set_margin_bottom(10);
  column_.pack_end(*footer_label_, Gtk::PACK_SHRINK);
  column_.reorder_child(*footer_label_, -1);

  if (chat_screen && *chat_screen == "home") {
    starfield_ = Gtk::make_managed<CosmicBackground>(column_, kHomeStars);
    add(*starfield_);
  } else {
    add(column_);
  }

  if (update_notice_ && !header) {
    update_notice_->set_halign(Gtk::ALIGN_START);
    update_notice_->set_valign(Gtk::ALIGN_START);
    update_notice_->set_margin_start(kSide);
    update_notice_->set_margin_end(kSide);
    update_notice_->set_margin_top(kSide);
    add_overlay(*update_notice_);
  }

  placeChatBubble();
  show_all_children();
}

AutoScaffold::~AutoScaffold() { clearIdle_.disconnect(); }

void AutoScaffold::placeChatBubble() {
  if (!chat_screen_ || !slots().chat_bubble) return;
  chat_bubble_ = slots().chat_bubble(*chat_screen_, vpn_status_);
  if (!chat_bubble_) return;
  chat_bubble_->set_halign(Gtk::ALIGN_END);
  chat_bubble_->set_valign(Gtk::ALIGN_END);
  chat_bubble_->set_margin_end(4);
  chat_bubble_->set_margin_bottom(10);
  add_overlay(*chat_bubble_);
  // The bubble stands higher than the footer line: the body ends above it, so the bubble
  // never covers the body's last row (scrolled to its end, the row comes out from under it).
  chat_bubble_->signal_size_allocate().connect([this](Gtk::Allocation&) { keepBodyClear(); });
}

void AutoScaffold::keepBodyClear() {
  if (!chat_bubble_) return;
  // Both stand on the page's bottom edge: the bubble with its margin, the footer's line
  // with its margins.
  const int bubble = chat_bubble_->get_allocated_height() + chat_bubble_->get_margin_bottom();
  const int footer = footer_label_->get_allocated_height() + footer_label_->get_margin_top() +
                     footer_label_->get_margin_bottom();
  const int clearance = std::max(0, bubble - footer);
  if (clearance == body_.get_margin_bottom() || clearIdle_.connected()) return;
  // Not inside an allocation: the new margin lays the page out again.
  clearIdle_ = Glib::signal_idle().connect([this, clearance] {
    clearIdle_.disconnect();
    body_.set_margin_bottom(clearance);
    return false;
  });
}

void AutoScaffold::setVpnStatus(const std::string& vpn_status) {
  if (vpn_status == vpn_status_) return;
  vpn_status_ = vpn_status;
  if (auto* bubble = dynamic_cast<ScaffoldChatBubble*>(chat_bubble_))
    bubble->setVpnStatus(vpn_status_);
}

}  // namespace vesk
