// A gnome-keyring daemon on a private session bus, for one test or benchmark process alone, so
// parallel runs never share a keyring or a bus. GIO and libsecret keep their session-bus
// connection for the whole process, so a process uses at most one of these.
#pragma once

#include <gio/gio.h>

#include <string>

namespace vesk::testing {

class PrivateKeyring {
 public:
  PrivateKeyring();
  // Ends the daemon and the bus and removes the folder.
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Starts the bus and points this process's DBUS_SESSION_BUS_ADDRESS at it, before anything
  // here touches the session bus. The bus starts no services on demand.
  bool startBus();
  // Starts the daemon, unlocked, and waits until it owns its name.
  bool startKeyring();
  // Ends the daemon; the bus stays and starts nothing in its place.
  void stopKeyring();

  const std::string& root() const { return root_; }
  const std::string& busAddress() const { return address_; }

 private:
  std::string root_;
  std::string address_;
  GSubprocess* bus_ = nullptr;
  GSubprocess* keyring_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace vesk::testing
