/*
 * Opens a TCP connection to a loopback port with GIO and turns its callback into an awaited bool,
 * with a scheduler timer as the limit.
 */
#include "core/net/tcp_probe.h"

#include <gio/gio.h>

#include "core/async/completer.h"

namespace vesk::net {

Task<bool> loopbackAccepts(Scheduler& scheduler, int port, int64_t limitMs) {
  // Checked before the cast to guint16, which would turn 65537 into port 1.
  if (port < 1 || port > 65535) co_return false;
  Completer<bool> done;
  GCancellable* cancel = g_cancellable_new();
  GSocketClient* client = g_socket_client_new();
  struct Ctx {
    Completer<bool> c;
  };
  auto* ctx = new Ctx{done};
  g_socket_client_connect_to_host_async(
      client, "127.0.0.1", static_cast<guint16>(port), cancel,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* ctx = static_cast<Ctx*>(p);
        GSocketConnection* conn =
            g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(src), res, nullptr);
        const bool connected = conn != nullptr;
        if (conn) {
          g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
          g_object_unref(conn);
        }
        auto c = ctx->c;
        delete ctx;
        c.complete(connected);
      },
      ctx);
  // Cancelling still runs the callback, with no connection, so the wait ends with false. The timer
  // holds a bare pointer and must be cancelled before the unref below.
  TimerId timer = scheduler.after(limitMs, [cancel] { g_cancellable_cancel(cancel); });
  bool ok = co_await done;
  scheduler.cancel(timer);
  g_object_unref(cancel);
  g_object_unref(client);
  co_return ok;
}

}  // namespace vesk::net
