// The engine's program on the desktop: a clean process state, the ending signals, and one run
// on standard input and output.
#pragma once

#include "engine/core.h"
#include "engine/fetcher.h"

namespace vesk::engine {

// Runs the engine once and gives its exit status. Clears the environment first: the engine
// runs as root and takes nothing from the caller but its request lines.
int runDesktop(const Fetcher& fetch, CoreStarter& cores);

}  // namespace vesk::engine
