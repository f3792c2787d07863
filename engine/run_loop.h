// The engine's run: request lines in, a fetched profile, a running core, state and traffic lines
// out, and always "disconnected" as the last line.
#pragma once

#include "engine/cancellation.h"
#include "engine/clock.h"
#include "engine/core.h"
#include "engine/fetcher.h"
#include "engine/io.h"

namespace vesk::engine {

inline constexpr std::int64_t kFrameMaxAgeMs = 3000;

// Returns when the run has ended and "disconnected" has been written (or the output is gone).
// The request reader reads inputFd on a thread of its own, which has ended on return.
void runWithFetcher(const Cancellation& run, int inputFd, ByteWriter& output, const Fetcher& fetch,
                    CoreStarter& cores, Clock& clock);

}  // namespace vesk::engine
