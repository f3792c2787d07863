// One private connection to a message bus per question, closed when the question ends however
// it ends (a time-out included, which also cuts the calls still waiting on it). A shared
// connection could not be closed without taking the app's other users of the bus with it.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/async/task.h"

namespace vesk {

struct BusFailure : std::runtime_error {
  explicit BusFailure(const std::string& message, bool remoteError = false)
      : std::runtime_error(message), remote(remoteError) {}
  // The peer answered with an error reply (as opposed to a broken or closed connection).
  bool remote;
};

struct PrivateBus {
  GDBusConnection* conn = nullptr;
  // A signal subscription on `conn`, ended with it.
  guint signal = 0;
  bool closed = false;

  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { close(); }
  // Starts the close without waiting for it.
  void close();
};

// Connects `bus` to `address`, or to the bus of `type` when the address is empty.
Task<void> connectPrivateBus(std::shared_ptr<PrivateBus> bus, std::string address, GBusType type);

// The reply of one call (owned by the caller); the reply type is checked by the bus library.
Task<GVariant*> callPrivateBus(std::shared_ptr<PrivateBus> bus, const char* destination,
                               const char* path, const char* iface, const char* method,
                               GVariant* params, const GVariantType* reply);

// Owns a reply.
struct BusReply {
  GVariant* value;
  explicit BusReply(GVariant* v) : value(v) {}
  ~BusReply() {
    if (value) g_variant_unref(value);
  }
  BusReply(const BusReply&) = delete;
  BusReply& operator=(const BusReply&) = delete;
};

}  // namespace vesk
