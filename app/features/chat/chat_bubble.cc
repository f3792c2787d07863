/*
 * Draws the help button and decides what a tap opens. Changes of the unread count, the sign-in
 * state and the language all lead to render, which reads the count afresh through unread and sets
 * the badge and the accessible name from it. A tap reads the ports again at that moment, so it
 * does not depend on the last render. Ports left out count as nobody signed in, nothing unread or
 * nothing to open.
 */
#include "features/chat/chat_bubble.h"

#include <gtkmm.h>

#include "core/i18n/relabel.h"
#include "core/i18n/tr.h"
#include "features/chat/chat_account.h"
#include "features/chat/chat_page.h"
#include "features/chat/chat_style.h"
#include "features/chat/support_chat.h"
#include "features/chat/vindra_mark.h"

namespace vesk {

namespace {

constexpr double kMarkSize = 62;

}  // namespace

// Signed in with 3 unread gives support; signed in with 0, or signed out with 3, gives the
// assistant.
ChatBubbleTarget chatBubbleTarget(bool signedIn, int64_t unread) {
  return signedIn && unread > 0 ? ChatBubbleTarget::support : ChatBubbleTarget::assistant;
}

ChatBubble::ChatBubble(std::string screen, std::string vpnStatus, Ports ports)
    : screen_(std::move(screen)), vpnStatus_(std::move(vpnStatus)), ports_(std::move(ports)) {
  get_style_context()->add_class("vesk-chat-bubble");
  ensureChatStyle(*this);
  mark_ = Gtk::make_managed<VindraMark>(kMarkSize, [this] { tap(); });
  Relabel::tooltip(*mark_->button(), [] {
    return tr("Ассистент Vesk Sarn", "Vesk Sarn assistant", "Vesk Sarn 助手");
  });
  add(*mark_);
  badge_.get_style_context()->add_class("vesk-chat-badge");
  badge_.set_halign(Gtk::ALIGN_END);
  badge_.set_valign(Gtk::ALIGN_START);
  // The margin less 2 puts the badge 2 px further out than the mark's own margin, at the top and
  // at the end.
  badge_.set_margin_end(VindraMark::kWaveMargin - 2);
  badge_.set_margin_top(VindraMark::kWaveMargin - 2);
  // Shown only by the count, never by a show_all of the frame.
  badge_.set_no_show_all(true);
  add_overlay(badge_);
  // Clicks on the badge go through to the mark's button under it.
  set_overlay_pass_through(badge_, true);
  show_all_children();

  if (ports_.unread) watch_ = ports_.unread->watch([this] { render(); });
  if (ports_.account) account_ = ports_.account->onChanged([this] { render(); });
  // Renders now, and again in a new language (the accessible name).
  Relabel::follow(*this, [this] { render(); });
}

ChatBubble::~ChatBubble() {
  // Both listeners hold this, and a sigc::connection does not disconnect when it is destroyed:
  // left connected, a later sign-in change would call render on a bubble that is gone.
  account_.disconnect();
  watch_.reset();
}

Gtk::Widget* ChatBubble::make(const std::string& screen, const std::string& vpnStatus) {
  Ports ports;
  ports.unread = &supportUnreadProvider();
  ports.account = &appChatAccount();
  ports.openSupport = [](Gtk::Widget& from, int64_t accountId) {
    spawn(SupportChat::open(from, accountId), "opening the support chat");
  };
  ports.openAssistant = [](Gtk::Widget& from, const std::string& s, const std::string& vpn) {
    ChatPage::push(from, s, vpn);
  };
  return Gtk::make_managed<ChatBubble>(screen, vpnStatus, std::move(ports));
}

int64_t ChatBubble::unread() const {
  const bool signedIn = ports_.account && ports_.account->signedIn().has_value();
  // Without an account the answer is 0, whatever count the unread port still holds.
  if (!signedIn || !ports_.unread) return 0;
  return ports_.unread->count();
}

std::string chatBubbleName(int64_t unread) {
  if (unread <= 0) return tr("Ассистент Vesk Sarn", "Vesk Sarn assistant", "Vesk Sarn 助手");
  const std::string n = std::to_string(unread);
  return tr("Ассистент Vesk Sarn, непрочитанных сообщений поддержки: " + n,
            "Vesk Sarn assistant, " + n +
                (unread == 1 ? " unread support message" : " unread support messages"),
            "Vesk Sarn 助手，" + n + " 条未读客服消息");
}

void ChatBubble::render() {
  const int64_t count = unread();
  badge_.set_text(std::to_string(count));
  badge_.set_visible(count > 0);
  // The button shows only the mark and the badge: screen readers and the focus way hear both
  // from its name.
  if (auto accessible = mark_->button()->get_accessible())
    accessible->set_name(chatBubbleName(count));
}

void ChatBubble::tap() {
  // The tap takes the keyboard focus from whatever holds it.
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) window->unset_focus();
  auto signedIn = ports_.account ? ports_.account->signedIn() : std::nullopt;
  // Support is chosen only when signedIn holds a value, so the account id below can be read
  // without a second check.
  if (chatBubbleTarget(signedIn.has_value(), unread()) == ChatBubbleTarget::support) {
    if (ports_.openSupport) ports_.openSupport(*this, signedIn->accountId);
  } else if (ports_.openAssistant) {
    ports_.openAssistant(*this, screen_, vpnStatus_);
  }
}

}  // namespace vesk
