// The app's own pictures, drawn with Cairo (no image files to find at run time): the neon
// emblem of the connect button and the small line icons of the home screen's buttons.
#pragma once

#include <cairomm/context.h>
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
};

// Paints the icon into the square (0, 0)–(size, size) in the context's current source.
void paintIconArt(const Cairo::RefPtr<Cairo::Context>& cr, IconArt art, double size);

// Paints the emblem so that it fills the square (0, 0)–(size, size); the caller clips it to
// the circle.
void paintNeonMark(const Cairo::RefPtr<Cairo::Context>& cr, double size);

// An icon as a widget: drawn in the widget's foreground colour at `pixels` x `pixels`.
class ArtIcon : public Gtk::DrawingArea {
 public:
  ArtIcon(IconArt art, int pixels);
  IconArt art() const { return art_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  IconArt art_;
  int pixels_;
};

}  // namespace vesk
