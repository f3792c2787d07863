/*
 * The check runs as a coroutine under one time limit. walk connects, reads the watcher's
 * properties, and then asks the bus daemon for the process behind each listed item until one
 * matches the wanted pid. linuxTrayItemRegistered owns the outcome: it turns a time-out or an
 * exception into false and closes the connection, which also tells walk to stop.
 */
#include "core/platform/tray_item_check.h"

#include <glib.h>

#include <memory>
#include <set>
#include <vector>

#include "core/async/scheduler.h"
#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/platform/private_bus.h"

namespace vesk {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The arguments are taken by value so that the coroutine frame keeps them alive across the awaits.
Task<bool> walk(std::shared_ptr<PrivateBus> bus, std::string address, int64_t pid) {
  co_await connectPrivateBus(bus, address, G_BUS_TYPE_SESSION);
  BusReply props(
      co_await callPrivateBus(bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties",
                              "GetAll", g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(a{sv})")));
  GVariant* dict = g_variant_get_child_value(props.value, 0);
  GVariant* host = g_variant_lookup_value(dict, "IsStatusNotifierHostRegistered", nullptr);
  GVariant* items = g_variant_lookup_value(dict, "RegisteredStatusNotifierItems", nullptr);
  // The looked-up values hold references of their own, so they outlive the dictionary.
  g_variant_unref(dict);
  const bool hostShown =
      host && g_variant_is_of_type(host, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(host);
  std::vector<std::string> texts;
  // The property's type is checked first, since "a{sv}" lets the watcher put any type in the
  // variant.
  const bool listed = items && g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY);
  if (listed) {
    const gsize n = g_variant_n_children(items);
    for (gsize i = 0; i < n; ++i) {
      const gchar* text = nullptr;
      // "&s" borrows the string from `items`, so it is copied into texts before `items` is
      // released.
      g_variant_get_child(items, i, "&s", &text);
      texts.emplace_back(text);
    }
  }
  if (host) g_variant_unref(host);
  if (items) g_variant_unref(items);
  if (!hostShown || !listed) co_return false;

  std::set<std::string> asked;
  for (const std::string& text : texts) {
    // The check has ended (time-out): ask nothing more.
    if (bus->closed) co_return false;
    std::string name = trayItemBusName(text);
    // Several items may share one bus name, and a second question would bring the same pid.
    if (name.empty() || !asked.insert(name).second) continue;
    try {
      BusReply owner(co_await callPrivateBus(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)")));
      guint32 found = 0;
      g_variant_get(owner.value, "(u)", &found);
      if (static_cast<int64_t>(found) == pid) co_return true;
    } catch (const BusFailure& e) {
      // A name that is gone or was never valid: the next item may still be ours.
      if (!e.remote) throw;
    }
  }
  co_return false;
}

}  // namespace

std::string trayItemBusName(const std::string& item) {
  // For ":1.42/Item" this gives ":1.42". Text without either character is returned whole, and text
  // that starts with one gives an empty name, which walk skips.
  return item.substr(0, item.find_first_of("@/"));
}

Task<bool> linuxTrayItemRegistered(int64_t pid, TrayItemCheckOptions options) {
  Scheduler& scheduler = options.scheduler ? *options.scheduler
                                           : static_cast<Scheduler&>(MainLoopScheduler::instance());
  auto bus = std::make_shared<PrivateBus>();
  bool registered = false;
  try {
    auto check = walk(bus, options.busAddress, pid);
    // A time-out yields no value, which counts as not registered.
    registered =
        (co_await withTimeout(scheduler, options.limitMs, std::move(check))).value_or(false);
  } catch (const std::exception&) {
    diag::caught("checking for a tray host");
  }
  // Reached after success, time-out and failure alike, because the catch above does not return.
  bus->close();
  co_return registered;
}

}  // namespace vesk
