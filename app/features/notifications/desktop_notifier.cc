/*
 * Shows notices through the freedesktop notification service and turns its signals back into
 * clicks. Starting connects, subscribes to the signals, learns which bus name owns the service and
 * reads its capabilities; showing needs that connection. Each shown notice leaves its payload
 * under the server's id, where a later action signal finds it, and a close signal or a change of
 * owner removes it. The state is shared with running tasks, while the subscriptions hold it
 * weakly, so a callback cannot keep it alive.
 */
#include "features/notifications/desktop_notifier.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/platform/private_bus.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// Payloads of notifications that the service never reported closed are dropped beyond this.
constexpr size_t kKeptPayloads = 256;

}  // namespace

struct BusNotifier::State {
  std::shared_ptr<PrivateBus> bus = std::make_shared<PrivateBus>();
  // The unique name that owns the service's name; signals of anyone else are not the service's.
  std::string owner;
  bool markup = false;
  bool capabilitiesKnown = false;
  std::string label;
  ClickHandler onClick;
  std::vector<guint> subscriptions;
  // Server id -> payload, and the order in which they came.
  std::map<uint32_t, std::string> payloads;
  std::deque<uint32_t> order;
  // Our id -> the server's id of the notification still on screen under it.
  std::map<uint32_t, uint32_t> onScreen;

  // The ids belong to this connection, so they are unsubscribed before it closes. The connection
  // is null when init never got that far.
  ~State() {
    if (bus->conn) {
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus->conn, id);
    }
    bus->close();
  }

  // Leaves the id in order, where it does no harm: once it has aged out, keep erases it again
  // without effect.
  void forget(uint32_t serverId) {
    payloads.erase(serverId);
    for (auto it = onScreen.begin(); it != onScreen.end();) {
      it = it->second == serverId ? onScreen.erase(it) : std::next(it);
    }
  }

  // Called once the service has answered. A replacement that kept its server id overwrites the
  // payload, so a click gives the newest one.
  void keep(uint32_t id, uint32_t serverId, std::string payload) {
    payloads[serverId] = std::move(payload);
    onScreen[id] = serverId;
    order.push_back(serverId);
    while (order.size() > kKeptPayloads) {
      const uint32_t old = order.front();
      order.pop_front();
      // An id reused by replacements stands in the queue several times. With 7 at the front and
      // again further back, dropping the front keeps the payload; it goes when the last 7 ages
      // out.
      if (std::find(order.begin(), order.end(), old) == order.end()) forget(old);
    }
  }
};

namespace {

using State = BusNotifier::State;

// The user data of a signal subscription: a weak hold, freed with the subscription.
gpointer hold(const std::shared_ptr<State>& state) { return new std::weak_ptr<State>(state); }
void release(gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }
// Null once the state is gone; otherwise the returned pointer keeps it alive while the callback
// runs.
std::shared_ptr<State> held(gpointer data) {
  return static_cast<std::weak_ptr<State>*>(data)->lock();
}

void onAction(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
              GVariant* params, gpointer data) {
  auto state = held(data);
  if (!state || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
  // Anyone on the bus can send this signal; only the service's own owner is believed.
  if (state->owner.empty() || g_strcmp0(sender, state->owner.c_str()) != 0) {
    g_debug("notification action from a sender that is not the notification service ignored");
    return;
  }
  guint32 serverId = 0;
  const gchar* action = nullptr;
  g_variant_get(params, "(u&s)", &serverId, &action);
  // "default" is the action that show registers for a click on the notice itself.
  if (g_strcmp0(action, "default") != 0) return;
  auto it = state->payloads.find(serverId);
  if (it == state->payloads.end()) return;
  // Copied first, since the handler may run code that changes the map the iterator points into.
  std::string payload = it->second;
  if (state->onClick) state->onClick(payload);
}

void onClosed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
              GVariant* params, gpointer data) {
  auto state = held(data);
  if (!state || !g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
  if (state->owner.empty() || g_strcmp0(sender, state->owner.c_str()) != 0) return;
  guint32 serverId = 0, reason = 0;
  g_variant_get(params, "(uu)", &serverId, &reason);
  // The notice has left the screen whatever the reason, so its id must not be offered as one to
  // replace.
  state->forget(serverId);
}

// The bus sends an empty new owner when the service goes away. The owner is then empty too, and
// onAction and onClosed ignore all signals until a new one appears. Clearing the maps keeps an id
// that the next instance hands out again from finding an old payload.
void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* params, gpointer data) {
  auto state = held(data);
  if (!state || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  const gchar *name = nullptr, *before = nullptr, *now = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &before, &now);
  if (g_strcmp0(name, kService) != 0) return;
  // Another service instance: its ids and capabilities are its own.
  state->owner = now ? now : "";
  state->capabilitiesKnown = false;
  state->payloads.clear();
  state->order.clear();
  state->onScreen.clear();
}

Task<void> readCapabilities(std::shared_ptr<State> state) {
  Task<GVariant*> asking = callPrivateBus(state->bus, kService, kPath, kIface, "GetCapabilities",
                                          nullptr, G_VARIANT_TYPE("(as)"));
  BusReply reply(co_await std::move(asking));
  GVariantIter* iter = nullptr;
  // Reading "as" allocates an iterator that has to be freed, while the strings taken with &s
  // belong to the reply.
  g_variant_get(reply.value, "(as)", &iter);
  bool markup = false;
  const gchar* capability = nullptr;
  while (g_variant_iter_next(iter, "&s", &capability)) {
    if (g_strcmp0(capability, "body-markup") == 0) markup = true;
  }
  g_variant_iter_free(iter);
  state->markup = markup;
  // Set last, so a failed request leaves it false and the next show asks again.
  state->capabilitiesKnown = true;
}

}  // namespace

BusNotifier::BusNotifier(Options options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {}

BusNotifier::~BusNotifier() = default;

Task<void> BusNotifier::init(std::string defaultLabel, ClickHandler onClick) {
  // The local pointer keeps the state alive across the awaits, even if the notifier itself is
  // destroyed meanwhile.
  auto state = state_;
  // An init that fails after connecting leaves the connection in place, so trying again needs a
  // new object; initPlugin makes one for each attempt.
  if (state->bus->conn) throw std::logic_error("notifier started twice");
  Task<void> connecting = connectPrivateBus(state->bus, options_.busAddress, G_BUS_TYPE_SESSION);
  co_await std::move(connecting);
  GDBusConnection* conn = state->bus->conn;
  state->label = std::move(defaultLabel);
  state->onClick = std::move(onClick);
  // Watched before the owner is asked, so no change falls between the two.
  state->subscriptions.push_back(g_dbus_connection_signal_subscribe(
      conn, kBusName, kBusName, "NameOwnerChanged", kBusPath, kService, G_DBUS_SIGNAL_FLAGS_NONE,
      onOwnerChanged, hold(state), release));
  // No sender filter: the bus would match a well-known sender by name only, so the sender is
  // checked here against the owner instead.
  state->subscriptions.push_back(
      g_dbus_connection_signal_subscribe(conn, nullptr, kIface, "ActionInvoked", kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onAction, hold(state), release));
  state->subscriptions.push_back(g_dbus_connection_signal_subscribe(
      conn, nullptr, kIface, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      onClosed, hold(state), release));
  Task<GVariant*> asking = callPrivateBus(state->bus, kBusName, kBusPath, kBusName, "GetNameOwner",
                                          g_variant_new("(s)", kService), G_VARIANT_TYPE("(s)"));
  BusReply owner(co_await std::move(asking));
  const gchar* unique = nullptr;
  g_variant_get(owner.value, "(&s)", &unique);
  state->owner = unique ? unique : "";
  Task<void> reading = readCapabilities(state);
  co_await std::move(reading);
}

Task<void> BusNotifier::show(uint32_t id, std::string title, std::string body,
                             std::string payload) {
  auto state = state_;
  if (!state->bus->conn) throw BusFailure("notifier not started");
  // False here after the service has changed owner, so the new instance is asked before the body
  // is prepared for it.
  if (!state->capabilitiesKnown) {
    Task<void> reading = readCapabilities(state);
    co_await std::move(reading);
  }
  // A service that reads markup in bodies gets the text escaped, so the notice shows as sent.
  if (state->markup) {
    // With markup on, "a < b" is sent as "a &lt; b". The title stays as it is, since the protocol
    // allows markup in the body alone.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  // Zero asks for a new notice. The map is read after the await above, because a change of owner
  // in that time empties it.
  uint32_t replaces = 0;
  if (auto it = state->onScreen.find(id); it != state->onScreen.end()) replaces = it->second;
  const std::string appId(deployment::kAppId);
  // The action list alternates keys and labels, so these two entries make one action.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", state->label.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(appId.c_str()));
  // The call consumes both builders, and -1 leaves the display time to the service.
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Vesk Dovi", replaces, appId.c_str(),
                                   title.c_str(), body.c_str(), &actions, &hints, -1);
  Task<GVariant*> notifying =
      callPrivateBus(state->bus, kService, kPath, kIface, "Notify", params, G_VARIANT_TYPE("(u)"));
  BusReply reply(co_await std::move(notifying));
  guint32 serverId = 0;
  g_variant_get(reply.value, "(u)", &serverId);
  // The service may answer with a new id in spite of the request. If our 5 stood for 12 and the
  // reply is 13, the record of 12 goes and 5 then stands for 13.
  if (replaces != 0 && replaces != serverId) state->forget(replaces);
  state->keep(id, serverId, std::move(payload));
}

}  // namespace vesk
