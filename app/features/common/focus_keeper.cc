/*
 * Remembers, for each toplevel window, the names of controls that may take over a lost focus, and
 * hands it to the first that can. A Keeper hangs on the window as object data and is deleted with
 * that data. When the window's focus is about to become null, it collects the lost control's name
 * and successors and tries them in an idle callback; `moveTo` supplies such a list directly. Names
 * that match nothing stay until a later `settle` succeeds or another control gets the focus.
 */
#include "features/common/focus_keeper.h"

#include <gtkmm.h>

#include <functional>

namespace vesk::focus_keeper {
namespace {

constexpr const char* kKeeperKey = "vesk-focus-keeper";
constexpr const char* kSuccessorsKey = "vesk-focus-successors";

const std::vector<std::string>* successorsOf(const Gtk::Widget& widget) {
  // Null when no successors were set; otherwise the list still belongs to the widget, so callers
  // copy from it.
  return static_cast<const std::vector<std::string>*>(
      g_object_get_data(G_OBJECT(widget.gobj()), kSuccessorsKey));
}

// Depth first over every child, internal ones too (an overlay's overlays, a dialog's area).
Gtk::Widget* findIn(GtkWidget* widget, const std::function<bool(Gtk::Widget&)>& match) {
  Gtk::Widget* wrapped = Glib::wrap(widget);
  if (wrapped && match(*wrapped)) return wrapped;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  struct Search {
    const std::function<bool(Gtk::Widget&)>* match;
    Gtk::Widget* found = nullptr;
  } search{&match};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        // `gtk_container_forall` cannot be stopped early, so once there is a match the remaining
        // children are skipped here.
        if (!s->found) s->found = findIn(child, *s->match);
      },
      &search);
  return search.found;
}

class Keeper {
 public:
  explicit Keeper(Gtk::Window& window) : window_(window) {
    // Before the window's own handler: the focus it loses is still known there.
    setFocus_ = window.signal_set_focus().connect(
        [this](Gtk::Widget* next) {
          if (next) {
            wanted_.clear();
            return;
          }
          Gtk::Widget* lost = window_.get_focus();
          if (!lost) return;
          // A lost control "save" with successors "edit" and "back" leaves the list save, edit,
          // back: its own rebuilt self is tried first.
          wanted_.clear();
          const std::string name = explicitName(*lost);
          if (!name.empty()) wanted_.push_back(name);
          if (const auto* more = successorsOf(*lost)) {
            wanted_.insert(wanted_.end(), more->begin(), more->end());
          }
          schedule();
        },
        false);
  }
  ~Keeper() {
    setFocus_.disconnect();
    idle_.disconnect();
  }

  static Keeper* of(Gtk::Widget& inside) {
    auto* window = dynamic_cast<Gtk::Window*>(inside.get_toplevel());
    if (!window || !window->get_is_toplevel()) return nullptr;
    if (auto* keeper = static_cast<Keeper*>(window->get_data(kKeeperKey))) return keeper;
    auto* keeper = new Keeper(*window);
    window->set_data(kKeeperKey, keeper, [](void* data) { delete static_cast<Keeper*>(data); });
    return keeper;
  }

  void want(std::vector<std::string> names) {
    wanted_ = std::move(names);
    settle();
  }

  // Gives the focus to the first wanted control that can take it; true when nothing waits.
  bool settle() {
    if (wanted_.empty()) return true;
    // A focus that is already somewhere wins: the wish is dropped rather than pulling the user
    // away.
    if (window_.get_focus()) {
      wanted_.clear();
      return true;
    }
    for (const std::string& name : wanted_) {
      if (Gtk::Widget* found = findFocusable(window_, name)) {
        // Clearing destroys the string `name` refers to, so the loop must return without reading
        // it again.
        wanted_.clear();
        found->grab_focus();
        return true;
      }
    }
    return false;
  }

 private:
  // Once the present event is done: the view that lost the control builds its successor in
  // the same turn.
  void schedule() {
    // Several losses in one turn share a single callback, which reads the list as it stands when
    // it runs.
    if (idle_.connected()) return;
    idle_ = Glib::signal_idle().connect([this] {
      idle_.disconnect();
      settle();
      return false;
    });
  }

  Gtk::Window& window_;
  std::vector<std::string> wanted_;
  sigc::connection setFocus_;
  sigc::connection idle_;
};

}  // namespace

std::string explicitName(const Gtk::Widget& widget) {
  const std::string name = widget.get_name();
  // Without a name of its own, GTK gives the type's name, which many widgets share.
  if (name.empty() || name == G_OBJECT_TYPE_NAME(widget.gobj())) return {};
  return name;
}

bool canTakeFocus(const Gtk::Widget& widget) {
  // `is_sensitive` counts the ancestors too, so an enabled button in a disabled box is refused.
  return widget.get_mapped() && widget.is_sensitive() && widget.get_can_focus();
}

void setSuccessors(Gtk::Widget& widget, std::vector<std::string> names) {
  // Setting a new list frees the former one through its destroy function.
  g_object_set_data_full(
      G_OBJECT(widget.gobj()), kSuccessorsKey, new std::vector<std::string>(std::move(names)),
      [](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
}

Gtk::Widget* findFocusable(Gtk::Widget& root, const std::string& name) {
  if (name.empty()) return nullptr;
  return findIn(root.gobj(),
                [&name](Gtk::Widget& w) { return canTakeFocus(w) && explicitName(w) == name; });
}

void settle(Gtk::Widget& inside) {
  if (Keeper* keeper = Keeper::of(inside)) keeper->settle();
}

void moveTo(Gtk::Widget& inside, Gtk::Widget* target, std::vector<std::string> names) {
  Keeper* keeper = Keeper::of(inside);
  if (!keeper) return;
  if (target && canTakeFocus(*target)) {
    target->grab_focus();
    return;
  }
  if (target) {
    const std::string own = explicitName(*target);
    if (!own.empty()) names.insert(names.begin(), own);
  }
  auto* window = dynamic_cast<Gtk::Window*>(inside.get_toplevel());
  // `settle` drops the wish while anything has the focus, so it is unset first. That runs the
  // Keeper's handler, which fills in the lost control's names; `want` must come afterwards to
  // replace them.
  if (window) window->unset_focus();
  keeper->want(std::move(names));
}

}  // namespace vesk::focus_keeper
