// Helpers the harnesses share: the fuzz input as text, and a byte stream that hands it out in
// chunks whose size the input's first byte chooses, so framing meets every split.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/io.h"

namespace vesk::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

class ChunkedInput final : public engine::ByteReader {
 public:
  // The first byte picks the chunk size (1 to 256); the rest is the stream.
  explicit ChunkedInput(std::string_view input) {
    if (input.empty()) return;
    chunk_ = static_cast<std::uint8_t>(input[0]) + 1u;
    rest_ = input.substr(1);
  }
  ssize_t read(char* buffer, std::size_t size) override {
    if (rest_.empty()) return 0;
    std::size_t n = std::min({size, chunk_, rest_.size()});
    std::memcpy(buffer, rest_.data(), n);
    rest_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }

 private:
  std::size_t chunk_ = 1;
  std::string_view rest_;
};

}  // namespace vesk::fuzz
