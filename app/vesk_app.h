// The app library's entry seam: the launcher puts the view made here into its window.
#pragma once

#include "app_export.h"

namespace Gtk {
class Widget;
}

namespace vesk::app {

// Creates the view that hosts the app's user interface. The widget is managed: the
// container it is added to owns it. The app's entry point runs on the main loop once the
// view is first shown, so the launcher registers the platform services on it before that.
VESK_APP_EXPORT Gtk::Widget* createView();

}  // namespace vesk::app
