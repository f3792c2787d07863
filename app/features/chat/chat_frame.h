// What both chat pages are framed in: a title bar that starts with Back, the message list
// (newest at the bottom), Escape that goes back as Back does, the keyboard focus in the
// composer's field when the page first shows, on the same row when the list is rebuilt, and
// back on the control that opened the page when it leaves.
#pragma once

#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>

namespace vesk {

class PageRoute;

// A widget held without a reference: null once it is destroyed.
class WeakWidget {
 public:
  explicit WeakWidget(GtkWidget* widget = nullptr) { reset(widget); }
  ~WeakWidget() { reset(nullptr); }
  WeakWidget(const WeakWidget&) = delete;
  WeakWidget& operator=(const WeakWidget&) = delete;

  void reset(GtkWidget* widget);
  GtkWidget* get() const { return widget_; }

 private:
  GtkWidget* widget_ = nullptr;
};

class ChatFrame : public Gtk::Box {
 public:
  void attachRoute(std::shared_ptr<PageRoute> route) { route_ = std::move(route); }
  // The control that opened the page; it gets the focus back when the page leaves.
  void setOpener(Gtk::Widget& opener);
  // Takes the page off its navigator, as Back and Escape do; the page is gone afterwards.
  void leave();

  Gtk::Button& backButton() { return back_; }

 protected:
  // `field` takes the focus when the page first shows, and whenever a row that held it goes;
  // `rowMargin` is the list's inset on the sides.
  ChatFrame(Gtk::Widget& field, int rowMargin);

  // Empties the list; gives the index of the row that held the focus, or -1.
  int clearRows();
  // After the list was filled again: the row at `index` (or the field) takes the focus.
  void refocusRow(int index);

  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button back_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box rows_{Gtk::ORIENTATION_VERTICAL, 10};
  std::shared_ptr<PageRoute> route_;

 private:
  Gtk::Widget& field_;
  WeakWidget opener_;
  bool shown_ = false;
};

}  // namespace vesk
