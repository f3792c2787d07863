// The round button through which every framed screen reaches help: the brand mark with its
// rings and the badge of unread support messages. A tap opens the support chat when support
// has written something unread, else the assistant chat.
#pragma once

#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <cstdint>
#include <functional>
#include <string>

#include "features/chat/support_unread.h"
#include "features/common/auto_scaffold.h"

namespace vesk {

class ChatAccountPort;
class VindraMark;

enum class ChatBubbleTarget { support, assistant };

// Support only when signed in and support has unread messages.
ChatBubbleTarget chatBubbleTarget(bool signedIn, int64_t unread);
// The bubble's accessible name in the current language: the assistant, and the unread support
// messages the badge shows.
std::string chatBubbleName(int64_t unread);

class ChatBubble : public Gtk::Overlay, public ScaffoldChatBubble {
 public:
  struct Ports {
    SupportUnread* unread = nullptr;
    ChatAccountPort* account = nullptr;
    std::function<void(Gtk::Widget& from, int64_t accountId)> openSupport;
    std::function<void(Gtk::Widget& from, const std::string& screen, const std::string& vpn)>
        openAssistant;
  };

  ChatBubble(std::string screen, std::string vpnStatus, Ports ports);
  ~ChatBubble() override;

  // The bubble with the app's ports (a managed widget), for the page frame's slot.
  static Gtk::Widget* make(const std::string& screen, const std::string& vpnStatus);

  // The status a tap hands on to the assistant.
  void setVpnStatus(const std::string& vpnStatus) override { vpnStatus_ = vpnStatus; }
  // The count the badge shows (0: hidden).
  int64_t unread() const;
  bool badgeShown() const { return badge_.get_visible(); }
  VindraMark& mark() { return *mark_; }
  void tap();

 private:
  void render();

  std::string screen_;
  std::string vpnStatus_;
  Ports ports_;
  VindraMark* mark_ = nullptr;
  Gtk::Label badge_;
  SupportUnread::Watch watch_;
  sigc::connection account_;
};

}  // namespace vesk
