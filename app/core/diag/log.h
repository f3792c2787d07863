// The app's diagnostics: GLib's structured log under the domain "vesk-app", readable with
// G_MESSAGES_DEBUG=vesk-app or in the journal. A failure that is caught and not shown to the
// user still leaves a line here.
#pragma once

#include <exception>
#include <source_location>
#include <string_view>

namespace vesk::diag {

// An expected failure (no network, a time limit, the service saying no): debug level.
void expected(std::string_view what, std::source_location where = std::source_location::current());

// Something that should not happen: warning level.
void unexpected(std::string_view what,
                std::source_location where = std::source_location::current());

// The exception being handled; call it inside a catch block. Network, time-limit and service
// failures go out at debug level with their kind, anything else as a warning with its type.
// Only the kind is written, never an exception's text: that may quote a document, a URL or a
// header, and with them a token or a code.
void caught(std::source_location where = std::source_location::current());

// The same for a failure that was kept for later (a task's outcome); nothing when empty.
void caught(const std::exception_ptr& failure,
            std::source_location where = std::source_location::current());

}  // namespace vesk::diag
