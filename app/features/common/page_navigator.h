// The stack of full-window pages above the app's home: a page is pushed over what is shown
// and popped back off; only the top page is shown. A page's route tells whether it is still
// in the stack (active) and whether it is the top one (current).
#pragma once

#include <gtkmm/stack.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/async/completer.h"
#include "core/async/task.h"

namespace vesk {

class PageNavigator;

class PageRoute {
 public:
  bool active() const { return navigator_ != nullptr; }
  bool current() const;
  Gtk::Widget* page() const { return page_; }
  // Ends when the route leaves the stack.
  Task<void> popped() const;

 private:
  friend class PageNavigator;
  PageNavigator* navigator_ = nullptr;
  Gtk::Widget* page_ = nullptr;
  Completer<std::monostate> popped_;
};

class PageNavigator : public Gtk::Stack {
 public:
  // `home` (managed) is the bottom of the stack and is never popped.
  explicit PageNavigator(Gtk::Widget& home);
  ~PageNavigator() override;

  // The navigator that holds `widget`, or null.
  static PageNavigator* of(Gtk::Widget& widget);

  // Shows `page` (managed) on top.
  std::shared_ptr<PageRoute> push(Gtk::Widget& page);
  // Takes the top page off; the home stays.
  void pop();
  // Pops until `route` is on top (nothing when it is not in the stack).
  void popUntil(const std::shared_ptr<PageRoute>& route);
  // Takes `route` off wherever it is.
  void remove(const std::shared_ptr<PageRoute>& route);

  bool isCurrent(const PageRoute& route) const;
  size_t depth() const { return routes_.size(); }
  const std::shared_ptr<PageRoute>* top() const {
    return routes_.empty() ? nullptr : &routes_.back();
  }

 private:
  void showTop();

  Gtk::Widget& home_;
  std::vector<std::shared_ptr<PageRoute>> routes_;
};

}  // namespace vesk
