// The update check: reads the release manifest from the download folder or, failing that,
// from the mirror, and decides whether it offers this machine a newer version.
// `appUpdateProvider` holds the check's outcome for the app's run.
#pragma once

#include <sigc++/signal.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/completer.h"
#include "core/async/task.h"
#include "features/update/update_manifest.h"

namespace vesk::net {
class HttpClient;
struct HttpLimits;
}  // namespace vesk::net

namespace vesk::update {

// The largest manifest read; a longer answer counts as a failed source.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// The accepted manifest of the first source that gives one, or none. onMirror runs before an
// accepted manifest from the mirror is given.
Task<std::optional<nlohmann::json>> fetchUpdateManifest(net::HttpClient& client, UpdateSites sites,
                                                        std::function<void()> onMirror = {});

// An update without a verified file: keeps its address when the package answers there, else
// moves it to the mirror's package address when that answers (at once when the manifest came
// from the mirror).
Task<AppUpdate> checkUpdateLink(net::HttpClient& client, UpdateSites sites, AppUpdate update,
                                bool fromMirror);

// Whether a package answers at url: any status from 200 to 299, or 405 (no HEAD there).
Task<bool> linkAvailable(net::HttpClient& client, std::string url);

struct UpdateCheckPorts {
  // Test mode: the check gives none without a request.
  bool testMode = false;
  std::string platform;
  std::string version;
  std::string build;
  UpdateSites sites;
  // A new client for one check (closed at its end).
  std::function<std::shared_ptr<net::HttpClient>()> makeClient;
};

// One check; every failure gives none.
Task<std::optional<AppUpdate>> checkForUpdate(UpdateCheckPorts ports);

// The check's outcome for the app's run: computed on the first read, kept, and computed
// again after invalidate(). Runs on the main loop.
class AppUpdateProvider {
 public:
  using Check = std::function<Task<std::optional<AppUpdate>>()>;

  explicit AppUpdateProvider(Check check);
  ~AppUpdateProvider();
  AppUpdateProvider(const AppUpdateProvider&) = delete;
  AppUpdateProvider& operator=(const AppUpdateProvider&) = delete;

  // The outcome of the check that runs now, or of the last one; starts the first check.
  Task<std::optional<AppUpdate>> read();
  // Starts the first check unless one ran.
  void watch();
  // The last finished outcome: none while the first check runs (or before it).
  const std::optional<std::optional<AppUpdate>>& value() const { return value_; }
  bool checking() const;
  // Starts a new check; the last outcome stays in value() until it ends.
  void invalidate();
  // Emitted when a check ends (with its outcome in value()).
  sigc::signal<void()>& signalChanged() { return changed_; }

 private:
  void start();

  Check check_;
  std::optional<Completer<std::optional<AppUpdate>>> current_;
  std::optional<std::optional<AppUpdate>> value_;
  sigc::signal<void()> changed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The app's provider: the deployment's sites, the tunnel's client, VESK_TEST_MODE.
AppUpdateProvider& appUpdateProvider();
// Tests put their own in place (not owned); null goes back to the app's.
void overrideAppUpdateProvider(AppUpdateProvider* provider);

}  // namespace vesk::update
