/*
 * Launches a core as a child process and holds the caller until its adapter is up, the core ends,
 * the caller cancels or a time limit passes. Three pipes carry configuration, output and errors,
 * and CoreProcess takes over the parent's ends. One waiter wakes the loop for both the core's end
 * and the cancellation. Started cores are remembered weakly under a mutex, so killAll can reach
 * those still alive.
 */
#include "engine/desktop_cores.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/adapter.h"
#include "engine/child_unix.h"
#include "engine/waiter.h"

namespace vesk::engine {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    // Both ends close on exec, so another program started by this process does not inherit them
    // and hold a pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void closeBoth() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

CoreStart plainError(std::string text) { return {nullptr, {}, std::move(text)}; }
CoreStart classed(std::string_view cls) { return {nullptr, std::string(cls), {}}; }

}  // namespace

std::optional<std::filesystem::path> ownProgramFolder() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty() || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

DesktopCores::DesktopCores(CoreTimings timings, FolderLocator locate, AdapterCheck adapterUp)
    : timings_(timings), locate_(std::move(locate)), adapterUp_(std::move(adapterUp)) {}

CoreStart DesktopCores::startCore(const Cancellation& cancel, std::string_view configuration) {
  // An adapter that is already up would satisfy the looks in the loop below before the new core
  // made its own, so this comes before any launch.
  if (adapterUp_()) return classed("adapter_busy");

  std::optional<std::filesystem::path> folder = locate_();
  if (!folder) return plainError("engine program file not found");
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    in.closeBoth();
    out.closeBoth();
    err.closeBoth();
    return plainError("core output pipe unavailable");
  }

  ChildSpec spec;
  spec.program = (*folder / kCoreProgramName).string();
  spec.args = {"run", "-format", "json", "-config", "stdin:"};
  spec.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
              "XRAY_LOCATION_ASSET=" + folder->string(), "VESK_APP_STATS_STREAM=1"};
  spec.workDir = folder->string();
  spec.stdinFd = in.read;
  spec.stdoutFd = out.write;
  spec.stderrFd = err.write;
  std::string launchError;
  // The child's ends are closed here whether or not the launch worked. A write end kept open in
  // this process would stop the core's readers from seeing the end of its output.
  std::unique_ptr<ChildProcess> child = ChildProcess::start(spec, &launchError);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  if (!child) {
    ::close(in.write);
    ::close(out.read);
    ::close(err.read);
    return classed("core_launch");
  }

  auto core = std::make_shared<CoreProcess>(std::move(child), in.write, out.read, err.read,
                                            std::string(configuration), timings_, clock_);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(started_, [](const auto& w) { return w.expired(); });
    started_.push_back(core);
  }

  auto waiter = std::make_shared<Waiter>();
  Listeners::Id endedSub = core->ended().subscribe(waiter->notifier());
  Listeners::Id cancelSub = cancel.subscribe(waiter->notifier());
  auto release = [&] {
    core->ended().unsubscribe(endedSub);
    cancel.unsubscribe(cancelSub);
  };

  const std::int64_t timerAt = clock_.nowMs() + timings_.adapterWaitMs;
  std::int64_t tickAt = clock_.nowMs() + timings_.tickMs;
  bool readyBefore = false;
  for (;;) {
    // Checked first, so a core that died reports its own class rather than a timeout. The error
    // reader has finished before the end is raised, so the class is settled by now.
    if (core->ended().raised()) {
      release();
      std::string cls = core->failureClass();
      return classed(cls.empty() ? std::string_view("core_exit") : std::string_view(cls));
    }
    if (cancel.done(clock_)) {
      release();
      core->stop();
      return plainError(cancel.cancelled() ? "core start cancelled" : "core start cut off");
    }
    const std::int64_t now = clock_.nowMs();
    if (now >= timerAt) {
      release();
      core->stop();
      return classed("adapter_timeout");
    }
    if (now >= tickAt) {
      bool ready = adapterUp_();
      // Two looks in a row must succeed: with a 130 ms tick, ready at 130 and 260 returns the core
      // at the second, while ready, not ready, ready keeps waiting.
      if (ready && readyBefore) {
        release();
        return {core, {}, {}};
      }
      readyBefore = ready;
      tickAt += timings_.tickMs;
      continue;
    }
    std::int64_t wakeAt = std::min(tickAt, timerAt);
    if (auto deadline = cancel.deadlineMs()) wakeAt = std::min(wakeAt, *deadline);
    clock_.wait(*waiter, wakeAt);
  }
}

void DesktopCores::killAll() {
  std::vector<std::shared_ptr<CoreProcess>> live;
  {
    // Strong references are taken under the lock and the signals sent after it, so no core is
    // destroyed between being found and being killed.
    std::lock_guard lock(mutex_);
    for (const auto& w : started_) {
      if (auto core = w.lock()) live.push_back(std::move(core));
    }
  }
  for (const auto& core : live) core->kill();
}

}  // namespace vesk::engine
