/*
 * Builds the page's widget tree once and refits it to the window. An allocation stores the size
 * and schedules rearrange(), which gets the numbers from arrangeSignIn(), hands them to the
 * artwork and calls apply() when the rounded shape has changed; the code-step and keyboard setters
 * call rearrange() directly. apply() changes sizes, margins, alignment and orientation without
 * moving the form to another parent. Apart from that, the scroll adjustment decides whether the
 * fade at the bottom edge is shown.
 */
#include "features/auth/sign_in_layout_widget.h"

#include <gtkmm.h>

#include <algorithm>
#include <cmath>

namespace vesk {
namespace {

int px(double v) { return static_cast<int>(std::lround(v)); }

// The page background (#02031C) that the bottom edge fades into.
constexpr double kPageR = 2 / 255.0, kPageG = 3 / 255.0, kPageB = 28 / 255.0;
constexpr int kFadeHeight = 28;

// Compares in whole pixels; the slot widths, gap and page padding follow from the fields listed.
// Widening a window from 1300 to 1320 at height 800 keeps the content at its 1170 cap and the
// margin at 44, so nothing is applied again.
bool sameShape(const SignInArrangement& a, const SignInArrangement& b) {
  return a.wide == b.wide && a.compactArtwork == b.compactArtwork &&
         px(a.sideMargin) == px(b.sideMargin) && px(a.topSpace) == px(b.topSpace) &&
         px(a.contentHeight) == px(b.contentHeight) && px(a.contentWidth) == px(b.contentWidth) &&
         px(a.artworkWidth) == px(b.artworkWidth) && a.contentAlign == b.contentAlign &&
         px(a.formWidth) == px(b.formWidth);
}

}  // namespace

void NaturalWidthBox::setNaturalWidth(int width) {
  if (naturalWidth_ == width) return;
  naturalWidth_ = width;
  queue_resize();
}

void NaturalWidthBox::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // GTK expects the natural width to be no less than the minimum, so a chosen width gives way to
  // what the children need.
  if (naturalWidth_ >= 0) natural = std::max(minimum, naturalWidth_);
}

SignInLayout::SignInLayout(Gtk::Widget& form, Gtk::Widget& languageFlags, Gtk::Widget& buildVersion)
    : form_(form) {
  // Without horizontal scrolling the page's minimum width becomes the pane's own, so a wide
  // minimum inside would stop the window from narrowing.
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_propagate_natural_height(false);
  // A short window must show that the page goes on: a scroll bar that stays in sight, not
  // one that appears only under the pointer.
  scroll_.set_overlay_scrolling(false);
  // While the form is disabled the pane itself would become an invisible stop for Tab.
  scroll_.set_can_focus(false);
  add(scroll_);
  scroll_.add(page_);
  page_.pack_start(content_, Gtk::PACK_EXPAND_WIDGET);
  content_.set_halign(Gtk::ALIGN_CENTER);
  content_.pack_start(artwork_, Gtk::PACK_SHRINK);
  formBox_.set_halign(Gtk::ALIGN_CENTER);
  formBox_.pack_start(form_, Gtk::PACK_SHRINK);
  formSlot_.pack_start(formBox_, Gtk::PACK_SHRINK);
  formSlot_.set_valign(Gtk::ALIGN_CENTER);
  content_.pack_start(formSlot_, Gtk::PACK_SHRINK);

  // The top bar floats over the page.
  topBar_.set_valign(Gtk::ALIGN_START);
  buildVersion.set_hexpand(true);
  buildVersion.set_halign(Gtk::ALIGN_START);
  buildVersion.set_valign(Gtk::ALIGN_CENTER);
  topBar_.pack_start(buildVersion, Gtk::PACK_EXPAND_WIDGET);
  topBar_.pack_end(languageFlags, Gtk::PACK_SHRINK);
  add_overlay(topBar_);

  // The row cut by the bottom edge fades out instead of ending mid-line.
  moreBelow_.set_valign(Gtk::ALIGN_END);
  moreBelow_.set_size_request(-1, kFadeHeight);
  // updateMoreBelow() decides on visibility; show_all must not bring up the fade on a page that
  // fits.
  moreBelow_.set_no_show_all(true);
  moreBelow_.get_accessible()->set_role(Atk::ROLE_REDUNDANT_OBJECT);
  moreBelow_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    const double h = moreBelow_.get_allocated_height();
    auto fade = Cairo::LinearGradient::create(0, 0, 0, h);
    fade->add_color_stop_rgba(0, kPageR, kPageG, kPageB, 0);
    fade->add_color_stop_rgba(1, kPageR, kPageG, kPageB, 1);
    cr->set_source(fade);
    // The scroll bar stays clear of the fade.
    const Gtk::Widget* bar = scroll_.get_vscrollbar();
    const int barWidth = bar && bar->get_visible() ? bar->get_allocated_width() : 0;
    const bool rtl = get_direction() == Gtk::TEXT_DIR_RTL;
    cr->rectangle(rtl ? barWidth : 0, 0, moreBelow_.get_allocated_width() - barWidth, h);
    cr->fill();
    return true;
  });
  add_overlay(moreBelow_);
  // Clicks on the faded row still reach the page beneath.
  set_overlay_pass_through(moreBelow_, true);
  auto adjustment = scroll_.get_vadjustment();
  adjustment->signal_changed().connect([this] { updateMoreBelow(); });
  adjustment->signal_value_changed().connect([this] { updateMoreBelow(); });
  show_all_children();
}

void SignInLayout::updateMoreBelow() {
  auto a = scroll_.get_vadjustment();
  // One pixel of slack absorbs fractions: at value 100 with a page of 600, an upper bound of 700.5
  // counts as the end.
  const bool more = a->get_value() + a->get_page_size() < a->get_upper() - 1;
  moreBelow_.set_visible(more);
}

// The idle callback uses this widget, so it must not run after it is gone.
SignInLayout::~SignInLayout() { pending_.disconnect(); }

void SignInLayout::setCodeStep(bool codeStep) {
  if (codeStep_ == codeStep) return;
  codeStep_ = codeStep;
  rearrange();
}

void SignInLayout::setKeyboardInset(double inset) {
  if (keyboardInset_ == inset) return;
  keyboardInset_ = inset;
  rearrange();
}

void SignInLayout::on_size_allocate(Gtk::Allocation& allocation) {
  // Until an arrangement has been applied, even an unchanged size counts as new.
  const bool resized =
      allocation.get_width() != width_ || allocation.get_height() != height_ || !applied_;
  width_ = allocation.get_width();
  height_ = allocation.get_height();
  Gtk::Overlay::on_size_allocate(allocation);
  // Size requests change after this allocation, never inside it.
  if (resized && !pending_.connected()) {
    // One idle call serves a run of allocations, since rearrange() reads the size stored last.
    // Returning false ends it.
    pending_ = Glib::signal_idle().connect([this] {
      rearrange();
      return false;
    });
  }
}

void SignInLayout::rearrange() {
  // Before the first allocation there is nothing to fit. The setters have stored their values by
  // then, and the first real pass picks them up.
  if (width_ <= 0 || height_ <= 0) return;
  SignInLayoutInput input;
  input.width = width_;
  input.height = height_;
  input.keyboardInset = keyboardInset_;
  input.codeStep = codeStep_;
  const SignInArrangement next = arrangeSignIn(input);
  // The artwork gets the unrounded numbers and the inset before the comparison that may end the
  // call.
  artwork_.arrange(next, keyboardInset_);
  if (applied_ && sameShape(*applied_, next)) return;
  apply(next);
}

void SignInLayout::apply(const SignInArrangement& a) {
  applied_ = a;
  page_.set_margin_top(px(a.pagePadding.top));
  page_.set_margin_bottom(px(a.pagePadding.bottom));
  page_.set_margin_start(px(a.pagePadding.left));
  page_.set_margin_end(px(a.pagePadding.right));
  // With its margins the page fills the window: 736 + 48 + 16 = 800 in a wide one. That gives
  // centring its room, and scrolling starts only when the content is taller.
  page_.set_size_request(-1, px(a.contentMinHeight));
  content_.set_valign(a.contentAlign == SignInContentAlign::center ? Gtk::ALIGN_CENTER
                                                                   : Gtk::ALIGN_START);
  // Natural widths only: a size request would hold the window at the widest layout so far.
  content_.setNaturalWidth(px(a.contentWidth));

  const bool row = a.flow == SignInFlow::row;
  content_.set_orientation(row ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
  content_.set_spacing(px(a.gap));
  artwork_.set_valign(row ? Gtk::ALIGN_CENTER : Gtk::ALIGN_START);
  // In a row the slot asks for its five parts; in a column it simply follows the column's width.
  formSlot_.setNaturalWidth(row ? px(a.formSlotWidth) : -1);
  formSlot_.set_margin_start(px(a.formHorizontalPadding));
  formSlot_.set_margin_end(px(a.formHorizontalPadding));
  formBox_.setNaturalWidth(px(a.formWidth));

  topBar_.set_margin_top(px(a.topBarPadding.top));
  topBar_.set_margin_start(px(a.topBarPadding.left));
  topBar_.set_margin_end(px(a.topBarPadding.right));
  queue_resize();
}

}  // namespace vesk
