// Helpers for tests that run in a network namespace of their own.
#pragma once

namespace vesk::testing {

// Brings the namespace's loopback interface up; false when that is not allowed.
bool bringUpLoopback();

}  // namespace vesk::testing
