/*
 * Finds out whether a newer release is on offer and keeps the answer. A check makes its own HTTP
 * client, takes the first acceptable manifest from the main address or the mirror, derives an
 * update from it and, when that update has no file, probes the download address. The provider runs
 * checks as spawned coroutines and puts a fresh completer into current_ for each. A check that
 * ends compares its own completer with that one to learn whether it is still the latest.
 */
#include "features/update/update_check.h"

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <exception>

#include "common/json_read.h"
#include "core/net/http_client.h"
#include "core/net/service_tunnel.h"
#include "vesk/deployment.h"

namespace vesk::update {
namespace {

using nlohmann::json;
using std::chrono::seconds;

net::HttpLimits checkLimits() {
  net::HttpLimits limits;
  limits.connect = seconds(10);
  limits.receive = seconds(10);
  return limits;
}

// The body of a 2xx answer, at most kMaxManifestBytes; none on any failure.
Task<std::optional<std::string>> getText(net::HttpClient& client, std::string url) {
  // Shared with the sink's callbacks, because these move away with the request and must not depend
  // on this frame's locals.
  auto text = std::make_shared<std::string>();
  auto tooLong = std::make_shared<bool>(false);
  net::HttpRequest request;
  request.url = url;
  request.limits = checkLimits();
  request.acceptStatus = [](int status) { return status >= 200 && status <= 299; };
  request.sink = std::make_shared<net::BodySink>();
  request.sink->head = [text](int, const net::HttpHeaders&) {
    // Starts again from nothing at each head, so bytes of an earlier response cannot mix with
    // those of a later one.
    text->clear();
    return true;
  };
  request.sink->chunk = [text, tooLong](std::string_view chunk) {
    // Tested before the append, so the text never exceeds the limit: a total of exactly 1048576
    // bytes passes, one more is refused. The flag only serves the log line below.
    if (text->size() + chunk.size() > kMaxManifestBytes) {
      *tooLong = true;
      return false;
    }
    text->append(chunk);
    return true;
  };
  try {
    co_await client.send(std::move(request));
  } catch (const std::exception& e) {
    g_debug("update manifest: %s: %s", url.c_str(), *tooLong ? "too long" : e.what());
    co_return std::nullopt;
  }
  co_return std::move(*text);
}

}  // namespace

Task<std::optional<json>> fetchUpdateManifest(net::HttpClient& client, UpdateSites sites,
                                              std::function<void()> onMirror) {
  const std::string sources[] = {sites.manifestUrl(), sites.mirrorManifestUrl()};
  for (int i = 0; i < 2; ++i) {
    auto text = co_await getText(client, sources[i]);
    if (!text) continue;
    auto value = vesk::json::parse(*text);
    // A manifest that arrives but cannot be parsed or accepted counts like a missing one, so the
    // mirror still gets its turn.
    if (!value || !acceptManifest(*value)) continue;
    if (i == 1 && onMirror) onMirror();
    co_return std::move(*value);
  }
  co_return std::nullopt;
}

Task<bool> linkAvailable(net::HttpClient& client, std::string url) {
  net::HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  request.limits = checkLimits();
  // Lets each status through so that it can be judged below: 404 gives false, while 405 gives
  // true.
  request.acceptStatus = [](int) { return true; };
  try {
    auto response = co_await client.send(std::move(request));
    co_return (response.status >= 200 && response.status <= 299) || response.status == 405;
  } catch (const std::exception& e) {
    g_debug("update link: %s: %s", url.c_str(), e.what());
    co_return false;
  }
}

Task<AppUpdate> checkUpdateLink(net::HttpClient& client, UpdateSites sites, AppUpdate update,
                                bool fromMirror) {
  auto name = update.platform ? packageNameFor(*update.platform) : std::nullopt;
  // Without a package name or a release version no mirror address can be formed, so the update
  // stays as it is.
  if (!name || !isReleaseVersion(update.version)) co_return update;
  AppUpdate mirrored{update.version, sites.mirrorPackageUrl(update.version, *name), std::nullopt,
                     update.platform};
  if (fromMirror) co_return mirrored;
  if (co_await linkAvailable(client, update.url)) co_return update;
  if (co_await linkAvailable(client, mirrored.url)) co_return mirrored;
  // Neither address answered; the update is still offered, with its first address.
  co_return update;
}

Task<std::optional<AppUpdate>> checkForUpdate(UpdateCheckPorts ports) {
  if (ports.testMode) co_return std::nullopt;
  std::shared_ptr<net::HttpClient> client;
  std::optional<AppUpdate> result;
  try {
    client = ports.makeClient();
    bool fromMirror = false;
    // Named before the wait: GCC 12 can destroy temporaries of a co_await expression twice.
    std::function<void()> onMirror = [&] { fromMirror = true; };
    auto fetching = fetchUpdateManifest(*client, ports.sites, onMirror);
    auto manifest = co_await std::move(fetching);
    if (manifest) {
      result = updateFrom(*manifest, ports.build, ports.platform, ports.version, ports.sites);
      // An update that already has a file, or has no platform, skips the probing.
      if (result && result->platform && !result->file) {
        auto linking = checkUpdateLink(*client, ports.sites, std::move(*result), fromMirror);
        result = co_await std::move(linking);
      }
    }
  } catch (const std::exception& e) {
    g_warning("update check: %s", e.what());
    // The update may have been moved into the link check that threw, so what is left of it must
    // not be returned.
    result.reset();
  }
  // Reached after success and failure alike; the client is null when makeClient itself threw.
  if (client) client->close();
  co_return result;
}

AppUpdateProvider::AppUpdateProvider(Check check) : check_(std::move(check)) {}

// Running checks hold their own copy of this pointer and read the flag before they touch the
// provider again.
AppUpdateProvider::~AppUpdateProvider() { *alive_ = false; }

bool AppUpdateProvider::checking() const { return current_ && !current_->isCompleted(); }

void AppUpdateProvider::watch() {
  // current_ stays set after a check has ended, so later calls start nothing.
  if (!current_) start();
}

void AppUpdateProvider::invalidate() { start(); }

Task<std::optional<AppUpdate>> AppUpdateProvider::read() {
  watch();
  // A copy, because invalidate() may replace current_ during the wait; this reader stays with the
  // check it found.
  Completer<std::optional<AppUpdate>> current = *current_;
  co_return co_await current;
}

void AppUpdateProvider::start() {
  Completer<std::optional<AppUpdate>> mine;
  current_ = mine;
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine's frame. Captures would be lost with the lambda object when start() returns.
  auto run = [](AppUpdateProvider* self, std::shared_ptr<bool> alive,
                Completer<std::optional<AppUpdate>> done) -> Task<void> {
    std::optional<AppUpdate> outcome;
    try {
      outcome = co_await self->check_();
    } catch (const std::exception& e) {
      g_warning("update check: %s", e.what());
    }
    // A check that a newer one replaced, or whose provider went, changes nothing.
    if (*alive && self->current_ && self->current_->sameAs(done)) {
      // Stored before the completer and the signal, so whoever they wake finds the new outcome in
      // value().
      self->value_ = outcome;
      done.complete(outcome);
      self->changed_.emit();
    } else {
      // Readers who wait for a replaced check still have to be released, and they get that check's
      // own outcome.
      done.complete(outcome);
    }
  };
  spawn(run(this, alive_, mine), "checking for an update");
}

namespace {
AppUpdateProvider* overridden = nullptr;
}

AppUpdateProvider& appUpdateProvider() {
  if (overridden) return *overridden;
  static AppUpdateProvider* provider = new AppUpdateProvider([]() {
    UpdateCheckPorts ports;
    ports.platform = platformKey();
    // Only the variable's presence counts, so even an empty value turns test mode on.
    ports.testMode = std::getenv("VESK_TEST_MODE") != nullptr;
    ports.version = std::string(deployment::kAppVersion);
    ports.build = std::string(deployment::kBuildNumber);
    ports.sites = UpdateSites::deployed();
    ports.makeClient = [] {
      ServiceTunnel& tunnel = ServiceTunnel::instance();
      auto client = tunnel.createHttpClient();
      client->addHandler(std::make_shared<TunnelFallbackInterceptor>(tunnel));
      return client;
    };
    return checkForUpdate(std::move(ports));
  });
  return *provider;
}

void overrideAppUpdateProvider(AppUpdateProvider* provider) { overridden = provider; }

}  // namespace vesk::update
