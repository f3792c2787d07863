/*
 * Derives the current network link from the kernel's routing tables, sysfs and NetworkManager. The
 * IPv4 default route is tried first and IPv6 only if there is none. The chosen interface then
 * gives the transport and, together with its gateway and connection id, the identity that is
 * hashed or otherwise turned into the link id by qualityId. Where no plain link can be named, the
 * result is the fallback link, but an unreadable table throws.
 */
#include "features/android_auto/adaptive/network_identity.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/platform/child_process.h"

namespace vesk {

namespace {

// Far beyond any desktop's tables; a larger file is not read at all.
constexpr size_t kMaxTableBytes = 16 * 1024 * 1024;
// A connection id is a UUID; anything longer is not one.
constexpr size_t kMaxNmcliOutput = 4096;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The fields are views into the line, so the table text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A final newline adds no empty line: "a\nb\n" gives two lines. These too are views into the text.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A whole number in the base; anything else (empty, a sign, other characters, too large)
// reads as 0, as the tables' readers have always treated an unreadable column.
uint64_t number(std::string_view s, int base) {
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 0;
    }
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently to a
    // small, wrong value.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return 0;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

// Only the name is folded to lower case, so the prefix must be given in lower case.
bool lowerStartsWith(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_tolower(name[i]) != prefix[i]) return false;
  }
  return true;
}

// The name becomes part of a sysfs path and an nmcli argument, so a slash, a space or an overlong
// name is refused.
bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return g_ascii_isalnum(c) || c == '_' || c == '.' || c == '-'; });
}

struct Candidate {
  uint64_t metric;
  DefaultRoute route;
};

std::optional<DefaultRoute> best(std::vector<Candidate> rows) {
  if (rows.empty()) return std::nullopt;
  // The lowest metric wins. The sort is stable, so among equal metrics the row listed first in the
  // table is taken.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Candidate& a, const Candidate& b) { return a.metric < b.metric; });
  return rows.front().route;
}

// The whole file, or nullopt when it does not exist; other read failures and an oversized
// file throw.
std::optional<std::string> readTable(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    // A missing table is kept apart from a failed read because a system without IPv6 has no
    // ipv6_route file.
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error("Cannot read " + path);
  }
  std::string text;
  char buffer[8192];
  size_t n;
  // Files under /proc report no useful size, so the text is read in chunks to the end and the
  // limit is checked as it grows.
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    text.append(buffer, n);
    if (text.size() > kMaxTableBytes) throw std::runtime_error("Routing table too large: " + path);
  }
  if (std::ferror(file.get())) throw std::runtime_error("Cannot read " + path);
  return text;
}

std::vector<std::string> interfaceNames(const std::string& dir) {
  GError* error = nullptr;
  GDir* d = g_dir_open(dir.c_str(), 0, &error);
  if (!d) {
    std::string message = error ? error->message : "Cannot list " + dir;
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  std::vector<std::string> names;
  while (const char* name = g_dir_read_name(d)) names.emplace_back(name);
  // The names were copied into strings above, because GLib owns the entries it returns and they do
  // not outlive the directory handle.
  g_dir_close(d);
  return names;
}

// NetworkManager's connection id of the interface, or none when nmcli is missing, fails,
// takes longer than its limit or answers something that is not UTF-8.
Task<std::optional<std::string>> connectionId(const NetworkPaths& paths, std::string interface) {
  if (!g_file_test(paths.nmcli.c_str(), G_FILE_TEST_EXISTS)) co_return std::nullopt;
  ChildOptions options;
  options.outputCap = kMaxNmcliOutput;
  options.utf8 = true;
  options.limitMs = paths.nmcliLimitMs;
  Scheduler& scheduler = paths.scheduler ? *paths.scheduler : MainLoopScheduler::instance();
  // A failure to start an nmcli that exists reaches the caller.
  ChildProcess nmcli({paths.nmcli, "-g", "GENERAL.CON-UUID", "device", "show", interface},
                     std::move(options), scheduler);
  Task<ChildResult> finished = nmcli.finish();
  ChildResult result = co_await std::move(finished);
  // Any unsuccessful run gives no id, and the link's identity is then made without one.
  if (result.exitCode != 0 || !result.output) co_return std::nullopt;
  co_return std::string(trim(*result.output));
}

}  // namespace

// Compares prefixes without regard to case, so "tun0" and "WG-home" both match.
bool isVpnLikeInterface(std::string_view name) {
  for (std::string_view prefix : {"tun", "tap", "wg", "vesk", "ppp", "tailscale", "vpn"}) {
    if (lowerStartsWith(name, prefix)) return true;
  }
  return false;
}

std::optional<DefaultRoute> ipv4DefaultRoute(std::string_view table, bool beneathTunnels) {
  std::vector<Candidate> rows;
  auto all = lines(table);
  // Starts at 1 because the IPv4 table begins with a header row.
  for (size_t i = 1; i < all.size(); ++i) {
    auto f = fields(all[i]);
    // Column 1 is the destination, all zeros for a default route, and column 3 the hexadecimal
    // flags, where 0x1 means the route is up.
    if (f.size() < 8 || f[1] != "00000000" || (number(f[3], 16) & 0x1) == 0) continue;
    if (beneathTunnels && isVpnLikeInterface(f[0])) continue;
    // The IPv4 metric is decimal, and the gateway stays as the table's raw hexadecimal text. Of
    // two default routes with metrics 600 and 100, the second is chosen.
    rows.push_back({number(f[6], 10), {std::string(f[0]), std::string(f[2])}});
  }
  return best(std::move(rows));
}

std::optional<DefaultRoute> ipv6DefaultRoute(std::string_view table, bool beneathTunnels) {
  std::vector<Candidate> rows;
  // This table has no header, so its first line is already a route.
  for (std::string_view line : lines(table)) {
    auto f = fields(line);
    if (f.size() < 10 || f[0] != "00000000000000000000000000000000" || f[1] != "00" ||
        f[9] == "lo") {
      continue;
    }
    uint64_t flags = number(f[8], 16);
    // 0x200 marks a reject route, which matches the default destination but carries no traffic.
    if ((flags & 0x1) == 0 || (flags & 0x200) != 0) continue;
    if (beneathTunnels && isVpnLikeInterface(f[9])) continue;
    // The metric is hexadecimal here, unlike in the IPv4 table: 00000400 means 1024.
    rows.push_back({number(f[5], 16), {std::string(f[9]), std::string(f[4])}});
  }
  return best(std::move(rows));
}

// The paths are taken by value, so the root reference and the argument to connectionId stay valid
// while the coroutine is suspended.
Task<QualityLink> readQualityLink(NetworkPaths paths, bool beneathTunnels) {
  const std::string& root = paths.root;
  auto v4 = readTable(root + "/proc/net/route");
  if (!v4) throw std::runtime_error("Cannot read " + root + "/proc/net/route");
  std::optional<DefaultRoute> route = ipv4DefaultRoute(*v4, beneathTunnels);
  if (!route) {
    if (auto v6 = readTable(root + "/proc/net/ipv6_route")) {
      route = ipv6DefaultRoute(*v6, beneathTunnels);
    }
  }
  if (!route) co_return QualityLink::fallback();
  // Unless the caller asks for the link beneath tunnels, a VPN-like interface that merely exists
  // gives the fallback, even if the default route does not use it.
  if (!beneathTunnels) {
    for (const auto& name : interfaceNames(root + "/sys/class/net")) {
      if (isVpnLikeInterface(name)) co_return QualityLink::fallback();
    }
  }
  if (!validInterfaceName(route->interface)) co_return QualityLink::fallback();

  std::string transport;
  if (g_file_test((root + "/sys/class/net/" + route->interface + "/wireless").c_str(),
                  G_FILE_TEST_IS_DIR)) {
    transport = "wifi";
  } else if (route->interface.starts_with("ww") || route->interface.starts_with("rmnet")) {
    transport = "cellular";
  } else {
    // Whatever is neither wireless nor named like a mobile modem counts as ethernet.
    transport = "ethernet";
  }

  // The gateway and connection id tell apart networks reached through the same interface. Without
  // an id, two networks with equal interface and gateway get the same identity.
  std::string identity = route->interface + "/" + route->gateway;
  Task<std::optional<std::string>> reading = connectionId(paths, route->interface);
  if (auto id = co_await std::move(reading)) identity += "/" + *id;

  QualityLink link;
  link.adapter = route->interface;
  link.transport = transport;
  link.linkId = qualityId(identity);
  link.interface = route->interface;
  link.usable = true;
  co_return link;
}

}  // namespace vesk
