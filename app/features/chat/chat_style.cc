#include "features/chat/chat_style.h"

#include <gtkmm.h>

namespace vesk {

namespace {

constexpr const char* kChatCss = R"css(
.vesk-chat-bubble-user, .vesk-chat-bubble-other {
  padding: 10px 14px;
  border-radius: 18px;
  font-size: 15px;
}
.vesk-chat-bubble-user {
  background-color: #6239EC;
  border-bottom-right-radius: 6px;
}
.vesk-chat-bubble-other {
  background-color: rgba(22, 25, 64, 0.92);
  border-bottom-left-radius: 6px;
}
.vesk-chat-badge {
  background-color: #F0436B;
  color: #FFFFFF;
  border-radius: 10px;
  min-width: 12px;
  padding: 1px 5px;
  font-size: 12px;
  font-weight: 700;
}
.vesk-vindra-button, .vesk-vindra-button:hover, .vesk-vindra-button:active {
  padding: 0;
  border: none;
  border-radius: 50%;
  background: none;
  box-shadow: none;
  min-width: 0;
  min-height: 0;
}
.vesk-chat-composer, .vesk-chat-composer text { background-color: #0B0D2A; color: #FFFFFF; }
.vesk-error { color: #FF8A9B; }
)css";

}  // namespace

void ensureChatStyle(Gtk::Widget& widget) {
  static GdkScreen* installed = nullptr;
  auto screen = widget.get_screen();
  if (!screen || screen->gobj() == installed) return;
  installed = screen->gobj();
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kChatCss);
  Gtk::StyleContext::add_provider_for_screen(screen, provider,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

}  // namespace vesk
