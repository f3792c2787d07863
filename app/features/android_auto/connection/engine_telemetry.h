// The journal of how engine runs of container connections went (traffic per hour and route,
// route events, the route that last received data, the end of the connection), kept in the
// preferences store so that it survives restarts, and posted to the service entry by entry.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/auth/auth_state.h"
#include "features/android_auto/connection/container_connection.h"

namespace vesk {

class Prefs;

namespace net {
class HttpClient;
}

// One stored journal entry.
struct TelemetryEntry {
  // Unix ms before which it is not posted (0: at once).
  int64_t due = 0;
  // Unix ms of its last write.
  int64_t queued = 0;
  nlohmann::ordered_json body;

  // None unless the text is an object with integer "due" and "queued" and an object "body".
  static std::optional<TelemetryEntry> decode(std::string_view text);
  std::string encode() const;
};

class DoviEngineTelemetry : public std::enable_shared_from_this<DoviEngineTelemetry> {
 public:
  // A stored entry longer than this is not read (and ages out like any other).
  static constexpr size_t kMaxEntryBytes = 1 << 20;

  struct Deps {
    std::shared_ptr<net::HttpClient> api;
    // Null: the app's store, on first use.
    Prefs* prefs = nullptr;
    Scheduler* scheduler = nullptr;
  };

  static std::shared_ptr<DoviEngineTelemetry> create(Deps deps);

  // Takes one traffic frame of a container connection into the journal.
  Task<void> observe(AuthAuthenticated auth, ContainerConnection connection, nlohmann::json frame,
                     bool force = false);
  // Writes the end of the connection's report; its hour entries become due at once.
  Task<void> close(AuthAuthenticated auth, std::optional<ContainerConnection> connection);
  // One upload pass over the account's entries, unless one runs or the backoff holds.
  Task<void> flush(AuthAuthenticated auth);

  // For tests and the owner's checks.
  int64_t backoffUntil() const { return backoffUntil_; }
  bool flushing() const { return flushing_; }

 private:
  explicit DoviEngineTelemetry(Deps deps);
  Prefs& prefs();
  Task<void> chain(std::function<void()> work);
  void saveEntry(const std::string& reportKey, const std::string& suffix,
                 const nlohmann::ordered_json& extra, int64_t due);
  Task<void> runFlush(AuthAuthenticated auth);
  Task<void> removeUnchanged(std::string key, std::string text);

  Deps deps_;
  Scheduler& scheduler_;
  Prefs* prefs_ = nullptr;
  // Storage tasks run one after another: each waits for the end of the one before.
  Signal tail_;
  bool flushing_ = false;
  int64_t backoffUntil_ = 0;
  std::optional<std::string> reportKey_;
  std::optional<std::string> presenceRoute_;
  int64_t lastWrite_ = 0;
  int64_t eventSeq_ = -1;
  std::map<int64_t, std::string> hoursWritten_;
  std::optional<nlohmann::ordered_json> body_;
  int64_t account_ = 0;
  bool closed_ = false;
};

}  // namespace vesk
