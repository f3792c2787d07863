// Failure reports: which code the VPN controller failed with, told to the service without
// credentials so that failures can be counted per platform and app version.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/async/scheduler.h"
#include "core/async/task.h"

namespace vesk {

namespace net {
class HttpClient;
}

// The lower-cased code when it has the shape of a failure code (a letter, then 1 to 47
// lower-case letters, digits or underscores), else none.
std::optional<std::string> vpnFailureCode(const std::string& code);

// Posts the code; never throws, gives up after 10 s, and sends nothing for a code without the
// shape. A failed report is not repeated.
Task<void> reportVpnFailure(std::shared_ptr<net::HttpClient> client, std::string code,
                            Scheduler& scheduler = MainLoopScheduler::instance());

}  // namespace vesk
