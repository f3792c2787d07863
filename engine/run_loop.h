// The engine's run: request lines in, a fetched profile, a running core, state and traffic lines
// out, and always "disconnected" as the last line.
#pragma once

#include "engine/cancellation.h"
#include "engine/clock.h"
#include "engine/core.h"
#include "engine/fetcher.h"
#include "engine/io.h"
#include "engine/mailbox.h"
#include "engine/request.h"

namespace vesk::engine {

inline constexpr std::int64_t kFrameMaxAgeMs = 3000;

// The loop task alone: takes requests from the queue until the run ends, then stops the core,
// writes the last lines and cancels the run.
void runSession(const Cancellation& run, Mailbox<ProfileRequest>& requests, ByteWriter& output,
                const Fetcher& fetch, CoreStarter& cores, Clock& clock);

// Returns when the run has ended and "disconnected" has been written (or the output is gone).
// The request reader reads inputFd on a thread of its own, which has ended on return.
void runWithFetcher(const Cancellation& run, int inputFd, ByteWriter& output, const Fetcher& fetch,
                    CoreStarter& cores, Clock& clock);

}  // namespace vesk::engine
