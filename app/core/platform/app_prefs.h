// The process-wide preferences store of the app.
#pragma once

#include "core/platform/prefs.h"

namespace vesk {

// The app's store: the file store at FilePrefs::defaultPath(), opened on first use, unless a
// test put another store in its place. Main loop only.
Prefs& appPrefs();

// Makes `prefs` the app's store (not owned; it must outlive its use); nullptr goes back to
// the file store.
void overrideAppPrefs(Prefs* prefs);

}  // namespace vesk
