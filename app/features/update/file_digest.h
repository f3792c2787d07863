// SHA-256 of a file's bytes, read in pieces so a large package never sits in memory.
#pragma once

#include <optional>
#include <string>

namespace vesk::update {

// Lower-case hex of the SHA-256 of everything left to read from fd; none on a read error.
std::optional<std::string> sha256OfFd(int fd);

}  // namespace vesk::update
