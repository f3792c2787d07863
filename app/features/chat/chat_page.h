// The assistant chat page: renders ChatPageModel (history, typing bubble, photo previews,
// link actions, errors) and forwards input. Opened by the chat bubble with the name of the
// screen it sits on and that screen's VPN status.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/revealer.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>
#include <gtkmm/textview.h>
#include <sigc++/connection.h>

#include <memory>
#include <optional>
#include <string>

#include "features/chat/chat_composer.h"
#include "features/chat/chat_frame.h"
#include "features/chat/chat_page_model.h"

namespace vesk {

class PageRoute;
class ChatAccountPort;

struct ChatPagePorts {
  ChatPageModel::Ports model;
  // Opens the support chat of the signed-in account.
  std::function<void(Gtk::Widget& from, int64_t accountId)> openSupport;
  // Opens the service's Telegram bot.
  std::function<void(Gtk::Widget& from)> openBot;
  // Opens a link outside the app.
  std::function<void(const std::string& url)> openLink;
};

class ChatPage : public ChatFrame {
 public:
  ChatPage(std::optional<std::string> screen, std::string vpnStatus, ChatPagePorts ports);
  ~ChatPage() override;

  // The page with the app's ports, pushed over `from`'s navigator.
  static void push(Gtk::Widget& from, std::optional<std::string> screen, std::string vpnStatus);
  static ChatPagePorts appPorts(Gtk::Widget& page);

  ChatPageModel& model() { return *model_; }
  Gtk::TextView& composer() { return composer_.field(); }
  Gtk::Button& sendButton() { return composer_.sendButton(); }
  Gtk::Button& attachButton() { return attach_; }
  Gtk::Button& resetButton() { return reset_; }
  Gtk::Button& supportButton() { return support_; }
  Gtk::Label& errorLabel() { return error_; }
  Gtk::Label& title() { return title_; }
  Gtk::Box& rows() { return rows_; }
  // Rows shown: message rows and the typing bubble.
  size_t rowCount() const;
  bool typingShown() const { return typing_ != nullptr; }

 private:
  void render();
  // Sensitive unless `locked`; the focus never stays on a locked control.
  void lock(Gtk::Widget& control, bool locked);
  void rebuildRows();
  Gtk::Widget* bubbleFor(const ChatMessage& message);
  void jumpToBottom();

  std::shared_ptr<ChatPageModel> model_;
  ChatPagePorts ports_;
  ChatComposer composer_;
  Gtk::Label title_;
  Gtk::Button support_;
  Gtk::Button reset_;
  Gtk::Stack body_;
  Gtk::Spinner spinner_;
  Gtk::Box empty_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Widget* typing_ = nullptr;
  Gtk::Revealer errorReveal_;
  Gtk::Box errorBox_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label error_;
  Gtk::Button bot_;
  Gtk::Revealer draftReveal_;
  Gtk::Box draft_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button attach_;
  Gtk::Spinner attachSpinner_;
  std::string shownDraft_;
  std::string renderedKey_;
  sigc::connection changed_;
  bool closing_ = false;
};

}  // namespace vesk
