// The app's diagnostics: GLib's structured log under the domain "vesk-app", readable with
// G_MESSAGES_DEBUG=vesk-app or in the journal. A failure that is caught and not shown to the
// user still leaves a line here.
#pragma once

#include <exception>
#include <string_view>

namespace vesk::diag {

// Where a line was written from. std::source_location is not there for every compiler that
// builds this code (the fuzzing build's clang lacks it); the builtins behind it are.
class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE(),
                                       const char* function = __builtin_FUNCTION()) noexcept {
    return SourcePlace(file, line, function);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  constexpr SourcePlace(const char* file, unsigned line, const char* function) noexcept
      : file_(file), line_(line), function_(function) {}
  const char* file_;
  unsigned line_;
  const char* function_;
};

// An expected failure (no network, a time limit, the service saying no): debug level.
void expected(std::string_view what, SourcePlace where = SourcePlace::current());

// Something that should not happen: warning level.
void unexpected(std::string_view what, SourcePlace where = SourcePlace::current());

// The exception being handled; call it inside a catch block. `operation` names what failed, in
// a few plain words ("reading the sign-in methods"), and leads the line. Network, time-limit
// and service failures go out at debug level with their kind, anything else as a warning with
// its type. Only the kind is written, never an exception's text: that may quote a document, a
// URL or a header, and with them a token or a code.
void caught(std::string_view operation, SourcePlace where = SourcePlace::current());

// The same for a failure that was kept for later (a task's outcome); nothing when empty.
void caught(std::string_view operation, const std::exception_ptr& failure,
            SourcePlace where = SourcePlace::current());

}  // namespace vesk::diag
