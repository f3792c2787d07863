#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdint>
#include <cstdlib>

#include "app/ui/ui_support.h"
#include "core/theme/theme.h"

namespace vesk {
namespace {

struct Rgb {
  int r, g, b;
};

// The colour at the middle of the widget as the theme draws it. A "to bottom right"
// gradient is at its midpoint there, so each background has one plain value to compare.
Rgb centreOf(Gtk::Widget& widget) {
  int w = widget.get_allocated_width(), h = widget.get_allocated_height();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w, h);
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(widget.gobj()), cr->cobj());
  surface->flush();
  const unsigned char* row = surface->get_data() + (h / 2) * surface->get_stride();
  uint32_t px = reinterpret_cast<const uint32_t*>(row)[w / 2];
  return {static_cast<int>((px >> 16) & 0xFF), static_cast<int>((px >> 8) & 0xFF),
          static_cast<int>(px & 0xFF)};
}

bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
}

TEST(ThemeTest, PrimaryBackgroundByState) {
  // Midpoints: at rest, hovered and focused #5144D8; pressed between #4730B6 and #263C98;
  // disabled the solid #15122B. Pressing and disabling win over keyboard focus.
  const Rgb kGradient{0x51, 0x44, 0xD8}, kPressed{0x36, 0x36, 0xA7}, kDisabled{0x15, 0x12, 0x2B};
  struct Case {
    const char* name;
    Gtk::StateFlags flags;
    bool sensitive;
    Rgb centre;
  };
  const Case cases[] = {
      {"rest", Gtk::STATE_FLAG_NORMAL, true, kGradient},
      {"hovered", Gtk::STATE_FLAG_PRELIGHT, true, kGradient},
      {"focused", Gtk::STATE_FLAG_FOCUSED, true, kGradient},
      {"pressed", Gtk::STATE_FLAG_ACTIVE, true, kPressed},
      {"pressed and focused", Gtk::STATE_FLAG_ACTIVE | Gtk::STATE_FLAG_FOCUSED, true, kPressed},
      {"pressed and hovered", Gtk::STATE_FLAG_ACTIVE | Gtk::STATE_FLAG_PRELIGHT, true, kPressed},
      {"disabled", Gtk::STATE_FLAG_NORMAL, false, kDisabled},
      {"disabled and focused", Gtk::STATE_FLAG_FOCUSED, false, kDisabled},
  };
  for (const Case& c : cases) {
    Gtk::Window window;
    window.get_style_context()->add_class(kFocusVisibleClass);
    Gtk::Button button;
    stylePrimary(button);
    button.set_size_request(160, 60);
    // Only the case's flags count: the window must not hand the button the real focus.
    button.set_can_focus(false);
    window.add(button);
    test::showAndWaitDrawn(window);
    button.set_sensitive(c.sensitive);
    button.set_state_flags(c.flags, false);
    Rgb got = centreOf(button);
    EXPECT_TRUE(near(got, c.centre)) << c.name << ": got " << got.r << "," << got.g << "," << got.b;
  }
}

TEST(ThemeTest, PrimaryIsAtLeast64By50AsAWhole) {
  Gtk::Window window;
  Gtk::Box box;
  Gtk::Button empty, labelled;
  stylePrimary(empty);
  labelled.add(*Gtk::make_managed<Gtk::Label>("Continue"));
  stylePrimary(labelled);
  box.pack_start(empty, Gtk::PACK_SHRINK);
  box.pack_start(labelled, Gtk::PACK_SHRINK);
  window.add(box);
  test::showAndWaitDrawn(window);
  int min = 0, natural = 0;
  empty.get_preferred_width(min, natural);
  EXPECT_EQ(min, 64);
  empty.get_preferred_height(min, natural);
  EXPECT_EQ(min, 50);
  // One line of text fits the minimum height without growing it.
  labelled.get_preferred_height(min, natural);
  EXPECT_EQ(min, 50);
}

TEST(ThemeTest, DisabledPrimaryDimsTextAndIcons) {
  Gtk::Window window;
  Gtk::Button button;
  stylePrimary(button);
  window.add(button);
  test::showAndWaitDrawn(window);
  button.set_sensitive(false);
  // Symbolic icons take the button's own colour; labels have their own rule.
  Gdk::RGBA colour = button.get_style_context()->get_color(button.get_state_flags());
  EXPECT_EQ(colour.to_string(), Gdk::RGBA("#A0A0C7").to_string());
}

}  // namespace
}  // namespace vesk
