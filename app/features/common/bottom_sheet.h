// Modal bottom sheets and snack bars over a page. Both live in the outermost overlay above
// the widget that opens them (the page frame), never in a window of their own.
#pragma once

#include <gdk/gdk.h>
#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <string>

namespace Gtk {
class Overlay;
class Window;
class Revealer;
class Widget;
}  // namespace Gtk

namespace vesk {

class BottomSheet {
 public:
  // Opens `content` (a managed widget that the sheet takes) from the bottom edge of the page
  // that holds `from`, over a dimmed scrim; a tap on the scrim or Escape closes it. While it
  // is open nothing else of the window takes input: the keyboard focus moves into it, Tab
  // and Shift+Tab go round inside it, and on closing the focus goes back to `from` (or to the
  // control that took its place). Null when `from` is in no page.
  static BottomSheet* open(Gtk::Widget& from, Gtk::Widget& content);

  // The sheet that holds `inside`, or null.
  static BottomSheet* of(Gtk::Widget& inside);

  // Slides it away; the content is destroyed once it is gone. Safe to call twice.
  void close();
  bool closing() const { return closing_; }
  // Emitted once, when the sheet starts to close.
  sigc::signal<void()>& signalClosing() { return closingSignal_; }
  Gtk::Widget& content() const { return content_; }

  BottomSheet(const BottomSheet&) = delete;
  BottomSheet& operator=(const BottomSheet&) = delete;

 private:
  BottomSheet(Gtk::Overlay& page, Gtk::Widget& from, Gtk::Widget& content);
  ~BottomSheet();
  void finish();
  // The newest open sheet of its window.
  bool isTop() const;
  Gtk::Window* window() const;
  bool holds(Gtk::Widget& widget) const;
  // Moves the focus to the next control inside in `direction`, round from the far end.
  void moveFocus(int direction);
  bool onKey(GdkEventKey* key);
  void giveFocusBack();

  Gtk::Overlay& page_;
  Gtk::Widget& content_;
  Gtk::Widget* scrim_ = nullptr;
  Gtk::Widget* panel_ = nullptr;
  // Where the focus goes back on closing; null once it is gone, then its name finds the
  // control that took its place.
  Gtk::Widget* opener_ = nullptr;
  std::string openerName_;
  Gtk::Revealer* revealer_ = nullptr;
  bool closing_ = false;
  int closeMs_ = 0;
  sigc::signal<void()> closingSignal_;
  sigc::connection keys_;
  sigc::connection focusGuard_;
  sigc::connection focusIdle_;
};

// A short message at the bottom of the page that holds `from`, gone after a few seconds (not
// kept open); logged when `from` is in no page.
void showSnackBar(Gtk::Widget& from, const std::string& text);

// The outermost overlay above `widget` (the page frame), or null.
Gtk::Overlay* pageOverlayOf(Gtk::Widget& widget);

}  // namespace vesk
