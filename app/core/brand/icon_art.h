// The app's own pictures, drawn with Cairo (no image files to find at run time): the neon
// emblem of the connect button, the small line icons of the home screen's buttons and the
// filled symbols of the first screens and the home screen, which would otherwise come from
// the icon theme and, with many themes, need its SVG loader.
#pragma once

#include <cairomm/context.h>
#include <gdkmm/pixbuf.h>
#include <gdkmm/rgba.h>
#include <gtkmm/drawingarea.h>

namespace vesk {

enum class IconArt {
  person,     // account
  bell,       // notifications
  robot,      // the bot
  bubbles,    // the users' chat
  megaphone,  // the channel
  telegram,   // the paper plane of the Telegram badge
  shield,     // privacy
  trash,      // deletion
  // Filled symbols in the look of the desktop's symbolic icons, on a 16-unit grid.
  badge,       // the account name
  monitor,     // the device
  gauge,       // connection quality
  locate,      // region and city
  chatNew,     // conversations
  bellFilled,  // notifications
  key,         // the confirmation code
  chevron,     // go on
  dots,        // busy
  // The home screen's symbols, in the same look.
  logOut,  // sign out
  tune,    // the advanced mode
  back,    // back to the automatic mode
  mail,    // support contact
  copy,    // copy the error code
  wifi,    // a Wi-Fi network
  flag,    // a route without a flag picture
  check,   // the route in use
  update,  // an update is available
};

// Paints the icon into the square (0, 0)–(size, size) in the context's current source.
void paintIconArt(const Cairo::RefPtr<Cairo::Context>& cr, IconArt art, double size);

// Paints the emblem so that it fills the square (0, 0)–(size, size); the caller clips it to
// the circle.
void paintNeonMark(const Cairo::RefPtr<Cairo::Context>& cr, double size);

// The icon as an image of `pixels` x `pixels` in one colour, for places that take only an
// image (an entry's icon).
Glib::RefPtr<Gdk::Pixbuf> iconArtPixbuf(IconArt art, int pixels, const Gdk::RGBA& colour);

// The colour the stylesheet gives a child node of `widget` named `node` (such as an entry's
// "image") in the widget's present state.
Gdk::RGBA childNodeColour(Gtk::Widget& widget, const char* node);

// An icon as a widget: drawn in the widget's foreground colour at `pixels` x `pixels`.
class ArtIcon : public Gtk::DrawingArea {
 public:
  ArtIcon(IconArt art, int pixels);
  IconArt art() const { return art_; }
  void setArt(IconArt art);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  IconArt art_;
  int pixels_;
};

}  // namespace vesk
