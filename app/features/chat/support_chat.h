// The support chat page of one account: the conversation with the service's human support.
// It renders SupportChatModel and forwards input; the logic lives there.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>
#include <sigc++/connection.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/async/task.h"
#include "features/chat/chat_composer.h"
#include "features/chat/chat_frame.h"
#include "features/chat/support_chat_model.h"

namespace vesk {

class PageRoute;

class SupportChat : public ChatFrame {
 public:
  static constexpr int kMaxComposerChars = 3000;

  // The model's ports without the page's own (on top, list and row areas, after a frame).
  SupportChat(int64_t accountId, SupportChatModel::Ports ports);
  ~SupportChat() override;

  // Shows the support page of `accountId` in the navigator of `context`: an open one comes
  // back to the top, else a new one is pushed. Ends when that page is closed.
  static Task<void> open(Gtk::Widget& context, int64_t accountId);
  // The same with the page made by `make` (tests).
  static Task<void> open(Gtk::Widget& context, int64_t accountId,
                         std::function<SupportChat*(int64_t)> make);

  SupportChatModel& model() { return *model_; }
  Gtk::TextView& composer() { return composer_.field(); }
  Gtk::Button& sendButton() { return composer_.sendButton(); }
  Gtk::ScrolledWindow& list() { return scroll_; }
  // The row of a message, or null while it has none.
  Gtk::Widget* rowOf(int64_t id) const;
  // Whether the page shows its frame (false while another account is signed in).
  bool framed() const;
  Gtk::Button& olderButton() { return older_; }
  Gtk::Label& errorLabel() { return error_; }

 private:
  void render();
  void rebuildRows();
  void limitComposer();
  std::optional<ChatRect> areaOf(Gtk::Widget& widget) const;

  std::shared_ptr<SupportChatModel> model_;
  ChatComposer composer_;
  Gtk::Box frame_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label title_;
  Gtk::Button older_;
  Gtk::Box errorBox_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label error_;
  Gtk::Label email_;
  std::map<int64_t, Gtk::Widget*> rowKeys_;
  std::string rowsKey_;
  // Distance of the view from the list's end, kept across a rebuild.
  double fromEnd_ = 0;
  bool jumpToEnd_ = false;
  sigc::connection changed_;
  sigc::connection account_;
  friend struct SupportChatTestAccess;
};

// A random UUID version 4 in its 36-character text form.
std::string randomRequestId();

}  // namespace vesk
