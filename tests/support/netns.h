// Helpers for tests that run in a network namespace of their own.
#pragma once

#include <string>

namespace vesk::testing {

// Brings the namespace's loopback interface up; false when that is not allowed.
bool bringUpLoopback();

// True when the interface exists and is up.
bool interfaceIsUp(const std::string& name);

// Sends one ICMP echo request to the IPv4 address (needs a raw socket, so root); false when it
// could not be sent.
bool sendEchoRequest(const std::string& address);

}  // namespace vesk::testing
