// The sign-in artwork area: the full scene with the mark hanging below it, or the small mark
// alone while the window is short. The change between the two runs over 280 ms. Everything
// is drawn here with Cairo; the pictures are decorative and hidden from assistive technology.
#pragma once

#include <gtkmm/drawingarea.h>

#include "core/theme/tween.h"
#include "features/auth/sign_in_layout.h"

namespace vesk {

class SignInArtwork : public Gtk::DrawingArea {
 public:
  SignInArtwork();
  ~SignInArtwork() override;

  // The arrangement decides the wanted full width and whether the artwork is compact.
  void arrange(const SignInArrangement& arrangement, double keyboardInset);

  // 0 shows the full artwork, 1 the compact mark.
  double collapseNow() const;
  // The area within the width it has now.
  SignInArtworkArea areaFor(double slotWidth) const;

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;

 private:
  int64_t now() const;
  void ensureTick();

  SignInArrangement arrangement_;
  double keyboardInset_ = 0;
  bool arranged_ = false;
  Tween collapse_;
  int64_t glowStartUs_ = -1;
  guint tick_ = 0;
};

// The scene and the mark, for the artwork and for anything else that shows the brand.
void paintSignInScene(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height);
void paintSignInMark(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height);

}  // namespace vesk
