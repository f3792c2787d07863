// Whether a tray host currently shows a status-notifier item of a given process: asked of the
// desktop's status-notifier watcher over the session bus. The app hides its window on close
// only when this holds, so that a hidden window can always be brought back.
#pragma once

#include <cstdint>
#include <string>

#include "core/async/task.h"

namespace vesk {

class Scheduler;

struct TrayItemCheckOptions {
  // Empty: the session bus.
  std::string busAddress;
  // The whole check, connection included.
  int64_t limitMs = 2000;
  // Null: the main loop.
  Scheduler* scheduler = nullptr;
};

// False on any failure and at the end of the limit; never throws an ordinary failure.
Task<bool> linuxTrayItemRegistered(int64_t pid, TrayItemCheckOptions options = {});

// The bus name of a registered item text: the text up to its first "@" or "/".
std::string trayItemBusName(const std::string& item);

}  // namespace vesk
