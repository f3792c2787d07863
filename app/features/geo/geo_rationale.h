// The consent question of the geo report, shown once per installation.
#pragma once

#include "core/async/task.h"
#include "features/geo/geo_report.h"

namespace Gtk {
class Widget;
}

namespace vesk {

class GeoRationale;

// Shows the dialog over the window of `parent` and gives true for "Allow"; "Not now" and a close
// without a button give false.
Task<bool> showGeoRationale(Gtk::Widget& parent);

// The consent context of a view: asks while the view is still in a window.
GeoAskContext geoAskContextOf(Gtk::Widget& view);

}  // namespace vesk
