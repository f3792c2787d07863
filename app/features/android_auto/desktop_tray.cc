/*
 * Builds the tray menu from the last status and the home binding, and turns menu clicks and window
 * events into showing, hiding, quitting or a call to the home screen's hook. The ports supply the
 * window and the item when the tray starts, and the handlers are attached only after the first
 * menu is set. Steps that ask for a tray host suspend, so they check again afterwards whether the
 * tray still exists. Once quitting has begun, further clicks and window events are ignored.
 */
#include "features/android_auto/desktop_tray.h"

#include <glib.h>

#include <exception>
#include <stdexcept>

#include "core/diag/log.h"
#include "core/i18n/tr.h"
#include "core/platform/prefs.h"

namespace vesk {
namespace {

constexpr const char* kMinimizePref = "dovi_minimize_to_tray";

DesktopTray*& overridden() {
  static DesktopTray* tray = nullptr;
  return tray;
}

// Counts up from 1 for the whole process, so a rebuilt menu does not repeat the ids of the menu
// before it.
int nextMenuItemId() {
  static int id = 0;
  return ++id;
}

// Without a status the home binding picks the text: a bound home screen is still checking, an
// unbound one means nobody is signed in.
std::string statusLine(const std::optional<AutoStatus>& status, bool homeBound) {
  if (!status) {
    return homeBound ? tr("Проверка подключения…", "Checking connection…", "正在检查连接…")
                     : tr("Требуется вход", "Sign in required", "需要登录");
  }
  switch (*status) {
    case AutoStatus::connected:
      return tr("Подключено", "Connected", "已连接");
    case AutoStatus::connecting:
      return tr("Подключение…", "Connecting…", "正在连接…");
    case AutoStatus::disconnecting:
      return tr("Отключение…", "Disconnecting…", "正在断开…");
    case AutoStatus::disconnected:
      return tr("Отключено", "Disconnected", "已断开");
  }
  return {};
}

std::string statusAction(AutoStatus status) {
  switch (status) {
    case AutoStatus::connected:
      return tr("Отключить", "Disconnect", "断开连接");
    case AutoStatus::connecting:
      return tr("Отменить подключение", "Cancel connection", "取消连接");
    case AutoStatus::disconnected:
      return tr("Подключить", "Connect", "连接");
    // No action is offered here; menuItems leaves the item out for this status.
    case AutoStatus::disconnecting:
      break;
  }
  return {};
}

DesktopTray::MenuItem entry(std::string type, std::string key, bool enabled, std::string label,
                            bool checked = false) {
  DesktopTray::MenuItem item;
  item.id = nextMenuItemId();
  item.type = std::move(type);
  item.key = std::move(key);
  item.enabled = enabled;
  item.label = std::move(label);
  item.checked = checked;
  return item;
}

// A step that nobody waits for: its failure is logged and goes no further.
Task<void> unwaited(const char* what, Task<void> step) {
  try {
    co_await std::move(step);
  } catch (...) {
    vesk::diag::caught(what);
  }
}

}  // namespace

DesktopTray::DesktopTray() = default;

DesktopTray::DesktopTray(Ports ports) : ports_(std::move(ports)) {}

// Both handlers capture this tray, so they are emptied before its members go.
DesktopTray::~DesktopTray() {
  if (window_) window_->setHandlers({}, {});
  if (item_) item_->setClickHandler({});
}

DesktopTray& DesktopTray::instance() {
  if (overridden()) return *overridden();
  static DesktopTray tray;
  return tray;
}

void DesktopTray::overrideInstance(DesktopTray* tray) { overridden() = tray; }

void DesktopTray::setPorts(Ports ports) { ports_ = std::move(ports); }

Task<void> DesktopTray::initialize() {
  try {
    // The window control.
    if (!ports_.window || !ports_.item) throw std::runtime_error("no tray on this desktop");
    window_ = ports_.window();
    if (!window_) throw std::runtime_error("no window");
    // The preferences: without them the switch stays on and is not saved.
    try {
      prefs_ = ports_.prefs ? ports_.prefs() : nullptr;
    } catch (...) {
      vesk::diag::caught("opening the preferences");
      prefs_ = nullptr;
    }
    // A store without a saved choice leaves minimizeToTray_ at its default, true.
    if (prefs_) {
      try {
        if (auto stored = prefs_->getBool(kMinimizePref)) minimizeToTray_ = *stored;
      } catch (...) {
        vesk::diag::caught("reading the minimise-to-tray choice");
      }
    }
    item_ = ports_.item();
    if (!item_) throw std::runtime_error("no tray item");
    item_->setIcon();
    enabled_ = true;
    co_await buildMenu();
    // The handlers hold only a weak pointer, so one that fires after the tray is gone finds it
    // expired and touches no member.
    std::weak_ptr<int> alive = alive_;
    item_->setClickHandler([this, alive](const std::string& key) {
      if (!alive.expired()) onTrayMenuItemClick(key);
    });
    window_->setHandlers(
        [this, alive] {
          if (!alive.expired()) onWindowMinimize();
        },
        [this, alive] {
          if (!alive.expired()) onWindowClose();
        });
    // Comes last, so close requests are held back only once the close handler is in place. A throw
    // on an earlier step never reaches this line.
    window_->setPreventClose(true);
  } catch (...) {
    // With the flag off again, refresh and the minimise handler return at once.
    enabled_ = false;
    vesk::diag::caught("starting the tray");
  }
}

void DesktopTray::refresh() {
  if (!enabled_) return;
  spawn(unwaited("rebuilding the menu", buildMenu()), "rebuilding the tray menu");
}

void DesktopTray::update(std::optional<AutoStatus> status) {
  // An equal status, including none after none, does not rebuild the menu.
  if (status == status_) return;
  status_ = status;
  refresh();
}

void DesktopTray::bindHome(const void* home, CommandHook command, QuitHook quit) {
  home_ = home;
  command_ = std::move(command);
  quit_ = std::move(quit);
}

// The identity check protects a newer binding: if screen B binds before screen A ends, A's late
// unbind leaves B's hooks in place.
void DesktopTray::unbindHome(const void* home) {
  if (home_ != home) return;
  home_ = nullptr;
  command_ = nullptr;
  quit_ = nullptr;
}

std::vector<DesktopTray::MenuItem> DesktopTray::menuItems() const {
  std::vector<MenuItem> items;
  items.push_back(entry("normal", "", false, statusLine(status_, home_ != nullptr)));
  // With an action the menu has six entries; while disconnecting, or with no status yet, it has
  // five.
  if (status_ && *status_ != AutoStatus::disconnecting) {
    // The key is the name of the status, not of the action, so a click can be compared with the
    // status at that moment. An item built while connected and clicked while disconnecting calls
    // no hook.
    items.push_back(
        entry("normal", std::string(autoStatusName(*status_)), true, statusAction(*status_)));
  }
  items.push_back(entry("checkbox", "minimizeToTray", true,
                        tr("Сворачивать в трей", "Minimize to tray", "最小化到托盘"),
                        minimizeToTray_));
  items.push_back(entry("normal", "show", true, tr("Открыть приложение", "Open app", "打开应用")));
  items.push_back(entry("separator", "", false, ""));
  items.push_back(entry("normal", "quit", true, tr("Выйти", "Quit", "退出")));
  return items;
}

Task<void> DesktopTray::buildMenu() {
  // Each build sets the whole menu from the state of its moment.
  if (item_) item_->setMenu(menuItems());
  co_return;
}

void DesktopTray::onTrayMenuItemClick(const std::string& key) {
  if (quitting_) return;
  if (key == "show") {
    spawn(unwaited("showing the window", show()), "showing the window");
  } else if (key == "minimizeToTray") {
    minimizeToTray_ = !minimizeToTray_;
    if (prefs_) {
      try {
        if (!prefs_->setBool(kMinimizePref, minimizeToTray_)) {
          g_warning("tray: the minimise-to-tray choice could not be saved");
        }
      } catch (...) {
        vesk::diag::caught("saving the minimise-to-tray choice");
      }
    }
    // The check mark is part of the built menu, so the menu is rebuilt to follow the flag. This
    // happens even if saving failed, and the choice then holds for this run.
    refresh();
  } else if (key == "quit") {
    spawn(unwaited("quitting", quit()), "quitting from the tray");
  } else if (status_ && key == autoStatusName(*status_) && command_) {
    // A copy: the hook may unbind itself.
    CommandHook hook = command_;
    hook(*status_);
  }
  // Any other key is a stale status action: the status moved on since the menu was built.
}

Task<void> DesktopTray::show() {
  // Counted before the window check and before any window call, so a hideMinimized that is waiting
  // for its answer sees that a show came in between.
  ++showGeneration_;
  if (!window_) co_return;
  // A minimised window that is still mapped is hidden first, so showing it maps it afresh
  // on the current desktop instead of only raising its icon.
  if (window_->isMinimized() && window_->isVisible()) window_->hide();
  window_->show();
}

void DesktopTray::onWindowMinimize() {
  if (!enabled_ || quitting_ || !minimizeToTray_) return;
  spawn(unwaited("hiding the minimised window", hideMinimized()), "hiding the minimised window");
}

Task<void> DesktopTray::hideMinimized() {
  // Taken before the wait and compared after it. If it was 4 and a show raised it to 5, the hide
  // is dropped.
  const int64_t generation = showGeneration_;
  std::weak_ptr<int> alive = alive_;
  const bool host = co_await hasTrayHost();
  // The expiry test must come first, since reading window_ on a destroyed tray would be invalid.
  if (alive.expired() || !window_) co_return;
  // A "show" in between wins over a hide decided before it.
  if (host && !quitting_ && minimizeToTray_ && window_->isMinimized() &&
      generation == showGeneration_) {
    window_->hide();
  }
}

void DesktopTray::onWindowClose() {
  if (quitting_) return;
  spawn(unwaited("closing the window", closeWindow()), "closing the window");
}

// Only the presence of a host decides here; the minimizeToTray_ switch governs minimising, not
// closing.
Task<void> DesktopTray::closeWindow() {
  std::weak_ptr<int> alive = alive_;
  const bool host = co_await hasTrayHost();
  if (alive.expired()) co_return;
  if (host) {
    if (window_) window_->hide();
  } else {
    // Nothing could bring a hidden window back: quit in order instead.
    co_await quit();
  }
}

Task<void> DesktopTray::quit() {
  // A second call returns at once and does not wait for the first to finish.
  if (quitting_) co_return;
  // Set before the hook is awaited, so clicks and window events that arrive during the wait cannot
  // start another quit. It is never reset.
  quitting_ = true;
  std::weak_ptr<int> alive = alive_;
  // A failing hook must not keep the window open: its exception is held until the window is
  // destroyed, then rethrown to whoever awaits this.
  std::exception_ptr failure;
  if (quit_) {
    // A copy: the home screen unbinds while it ends.
    QuitHook hook = quit_;
    try {
      co_await hook();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The tray may have been destroyed while the hook ran; in that case a held failure is dropped
  // too.
  if (alive.expired()) co_return;
  if (window_) {
    window_->setPreventClose(false);
    window_->destroy();
  }
  if (failure) std::rethrow_exception(failure);
}

// A missing port or a failed check counts as no host. Closing then quits rather than hiding a
// window that nothing could bring back, and a minimised window stays as it is.
Task<bool> DesktopTray::hasTrayHost() {
  if (!ports_.hasTrayHost) co_return false;
  try {
    co_return co_await ports_.hasTrayHost();
  } catch (...) {
    vesk::diag::caught("asking for a tray host");
    co_return false;
  }
}

}  // namespace vesk
