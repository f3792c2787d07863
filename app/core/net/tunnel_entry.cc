/*
 * Turns untyped JSON into checked tunnel entries and entries into the core's configuration. Both
 * sources, the fetched document and the built-in rows, go through TunnelEntry::fromJson, so the
 * same field checks apply to each. serviceTunnelConfig checks nothing itself: it relies on those
 * checks and on ports given in the order of the entries.
 */
#include "core/net/tunnel_entry.h"

#include <arpa/inet.h>

#include <set>
#include <string_view>

#include "common/json_read.h"
#include "common/text.h"
#include "vesk/deployment.h"

namespace vesk {

namespace {

using nlohmann::ordered_json;

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The name ends up in the core's "in-" and "out-" tags, which the short lowercase alphabet keeps
// plain.
bool validName(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s)
    if (!isLowerAlnum(c) && c != '-') return false;
  return true;
}

// An IP address (v4 or v6) that is neither loopback nor link-local.
bool validHost(const std::string& s) {
  // inet_pton accepts numeric addresses only, so a host name fails both attempts and is refused.
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127) return false;     // 127.0.0.0/8
    if ((a >> 16) == 0xA9FE) return false;  // 169.254.0.0/16
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) return false;
    // An IPv4-mapped address carries the same rules as its IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      const uint8_t* b = v6.s6_addr;
      if (b[12] == 127) return false;
      if (b[12] == 169 && b[13] == 254) return false;
    }
    return true;
  }
  return false;
}

// A lowercase DNS name with at least one dot: "a.example" passes, while "localhost" and
// "A.example" do not.
bool validSni(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  bool dot = false;
  for (char c : s) {
    if (c == '.')
      dot = true;
    else if (!isLowerAlnum(c) && c != '-')
      return false;
  }
  return dot;
}

// 43 characters of the URL-safe base64 alphabet, which is what 32 bytes take without padding: 256
// bits at 6 per character, rounded up.
bool validPbk(std::string_view s) {
  if (s.size() != 43) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Up to 8 bytes as lowercase hex, hence the even length: "ab12" passes and "ab1" does not. An
// empty id passes too.
bool validSid(std::string_view s) {
  if (s.size() > 16 || s.size() % 2 != 0) return false;
  for (char c : s)
    if (!isLowerHexChar(c)) return false;
  return true;
}

// Lowercase hex in groups of 8-4-4-4-12, with the dashes at indices 8, 13, 18 and 23.
bool validUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isLowerHexChar(s[i])) return false;
  }
  return true;
}

// Keeps empty pieces: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece. The
// views point into `s`, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

// Nothing is repaired or defaulted: one missing or invalid field refuses the whole entry. The port
// range is checked before the cast to int.
std::optional<TunnelEntry> TunnelEntry::fromJson(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto port = json::readInt(v, "port");
  auto name = json::readString(v, "name"), host = json::readString(v, "host"),
       sni = json::readString(v, "sni"), pbk = json::readString(v, "pbk"),
       sid = json::readString(v, "sid"), uuid = json::readString(v, "uuid");
  if (!port || !name || !host || !sni || !pbk || !sid || !uuid) return std::nullopt;
  if (*port < 1 || *port > 65535) return std::nullopt;
  if (!validName(*name) || !validHost(*host) || !validSni(*sni) || !validPbk(*pbk) ||
      !validSid(*sid) || !validUuid(*uuid))
    return std::nullopt;
  return TunnelEntry{*name, *host, *sni, *pbk, *sid, *uuid, static_cast<int>(*port)};
}

ordered_json TunnelEntry::toJson() const {
  ordered_json o;
  o["name"] = name;
  o["host"] = host;
  o["port"] = port;
  o["sni"] = sni;
  o["pbk"] = pbk;
  o["sid"] = sid;
  o["uuid"] = uuid;
  return o;
}

// All or nothing: one bad entry or repeated name refuses the list, and the caller falls back to
// the built-in one. Names must be unique because they form the core's tags and the keys of the
// cooldown map.
std::optional<std::vector<TunnelEntry>> tunnelEntriesFrom(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  // A missing version compares unequal to 1 and is refused as well.
  if (json::readInt(doc, "v") != 1) return std::nullopt;
  auto list = doc.find("entries");
  if (list == doc.end() || !list->is_array() || list->empty() || list->size() > 8)
    return std::nullopt;
  std::vector<TunnelEntry> out;
  std::set<std::string> names;
  for (const auto& item : *list) {
    auto entry = TunnelEntry::fromJson(item);
    if (!entry || !names.insert(entry->name).second) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

const std::vector<TunnelEntry>& builtinTunnelEntries() {
  static const std::vector<TunnelEntry> entries = [] {
    std::vector<TunnelEntry> out;
    for (auto row : split(deployment::kTunnelEntries, ';')) {
      auto f = split(row, '|');
      // Skips rows of another shape, such as the empty piece after a trailing ';'. Unlike in a
      // fetched list, a bad row is dropped and the others stay.
      if (f.size() != 6) continue;
      nlohmann::json j = {
          {"name", f[0]}, {"host", f[1]}, {"port", std::stoi(std::string(f[2]))}, {"sni", f[3]},
          {"pbk", f[4]},  {"sid", f[5]},  {"uuid", deployment::kTunnelUserId}};
      if (auto e = TunnelEntry::fromJson(j)) out.push_back(std::move(*e));
    }
    return out;
  }();
  return entries;
}

// Gives each entry its own local HTTP inbound, tied by a rule to its own outbound, so choosing a
// port chooses the entry. Entries a and b give in-a to out-a, in-b to out-b, and a final rule that
// drops the rest.
std::string serviceTunnelConfig(const std::vector<TunnelEntry>& entries,
                                const std::vector<int>& ports) {
  ordered_json inbounds = ordered_json::array();
  ordered_json outbounds = ordered_json::array();
  ordered_json rules = ordered_json::array();
  ordered_json allIn = ordered_json::array();
  // "full:" matches the exact host name, not its subdomains.
  const std::string apiRule = "full:" + std::string(deployment::kApiHost);
  const std::string downloadRule = "full:" + std::string(deployment::kDownloadHost);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::string in = "in-" + e.name, out = "out-" + e.name;
    ordered_json inbound;
    inbound["tag"] = in;
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = i < ports.size() ? ports[i] : 0;
    inbound["protocol"] = "http";
    inbound["settings"] = ordered_json::object();
    inbounds.push_back(inbound);

    ordered_json user;
    user["id"] = e.uuid;
    user["encryption"] = "none";
    user["flow"] = "xtls-rprx-vision";
    ordered_json server;
    server["address"] = e.host;
    server["port"] = e.port;
    server["users"] = ordered_json::array({user});
    ordered_json reality;
    reality["serverName"] = e.sni;
    reality["fingerprint"] = "chrome";
    reality["publicKey"] = e.pbk;
    reality["shortId"] = e.sid;
    ordered_json stream;
    stream["network"] = "tcp";
    stream["security"] = "reality";
    stream["realitySettings"] = reality;
    ordered_json outbound;
    outbound["tag"] = out;
    outbound["protocol"] = "vless";
    outbound["settings"]["vnext"] = ordered_json::array({server});
    outbound["streamSettings"] = stream;
    outbounds.push_back(outbound);

    ordered_json rule;
    rule["type"] = "field";
    rule["inboundTag"] = ordered_json::array({in});
    // A rule applies only when all its conditions match, so a local program using the port for
    // another host or port falls through to the drop rule.
    rule["domain"] = ordered_json::array({apiRule, downloadRule});
    rule["port"] = "443";
    rule["outboundTag"] = out;
    rules.push_back(rule);
    allIn.push_back(in);
  }
  ordered_json drop;
  drop["tag"] = "drop";
  drop["protocol"] = "blackhole";
  outbounds.push_back(drop);
  // Must stay last, because the first matching rule wins. Without it, unmatched traffic would
  // leave through the first outbound, the core's default, which is the first entry's.
  ordered_json last;
  last["type"] = "field";
  last["inboundTag"] = allIn;
  last["outboundTag"] = "drop";
  rules.push_back(last);

  ordered_json config;
  config["log"]["loglevel"] = "none";
  config["inbounds"] = inbounds;
  config["outbounds"] = outbounds;
  config["routing"]["domainStrategy"] = "AsIs";
  config["routing"]["rules"] = rules;
  return config.dump();
}

}  // namespace vesk
