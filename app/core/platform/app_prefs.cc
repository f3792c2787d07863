/*
 * Checks the override on every call, so one set before first use leaves the file store unbuilt.
 */
#include "core/platform/app_prefs.h"

#include "core/platform/file_prefs.h"

namespace vesk {

namespace {
Prefs* overridden = nullptr;
}  // namespace

Prefs& appPrefs() {
  if (overridden) return *overridden;
  static FilePrefs store(FilePrefs::defaultPath());
  return store;
}

void overrideAppPrefs(Prefs* prefs) { overridden = prefs; }

}  // namespace vesk
