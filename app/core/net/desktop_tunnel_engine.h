// Runs the service tunnel's private core as a child process and ends a core left over from an
// earlier run through a pid file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/scheduler.h"
#include "core/async/task.h"

namespace vesk {

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;
  // true when the core runs and its first port accepts connections.
  virtual Task<bool> start(std::string config, std::vector<int> ports) = 0;
  // Completes once the stop signal is sent; does not wait for the exit.
  virtual Task<void> stop() = 0;
  // Told the new active port (0: none); every port listens all the time here, so nothing to do.
  virtual void activePortChanged(int /*port*/) {}
  // false once the core that start() answered true for has ended on its own (or was stopped).
  virtual bool running() const = 0;
};

class DesktopTunnelEngine final : public TunnelEngine {
 public:
  explicit DesktopTunnelEngine(std::string corePath = defaultCorePath(),
                               Scheduler& scheduler = MainLoopScheduler::instance());
  ~DesktopTunnelEngine() override;
  DesktopTunnelEngine(const DesktopTunnelEngine&) = delete;
  DesktopTunnelEngine& operator=(const DesktopTunnelEngine&) = delete;

  static std::string defaultCorePath();
  // The core path when that file exists.
  static std::optional<std::string> installed(const std::string& corePath = defaultCorePath());
  // $XDG_RUNTIME_DIR, else $HOME (as set, even when empty) + the file name; none when empty.
  static std::optional<std::string> pidFilePath();

  Task<bool> start(std::string config, std::vector<int> ports) override;
  Task<void> stop() override;
  bool running() const override { return pid() != 0; }

  const std::string& corePath() const { return corePath_; }
  // The running core's process id, or 0.
  int pid() const;

 private:
  struct Child;
  void stopNow();
  void endOrphan();
  bool isOurCore(long pid) const;

  std::string corePath_;
  Scheduler& scheduler_;
  std::shared_ptr<Child> child_;
};

}  // namespace vesk
