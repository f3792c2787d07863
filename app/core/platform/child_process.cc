#include "core/platform/child_process.h"

#include <gio/gio.h>

#include <memory>

#include "core/async/completer.h"

namespace vesk {
namespace {

std::vector<const char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<const char*> out;
  for (const auto& a : argv) out.push_back(a.c_str());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Task<int> runToExit(std::vector<std::string> argv) {
  if (argv.empty()) co_return -1;
  auto args = cArgv(argv);
  GError* error = nullptr;
  GSubprocess* process =
      g_subprocess_newv(args.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                      G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                        &error);
  if (!process) {
    g_warning("could not start %s: %s", argv[0].c_str(), error ? error->message : "?");
    g_clear_error(&error);
    co_return -1;
  }
  auto* done = new Completer<int>();
  g_subprocess_wait_async(
      process, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completer<int>> done(static_cast<Completer<int>*>(data));
        auto* proc = G_SUBPROCESS(source);
        int status = -1;
        if (g_subprocess_wait_finish(proc, result, nullptr) && g_subprocess_get_if_exited(proc)) {
          status = g_subprocess_get_exit_status(proc);
        }
        done->complete(status);
      },
      done);
  Completer<int> waiting = *done;
  int status = co_await waiting;
  g_object_unref(process);
  co_return status;
}

bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  auto args = cArgv(argv);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD the child is started through an intermediate process
  // that exits at once, so it belongs to the system, not to the app.
  gboolean ok = g_spawn_async(nullptr, const_cast<char**>(args.data()), nullptr, G_SPAWN_DEFAULT,
                              nullptr, nullptr, nullptr, &error);
  if (!ok) {
    g_warning("could not start %s: %s", argv[0].c_str(), error ? error->message : "?");
    g_clear_error(&error);
  }
  return ok;
}

}  // namespace vesk
