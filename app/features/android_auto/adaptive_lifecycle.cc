/*
 * Wraps the child in an event box that paints nothing itself.
 */
#include "features/android_auto/adaptive_lifecycle.h"

namespace vesk {

AdaptiveLifecycle::AdaptiveLifecycle(Gtk::Widget& child) {
  set_visible_window(false);
  add(child);
}

}  // namespace vesk
