// The launcher's accessibility tree as a screen reader meets it, for tests that drive the
// real window: objects are found by role and accessible name, never by widget hierarchy.
#pragma once

#include <atspi/atspi.h>
#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runner/ui/launcher_rig.h"

namespace vesk::launcher_test {

// One object of the app's accessibility tree, as a screen reader reads it.
struct Seen {
  std::string role;
  std::string name;
  bool enabled = false;
};

// A control that took the keyboard focus, as the bus told of it.
struct Focused {
  AtspiAccessible* object = nullptr;  // held by the tree; the same control is the same object
  std::string role;
  std::string name;
};

// The launcher's accessibility tree, and the bus events that say it may have changed.
class AppTree {
 public:
  explicit AppTree(pid_t pid) : pid_(pid) {
    listener_ = atspi_event_listener_new(
        [](AtspiEvent* event, void* self) {
          auto* tree = static_cast<AppTree*>(self);
          ++tree->events_;
          if (event->type != nullptr && event->source != nullptr && event->detail1 == 1 &&
              g_str_has_prefix(event->type, "object:state-changed:focused")) {
            tree->noteFocus(event->source);
          }
          g_boxed_free(ATSPI_TYPE_EVENT, event);
        },
        this, nullptr);
    for (const char* type : kEvents) atspi_event_listener_register(listener_, type, nullptr);
  }
  ~AppTree() {
    for (const char* type : kEvents) atspi_event_listener_deregister(listener_, type, nullptr);
    g_object_unref(listener_);
    for (auto& f : focused_) g_object_unref(f.object);
    for (AtspiAccessible* object : met_) g_object_unref(object);
    if (app_ != nullptr) g_object_unref(app_);
  }
  AppTree(const AppTree&) = delete;
  AppTree& operator=(const AppTree&) = delete;

  // Runs the main loop (where the bus events arrive) until `done` holds or the bound passes;
  // `done` is looked at again on every event and on a slow tick.
  bool waitFor(const std::function<bool()>& done,
               std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = Clock::now() + bound;
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= end) return false;
      const uint64_t seen = events_;
      bool tick = false;
      const guint timer = g_timeout_add(
          250,
          [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &tick);
      while (!tick && events_ == seen) g_main_context_iteration(nullptr, TRUE);
      if (!tick) g_source_remove(timer);
    }
  }

  // The first showing object that `match` accepts (held by the caller), or null.
  AtspiAccessible* find(const std::function<bool(const Seen&)>& match) {
    AtspiAccessible* found = nullptr;
    walk([&](AtspiAccessible* object, const Seen& seen) {
      if (!match(seen)) return false;
      found = ATSPI_ACCESSIBLE(g_object_ref(object));
      return true;
    });
    return found;
  }

  bool has(const std::function<bool(const Seen&)>& match) {
    AtspiAccessible* found = find(match);
    if (found != nullptr) g_object_unref(found);
    return found != nullptr;
  }

  // Every control that took the focus so far, oldest first (the window itself left out).
  const std::vector<Focused>& focusTrail() const { return focused_; }

  // Reads every object of the tree, shown or not, as a screen reader that builds its view
  // does: role, name, states, description and the number of children. Gives the count.
  // Nothing comes from the cache: every answer is the app's own at this moment. Objects read
  // before are asked again, gone or not, as a screen reader asks after what it has met.
  int readEverything() {
    AtspiAccessible* root = app();
    if (root == nullptr) return 0;
    atspi_accessible_clear_cache(root);
    const int read = readBelow(root, 0);
    for (AtspiAccessible* object : met_) {
      atspi_accessible_clear_cache(object);
      readOne(object);
    }
    return read;
  }

  // Everything showing, for a failure message.
  std::string describe() {
    std::string out;
    walk([&](AtspiAccessible*, const Seen& seen) {
      if (!seen.name.empty()) {
        out += "\n  " + seen.role + " \"" + seen.name + "\"" + (seen.enabled ? "" : " (disabled)");
      }
      return false;
    });
    return out.empty() ? std::string(" nothing") : out;
  }

 private:
  static constexpr const char* kEvents[] = {"object:", "window:", "focus:", "document:"};

  // The launcher's application object, once it has registered.
  AtspiAccessible* app() {
    if (app_ != nullptr) return app_;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int count = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < count && app_ == nullptr; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (child == nullptr) continue;
      if (atspi_accessible_get_process_id(child, nullptr) == static_cast<guint>(pid_)) {
        // Its tree is cached here and kept current by the events listened to above. Without
        // the cache, the library's own event handling would call the app back while a call
        // is waiting for its answer, and libdbus would lock up.
        app_ = child;
      } else {
        g_object_unref(child);
      }
    }
    g_object_unref(desktop);
    return app_;
  }

  // Visits the showing objects depth first until `visit` returns true.
  void walk(const std::function<bool(AtspiAccessible*, const Seen&)>& visit) {
    AtspiAccessible* root = app();
    if (root == nullptr) return;
    visitChildren(root, visit, 0);
  }

  bool visitChildren(AtspiAccessible* node,
                     const std::function<bool(AtspiAccessible*, const Seen&)>& visit, int depth) {
    if (depth > 64) return false;
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      if (child == nullptr) continue;
      bool stop = false;
      AtspiStateSet* states = atspi_accessible_get_state_set(child);
      const bool showing =
          states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
      if (showing) {
        Seen seen;
        gchar* role = atspi_accessible_get_role_name(child, nullptr);
        gchar* name = atspi_accessible_get_name(child, nullptr);
        seen.role = role != nullptr ? role : "";
        seen.name = name != nullptr ? name : "";
        g_free(role);
        g_free(name);
        seen.enabled = atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE) &&
                       atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
        stop = visit(child, seen) || visitChildren(child, visit, depth + 1);
      }
      if (states != nullptr) g_object_unref(states);
      g_object_unref(child);
      if (stop) return true;
    }
    return false;
  }

  void noteFocus(AtspiAccessible* source) {
    Focused f;
    gchar* role = atspi_accessible_get_role_name(source, nullptr);
    if (role != nullptr && std::string(role) == "frame") {
      g_free(role);
      return;
    }
    f.object = ATSPI_ACCESSIBLE(g_object_ref(source));
    gchar* name = atspi_accessible_get_name(source, nullptr);
    f.role = role != nullptr ? role : "";
    f.name = name != nullptr ? name : "";
    g_free(role);
    g_free(name);
    focused_.push_back(std::move(f));
  }

  static void readOne(AtspiAccessible* object) {
    g_free(atspi_accessible_get_role_name(object, nullptr));
    g_free(atspi_accessible_get_name(object, nullptr));
    g_free(atspi_accessible_get_description(object, nullptr));
    if (AtspiStateSet* states = atspi_accessible_get_state_set(object)) g_object_unref(states);
    atspi_accessible_get_child_count(object, nullptr);
  }

  int readBelow(AtspiAccessible* node, int depth) {
    if (depth > 64) return 0;
    int read = 0;
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
      if (child == nullptr) continue;
      ++read;
      readOne(child);
      read += readBelow(child, depth + 1);
      if (met_.size() < kMetBound) {
        met_.push_back(child);
      } else {
        g_object_unref(child);
      }
    }
    return read;
  }

  pid_t pid_;
  std::vector<Focused> focused_;
  // Objects read so far (held), up to a bound that a whole walk stays far below.
  static constexpr size_t kMetBound = 20000;
  std::vector<AtspiAccessible*> met_;
  AtspiAccessible* app_ = nullptr;
  AtspiEventListener* listener_ = nullptr;
  uint64_t events_ = 0;
};

inline bool isButton(const Seen& s) { return s.role == "push button" || s.role == "toggle button"; }

inline std::function<bool(const Seen&)> button(const std::string& name) {
  return [name](const Seen& s) { return isButton(s) && s.name == name && s.enabled; };
}
inline std::function<bool(const Seen&)> named(const std::string& name) {
  return [name](const Seen& s) { return s.name == name; };
}
inline std::function<bool(const Seen&)> field(const std::string& name) {
  return [name](const Seen& s) {
    return (s.role == "text" || s.role == "entry" || s.role == "password text") && s.name == name &&
           s.enabled;
  };
}

// Presses the button as assistive technology does: its default action.
inline bool press(AppTree& tree, const std::string& name) {
  AtspiAccessible* found = nullptr;
  if (!tree.waitFor([&] { return (found = tree.find(button(name))) != nullptr; })) return false;
  const bool done = atspi_action_do_action(ATSPI_ACTION(found), 0, nullptr);
  g_object_unref(found);
  return done;
}

// Types `text` into the field named `name`.
inline bool type(AppTree& tree, const std::string& name, const std::string& text) {
  AtspiAccessible* found = nullptr;
  if (!tree.waitFor([&] { return (found = tree.find(field(name))) != nullptr; })) return false;
  atspi_component_grab_focus(ATSPI_COMPONENT(found), nullptr);
  const bool done = atspi_editable_text_insert_text(ATSPI_EDITABLE_TEXT(found), 0, text.c_str(),
                                                    static_cast<gint>(text.size()), nullptr);
  g_object_unref(found);
  return done;
}

}  // namespace vesk::launcher_test
