// The sign-in page: the artwork and the form in one column on narrow or short windows and side
// by side on wide ones, scrolling when the window is too short, with a top bar that carries
// the build version on the left and the language flags on the right.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <optional>

#include "features/auth/sign_in_artwork.h"
#include "features/auth/sign_in_layout.h"

namespace vesk {

// A box that asks for a given natural width while its minimum stays what its children need,
// so a width chosen for one window size never stops the window from getting narrower.
class NaturalWidthBox : public Gtk::Box {
 public:
  explicit NaturalWidthBox(Gtk::Orientation orientation) : Gtk::Box(orientation, 0) {}
  // -1: the box's own natural width.
  void setNaturalWidth(int width);

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  int naturalWidth_ = -1;
};

class SignInLayout : public Gtk::Overlay {
 public:
  // The three widgets become children of the layout; the form keeps its state when the
  // arrangement changes.
  SignInLayout(Gtk::Widget& form, Gtk::Widget& languageFlags, Gtk::Widget& buildVersion);
  ~SignInLayout() override;

  void setCodeStep(bool codeStep);
  // Height covered by an on-screen keyboard (none on the desktop so far).
  void setKeyboardInset(double inset);

  // The arrangement applied last; none before the first allocation.
  const std::optional<SignInArrangement>& arrangement() const { return applied_; }
  SignInArtwork& artwork() { return artwork_; }
  Gtk::ScrolledWindow& scroller() { return scroll_; }
  // The fade over the bottom edge, shown while more of the page lies below.
  Gtk::Widget& moreBelow() { return moreBelow_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void rearrange();
  void apply(const SignInArrangement& arrangement);
  void updateMoreBelow();

  Gtk::ScrolledWindow scroll_;
  Gtk::Box page_{Gtk::ORIENTATION_VERTICAL, 0};
  NaturalWidthBox content_{Gtk::ORIENTATION_VERTICAL};
  SignInArtwork artwork_;
  NaturalWidthBox formSlot_{Gtk::ORIENTATION_VERTICAL};
  NaturalWidthBox formBox_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box topBar_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::DrawingArea moreBelow_;
  Gtk::Widget& form_;

  int width_ = 0;
  int height_ = 0;
  bool codeStep_ = false;
  double keyboardInset_ = 0;
  std::optional<SignInArrangement> applied_;
  sigc::connection pending_;
};

}  // namespace vesk
