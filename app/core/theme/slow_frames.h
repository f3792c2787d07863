// The low-rate frames of the slow continuous motions (the connect button's shimmer, the chat
// bubble's rings). They look the same at 20 frames a second and cost a third of the frame
// clock's rate; one timer serves every such motion of the process, so their redraws fall into
// one frame instead of each into a frame of its own.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/functors/slot.h>

namespace Gtk {
class Widget;
}

namespace vesk {

class SlowFrames {
 public:
  static constexpr unsigned kIntervalMs = 50;

  // Calls `frame` on every slow frame until the connection is broken; the timer runs only while
  // some motion is connected.
  static sigc::connection connect(sigc::slot<void()> frame);
  // Whether the timer runs (for tests).
  static bool running();
};

// Whether the widget can be seen: mapped, in a toplevel that is neither minimised nor withdrawn.
// A minimised window keeps its widgets mapped, so the window's state decides.
bool shownOnScreen(const Gtk::Widget& widget);

}  // namespace vesk
