#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// A small strict DER reader: enough to walk an X.509 certificate to its extensions. The app
// and the engine both read certificates through it, so they agree on every malformed input.
namespace vesk::der {

enum class Error {
  kTruncated,      // fewer than two header bytes left
  kInvalidLength,  // indefinite length, more than four length bytes, or length bytes cut off
  kInvalidExtent,  // the content runs past the end of the bytes
};

std::string_view message(Error error);

// One element: its tag byte taken whole (multi-byte tags are not decoded) and a view of its
// content bytes.
struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
};

// Reads the elements that follow one another in a byte range, one per call to next().
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  // The next element, or none at the end of the bytes or once reading failed (see error()).
  std::optional<Element> next();
  std::optional<Error> error() const { return error_; }

 private:
  std::span<const std::uint8_t> rest_;
  std::optional<Error> error_;
};

// Every element in the bytes, or none when any of them is malformed.
std::optional<std::vector<Element>> elements(std::span<const std::uint8_t> bytes,
                                             Error* error = nullptr);

// The one element the bytes hold; none when they hold no element, more than one (trailing
// bytes included), or a malformed one.
std::optional<Element> single(std::span<const std::uint8_t> bytes);

}  // namespace vesk::der
