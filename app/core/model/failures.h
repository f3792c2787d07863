// General failures that cross module borders. Their messages name what was wrong, never a
// value that was read (a value may be a token).
#pragma once

#include <stdexcept>
#include <string>

namespace vesk {

// An operation found the app in a state where it cannot go on (an expected value is missing,
// a service is unavailable).
struct StateFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text or value did not have the form it must have.
struct FormatFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A JSON answer lacked a required member or held one of another type.
struct JsonTypeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The preferences store refused a write (the store keeps its old content).
struct PrefsWriteFailure : std::runtime_error {
  explicit PrefsWriteFailure(const std::string& key)
      : std::runtime_error("Preference \"" + key + "\" could not be saved") {}
};

}  // namespace vesk
