// The common frame of the full-window pages: an optional header row above the body, a fixed
// footer below it, the update notice on every page and, on the home and sign-in pages, the
// support chat bubble.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/overlay.h>

#include <functional>
#include <optional>
#include <string>

namespace vesk {

class FitLabel;
class ScaffoldHeader;
class CosmicBackground;

// A chat bubble that takes a new status in place. The frame keeps such a bubble through status
// changes: a new one would ask for the unread count again and lose its badge until it answers.
class ScaffoldChatBubble {
 public:
  virtual ~ScaffoldChatBubble() = default;
  virtual void setVpnStatus(const std::string& vpn_status) = 0;
};

// Widgets that later parts of the app provide; each factory returns a managed widget or null.
struct ScaffoldSlots {
  std::function<Gtk::Widget*()> update_notice;
  std::function<Gtk::Widget*(const std::string& chat_screen, const std::string& vpn_status)>
      chat_bubble;
};

class AutoScaffold : public Gtk::Overlay {
 public:
  static constexpr int kHomeStars = 52;

  // `chat_screen`: "home", "login", "code" or none (no chat bubble); `vpn_status`: the
  // current status name; `header` and `language_flags` may be null. All widgets become
  // children of the frame.
  AutoScaffold(Gtk::Widget& body, std::optional<std::string> chat_screen = std::nullopt,
               std::string vpn_status = "unknown", Gtk::Widget* header = nullptr,
               Gtk::Widget* language_flags = nullptr);

  ~AutoScaffold() override;

  static void setSlots(ScaffoldSlots slots);
  // Sets the update notice's factory alone, keeping the other slots.
  static void setUpdateNotice(std::function<Gtk::Widget*()> factory);

  // The status the chat bubble hands on to the assistant; the bubble stays.
  void setVpnStatus(const std::string& vpn_status);

  // What the frame shows, for callers and tests.
  bool hasStarfield() const { return starfield_ != nullptr; }
  Gtk::Widget* chatBubble() const { return chat_bubble_; }
  Gtk::Widget* updateNotice() const { return update_notice_; }
  ScaffoldHeader* headerRow() const { return header_row_; }
  FitLabel& footerNotice() const { return *footer_label_; }

 private:
  static ScaffoldSlots& slots();
  void placeChatBubble();
  void keepBodyClear();

  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  CosmicBackground* starfield_ = nullptr;
  ScaffoldHeader* header_row_ = nullptr;
  Gtk::Widget* update_notice_ = nullptr;
  Gtk::Widget* chat_bubble_ = nullptr;
  Gtk::Widget& body_;
  FitLabel* footer_label_ = nullptr;
  std::optional<std::string> chat_screen_;
  std::string vpn_status_;
  sigc::connection clearIdle_;
};

}  // namespace vesk
