/*
 * Builds the JSON configuration that the core runs from a fetched profile, and compares two such
 * configurations to see whether a running core can be kept. The build parses the profile, checks
 * the sections it relies on, adds the DNS rule and outbound, puts one TUN inbound in place of the
 * profile's own and writes the result with sorted top-level keys. The comparison first uses the
 * markers in the meta block of both sides; when those cannot decide, it compares the parsed
 * content key by key.
 */
#include "engine/profile.h"

#include <arpa/inet.h>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "common/json_read.h"
#include "engine/clock.h"
#include "engine/load.h"
#include "engine/text_checks.h"

namespace vesk::engine {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kMissingConfiguration = "missing Auto configuration";

// An object with its keys in sorted order (ordered_json keeps insertion order).
ordered_json sortedObject(std::map<std::string, ordered_json> entries) {
  // Only this level is sorted. A nested value keeps the order it came with, so callers wrap each
  // level that they want sorted.
  ordered_json out = ordered_json::object();
  for (auto& [key, value] : entries) out[key] = std::move(value);
  return out;
}

bool isIpAddress(const std::string& text) {
  // Sixteen bytes hold the larger of the two results: IPv4 fills 4 of them, IPv6 all 16.
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

ordered_json tunSettings(bool v6Off) {
  ordered_json gateway = ordered_json::array({"10.67.0.1/30"});
  // The two halves together cover all of IPv4, yet each is more specific than a default route (/0)
  // and so wins over it without replacing it. The IPv6 pair below works in the same way.
  ordered_json table = ordered_json::array({"0.0.0.0/1", "128.0.0.0/1"});
  if (!v6Off) {
    gateway.push_back("fd60:4:6b65::1/126");
    table.push_back("::/1");
    table.push_back("8000::/1");
  }
  return sortedObject({{"name", kTunName},
                       {"mtu", 1500},
                       {"gateway", std::move(gateway)},
                       {"autoSystemRoutingTable", std::move(table)},
                       {"autoOutboundsInterface", "auto"},
                       {"autoSystemDnsToGateway", true}});
}

std::string trim(std::string s) {
  const char* ws = " \t\n\r\f\v";
  // Text of white space alone gives npos here, which erases everything. The next search then gives
  // npos as well, and npos + 1 wraps to 0, so the second erase does nothing to the empty string.
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The top-level keys (and the meta keys) of a configuration as dumped values.
struct Structure {
  // Being maps, both make the order of keys at their level irrelevant to the comparison.
  std::map<std::string, std::string> top;
  std::map<std::string, std::string> meta;
};

std::optional<Structure> structureOf(std::string_view configuration) {
  auto doc = vesk::json::parseOrdered(configuration);
  if (!doc || !doc->is_object()) return std::nullopt;
  Structure s;
  for (const auto& item : doc->items()) {
    if (item.key() == "meta") continue;
    s.top[item.key()] = vesk::json::dump(item.value());
  }
  if (const ordered_json* meta = vesk::json::member(*doc, "meta")) {
    // A null or absent meta leaves the map empty, just like an empty object. Any other type makes
    // the configuration unreadable, which sameRuntimeConfig treats as a difference.
    if (!meta->is_null() && !meta->is_object()) return std::nullopt;
    if (meta->is_object()) {
      for (const auto& item : meta->items()) {
        // Configurations that differ only in these two keys count as equal in the structural
        // comparison, so a new set of routes in meta does not by itself restart the core there.
        if (item.key() == "veskRouteRevision" || item.key() == "veskRoutes") continue;
        s.meta[item.key()] = vesk::json::dump(item.value());
      }
    }
  }
  return s;
}

// What the marker comparison reads from one configuration. A field that is absent keeps its
// default, so a key missing on both sides counts as equal.
struct RuntimeMeta {
  std::string inbounds;
  std::string runtime;
  bool loadQuality = false;
  std::string revision;
  std::string loadHints;
  std::string loadProbeHints;
};

// Null reads as absent; any other wrong type makes the configuration undecodable.
std::optional<RuntimeMeta> runtimeMetaOf(std::string_view configuration) {
  auto doc = vesk::json::parseOrdered(configuration);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  RuntimeMeta m;
  if (doc->is_null()) return m;
  if (const ordered_json* v = vesk::json::member(*doc, "inbounds"))
    m.inbounds = vesk::json::dump(*v);
  const ordered_json* meta = vesk::json::member(*doc, "meta");
  if (!meta || meta->is_null()) return m;
  if (!meta->is_object()) return std::nullopt;
  // The result says whether the field is acceptable, not whether it was there: a missing key gives
  // true and leaves the output empty.
  auto text = [meta](std::string_view key, std::string& out) {
    const ordered_json* v = vesk::json::member(*meta, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  if (!text("veskRuntime", m.runtime) || !text("veskRouteRevision", m.revision))
    return std::nullopt;
  if (const ordered_json* q = vesk::json::member(*meta, "veskLoadQuality"); q && !q->is_null()) {
    if (!q->is_boolean()) return std::nullopt;
    m.loadQuality = q->get<bool>();
  }
  // The hints, like the inbounds, are kept as dumped text with no check of their type, because
  // they are only compared for equality.
  if (const ordered_json* v = vesk::json::member(*meta, "veskLoadHints"))
    m.loadHints = vesk::json::dump(*v);
  if (const ordered_json* v = vesk::json::member(*meta, "veskLoadProbeHints"))
    m.loadProbeHints = vesk::json::dump(*v);
  return m;
}

}  // namespace

std::string systemDNSThroughCore(ordered_json& routing, ordered_json& outbounds) {
  ordered_json* rules =
      routing.is_object() && routing.contains("rules") ? &routing["rules"] : nullptr;
  // Checked before anything is changed, so an error leaves both arguments as they were.
  if (!rules || !rules->is_array()) return "invalid routing rules";
  // The inbound tag must equal the one the build gives the TUN inbound, and the outbound tag the
  // one set on the DNS outbound below; a change to one side alone breaks the link.
  ordered_json dnsRule = sortedObject({{"type", "field"},
                                       {"inboundTag", ordered_json::array({"tun"})},
                                       {"ip", ordered_json::array({"10.67.0.2", "fd60:4:6b65::2"})},
                                       {"port", "53"},
                                       {"outboundTag", kDnsOutboundTag}});
  rules->insert(rules->begin(), std::move(dnsRule));
  // Field order, not sorted: this outbound is written exactly as the core expects it.
  ordered_json dnsOutbound = ordered_json::object();
  dnsOutbound["tag"] = kDnsOutboundTag;
  dnsOutbound["protocol"] = "dns";
  dnsOutbound["settings"] = ordered_json::object();
  // Appended at the end, so the profile's own outbounds keep their positions and its first one
  // stays first.
  outbounds.push_back(std::move(dnsOutbound));
  return {};
}

bool ipv6Off(const std::filesystem::path& confDir) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(confDir, ec);
  // This test has to come before the one on ec: status may set ec for a path that does not exist
  // too, and the next line would then report IPv6 as on.
  if (status.type() == std::filesystem::file_type::not_found) return true;
  if (ec) return false;
  // A "1" in either folder is enough. A file that cannot be opened is skipped, and trimming lets
  // "1" with its line feed match.
  for (const char* folder : {"all", "default"}) {
    std::ifstream in(confDir / folder / "disable_ipv6");
    if (!in) continue;
    std::stringstream content;
    content << in.rdbuf();
    if (trim(content.str()) == "1") return true;
  }
  return false;
}

ConfigResult forTunnelWithHints(std::string_view body, std::string_view platform,
                                const std::vector<LoadHint>& loadHints,
                                const std::vector<LoadProbeHint>& probeHints) {
  // Reads the clock and the IPv6 state here, so that the other overload gets both as arguments.
  SystemClock clock;
  return forTunnelWithHints(body, platform, loadHints, probeHints,
                            ConfigContext{clock.nowSeconds(), ipv6Off()});
}

ConfigResult forTunnelWithHints(std::string_view body, [[maybe_unused]] std::string_view platform,
                                const std::vector<LoadHint>& loadHints,
                                const std::vector<LoadProbeHint>& probeHints,
                                const ConfigContext& context) {
  auto doc = vesk::json::parseOrdered(body);
  if (!doc || doc->is_null() || !doc->is_object()) return {{}, "invalid profile"};
  const ordered_json& profile = *doc;
  auto missing = [] { return ConfigResult{{}, std::string(kMissingConfiguration)}; };

  const ordered_json* outboundsIn = vesk::json::member(profile, "outbounds");
  const ordered_json* routingIn = vesk::json::member(profile, "routing");
  const ordered_json* inbounds = vesk::json::member(profile, "inbounds");
  const ordered_json* dns = vesk::json::member(profile, "dns");
  // An empty outbounds list counts as missing. The inbounds key may hold null but has to be
  // present.
  if (!outboundsIn || !outboundsIn->is_array() || outboundsIn->empty()) return missing();
  if (!routingIn || !routingIn->is_object()) return missing();
  if (!inbounds || !(inbounds->is_array() || inbounds->is_null())) return missing();
  if (inbounds->is_array()) {
    for (const auto& entry : *inbounds)
      if (!entry.is_object() && !entry.is_null()) return missing();
  }
  if (!dns || !dns->is_object()) return missing();
  const ordered_json* servers = vesk::json::member(*dns, "servers");
  if (servers && !servers->is_null() && !servers->is_array()) return missing();

  // At least one server must be a plain address string. A list of one address and one host name
  // counts 1 and passes; a list of only host names or objects counts 0 and is refused.
  int resolvers = 0;
  if (servers && servers->is_array()) {
    for (const auto& s : *servers)
      if (s.is_string() && isIpAddress(s.get<std::string>())) ++resolvers;
  }
  if (resolvers == 0) return {{}, "no resolver"};

  // The routing object is a map of its own: its keys are written sorted, its values unchanged.
  std::map<std::string, ordered_json> routingEntries;
  for (const auto& item : routingIn->items()) routingEntries[item.key()] = item.value();
  // Only the rules are lifted out for the DNS step and then put back into the map. Without a
  // "rules" key this object stays empty, and the step reports the error.
  ordered_json routing = ordered_json::object();
  if (auto it = routingEntries.find("rules"); it != routingEntries.end())
    routing["rules"] = it->second;
  ordered_json outbounds = *outboundsIn;
  if (std::string error = systemDNSThroughCore(routing, outbounds); !error.empty())
    return {{}, error};
  routingEntries["rules"] = std::move(routing["rules"]);

  std::map<std::string, ordered_json> inbound{
      {"tag", "tun"}, {"protocol", "tun"}, {"port", 0}, {"settings", tunSettings(context.ipv6Off)}};
  // Of the profile's inbounds only the sniffing settings of the first one are carried over.
  if (inbounds->is_array() && !inbounds->empty()) {
    if (const ordered_json* sniffing = vesk::json::member((*inbounds)[0], "sniffing"))
      inbound["sniffing"] = *sniffing;
  }

  std::map<std::string, ordered_json> config;
  config["inbounds"] = ordered_json::array({sortedObject(std::move(inbound))});
  config["outbounds"] = std::move(outbounds);
  config["routing"] = sortedObject(std::move(routingEntries));
  config["dns"] = *dns;
  config["log"] = sortedObject({{"loglevel", "warning"}, {"access", "none"}});
  // Copied as they stand when present. Other top-level keys of the profile are dropped, so a
  // further section that the core needs must be named here.
  for (const char* key : {"observatory", "burstObservatory", "policy"}) {
    if (const ordered_json* v = vesk::json::member(profile, key)) config[key] = *v;
  }
  std::optional<std::string> metaText;
  // The profile's meta is never copied through: the result holds only the block that
  // trustedLoadMeta returns, or no meta key when it returns nothing.
  if (const ordered_json* meta = vesk::json::member(profile, "meta"))
    metaText = vesk::json::dump(*meta);
  if (auto block = trustedLoadMeta(metaText, loadHints, probeHints, context.nowSeconds))
    config["meta"] = std::move(*block);
  return {vesk::json::dump(sortedObject(std::move(config))), {}};
}

Fingerprint sameFingerprint(std::string_view a, std::string_view b) {
  auto ma = runtimeMetaOf(a);
  auto mb = runtimeMetaOf(b);
  // Without a well-formed runtime marker on both sides there is no decision, and the caller has to
  // compare in another way.
  if (!ma || !mb || !isHex24(ma->runtime) || !isHex24(mb->runtime)) return {false, false};
  // The revision counts only while load quality is on; with it off, two sides that differ in
  // nothing but the revision are the same. Outside meta only the inbounds are compared, so a
  // change in the outbounds shows here only if the runtime marker changes with it.
  bool same = ma->runtime == mb->runtime && ma->inbounds == mb->inbounds &&
              ma->loadQuality == mb->loadQuality &&
              (!ma->loadQuality || ma->revision == mb->revision) &&
              ma->loadHints == mb->loadHints && ma->loadProbeHints == mb->loadProbeHints;
  return {same, true};
}

bool sameRuntimeConfig(std::string_view running, std::string_view next) {
  // The steps go from cheap to costly: equal bytes, then the markers, then every top-level value.
  if (running == next) return true;
  if (Fingerprint f = sameFingerprint(running, next); f.decided) return f.same;
  auto a = structureOf(running);
  auto b = structureOf(next);
  // A side that cannot be read counts as different, so the loop starts the new configuration
  // instead of keeping the core.
  if (!a || !b) return false;
  return a->top == b->top && a->meta == b->meta;
}

}  // namespace vesk::engine
