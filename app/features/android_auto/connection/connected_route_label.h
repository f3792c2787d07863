// The caption under the connect button that names the route carrying the traffic: the exit
// country's flag and name, the technology, and whether several routes are in use.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>

namespace vesk {

class MotionEntrance;

struct ConnectedRoute {
  std::optional<std::string> countryCode;
  std::optional<std::string> countryName;
  std::optional<std::string> technology;
  bool severalRoutes = false;

  bool operator==(const ConnectedRoute&) const = default;
};

struct RouteCaption {
  // Two regional indicator symbols, or empty.
  std::string flag;
  // The parts joined by " · ", in the current interface language; empty shows nothing.
  std::string caption;

  bool operator==(const RouteCaption&) const = default;
};

RouteCaption connectedRouteCaption(const ConnectedRoute& route);

class ConnectedRouteLabel : public Gtk::Box {
 public:
  explicit ConnectedRouteLabel(ConnectedRoute route = {});

  void setRoute(ConnectedRoute route);
  const ConnectedRoute& route() const { return route_; }
  // What the line shows now (empty when hidden).
  const RouteCaption& shown() const { return shown_; }

 private:
  void refresh();

  ConnectedRoute route_;
  RouteCaption shown_;
  Gtk::Label line_;
  MotionEntrance* entrance_ = nullptr;
};

}  // namespace vesk
