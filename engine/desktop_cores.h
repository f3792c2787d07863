// The engine's core starter: launches "xray" from the engine's own folder with its fixed
// arguments and environment, waits until the adapter is up, and can kill every core it started.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter.h"
#include "engine/clock.h"
#include "engine/core.h"
#include "engine/core_process.h"

namespace vesk::engine {

inline constexpr std::string_view kCoreProgramName = "xray";

// The folder of this process's program file; none when it cannot be found.
std::optional<std::filesystem::path> ownProgramFolder();

class DesktopCores final : public CoreStarter {
 public:
  using FolderLocator = std::function<std::optional<std::filesystem::path>()>;
  // Whether the core's adapter is up now; a test may look through its own.
  using AdapterCheck = std::function<bool()>;

  explicit DesktopCores(CoreTimings timings = {}, FolderLocator locate = ownProgramFolder,
                        AdapterCheck adapterUp = adapterReady);

  CoreStart startCore(const Cancellation& cancel, std::string_view configuration) override;
  void killAll() override;

 private:
  CoreTimings timings_;
  FolderLocator locate_;
  AdapterCheck adapterUp_;
  SystemClock clock_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<CoreProcess>> started_;
};

}  // namespace vesk::engine
