// vesk-sarn: the program the user starts. It opens the window that hosts the app.
#include "my_application.h"

#include <gdk/gdk.h>

int main(int argc, char** argv) {
  // Before anything opens a display: X11 first, Wayland second.
  gdk_set_allowed_backends("x11,wayland");
  auto application = MyApplication::create();
  return application->run(argc, argv);
}
