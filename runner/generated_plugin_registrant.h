// Registers the app's platform services on the view that hosts the app.
#pragma once

namespace Gtk {
class Widget;
}

// In this order: file chooser, secure credential store, screen information, system tray,
// URL launcher, window manager.
void registerPlatformServices(Gtk::Widget& view);
