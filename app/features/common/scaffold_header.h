// The page frame's header row: language flags, update notice and the page's header controls.
// From 480 px of width one row (flags, 8 px gap, the notice taking the free width, the header);
// below that two lines (flags and the right-aligned header, then the notice).
#pragma once

#include <gtkmm/container.h>

namespace vesk {

class ScaffoldHeader : public Gtk::Container {
 public:
  static constexpr int kOneRowWidth = 480;
  static constexpr int kGap = 8;

  // Any of the three may be null; the given ones become children.
  ScaffoldHeader(Gtk::Widget* flags, Gtk::Widget* notice, Gtk::Widget* header);
  ~ScaffoldHeader() override;

  static bool oneRow(int width) { return width >= kOneRowWidth; }
  bool oneRowNow() const { return oneRow(get_allocated_width()); }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void forall_vfunc(gboolean include_internals, GtkCallback callback,
                    gpointer callback_data) override;
  void on_add(Gtk::Widget* child) override;
  void on_remove(Gtk::Widget* child) override;
  GType child_type_vfunc() const override;

 private:
  struct Size {
    int min_w = 0, nat_w = 0, h = 0;
  };
  static Size measure(const Gtk::Widget* w);
  static bool shown(const Gtk::Widget* w) { return w && w->get_visible(); }

  Gtk::Widget* flags_;
  Gtk::Widget* notice_;
  Gtk::Widget* header_;
};

}  // namespace vesk
