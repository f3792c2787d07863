// One download of a release package into the app's updates folder: resumes a partial file,
// checks size and SHA-256, and falls back from the download host to the mirror.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/async/cancel.h"
#include "core/async/task.h"
#include "core/net/http_types.h"
#include "features/update/update_manifest.h"

namespace vesk::net {
class HttpClient;
}

namespace vesk::update {

class UpdateFolder;

// A download that the server's answer spoiled; the mirror may still have it.
class UpdateDownloadException : public std::runtime_error {
 public:
  explicit UpdateDownloadException(const std::string& message)
      : std::runtime_error("UpdateDownloadException: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// What the download notifier needs of a downloader (tests give a fake).
class UpdateFetcher {
 public:
  virtual ~UpdateFetcher() = default;
  // The verified package file, or throws: an UpdateDownloadException, an HttpError (a
  // cancelled token included), an UpdateFolderError for a folder that may not hold a
  // package, or a std::system_error for the file system.
  virtual Task<std::filesystem::path> fetch(UpdateFile file, CancelToken token,
                                            std::string mirrorUrl) = 0;
};

class UpdateDownloader final : public UpdateFetcher {
 public:
  // `folder`: the download folder's address, ending in "/".
  UpdateDownloader(std::filesystem::path cacheDir, std::shared_ptr<net::HttpClient> client,
                   std::string folder, net::HttpLimits limits = downloadLimits());

  // Connect 15 s, headers 60 s, at most 60 s without data; the body as long as the attempt.
  static net::HttpLimits downloadLimits();

  Task<std::filesystem::path> fetch(UpdateFile file, CancelToken token,
                                    std::string mirrorUrl) override;

  // "<first 16 of the SHA-256>-<package name>" in the cache folder; throws std::invalid_argument
  // for an entry that is not a known package with a valid digest, so nothing from outside
  // ever names another path.
  std::filesystem::path target(const UpdateFile& file) const;
  std::filesystem::path partial(const UpdateFile& file) const;
  const std::filesystem::path& cacheDir() const { return cacheDir_; }

  // The SHA-256 of the file's bytes in lower-case hex, read in pieces off the main loop;
  // throws std::system_error when it cannot be read.
  static Task<std::string> sha(std::filesystem::path file);

 private:
  Task<std::filesystem::path> receive(std::shared_ptr<UpdateFolder> folder, std::string url,
                                      UpdateFile file, CancelToken token);

  std::filesystem::path cacheDir_;
  std::shared_ptr<net::HttpClient> client_;
  std::string folder_;
  net::HttpLimits limits_;
};

// $XDG_CACHE_HOME (or $HOME/.cache) followed by "/vesk-dovi/updates"; none without either.
std::optional<std::filesystem::path> updateCacheDir(const char* xdgCacheHome, const char* home);

// The download client: made by the service tunnel, so the download host is reached through
// it while an entry is healthy, with the tunnel's one repeat.
std::shared_ptr<net::HttpClient> updateDio();

}  // namespace vesk::update
