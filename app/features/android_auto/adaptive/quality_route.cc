/*
 * Reduces a JSON profile to the routes that can be measured, each with its tag, its technology and
 * two ids. An outbound that lacks a needed part is skipped, while a profile that is not a JSON
 * object throws. The technology decides where host and port come from: an endpoint line inside a
 * text, the settings themselves, or the single entry of a server list. The host is lower-cased and
 * freed of brackets before the ids are made, so different spellings of one host give equal ids.
 */
#include "features/android_auto/adaptive/quality_route.h"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>

#include "common/hash.h"
#include "common/json_read.h"

namespace vesk {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Endpoint {
  std::string host;
  std::string port;
};

// One line against: optional space, "Endpoint" (any case), "=", then "[...]" or a run without
// ":" and space, ":", digits, optional space, end.
std::optional<Endpoint> endpointLine(std::string_view line) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < line.size() && isSpace(line[i])) ++i;
  };
  skipSpace();
  constexpr std::string_view kWord = "endpoint";
  // The loop below reads eight characters without looking at the end of the line, so they have to
  // be there.
  if (line.size() - i < kWord.size()) return std::nullopt;
  for (char w : kWord) {
    if (g_ascii_tolower(line[i++]) != w) return std::nullopt;
  }
  skipSpace();
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  skipSpace();
  // The rest after the host: ":", digits, optional space, nothing else.
  auto portAfter = [&](size_t at) -> std::optional<std::string> {
    // Takes the position just after the host. The digits are returned as text; whether they make a
    // valid port is judged later.
    if (at >= line.size() || line[at] != ':') return std::nullopt;
    size_t start = ++at;
    while (at < line.size() && isDigit(line[at])) ++at;
    if (at == start) return std::nullopt;
    std::string digits(line.substr(start, at - start));
    while (at < line.size() && isSpace(line[at])) ++at;
    if (at != line.size()) return std::nullopt;
    return digits;
  };
  if (i < line.size() && line[i] == '[') {
    size_t close = line.find(']', i + 1);
    // At least one character must stand between the brackets, and the brackets stay part of the
    // host. A form that does not fit falls through to the plain run, which starts again from the
    // same position.
    if (close != std::string_view::npos && close > i + 1) {
      if (auto port = portAfter(close + 1)) {
        return Endpoint{std::string(line.substr(i, close + 1 - i)), *port};
      }
    }
  }
  // The run ends at the first ":", so a host that contains colons must be in brackets: "1:2:3"
  // fails, because another ":" follows the digits.
  size_t start = i;
  while (i < line.size() && line[i] != ':' && !isSpace(line[i])) ++i;
  if (i == start) return std::nullopt;
  if (auto port = portAfter(i)) return Endpoint{std::string(line.substr(start, i - start)), *port};
  return std::nullopt;
}

std::optional<Endpoint> firstEndpoint(std::string_view text) {
  size_t start = 0;
  // A start equal to the size is valid and gives an empty last line. Likewise "\r\n" gives an
  // empty line in between, which matches nothing.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (auto e = endpointLine(line)) return e;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> decimalPort(const std::string& digits) {
  // Eighteen digits always fit in an int64_t, so stoll cannot overflow. endpointLine has already
  // made sure that there is at least one digit.
  if (digits.size() > 18) return std::nullopt;
  return std::stoll(digits);
}

std::string lower(const std::string& text) {
  gchar* down = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = down ? down : text;
  g_free(down);
  return out;
}

std::optional<std::string> techOf(const std::string& protocol) {
  // Two names change on the way: "hysteria" becomes "hysteria2" and "veskawg" becomes "awg31". The
  // new name goes into the route key, so altering one changes the keys of its routes.
  if (protocol == "vless") return "vless";
  if (protocol == "hysteria") return "hysteria2";
  if (protocol == "shadowsocks") return "shadowsocks";
  if (protocol == "veskawg") return "awg31";
  return std::nullopt;
}

}  // namespace

std::vector<QualityRoute> QualityRoute::parse(std::string_view profile) {
  auto doc = json::parse(profile);
  if (!doc || !doc->is_object()) throw std::invalid_argument("The profile is not a JSON object");
  std::vector<QualityRoute> routes;
  const nlohmann::json* outbounds = json::member(*doc, "outbounds");
  if (!outbounds || !outbounds->is_array()) return routes;
  std::set<std::string> keys;
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    auto tag = json::readString(outbound, "tag");
    const nlohmann::json* settings = json::member(outbound, "settings");
    if (!tag || tag->empty() || tag->starts_with("last-") || !settings || !settings->is_object()) {
      continue;
    }
    auto protocol = json::readString(outbound, "protocol");
    auto tech = protocol ? techOf(*protocol) : std::nullopt;
    if (!tech) continue;

    std::optional<std::string> host;
    std::optional<int64_t> port;
    if (*tech == "awg31") {
      auto text = json::readString(*settings, "profile");
      auto endpoint = text ? firstEndpoint(*text) : std::nullopt;
      if (!endpoint) continue;
      host = endpoint->host;
      port = decimalPort(endpoint->port);
    } else if (*tech == "hysteria2") {
      host = json::readString(*settings, "address");
      port = json::readInt(*settings, "port");
    } else {
      const nlohmann::json* list = json::member(*settings, *tech == "vless" ? "vnext" : "servers");
      // A list with two servers has no single address to measure, so such an outbound is left out.
      if (!list || !list->is_array() || list->size() != 1 || !(*list)[0].is_object()) continue;
      host = json::readString((*list)[0], "address");
      port = json::readInt((*list)[0], "port");
    }
    if (!host || host->empty() || !port || *port < 1 || *port > 65535) continue;
    std::string h = lower(*host);
    if (h.starts_with("[")) h.erase(0, 1);
    if (h.ends_with("]")) h.pop_back();

    std::string network;
    if (const nlohmann::json* stream = json::member(outbound, "streamSettings");
        stream && stream->is_object()) {
      // An absent and a null network both leave the text empty and so share a key. A value that is
      // not a string is used in its JSON form.
      if (const nlohmann::json* n = json::member(*stream, "network"); n && !n->is_null()) {
        network = lower(n->is_string() ? n->get<std::string>() : json::dump(*n));
      }
    }
    QualityRoute route;
    route.tag = *tag;
    route.tech = *tech;
    // Host A.example, port 443 and network "WS" under vless give the text
    // "vless|a.example|443|ws". The address id is made from the host alone, so routes to one host
    // share it across ports and technologies.
    route.key = qualityId(*tech + "|" + h + "|" + std::to_string(*port) + "|" + network);
    route.addressId = qualityId(h);
    // The first outbound with a key is kept; a later one with the same key is dropped even when
    // its tag differs.
    if (!keys.insert(route.key).second) continue;
    routes.push_back(std::move(route));
  }
  return routes;
}

}  // namespace vesk
