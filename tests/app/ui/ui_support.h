// Helpers for widget tests: waiting on main-loop events and taking screenshots.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "support/main_loop.h"
namespace vesk::test {

// Runs the main loop until `done` holds; fails after a generous guard so a broken test ends
// instead of hanging (the guard never sequences anything).
inline bool pumpUntil(const std::function<bool()>& done) {
  const bool came = runUntil(done, 20);
  EXPECT_TRUE(came) << "event did not come";
  return came;
}

// Processes what is pending without blocking.
inline void drain() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Gives the window toplevel focus (or takes it away) as a window manager would; Xvfb has
// none, so without this no widget inside ever holds the keyboard focus.
inline void focusWindow(Gtk::Window& window, bool in = true) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = in;
  gtk_widget_send_focus_change(GTK_WIDGET(window.gobj()), event);
  gdk_event_free(event);
}

// One key press and release through the window (to its focused widget), as from the keyboard.
inline void pressKey(Gtk::Window& window, guint keyval,
                     GdkModifierType state = GdkModifierType(0)) {
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          keyval, &keys, &n) &&
        n > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    gdk_event_set_device(
        event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  drain();
}

// Does `change` and waits for the window's next complete draw after it.
inline void drawnAfter(Gtk::Window& window, const std::function<void()>& change) {
  bool drawn = false;
  auto conn = window.signal_draw().connect(
      [&](const Cairo::RefPtr<Cairo::Context>&) {
        drawn = true;
        return false;
      },
      true);
  change();
  pumpUntil([&] { return drawn; });
  conn.disconnect();
}

// Waits for the window's next complete draw, so a screenshot shows the laid-out page.
inline void redrawn(Gtk::Window& window) {
  drawnAfter(window, [&] { window.queue_draw(); });
}

// Shows the window and waits for its first complete draw.
inline void showAndWaitDrawn(Gtk::Window& window) {
  drawnAfter(window, [&] { window.show_all(); });
  focusWindow(window);
  drain();
}

// Waits for a draw of the window that leaves no work behind: a draw whose layout queues a
// rebuild (an idle callback that replaces a part of the page) is followed by the next one, so a
// picture taken after this shows the page as it settled, never widgets not laid out yet.
inline void settledDraw(Gtk::Window& window) {
  drain();
  if (!window.get_mapped()) return;
  for (int i = 0; i < 10; ++i) {
    redrawn(window);
    if (!g_main_context_pending(nullptr)) return;
    drain();
  }
}

// True when the picture shows more than a bare background: a page drawn before its widgets
// were laid out comes out as one flat colour, while anything drawn on it (text, an icon, a
// spinner) brings antialiased edges in many shades.
inline bool drawnPicture(const Cairo::RefPtr<Cairo::ImageSurface>& surface) {
  surface->flush();
  const int w = surface->get_width(), h = surface->get_height();
  const unsigned char* data = surface->get_data();
  const int stride = surface->get_stride();
  std::set<uint32_t> shades;
  for (int y = 0; y < h && shades.size() < 8; ++y) {
    const unsigned char* row = data + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < w && shades.size() < 8; ++x) {
      const unsigned char* p = row + x * 4;
      shades.insert(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                    static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    }
  }
  return shades.size() >= 8;
}

// Draws the window, once it has settled, into a PNG under build/screenshots/ and returns its
// path; a picture that shows nothing but a background fails the test.
inline std::string screenshot(Gtk::Window& window, const std::string& name) {
  settledDraw(window);
  int w = window.get_allocated_width(), h = window.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(window.gobj()), cr->cobj());
  EXPECT_TRUE(drawnPicture(surface)) << "the screenshot " << name << " shows nothing drawn";
  std::filesystem::path dir = std::filesystem::path(VESK_TEST_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(dir);
  std::string path = (dir / (name + ".png")).string();
  surface->write_to_png(path);
  return path;
}

}  // namespace vesk::test
