/*
 * Adds the chat style sheet to a widget's screen, one priority step above the application level,
 * and remembers the last screen so that another call for it returns early.
 */
#include "features/chat/chat_style.h"

#include <gtkmm.h>

#include "core/theme/theme.h"

namespace vesk {

namespace {

constexpr const char* kChatCss = "/app/veskdovi/style/chat.css";

}  // namespace

void ensureChatStyle(Gtk::Widget& widget) {
  static GdkScreen* installed = nullptr;
  auto screen = widget.get_screen();
  if (!screen || screen->gobj() == installed) return;
  installed = screen->gobj();
  Gtk::StyleContext::add_provider_for_screen(screen, loadStyleSheet(kChatCss),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

}  // namespace vesk
