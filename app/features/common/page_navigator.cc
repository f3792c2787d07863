#include "features/common/page_navigator.h"

#include <gtkmm.h>

#include <algorithm>

namespace vesk {

namespace {

constexpr char kNavigatorKey[] = "vesk-page-navigator";

}  // namespace

bool PageRoute::current() const { return navigator_ && navigator_->isCurrent(*this); }

Task<void> PageRoute::popped() const {
  Completer<std::monostate> done = popped_;
  co_await done;
}

PageNavigator::PageNavigator(Gtk::Widget& home) : home_(home) {
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  set_homogeneous(false);
  g_object_set_data(G_OBJECT(gobj()), kNavigatorKey, this);
  add(home_);
  set_visible_child(home_);
}

// The mark set in the constructor goes with the object itself.
PageNavigator::~PageNavigator() {
  auto routes = std::move(routes_);
  for (auto& route : routes) {
    route->navigator_ = nullptr;
    route->popped_.complete({});
  }
}

PageNavigator* PageNavigator::of(Gtk::Widget& widget) {
  for (Gtk::Widget* w = &widget; w; w = w->get_parent()) {
    if (auto* found =
            static_cast<PageNavigator*>(g_object_get_data(G_OBJECT(w->gobj()), kNavigatorKey))) {
      return found;
    }
  }
  return nullptr;
}

std::shared_ptr<PageRoute> PageNavigator::push(Gtk::Widget& page) {
  auto route = std::make_shared<PageRoute>();
  route->navigator_ = this;
  route->page_ = &page;
  routes_.push_back(route);
  add(page);
  page.show();
  showTop();
  return route;
}

void PageNavigator::pop() {
  if (!routes_.empty()) remove(routes_.back());
}

void PageNavigator::popUntil(const std::shared_ptr<PageRoute>& route) {
  if (!route || route->navigator_ != this) return;
  while (!routes_.empty() && routes_.back() != route) remove(routes_.back());
}

void PageNavigator::remove(const std::shared_ptr<PageRoute>& given) {
  // Held here: `given` may be the stack's own entry (pop, popUntil), which the erase frees.
  const std::shared_ptr<PageRoute> route = given;
  if (!route || route->navigator_ != this) return;
  auto it = std::find(routes_.begin(), routes_.end(), route);
  if (it == routes_.end()) return;
  routes_.erase(it);
  route->navigator_ = nullptr;
  Gtk::Widget* page = route->page_;
  route->page_ = nullptr;
  showTop();
  // A managed widget only removed from its container stays alive (and a page goes on
  // listening and polling): it is deleted once the event that removed it is done, since that
  // may be one of the page's own (its Back button, its Escape key).
  Gtk::Stack::remove(*page);
  Glib::signal_idle().connect_once([page] { delete page; });
  route->popped_.complete({});
}

bool PageNavigator::isCurrent(const PageRoute& route) const {
  return !routes_.empty() && routes_.back().get() == &route;
}

void PageNavigator::showTop() {
  if (routes_.empty()) {
    set_visible_child(home_);
  } else {
    set_visible_child(*routes_.back()->page_);
  }
}

}  // namespace vesk
