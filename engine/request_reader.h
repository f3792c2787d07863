// The request reader task: frames standard input into lines, checks each, and hands valid
// requests to the run loop through a one-slot queue.
#pragma once

#include <string_view>

#include "engine/cancellation.h"
#include "engine/io.h"
#include "engine/mailbox.h"
#include "engine/request.h"

namespace vesk::engine {

// The cause with which a bad line or a failed input ends the run.
inline constexpr std::string_view kInvalidRequestCause = "invalid tunnel request";

// Runs until the input ends, fails, carries an invalid line, or the run is cancelled. The end of
// input cancels the run without a cause; a bad line or a failed read with kInvalidRequestCause.
void readRequests(ByteReader& input, const Cancellation& run, Mailbox<ProfileRequest>& queue);

}  // namespace vesk::engine
