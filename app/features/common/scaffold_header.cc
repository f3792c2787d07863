/*
 * Lays out up to three child widgets by hand, in one row when the width allows it and on two lines
 * otherwise. GTK first asks for sizes and then calls on_size_allocate with the final rectangle.
 * Both steps take child sizes from measure and choose the layout with oneRow, so the height
 * requested for a width is the height the placement uses. A null or hidden child counts as zero
 * size.
 */
#include "features/common/scaffold_header.h"

#include <gtkmm.h>

#include <algorithm>

namespace vesk {

ScaffoldHeader::ScaffoldHeader(Gtk::Widget* flags, Gtk::Widget* notice, Gtk::Widget* header)
    : Glib::ObjectBase("VeskScaffoldHeader"), flags_(flags), notice_(notice), header_(header) {
  // Without a window of its own the container shares its parent's, so child positions must include
  // the allocation's origin (x0, y0 in on_size_allocate).
  set_has_window(false);
  for (Gtk::Widget* w : {flags_, notice_, header_}) {
    if (w) w->set_parent(*this);
  }
}

// Undoes the constructor's set_parent for the children still held; a slot that on_remove has
// cleared is skipped.
ScaffoldHeader::~ScaffoldHeader() {
  for (Gtk::Widget* w : {flags_, notice_, header_}) {
    if (w) w->unparent();
  }
}

// G_TYPE_NONE tells GTK that no further child is accepted, which matches the empty on_add.
GType ScaffoldHeader::child_type_vfunc() const { return G_TYPE_NONE; }

void ScaffoldHeader::on_add(Gtk::Widget*) {}

void ScaffoldHeader::on_remove(Gtk::Widget* child) {
  for (Gtk::Widget** slot : {&flags_, &notice_, &header_}) {
    if (*slot == child) {
      child->unparent();
      *slot = nullptr;
      queue_resize();
    }
  }
}

void ScaffoldHeader::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  // Copy first: the callback may remove a child.
  Gtk::Widget* children[] = {flags_, notice_, header_};
  for (Gtk::Widget* w : children) {
    if (w) callback(w->gobj(), data);
  }
}

// The height is the natural one at the child's natural width, whatever width it is given later.
ScaffoldHeader::Size ScaffoldHeader::measure(const Gtk::Widget* w) {
  Size s;
  if (!shown(w)) return s;
  int min_h = 0;
  w->get_preferred_width(s.min_w, s.nat_w);
  w->get_preferred_height_for_width(s.nat_w, min_h, s.h);
  return s;
}

Gtk::SizeRequestMode ScaffoldHeader::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

// The minimum assumes two lines, the natural width one row. With minimums of 60 (flags), 100
// (header) and 120 (notice) the minimum is max(160, 120) = 160.
void ScaffoldHeader::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Size f = measure(flags_), n = measure(notice_), h = measure(header_);
  int gap = shown(flags_) ? kGap : 0;
  minimum = std::max(f.min_w + h.min_w, n.min_w);
  natural = f.nat_w + gap + n.nat_w + h.nat_w;
}

void ScaffoldHeader::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int min_w = 0, nat_w = 0;
  get_preferred_width_vfunc(min_w, nat_w);
  get_preferred_height_for_width_vfunc(nat_w, minimum, natural);
}

void ScaffoldHeader::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void ScaffoldHeader::get_preferred_height_for_width_vfunc(int width, int& minimum,
                                                          int& natural) const {
  Size f = measure(flags_), n = measure(notice_), h = measure(header_);
  if (oneRow(width)) {
    minimum = natural = std::max({f.h, n.h, h.h});
  } else {
    minimum = natural = std::max(f.h, h.h) + n.h;
  }
}

void ScaffoldHeader::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  const int x0 = allocation.get_x(), y0 = allocation.get_y(), width = allocation.get_width();
  Size f = measure(flags_), n = measure(notice_), h = measure(header_);
  auto place = [](Gtk::Widget* w, int x, int y, int wd, int ht) {
    if (!shown(w)) return;
    Gtk::Allocation a(x, y, std::max(wd, 1), std::max(ht, 1));
    w->size_allocate(a);
  };
  if (oneRow(width)) {
    int row_h = std::max({f.h, n.h, h.h});
    int gap = shown(flags_) ? kGap : 0;
    // The header is served before the notice, between its minimum and natural width. At width 600
    // with flags 60, gap 8 and a header of 100 to 150, the header gets 150 and the notice 600 - 60
    // - 8 - 150 = 382.
    int header_w = std::min(h.nat_w, std::max(h.min_w, width - f.nat_w - gap));
    int notice_w = std::max(0, width - f.nat_w - gap - header_w);
    place(flags_, x0, y0 + (row_h - f.h) / 2, f.nat_w, f.h);
    place(notice_, x0 + f.nat_w + gap, y0 + (row_h - n.h) / 2, notice_w, n.h);
    place(header_, x0 + width - header_w, y0 + (row_h - h.h) / 2, header_w, h.h);
  } else {
    int line_h = std::max(f.h, h.h);
    int header_w = std::min(h.nat_w, std::max(h.min_w, width - f.nat_w));
    place(flags_, x0, y0 + (line_h - f.h) / 2, f.nat_w, f.h);
    place(header_, x0 + width - header_w, y0 + (line_h - h.h) / 2, header_w, h.h);
    place(notice_, x0, y0 + line_h, std::min(n.nat_w, width), n.h);
  }
}

}  // namespace vesk
