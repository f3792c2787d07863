#include "features/update/update_downloader.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include "common/text.h"
#include "core/async/completer.h"
#include "core/diag/log.h"
#include "core/net/http_client.h"
#include "core/net/service_tunnel.h"
#include "features/update/file_digest.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::system_error fileError(const std::string& what, const fs::path& path, int error = errno) {
  return std::system_error(error, std::generic_category(), what + " " + path.string());
}

// The length of a plain file; none when there is no such file.
std::optional<int64_t> plainFileSize(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void removeIfPresent(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw fileError("Could not delete", path);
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
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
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

Task<std::string> UpdateDownloader::sha(fs::path file) {
  struct Job {
    fs::path path;
    std::string hex;
    int error = 0;
    Signal done;
  };
  auto job = std::make_shared<Job>();
  job->path = std::move(file);
  // Hashing a package of up to 1 GiB would hold the main loop up for seconds; the worker
  // touches only the job, and the result comes back on the main loop.
  std::thread([job] {
    int fd = ::open(job->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
  if (job->error) throw fileError("Could not read", job->path, job->error);
  co_return job->hex;
}

Task<fs::path> UpdateDownloader::fetch(UpdateFile file, CancelToken token, std::string mirrorUrl) {
  const fs::path targetPath = target(file);
  const fs::path partialPath = partial(file);
  if (g_mkdir_with_parents(cacheDir_.c_str(), 0700) != 0) {
    throw fileError("Could not create", cacheDir_);
  }
  // The folder keeps only the current package and its partial file.
  std::error_code listError;
  for (const auto& entry : fs::directory_iterator(cacheDir_, listError)) {
    std::error_code ignored;
    if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored)) continue;
    if (entry.path() == targetPath || entry.path() == partialPath) continue;
    fs::remove(entry.path(), ignored);
  }
  if (listError) throw std::system_error(listError, "Could not list " + cacheDir_.string());

  if (plainFileSize(targetPath) == file.size && co_await sha(targetPath) == file.sha256) {
    co_return targetPath;
  }

  std::exception_ptr first;
  try {
    co_return co_await receive(folder_ + file.name, file, token);
  } catch (...) {
    first = std::current_exception();
  }
  if (token.cancelled() || !mirrorMayHelp(first)) std::rethrow_exception(first);
  try {
    std::rethrow_exception(first);
  } catch (const std::exception& e) {
    g_debug("update download: the download host failed (%s); trying the mirror", e.what());
  }
  removeIfPresent(partialPath);
  co_return co_await receive(std::move(mirrorUrl), file, token);
}

Task<fs::path> UpdateDownloader::receive(std::string url, UpdateFile file, CancelToken token) {
  const fs::path partialPath = partial(file);
  auto write = std::make_shared<PartialWrite>();
  write->path = partialPath;
  write->size = file.size;
  int64_t have = 0;
  if (auto size = plainFileSize(partialPath)) {
    have = *size;
  } else {
    // Whatever else sits under that name (a link, a folder) is not ours to follow.
    std::error_code ignored;
    if (fs::is_symlink(fs::symlink_status(partialPath, ignored))) removeIfPresent(partialPath);
  }
  if (have >= file.size) {
    removeIfPresent(partialPath);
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

  if (co_await sha(partialPath) != file.sha256) {
    removeIfPresent(partialPath);
    throw UpdateDownloadException("checksum mismatch");
  }
  const fs::path targetPath = target(file);
  if (::rename(partialPath.c_str(), targetPath.c_str()) != 0) {
    throw fileError("Could not rename", partialPath);
  }
  co_return targetPath;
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
