// The home screen's widget: renders its state and forwards input. A plain form for now (status
// line, the route in use, failure actions, connect button, term and sign-out); the screen's
// full layout replaces the body later without touching the state.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/revealer.h>
#include <sigc++/connection.h>

#include <cstdint>
#include <memory>

#include "features/android_auto/home/auto_home_state.h"

namespace vesk {

class ConnectedRouteLabel;

class AutoHome : public Gtk::Overlay {
 public:
  // Starts the state; disposes it when the widget goes.
  explicit AutoHome(std::shared_ptr<AutoHomeState> state);
  ~AutoHome() override;

  AutoHomeState& state() { return *state_; }

  // The status line's text for a status (none: unknown).
  static std::string statusText(std::optional<AutoStatus> status, bool gettingSettings);

 private:
  void render();
  void renderRoute();
  void showSnack(const std::string& text);

  std::shared_ptr<AutoHomeState> state_;
  Gtk::Label status_;
  Gtk::Label term_;
  ConnectedRouteLabel* route_ = nullptr;
  Gtk::Button connect_;
  Gtk::Button action_;
  Gtk::Button signOut_;
  // The buttons' texts, held here: styling may wrap a button's child in a box of its own.
  Gtk::Label connectText_;
  Gtk::Label actionText_;
  Gtk::Label signOutText_;
  Gtk::Revealer snack_;
  Gtk::Label snackLabel_;
  sigc::connection changed_;
  sigc::connection snacked_;
  sigc::connection traffic_;
  sigc::connection snackTimer_;
};

// The home screen of the signed-in account, on the app's parts.
Gtk::Widget* makeAutoHome(int64_t accountId);

}  // namespace vesk
