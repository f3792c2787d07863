/*
 * Wraps GDBus connection set-up and method calls as coroutines. Each operation puts a heap copy of
 * its Completer in the callback's user data; the callback takes ownership of that copy and
 * completes or fails it, which resumes the awaiting coroutine. Both coroutines take the PrivateBus
 * by shared_ptr, so it outlives their waits, and connectPrivateBus has to finish before
 * callPrivateBus can succeed.
 */
#include "core/platform/private_bus.h"

#include "core/async/completer.h"

namespace vesk {
namespace {

// Consumes the error: the message is copied out before the GError is freed, and a null error gives
// "failed".
std::string takeError(GError* error) {
  std::string message = error ? error->message : "failed";
  if (error) g_error_free(error);
  return message;
}

}  // namespace

void PrivateBus::close() {
  // Set even when there is no connection yet, so a connect still in progress finds it on resuming
  // and discards its result.
  closed = true;
  if (!conn) return;
  if (signal) g_dbus_connection_signal_unsubscribe(conn, signal);
  signal = 0;
  g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
  g_object_unref(conn);
  conn = nullptr;
}

Task<void> connectPrivateBus(std::shared_ptr<PrivateBus> bus, std::string address, GBusType type) {
  if (address.empty()) {
    GError* error = nullptr;
    // Looked up synchronously, so this step blocks the calling thread; the returned string is ours
    // to free.
    gchar* found = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
    if (!found) throw BusFailure(takeError(error));
    address = found;
    g_free(found);
  }
  Completer<GDBusConnection*> done;
  auto* slot = new Completer<GDBusConnection*>(done);
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completer<GDBusConnection*>> slot(
            static_cast<Completer<GDBusConnection*>*>(data));
        GError* error = nullptr;
        GDBusConnection* conn = g_dbus_connection_new_for_address_finish(result, &error);
        if (conn) {
          slot->complete(conn);
        } else {
          slot->fail(std::make_exception_ptr(BusFailure(takeError(error))));
        }
      },
      slot);
  GDBusConnection* conn = co_await done;
  // A peer that drops the connection must not end the process.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  if (bus->closed) {
    // The question ended while connecting: nothing will use this one.
    g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
    g_object_unref(conn);
    throw BusFailure("ended");
  }
  bus->conn = conn;
}

Task<GVariant*> callPrivateBus(std::shared_ptr<PrivateBus> bus, const char* destination,
                               const char* path, const char* iface, const char* method,
                               GVariant* params, const GVariantType* reply) {
  if (!bus->conn || bus->closed) {
    // Sinks a floating reference and drops it, so params are consumed on this path just as
    // g_dbus_connection_call consumes them.
    if (params) g_variant_unref(g_variant_ref_sink(params));
    throw BusFailure("not connected");
  }
  Completer<GVariant*> done;
  auto* slot = new Completer<GVariant*>(done);
  // A timeout of -1 selects the bus library's default.
  g_dbus_connection_call(
      bus->conn, destination, path, iface, method, params, reply, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completer<GVariant*>> slot(static_cast<Completer<GVariant*>*>(data));
        GError* error = nullptr;
        GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (value) {
          slot->complete(value);
        } else {
          // Has to be read before takeError frees the error.
          const bool remote = error && g_dbus_error_is_remote_error(error);
          slot->fail(std::make_exception_ptr(BusFailure(takeError(error), remote)));
        }
      },
      slot);
  co_return co_await done;
}

}  // namespace vesk
