// The async core is header-only but for the schedulers; this unit checks the headers compile
// on their own.
#include "core/async/block_on.h"
#include "core/async/cancel.h"
#include "core/async/completer.h"
#include "core/async/single_flight.h"
#include "core/async/task.h"
#include "core/async/time.h"
