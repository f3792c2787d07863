// Starting other programs: never through a shell, always with the app's environment.
#pragma once

#include <string>
#include <vector>

#include "core/async/task.h"

namespace vesk {

// Runs argv[0] with the given arguments and waits for it on the main loop; its output is
// dropped. Gives the exit status, or -1 when it could not be started or was ended by a signal.
Task<int> runToExit(std::vector<std::string> argv);

// Starts a program that the app neither waits for nor takes down with it (it is handed to
// the system's reaper). False when it could not be started.
bool startDetached(const std::vector<std::string>& argv);

}  // namespace vesk
