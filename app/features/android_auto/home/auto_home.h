// The home screen's widget: renders its state and forwards input. Two layouts: the simple one
// (the big button, the status and, when it matters, the term with the renew button over the
// starfield) and the full one in the page frame (header, Auto / Advanced switch, the
// connection controls, term, renew and Telegram links, or in the advanced mode the routes of
// the current network). The decisions live in home_layout.h; this class only builds widgets.
//
// The widget tree of a layout is built once per shape (simple or full, advanced with routes,
// compact, narrow controls) and then only updated, so the connect button keeps its motion.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <sigc++/connection.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/telegram/open_link.h"
#include "features/android_auto/home/auto_home_state.h"
#include "features/android_auto/home/neon_connect_button.h"

namespace Gtk {
class Box;
class DrawingArea;
class ScrolledWindow;
class Stack;
}  // namespace Gtk

namespace vesk {

class AccountButton;
class AppLangNotifier;
class AutoScaffold;
class ConnectedRouteLabel;
class MotionEntrance;
class TelegramButtons;
class TelegramTariffsButton;

class AutoHome : public Gtk::Overlay {
 public:
  struct Options {
    // The language switch of the flag row (the app's when null).
    AppLangNotifier* lang = nullptr;
    // The account's deletion for the account sheet (AuthNotifier::deleteAccount in the app).
    std::function<Task<void>()> deleteAccount;
    // How the Telegram links open (the app's link opener when unset).
    LinkOpener telegramOpener;
    // The header's notifications entry (a managed widget; unset or null: none).
    std::function<Gtk::Widget*()> notificationsButton;
    // The user's text scale (0: read from the desktop's settings).
    double textScale = 0;
    // The connect button's seams (the app's when unset).
    NeonConnectButton::Options button;
  };

  // Starts the state; disposes it when the widget goes.
  explicit AutoHome(std::shared_ptr<AutoHomeState> state);
  AutoHome(std::shared_ptr<AutoHomeState> state, Options options);
  ~AutoHome() override;

  AutoHomeState& state() { return *state_; }

  // What the screen shows now, for tests.
  bool compactNow() const { return compact_; }
  NeonConnectButton* connectButton() const { return button_; }
  Gtk::Label* statusLabel() const { return statusText_; }
  Gtk::Label* failureLabel() const { return failureText_; }
  Gtk::Label* termLabel() const { return term_; }
  TelegramTariffsButton* renewButton() const { return renew_; }
  TelegramButtons* telegramButtons() const { return telegram_; }
  AccountButton* accountButton() const { return account_; }
  Gtk::Button* signOutButton() const { return signOut_; }
  Gtk::Button* advancedToggle() const { return toggle_; }
  Gtk::Button* cancelButton() const { return cancel_; }
  Gtk::Button* retryButton() const { return retry_; }
  Gtk::Button* supportButton() const { return support_; }
  Gtk::Button* copyButton() const { return copy_; }
  Gtk::Label* networkBadge() const { return badge_; }
  // The route tiles in list order (title, button).
  const std::vector<std::pair<Gtk::Label*, Gtk::Button*>>& routeTiles() const { return tiles_; }
  Gtk::Label* emptyRoutesLabel() const { return emptyText_; }
  Gtk::Button* checkAgainButton() const { return checkAgain_; }
  ConnectedRouteLabel* routeLabel() const { return routeLabel_; }

  // Puts the error code on the clipboard and says so.
  void copyFailureCode(const std::string& code);
  // The "Support contact" dialog (kept until closed).
  void showSupportContact();

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  // What decides the widget tree; a change rebuilds it.
  struct Shape {
    bool simple = false;
    bool containers = false;
    bool advanced = false;
    bool compact = false;
    bool controlsCompact = false;
    bool operator==(const Shape&) const = default;
  };

  Shape shapeNow() const;
  double textScale() const;
  void render();
  void scheduleRender();
  void rebuild(const Shape& shape);
  void clearRefs();

  Gtk::Widget* buildSimple();
  Gtk::Widget* buildFull(const Shape& shape);
  Gtk::Widget* buildHeader();
  Gtk::Widget* buildControls(const Shape& shape);
  Gtk::Widget* buildStatusLine();
  Gtk::Widget* buildActionRow();
  Gtk::Widget* buildTerm();
  Gtk::Widget* buildRoutePanel();

  void updateStatusLine();
  void updateActions();
  void updateTerm();
  void updateRouteLabel();
  void updateRoutes();
  void sizeButton();
  void pressConnect();

  std::shared_ptr<AutoHomeState> state_;
  Options options_;
  std::optional<Shape> shape_;
  Gtk::Widget* body_ = nullptr;
  int width_ = 0, height_ = 0;
  int restHeight_ = 0;
  bool compact_ = false;
  sigc::connection renderIdle_;
  sigc::connection rebuildIdle_;

  // Parts of the current tree (null when the shape has none).
  AutoScaffold* scaffold_ = nullptr;
  NeonConnectButton* button_ = nullptr;
  MotionEntrance* statusEntrance_ = nullptr;
  Gtk::Widget* statusLine_ = nullptr;
  Gtk::DrawingArea* dot_ = nullptr;
  Gtk::Label* statusText_ = nullptr;
  Gtk::Label* failureText_ = nullptr;
  // The narrow controls' 48-pixel area: the status line or the action row.
  Gtk::Stack* actionArea_ = nullptr;
  MotionEntrance* actionEntrance_ = nullptr;
  Gtk::Widget* actionRow_ = nullptr;
  Gtk::Button* cancel_ = nullptr;
  Gtk::Button* retry_ = nullptr;
  Gtk::Button* support_ = nullptr;
  Gtk::Button* copy_ = nullptr;
  Gtk::Widget* routeLine_ = nullptr;
  ConnectedRouteLabel* routeLabel_ = nullptr;
  Gtk::Widget* termBlock_ = nullptr;
  Gtk::Label* term_ = nullptr;
  TelegramTariffsButton* renew_ = nullptr;
  TelegramButtons* telegram_ = nullptr;
  AccountButton* account_ = nullptr;
  Gtk::Button* signOut_ = nullptr;
  Gtk::Label* signOutText_ = nullptr;
  Gtk::Button* toggle_ = nullptr;
  Gtk::Stack* toggleFace_ = nullptr;
  Gtk::Widget* rest_ = nullptr;
  Gtk::Label* badge_ = nullptr;
  Gtk::ScrolledWindow* routeScroll_ = nullptr;
  Gtk::Box* routeList_ = nullptr;
  std::vector<std::pair<Gtk::Label*, Gtk::Button*>> tiles_;
  Gtk::Label* emptyText_ = nullptr;
  Gtk::Button* checkAgain_ = nullptr;

  // What the entrances and the route list were last shown with.
  std::optional<std::pair<std::string, std::string>> statusShown_;
  std::optional<std::tuple<bool, bool, std::string>> actionsShown_;
  std::optional<std::string> routesShown_;
  std::optional<std::string> containerShown_;

  sigc::connection changed_;
  sigc::connection snacked_;
  sigc::connection traffic_;
  sigc::connection textScale_;
};

// The home screen of the signed-in account, on the app's parts.
Gtk::Widget* makeAutoHome(int64_t accountId);

}  // namespace vesk
