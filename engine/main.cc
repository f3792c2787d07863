// vesk-engine: the privileged tunnel engine. It takes no arguments; any argument ends it with
// status 2 before anything is read or written.
#include <stdlib.h>
#include <unistd.h>

#include "engine/deployed_api.h"
#include "engine/desktop_cores.h"
#include "engine/fetch.h"
#include "engine/main_desktop.h"

int main(int argc, char**) {
  if (argc > 1) return 2;
  // Nothing the caller put in the environment may steer a root process: drop it before any
  // library is set up.
  clearenv();
  const vesk::engine::DoviApiClient client = vesk::engine::newDoviAPIClient();
  vesk::engine::DesktopCores cores(vesk::engine::deployedCoreTimings());
  int status = vesk::engine::runDesktop(
      [&client](const vesk::engine::Cancellation& cancel,
                const vesk::engine::ProfileRequest& request) {
        return vesk::engine::fetch(client, cancel, request);
      },
      cores);
  // Health checks that lost a race may still be winding down on their own threads; nothing of
  // ours needs tearing down, so leave without running exit handlers under them.
  _exit(status);
}
