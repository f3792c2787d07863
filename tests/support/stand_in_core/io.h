#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::standin {

// Reads the descriptor until end of input; nullopt on a read error.
std::optional<std::string> ReadAll(int fd);

// Writes every byte (retrying short writes); false on error.
bool WriteAll(int fd, std::string_view bytes);

// Writes one line with its line feed in a single write, so concurrent lines never interleave.
void WriteLine(int fd, std::string_view line);

bool WriteFile(const std::string& path, std::string_view bytes);
std::optional<std::string> ReadFile(const std::string& path);

// Milliseconds of the wall clock and of the monotonic clock.
int64_t WallMs();
int64_t MonoMs();

std::vector<std::string> Split(std::string_view text, char separator);

// A whole decimal integer (optional leading '-'), nothing else.
std::optional<int64_t> ParseInt(std::string_view text);

// The value of an environment variable, empty when unset.
std::string Env(const char* name);

}  // namespace vesk::standin
