/*
 * Asks GeoClue over D-Bus for a position, or merely whether the service answers. A check or a
 * consented read opens a session of its own, runs its task under a time limit and closes the
 * session whatever came of it. The fix path takes a client object from the manager, configures and
 * starts it, waits for a location object and reads the coordinates there. Failures are logged and
 * come out as "unavailable" or as no fix.
 */
#include "features/geo/linux_geo_source.h"

#include <gio/gio.h>

#include <memory>

#include "core/async/completer.h"
#include "core/async/time.h"
#include "core/diag/log.h"
#include "core/platform/private_bus.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

constexpr const char* kService = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManagerIface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClientIface = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocationIface = "org.freedesktop.GeoClue2.Location";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
// City level of the service's accuracy scale.
constexpr guint32 kCityAccuracy = 4;

using Session = PrivateBus;
using Reply = BusReply;

Task<void> connect(std::shared_ptr<Session> session, std::string address) {
  return connectPrivateBus(std::move(session), std::move(address), G_BUS_TYPE_SYSTEM);
}

Task<GVariant*> call(std::shared_ptr<Session> session, const char* path, const char* iface,
                     const char* method, GVariant* params, const GVariantType* reply) {
  return callPrivateBus(std::move(session), kService, path, iface, method, params, reply);
}

Task<GVariant*> getAll(std::shared_ptr<Session> session, const char* path, const char* iface) {
  return call(std::move(session), path, kPropsIface, "GetAll", g_variant_new("(s)", iface),
              G_VARIANT_TYPE("(a{sv})"));
}

// An object path held in a property dictionary ("a{sv}" inside the reply tuple).
std::optional<std::string> pathProperty(GVariant* reply, const char* name) {
  GVariant* dict = g_variant_get_child_value(reply, 0);
  // The lookup checks the type too, so a property of another type counts as absent. The value
  // holds its own reference, which is why the dictionary can be released first.
  GVariant* value = g_variant_lookup_value(dict, name, G_VARIANT_TYPE_OBJECT_PATH);
  g_variant_unref(dict);
  if (!value) return std::nullopt;
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return path;
}

std::optional<double> doubleProperty(GVariant* reply, const char* name) {
  GVariant* dict = g_variant_get_child_value(reply, 0);
  GVariant* value = g_variant_lookup_value(dict, name, G_VARIANT_TYPE_DOUBLE);
  g_variant_unref(dict);
  if (!value) return std::nullopt;
  double out = g_variant_get_double(value);
  g_variant_unref(value);
  return out;
}

// The path is held by reference across the await, so the caller must keep the string alive until
// the task ends.
Task<void> setProperty(std::shared_ptr<Session> session, const std::string& path, const char* name,
                       GVariant* value) {
  GVariant* reply = co_await call(session, path.c_str(), kPropsIface, "Set",
                                  g_variant_new("(ssv)", kClientIface, name, value), nullptr);
  g_variant_unref(reply);
}

// Reading the manager's properties proves that the service answers; their content is not used. The
// empty result value gives withTimeout something to return, so an answer can be told from a
// timeout.
Task<std::monostate> checkManager(std::shared_ptr<Session> session, std::string address) {
  co_await connect(session, address);
  Reply props(co_await getAll(session, kManagerPath, kManagerIface));
  co_return std::monostate{};
}

// The session is taken by value, so this frame keeps it alive even when the caller has stopped
// waiting.
Task<GeoFix> readFix(std::shared_ptr<Session> session, std::string address) {
  co_await connect(session, address);
  Reply client(co_await call(session, kManagerPath, kManagerIface, "GetClient", nullptr,
                             G_VARIANT_TYPE("(o)")));
  const gchar* raw = nullptr;
  // The path points into the reply, hence the copy into a string.
  g_variant_get(client.value, "(&o)", &raw);
  const std::string clientPath = raw;

  // GeoClue wants the desktop id set on a client before Start.
  co_await setProperty(session, clientPath, "DesktopId",
                       g_variant_new_string(std::string(deployment::kAppId).c_str()));
  co_await setProperty(session, clientPath, "RequestedAccuracyLevel",
                       g_variant_new_uint32(kCityAccuracy));

  // Listen before starting, so a location that arrives at once is not missed.
  Completer<std::string> located;
  // The callback needs a completer that outlives this frame, so it gets a heap copy that completes
  // the same wait as the local one. The subscription's destroy function frees it.
  auto* slot = new Completer<std::string>(located);
  session->signal = g_dbus_connection_signal_subscribe(
      session->conn, kService, kPropsIface, "PropertiesChanged", clientPath.c_str(), kClientIface,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        auto* slot = static_cast<Completer<std::string>*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        // The signal carries the interface, the changed properties and the names of invalidated
        // ones. A change without a Location is passed over.
        GVariant* changed = g_variant_get_child_value(params, 1);
        GVariant* value = g_variant_lookup_value(changed, "Location", G_VARIANT_TYPE_OBJECT_PATH);
        g_variant_unref(changed);
        if (!value) return;
        std::string path = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        if (path != "/") slot->complete(path);
      },
      slot,
      [](gpointer data) {
        // The subscription ends with the question: a wait still pending fails instead of
        // hanging on for ever.
        auto* slot = static_cast<Completer<std::string>*>(data);
        slot->fail(std::make_exception_ptr(BusFailure("closed")));
        delete slot;
      });

  Reply started(
      co_await call(session, clientPath.c_str(), kClientIface, "Start", nullptr, nullptr));
  // The client may have a location already, and then no change signal need follow, so the property
  // is read before waiting. The path "/" stands for no location yet, here as in the signal.
  Reply props(co_await getAll(session, clientPath.c_str(), kClientIface));
  std::optional<std::string> location = pathProperty(props.value, "Location");
  std::string locationPath;
  if (location && *location != "/") {
    locationPath = *location;
  } else {
    auto arrival = located.wait();
    locationPath = co_await std::move(arrival);
  }

  Reply where(co_await getAll(session, locationPath.c_str(), kLocationIface));
  try {
    Reply stopped(
        co_await call(session, clientPath.c_str(), kClientIface, "Stop", nullptr, nullptr));
  } catch (const BusFailure&) {
    // The fix is read; a refused stop changes nothing for us.
  }
  GeoFix fix;
  // A coordinate missing from the reply stays empty and does not fail the read.
  fix.lat = doubleProperty(where.value, "Latitude");
  fix.lon = doubleProperty(where.value, "Longitude");
  co_return fix;
}

Scheduler& schedulerOf(Scheduler* s) { return s ? *s : MainLoopScheduler::instance(); }

}  // namespace

Task<std::string> LinuxGeoSource::state() {
  auto session = std::make_shared<Session>();
  bool ok = false;
  try {
    auto check = checkManager(session, options_.busAddress);
    // A timeout gives an empty result and leaves ok false, the same as a thrown failure. An answer
    // shows just that the service is there, so the best state reported is "unknown".
    ok = (co_await withTimeout(schedulerOf(options_.scheduler), options_.stateLimitMs,
                               std::move(check)))
             .has_value();
  } catch (const std::exception&) {
    vesk::diag::caught("checking the location service");
  }
  session->close();
  co_return ok ? "unknown" : "unavailable";
}

Task<std::optional<GeoFix>> LinuxGeoSource::read(bool consented) {
  if (!consented) co_return std::nullopt;
  auto session = std::make_shared<Session>();
  std::optional<GeoFix> fix;
  try {
    auto reading = readFix(session, options_.busAddress);
    fix = co_await withTimeout(schedulerOf(options_.scheduler), options_.readLimitMs,
                               std::move(reading));
  } catch (const std::exception&) {
    vesk::diag::caught("reading the location");
  }
  // Closing also matters after a timeout, when readFix may still be waiting for a location.
  session->close();
  co_return fix;
}

Task<void> LinuxGeoSource::request() {
  // Runs a full read and drops the fix; the session and time limit are those of read.
  auto reading = read(true);
  co_await std::move(reading);
}

}  // namespace vesk
