#include "core/net/desktop_tunnel_engine.h"

#include <gio/gio.h>
#include <gio/gunixoutputstream.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/async/completer.h"
#include "core/async/time.h"
#include "core/net/tcp_probe.h"
#include "core/platform/small_file.h"
#include "vesk/deployment.h"

namespace vesk {

namespace {

constexpr const char* kPidFileName = "vesk-dovi-service-tunnel.pid";
// A process id in decimal with some blanks around it; anything longer is no pid file of ours.
constexpr size_t kPidFileMax = 64;

// Cut by `cut`: the core's end ends the write, also while something it left holds the pipe.
Task<bool> writeAndClose(GOutputStream* out, std::string data, GCancellable* cut) {
  Completer<bool> written;
  struct Ctx {
    Completer<bool> c;
    std::string data;
    GOutputStream* out;
  };
  auto* ctx = new Ctx{written, std::move(data), G_OUTPUT_STREAM(g_object_ref(out))};
  g_output_stream_write_all_async(
      ctx->out, ctx->data.data(), ctx->data.size(), G_PRIORITY_DEFAULT, cut,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* ctx = static_cast<Ctx*>(p);
        gboolean ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(src), res, nullptr, nullptr);
        g_output_stream_close_async(
            ctx->out, G_PRIORITY_DEFAULT, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
              auto* ctx = static_cast<Ctx*>(p);
              g_output_stream_close_finish(G_OUTPUT_STREAM(src), res, nullptr);
              auto c = ctx->c;
              g_object_unref(ctx->out);
              delete ctx;
              c.complete(true);
            },
            ctx);
        (void)ok;
      },
      ctx);
  co_return co_await written;
}

}  // namespace

struct DesktopTunnelEngine::Child {
  GSubprocess* process = nullptr;
  GCancellable* writeCut = g_cancellable_new();
  Signal exited;
  ~Child() {
    g_object_unref(writeCut);
    if (process) g_object_unref(process);
  }
};

DesktopTunnelEngine::DesktopTunnelEngine(std::string corePath, Scheduler& scheduler)
    : corePath_(std::move(corePath)), scheduler_(scheduler) {}

DesktopTunnelEngine::~DesktopTunnelEngine() = default;

std::string DesktopTunnelEngine::defaultCorePath() {
  std::string path(deployment::kInstallRoot);
  path.append("/runtime/xray");
  return path;
}

std::optional<std::string> DesktopTunnelEngine::installed(const std::string& corePath) {
  if (g_file_test(corePath.c_str(), G_FILE_TEST_EXISTS)) return corePath;
  return std::nullopt;
}

std::optional<std::string> DesktopTunnelEngine::pidFilePath() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir) dir = std::getenv("HOME");
  if (!dir || !*dir) return std::nullopt;
  return std::string(dir) + "/" + kPidFileName;
}

int DesktopTunnelEngine::pid() const {
  if (!child_ || !child_->process || child_->exited.isCompleted()) return 0;
  const char* id = g_subprocess_get_identifier(child_->process);
  return id ? std::atoi(id) : 0;
}

Task<bool> DesktopTunnelEngine::start(std::string config, std::vector<int> ports) {
  stopNow();
  endOrphan();
  if (ports.empty()) co_return false;

  GError* error = nullptr;
  const char* argv[] = {corePath_.c_str(), "run", "-c", "stdin:", nullptr};
  // The core's output is never read: it goes nowhere, so its pipes can never fill.
  GSubprocess* proc =
      g_subprocess_newv(argv,
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                      G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                      G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                        &error);
  if (!proc) {
    g_clear_error(&error);
    co_return false;
  }
  auto child = std::make_shared<Child>();
  child->process = proc;
  child_ = child;
  {
    auto* keep = new std::shared_ptr<Child>(child);
    g_subprocess_wait_async(
        proc, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* keep = static_cast<std::shared_ptr<Child>*>(p);
          g_subprocess_wait_finish(G_SUBPROCESS(src), res, nullptr);
          // Nobody reads the rest of the configuration now.
          g_cancellable_cancel((*keep)->writeCut);
          auto c = (*keep)->exited;
          delete keep;
          c.complete({});
        },
        keep);
  }

  // Our end only: a core that does not read makes the write wait through the loop, never
  // inside write().
  GOutputStream* in = g_subprocess_get_stdin_pipe(proc);
  g_unix_set_fd_nonblocking(g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(in)), TRUE, nullptr);
  Task<bool> written = writeAndClose(in, std::move(config), child->writeCut);
  co_await std::move(written);

  // A stop during the write has already ended this core; its pid file would only go stale.
  if (child_ != child) co_return false;
  if (auto path = pidFilePath()) {
    if (const char* id = g_subprocess_get_identifier(proc)) {
      // Private to the user, like the folder it lives in; a failure only costs the orphan check.
      g_file_set_contents_full(path->c_str(), id, -1, G_FILE_SET_CONTENTS_CONSISTENT, 0600,
                               nullptr);
    }
  }

  for (int attempt = 0; attempt < 40; ++attempt) {
    if (child_ != child) co_return false;  // stopped or replaced meanwhile
    auto exited = co_await withTimeout(scheduler_, 100, child->exited.wait());
    if (exited) {
      if (child_ == child) {
        child_.reset();
        // The process id it names is free now and may soon be someone else's.
        if (auto path = pidFilePath()) g_remove(path->c_str());
      }
      co_return false;
    }
    if (co_await net::loopbackAccepts(scheduler_, ports.front(), 200)) {
      co_return child_ == child;
    }
  }
  if (child_ == child) stopNow();
  co_return false;
}

Task<void> DesktopTunnelEngine::stop() {
  stopNow();
  co_return;
}

void DesktopTunnelEngine::stopNow() {
  auto child = std::move(child_);
  child_.reset();
  if (!child) return;
  if (!child->exited.isCompleted()) g_subprocess_send_signal(child->process, SIGTERM);
  if (auto path = pidFilePath()) g_remove(path->c_str());
}

void DesktopTunnelEngine::endOrphan() {
  auto path = pidFilePath();
  struct stat st;
  // Whatever stands there counts as the file, a dangling link too; only a small regular file is
  // read, anything else is an unreadable pid file.
  if (!path || ::lstat(path->c_str(), &st) != 0) return;
  // Read on the main loop: without waiting and without following a link, which could lead to
  // anything of the user's.
  SmallFile file = readSmallFile(*path, kPidFileMax, /*followLinks=*/false);
  if (file.status == SmallFile::Status::read) {
    const char* blanks = " \t\n\r\v\f";
    std::string s = file.text;
    s.erase(s.find_last_not_of(blanks) + 1);
    s.erase(0, s.find_first_not_of(blanks));
    char* end = nullptr;
    errno = 0;
    long pid = s.empty() ? 0 : std::strtol(s.c_str(), &end, 10);
    // A NUL inside is no blank: end stops short of the text's end and the file is invalid.
    bool number = !s.empty() && end == s.c_str() + s.size() && errno == 0;
    if (number && pid >= 1 && isOurCore(pid)) kill(static_cast<pid_t>(pid), SIGTERM);
  }
  g_remove(path->c_str());
}

bool DesktopTunnelEngine::isOurCore(long pid) const {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  std::string all = buf.str();
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    parts.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty() || parts.front() != corePath_) return false;
  for (const auto& p : parts)
    if (p == "stdin:") return true;
  return false;
}

}  // namespace vesk
