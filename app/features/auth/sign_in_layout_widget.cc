#include "features/auth/sign_in_layout_widget.h"

#include <gtkmm.h>

#include <cmath>

namespace vesk {
namespace {

int px(double v) { return static_cast<int>(std::lround(v)); }

bool sameShape(const SignInArrangement& a, const SignInArrangement& b) {
  return a.wide == b.wide && a.compactArtwork == b.compactArtwork &&
         px(a.sideMargin) == px(b.sideMargin) && px(a.topSpace) == px(b.topSpace) &&
         px(a.contentHeight) == px(b.contentHeight) && px(a.contentWidth) == px(b.contentWidth) &&
         px(a.artworkWidth) == px(b.artworkWidth) && a.contentAlign == b.contentAlign &&
         px(a.formWidth) == px(b.formWidth);
}

}  // namespace

SignInLayout::SignInLayout(Gtk::Widget& form, Gtk::Widget& languageFlags, Gtk::Widget& buildVersion)
    : form_(form) {
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_propagate_natural_height(false);
  add(scroll_);
  scroll_.add(page_);
  page_.pack_start(content_, Gtk::PACK_EXPAND_WIDGET);
  content_.set_halign(Gtk::ALIGN_CENTER);
  content_.pack_start(artwork_, Gtk::PACK_SHRINK);
  formSlot_.pack_start(form_, Gtk::PACK_SHRINK);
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
  show_all_children();
}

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
  const bool resized =
      allocation.get_width() != width_ || allocation.get_height() != height_ || !applied_;
  width_ = allocation.get_width();
  height_ = allocation.get_height();
  Gtk::Overlay::on_size_allocate(allocation);
  // Size requests change after this allocation, never inside it.
  if (resized && !pending_.connected()) {
    pending_ = Glib::signal_idle().connect([this] {
      rearrange();
      return false;
    });
  }
}

void SignInLayout::rearrange() {
  if (width_ <= 0 || height_ <= 0) return;
  SignInLayoutInput input;
  input.width = width_;
  input.height = height_;
  input.keyboardInset = keyboardInset_;
  input.codeStep = codeStep_;
  const SignInArrangement next = arrangeSignIn(input);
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
  page_.set_size_request(-1, px(a.contentMinHeight));
  content_.set_valign(a.contentAlign == SignInContentAlign::center ? Gtk::ALIGN_CENTER
                                                                   : Gtk::ALIGN_START);
  content_.set_size_request(px(a.contentWidth), -1);

  const bool row = a.flow == SignInFlow::row;
  content_.set_orientation(row ? Gtk::ORIENTATION_HORIZONTAL : Gtk::ORIENTATION_VERTICAL);
  content_.set_spacing(px(a.gap));
  artwork_.set_size_request(row ? px(a.artworkSlotWidth) : -1, -1);
  artwork_.set_valign(row ? Gtk::ALIGN_CENTER : Gtk::ALIGN_START);
  formSlot_.set_size_request(row ? px(a.formSlotWidth) : -1, -1);
  formSlot_.set_margin_start(px(a.formHorizontalPadding));
  formSlot_.set_margin_end(px(a.formHorizontalPadding));
  form_.set_size_request(px(a.formWidth), -1);
  form_.set_halign(Gtk::ALIGN_CENTER);

  topBar_.set_margin_top(px(a.topBarPadding.top));
  topBar_.set_margin_start(px(a.topBarPadding.left));
  topBar_.set_margin_end(px(a.topBarPadding.right));
  queue_resize();
}

}  // namespace vesk
