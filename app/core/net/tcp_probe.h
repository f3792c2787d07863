// A plain TCP reachability check on the loopback address.
#pragma once

#include <cstdint>

#include "core/async/scheduler.h"
#include "core/async/task.h"

namespace vesk::net {

// true when 127.0.0.1:port accepts a TCP connection within limitMs; the connection is closed
// at once.
Task<bool> loopbackAccepts(Scheduler& scheduler, int port, int64_t limitMs);

}  // namespace vesk::net
