/*
 * Splits a byte span into consecutive DER elements without descending into their contents; one
 * malformed element makes the list and single-element helpers reject the whole input.
 */
#include "common/der.h"

namespace vesk::der {

std::string_view message(Error error) {
  switch (error) {
    case Error::kTruncated:
      return "Truncated DER";
    case Error::kInvalidLength:
      return "Invalid DER length";
    case Error::kInvalidExtent:
      return "Invalid DER extent";
  }
  return "Invalid DER";
}

std::optional<Element> Reader::next() {
  // Clean end and failure both return nothing, so a caller must check error() afterwards; a
  // failure is final.
  if (error_ || rest_.empty()) return std::nullopt;
  auto failWith = [this](Error e) {
    error_ = e;
    rest_ = {};
    return std::nullopt;
  };
  if (rest_.size() < 2) return failWith(Error::kTruncated);
  const std::uint8_t tag = rest_[0];
  const std::uint8_t first = rest_[1];
  std::size_t pos = 2;
  std::uint64_t length = first;
  if (first >= 0x80) {
    const std::size_t n = first - 0x80u;
    // The indefinite form (0x80) is refused, as are lengths of over four bytes.
    if (n == 0 || n > 4 || rest_.size() - pos < n) return failWith(Error::kInvalidLength);
    length = 0;
    // Big-endian: 82 01 00 gives n = 2, length 256, and the contents start at offset 4.
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | rest_[pos + i];
    pos += n;
  }
  // Compare against what is left rather than adding to pos, so no length can wrap around.
  if (length > rest_.size() - pos) return failWith(Error::kInvalidExtent);
  Element element{tag, rest_.subspan(pos, static_cast<std::size_t>(length))};
  rest_ = rest_.subspan(pos + static_cast<std::size_t>(length));
  return element;
}

std::optional<std::vector<Element>> elements(std::span<const std::uint8_t> bytes, Error* error) {
  Reader reader(bytes);
  std::vector<Element> out;
  while (auto element = reader.next()) out.push_back(*element);
  if (auto e = reader.error()) {
    if (error) *error = *e;
    return std::nullopt;
  }
  return out;
}

std::optional<Element> single(std::span<const std::uint8_t> bytes) {
  auto all = elements(bytes);
  // Empty input parses to zero elements and fails here, as do trailing bytes.
  if (!all || all->size() != 1) return std::nullopt;
  return all->front();
}

}  // namespace vesk::der
