// A stand-in status-notifier watcher on a bus of the test's own: it owns
// "org.kde.StatusNotifierWatcher", registers items and answers the property reads at
// "/StatusNotifierWatcher", as scripted (also with the wrong type, an error, or not at all).
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/main_loop.h"

namespace vesk::test {

class FakeWatcher {
 public:
  struct Script {
    // Never answers a property read.
    bool silent = false;
    // Answers a property read with an error reply.
    bool errorReply = false;
    // "IsStatusNotifierHostRegistered"; none leaves it out. A string puts a text in its place.
    std::optional<bool> hostRegistered = true;
    bool hostAsString = false;
    // "RegisteredStatusNotifierItems" with the signature "s" instead of "as".
    bool itemsAsString = false;
    bool itemsMissing = false;
    // A fixed list; none lists what registered.
    std::optional<std::vector<std::string>> items;
  };

  explicit FakeWatcher(std::string busAddress);
  FakeWatcher(std::string busAddress, Script script);
  ~FakeWatcher();
  FakeWatcher(const FakeWatcher&) = delete;
  FakeWatcher& operator=(const FakeWatcher&) = delete;

  // Connects and owns the name (runs the default main context meanwhile); false when that
  // failed.
  bool start();
  // Closes its connection, which gives the name up.
  void stop();

  Script& script();
  // What items registered, as a watcher lists them: a bus name, or the sender followed by
  // the object path the item gave.
  const std::vector<std::string>& registered() const;
  int registrations() const;
  // Property reads seen so far (counted also when not answered).
  int propertyReads() const;
  // The sender of the last property read.
  std::string lastCaller() const;
  std::string uniqueName() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A private message bus (dbus-daemon) for one test; stopped when this goes away.
class PrivateBusDaemon {
 public:
  PrivateBusDaemon();
  ~PrivateBusDaemon();
  PrivateBusDaemon(const PrivateBusDaemon&) = delete;
  PrivateBusDaemon& operator=(const PrivateBusDaemon&) = delete;

  // Empty when the daemon could not start.
  const std::string& address() const { return address_; }
  int pid() const;

 private:
  std::string root_;
  std::string address_;
  GSubprocess* daemon_ = nullptr;
};

}  // namespace vesk::test
