// The sign-in page: the artwork and the form in one column on narrow or short windows and side
// by side on wide ones, scrolling when the window is too short, with a top bar that carries
// the build version on the left and the language flags on the right.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <optional>

#include "features/auth/sign_in_artwork.h"
#include "features/auth/sign_in_layout.h"

namespace vesk {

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

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void rearrange();
  void apply(const SignInArrangement& arrangement);

  Gtk::ScrolledWindow scroll_;
  Gtk::Box page_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 0};
  SignInArtwork artwork_;
  Gtk::Box formSlot_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box topBar_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Widget& form_;

  int width_ = 0;
  int height_ = 0;
  bool codeStep_ = false;
  double keyboardInset_ = 0;
  std::optional<SignInArrangement> applied_;
  sigc::connection pending_;
};

}  // namespace vesk
