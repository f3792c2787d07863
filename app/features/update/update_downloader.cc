#include "features/update/update_downloader.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>
#include <variant>

#include "common/text.h"
#include "core/async/completer.h"
#include "core/diag/log.h"
#include "core/net/http_client.h"
#include "core/net/service_tunnel.h"
#include "features/update/file_digest.h"
#include "features/update/update_folder.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::system_error fileError(const std::string& what, const fs::path& path, int error = errno) {
  return std::system_error(error, std::generic_category(), what + " " + path.string());
}

// The length of the plain file `name` in the folder; none when there is no such file.
std::optional<int64_t> plainFileSize(const UpdateFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void removeIfPresent(const UpdateFolder& folder, const std::string& name) {
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    throw fileError("Could not delete", folder.path() / name);
  }
}

// Deletes every plain file in the folder but those named in `keep`; links and folders stay,
// and nothing is reached through a link. A file that cannot be deleted is left.
void keepOnly(const UpdateFolder& folder, const std::string& keep1, const std::string& keep2) {
  int listed = ::dup(folder.fd());
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!dir) {
    const int error = errno;
    if (listed >= 0) ::close(listed);
    throw fileError("Could not list", folder.path(), error);
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == keep1 || name == keep2) continue;
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) ::unlinkat(folder.fd(), name.c_str(), 0);
  }
  ::closedir(dir);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool isHex64(std::string_view s) { return isLowerHex(s, 64); }

// The partial file of one receive: opened when the answer's head is accepted, written chunk
// by chunk, closed in every case.
struct PartialWrite {
  std::shared_ptr<UpdateFolder> folder;
  std::string name;
  fs::path path;
  int64_t size = 0;
  int64_t resumeFrom = 0;
  int fd = -1;
  int64_t have = 0;
  std::exception_ptr failure;

  ~PartialWrite() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool head(int status, const net::HttpHeaders& headers) {
    close();
    if (status != 200 && status != 206) {
      failure = std::make_exception_ptr(
          net::HttpError(net::HttpErrorKind::badResponse, "status " + std::to_string(status)));
      return false;
    }
    int64_t start = 0;
    if (status == 206) {
      const std::string expected = "bytes " + std::to_string(resumeFrom) + "-" +
                                   std::to_string(size - 1) + "/" + std::to_string(size);
      if (headers.get("content-range") != expected) {
        failure = std::make_exception_ptr(UpdateDownloadException("invalid content range"));
        return false;
      }
      start = resumeFrom;
    }
    // No symlink is followed: the package is only ever written inside the updates folder.
    fd = ::openat(folder->fd(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, start) != 0 || ::lseek(fd, start, SEEK_SET) != start) {
      failure = std::make_exception_ptr(fileError("Could not write", path));
      close();
      return false;
    }
    have = start;
    return true;
  }

  bool chunk(std::string_view data) {
    if (fd < 0) return false;
    have += static_cast<int64_t>(data.size());
    if (have > size) {
      failure = std::make_exception_ptr(UpdateDownloadException("longer than the manifest says"));
      return false;
    }
    if (!writeAll(fd, data)) {
      failure = std::make_exception_ptr(fileError("Could not write", path));
      return false;
    }
    return true;
  }
};

// Failures after which the mirror is worth a try: the network, the server's answer.
bool mirrorMayHelp(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const net::HttpError&) {
    return true;
  } catch (const UpdateDownloadException&) {
    return true;
  } catch (...) {
    vesk::diag::caught("downloading the update");
    return false;
  }
}

}  // namespace

UpdateDownloader::UpdateDownloader(fs::path cacheDir, std::shared_ptr<net::HttpClient> client,
                                   std::string folder, net::HttpLimits limits)
    : cacheDir_(std::move(cacheDir)),
      client_(std::move(client)),
      folder_(std::move(folder)),
      limits_(limits) {}

net::HttpLimits UpdateDownloader::downloadLimits() {
  net::HttpLimits limits;
  limits.connect = seconds(15);
  limits.receive = seconds(60);
  limits.stall = seconds(60);
  limits.body = seconds(900);
  return limits;
}

fs::path UpdateDownloader::target(const UpdateFile& file) const {
  auto known = packageNameFor("linux") == file.name || packageNameFor("linux_rpm") == file.name ||
               packageNameFor("windows") == file.name;
  if (!known || !isHex64(file.sha256)) throw std::invalid_argument("not a package entry");
  std::string name = file.sha256.substr(0, 16);
  name.append("-").append(file.name);
  return cacheDir_ / name;
}

fs::path UpdateDownloader::partial(const UpdateFile& file) const {
  fs::path t = target(file);
  t += ".part";
  return t;
}

namespace {

// The SHA-256 of what `open` gives, in lower-case hex. Hashing a package of up to 1 GiB would
// hold the main loop up for seconds: a worker opens and reads the file and touches only the
// job (which keeps what `open` needs alive); the result comes back on the main loop.
Task<std::string> shaOf(std::function<int()> open, fs::path shown) {
  struct Job {
    std::function<int()> open;
    std::string hex;
    int error = 0;
    Signal done;
  };
  auto job = std::make_shared<Job>();
  job->open = std::move(open);
  std::thread([job] {
    int fd = job->open();
    if (fd < 0) {
      job->error = errno;
    } else {
      auto hex = sha256OfFd(fd);
      job->error = hex ? 0 : EIO;
      job->hex = hex.value_or("");
      ::close(fd);
    }
    auto* box = new std::shared_ptr<Job>(job);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<Job>*>(data))->done.complete({});
          return G_SOURCE_REMOVE;
        },
        box, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  }).detach();
  co_await job->done;
  if (job->error) throw fileError("Could not read", shown, job->error);
  co_return job->hex;
}

Task<std::string> shaIn(std::shared_ptr<UpdateFolder> folder, std::string name) {
  fs::path shown = folder->path() / name;
  return shaOf(
      [folder, name] {
        return ::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      },
      std::move(shown));
}

}  // namespace

Task<std::string> UpdateDownloader::sha(fs::path file) {
  return shaOf([file] { return ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }, file);
}

Task<fs::path> UpdateDownloader::fetch(UpdateFile file, CancelToken token, std::string mirrorUrl) {
  const std::string targetName = target(file).filename().string();
  const std::string partialName = partial(file).filename().string();
  // Opened once and used by descriptor: a link put anywhere on the way later changes nothing.
  std::shared_ptr<UpdateFolder> folder;
  try {
    folder = std::make_shared<UpdateFolder>(UpdateFolder::open(cacheDir_, /*create=*/true));
  } catch (const UpdateFolderError& e) {
    g_warning("update download refused: %s", e.what());
    throw;
  }
  // The folder keeps only the current package and its partial file.
  keepOnly(*folder, targetName, partialName);

  if (plainFileSize(*folder, targetName) == file.size &&
      co_await shaIn(folder, targetName) == file.sha256) {
    co_return folder->path() / targetName;
  }

  std::exception_ptr first;
  try {
    co_return co_await receive(folder, folder_ + file.name, file, token);
  } catch (...) {
    first = std::current_exception();
  }
  if (token.cancelled() || !mirrorMayHelp(first)) std::rethrow_exception(first);
  try {
    std::rethrow_exception(first);
  } catch (const std::exception& e) {
    g_debug("update download: the download host failed (%s); trying the mirror", e.what());
  }
  removeIfPresent(*folder, partialName);
  co_return co_await receive(folder, std::move(mirrorUrl), file, token);
}

Task<fs::path> UpdateDownloader::receive(std::shared_ptr<UpdateFolder> folder, std::string url,
                                         UpdateFile file, CancelToken token) {
  const std::string partialName = partial(file).filename().string();
  const std::string targetName = target(file).filename().string();
  auto write = std::make_shared<PartialWrite>();
  write->folder = folder;
  write->name = partialName;
  write->path = folder->path() / partialName;
  write->size = file.size;
  int64_t have = 0;
  if (auto size = plainFileSize(*folder, partialName)) {
    have = *size;
  } else {
    // Whatever else sits under that name (a link, a folder) is not ours to follow.
    struct stat st {};
    if (::fstatat(folder->fd(), partialName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      removeIfPresent(*folder, partialName);
    }
  }
  if (have >= file.size) {
    removeIfPresent(*folder, partialName);
    have = 0;
  }
  write->resumeFrom = have;

  net::HttpRequest request;
  request.url = url;
  request.limits = limits_;
  request.cancel = token;
  if (have >= 1) request.headers.set("range", "bytes=" + std::to_string(have) + "-");
  request.acceptStatus = [](int status) { return status == 200 || status == 206; };
  request.sink = std::make_shared<net::BodySink>();
  request.sink->head = [write](int status, const net::HttpHeaders& headers) {
    return write->head(status, headers);
  };
  request.sink->chunk = [write](std::string_view data) { return write->chunk(data); };

  std::exception_ptr failed;
  try {
    co_await client_->send(std::move(request));
  } catch (...) {
    failed = std::current_exception();
  }
  write->close();
  // The sink's own reason tells more than the transfer that it stopped.
  if (failed)
    std::rethrow_exception(write->failure && !token.cancelled() ? write->failure : failed);
  if (write->have != file.size) throw UpdateDownloadException("incomplete");

  if (co_await shaIn(folder, partialName) != file.sha256) {
    removeIfPresent(*folder, partialName);
    throw UpdateDownloadException("checksum mismatch");
  }
  if (::renameat(folder->fd(), partialName.c_str(), folder->fd(), targetName.c_str()) != 0) {
    throw fileError("Could not rename", write->path);
  }
  co_return folder->path() / targetName;
}

std::optional<fs::path> updateCacheDir(const char* xdgCacheHome, const char* home) {
  // An empty or relative setting counts as unset, as the base-directory rules say.
  fs::path base;
  if (xdgCacheHome && xdgCacheHome[0] == '/') {
    base = xdgCacheHome;
  } else if (home && home[0] == '/') {
    base = fs::path(home) / ".cache";
  } else {
    return std::nullopt;
  }
  return base / "vesk-dovi" / "updates";
}

std::shared_ptr<net::HttpClient> updateDio() {
  ServiceTunnel& tunnel = ServiceTunnel::instance();
  auto client = tunnel.createHttpClient();
  client->addHandler(std::make_shared<TunnelFallbackInterceptor>(tunnel));
  return client;
}

}  // namespace vesk::update
