// A desktop's X server always has a window manager; a bare Xvfb has none. GTK then asks the
// server on every frame whether one has come (it remembers only an answer that names one), a
// round trip that no user's session pays. The stand-in announces one the way a window manager
// does, on the root window, and does nothing else: it supports none of the hints it could be
// asked about.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vesk::bench {

class WindowManagerStandIn {
 public:
  // On the display DISPLAY names; stays announced while this object lives.
  WindowManagerStandIn() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    const Window root = DefaultRootWindow(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    check_ = XCreateWindow(display_, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                           CopyFromParent, CWOverrideRedirect, &attributes);
    const Atom supportingCheck = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom supported = XInternAtom(display_, "_NET_SUPPORTED", False);
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    for (Window on : {root, check_}) {
      XChangeProperty(display_, on, supportingCheck, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&check_), 1);
    }
    const char title[] = "bench";
    XChangeProperty(display_, check_, name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), sizeof title - 1);
    const Atom hints[] = {supportingCheck, supported, name};
    XChangeProperty(display_, root, supported, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(hints), 3);
    XSync(display_, False);
  }
  ~WindowManagerStandIn() { close(); }
  // Before the server ends: Xlib ends the program when its connection breaks.
  void close() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
  }
  bool announced() const { return display_ != nullptr; }
  WindowManagerStandIn(const WindowManagerStandIn&) = delete;
  WindowManagerStandIn& operator=(const WindowManagerStandIn&) = delete;

 private:
  Display* display_ = nullptr;
  Window check_ = 0;
};

}  // namespace vesk::bench
