/*
 * Sorts core log text into failure classes and cuts a byte stream into lines. Classifying needs a
 * failure word in a lowercase copy of the line, then an ordered table picks the class, with a
 * generic exit class as the last resort. The line writer keeps unfinished text between calls and
 * runs its handler while holding its lock.
 */
#include "engine/core_lines.h"

#include <array>
#include <initializer_list>
#include <utility>

namespace vesk::engine {
namespace {

struct ClassRow {
  std::string_view name;
  std::initializer_list<std::string_view> texts;
};

// In order: the first row with a text in the line wins.
const std::array<ClassRow, 9> kClasses = {{
    {"core_dns", {"resolvectl", "systemd-resolved", "system dns"}},
    {"core_address", {"interface address"}},
    {"core_route", {"system route", "netlink", "routing table", "route add", "add route"}},
    {"core_outbound",
     {"outbound interface", "default route not found", "falied to set interface",
      "failed to set interface"}},
    {"core_tun", {"/dev/net/tun", "create tun", "tun device", "wintun"}},
    {"core_port", {"address already in use", "only one usage of each socket address"}},
    {"core_geodata", {"geoip.dat", "geosite.dat"}},
    {"core_denied", {"permission denied", "operation not permitted", "access is denied"}},
    {"core_config",
     {"failed to load config", "failed to build", "infra/conf", "invalid config",
      "unknown config"}},
}};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string classifyCoreLine(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The core's own misspelling counts as a failure word.
  if (!contains(lower, "failed") && !contains(lower, "falied to set interface") &&
      !contains(lower, "error") && !contains(lower, "panic")) {
    return {};
  }
  // Row order settles overlaps: "failed to set interface address: permission denied" also fits
  // core_outbound and core_denied, but core_address stands earlier and is returned.
  for (const ClassRow& row : kClasses) {
    for (std::string_view text : row.texts) {
      if (contains(lower, text)) return std::string(row.name);
    }
  }
  if (contains(lower, "failed to start") || contains(lower, "panic")) {
    return std::string(kCoreExitClass);
  }
  return {};
}

std::size_t LineWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  buffer_.append(bytes);
  std::size_t lf;
  // After "ab\ncd", "ab" is handed over and "cd" waits, so a later "e\n" yields "cde". The view
  // points into the buffer, so a handler must copy what it keeps.
  while ((lf = buffer_.find('\n')) != std::string::npos) {
    handler_(std::string_view(buffer_).substr(0, lf));
    buffer_.erase(0, lf + 1);
  }
  // Checked once full lines are gone, so it measures only the tail: 4096 bytes still wait, 4097 go
  // out.
  if (buffer_.size() > kMaxPendingLineBytes) {
    handler_(buffer_);
    buffer_.clear();
  }
  return bytes.size();
}

}  // namespace vesk::engine
