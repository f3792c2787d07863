// A one-line label that shrinks its text to fit the width it is given, centred.
#pragma once

#include <gtkmm/label.h>

namespace vesk {

class FitLabel : public Gtk::Label {
 public:
  FitLabel();

  // The factor the text is drawn at in the current width (1 when it fits).
  double fitScale() const;

 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

}  // namespace vesk
