/*
 * Turns a profile's JSON meta into a reduced block with sorted keys. decodeMeta reads the text and
 * gives up on a wrong type; trustedLoadMeta then filters the routes, and adds hints only when the
 * profile asks for load quality. Hints arrive by route id and leave by tag, so the id-to-tag map
 * is built from the filtered routes before any hint is looked at. Once the revision has passed its
 * check, early exits still return what the block holds so far.
 */
#include "engine/load.h"

#include <map>
#include <string>

#include "common/json_read.h"
#include "engine/text_checks.h"

namespace vesk::engine {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct MetaRoute {
  std::string routeId;
  std::string tech;
};

struct ProfileMeta {
  std::string runtime;
  std::string revision;
  bool loadQuality = false;
  std::map<std::string, MetaRoute> routes;  // sorted by tag
};

// Null members read as their zero values; any other wrong type makes the meta undecodable.
bool readText(const json& o, std::string_view key, std::string& out) {
  // A missing or null member leaves out untouched, so the struct's default stays and the read
  // still succeeds.
  const json* v = vesk::json::member(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<ProfileMeta> decodeMeta(std::string_view text) {
  auto doc = vesk::json::parse(text);
  if (!doc) return std::nullopt;
  ProfileMeta m;
  if (doc->is_null()) return m;
  if (!doc->is_object()) return std::nullopt;
  if (!readText(*doc, "veskRuntime", m.runtime) || !readText(*doc, "veskRouteRevision", m.revision))
    return std::nullopt;
  if (const json* q = vesk::json::member(*doc, "veskLoadQuality"); q && !q->is_null()) {
    if (!q->is_boolean()) return std::nullopt;
    m.loadQuality = q->get<bool>();
  }
  if (const json* routes = vesk::json::member(*doc, "veskRoutes"); routes && !routes->is_null()) {
    if (!routes->is_object()) return std::nullopt;
    for (const auto& item : routes->items()) {
      MetaRoute r;
      if (!item.value().is_null()) {
        if (!item.value().is_object()) return std::nullopt;
        if (!readText(item.value(), "routeId", r.routeId) ||
            !readText(item.value(), "tech", r.tech))
          return std::nullopt;
      }
      // A null route is kept with empty fields here; isLoadTech refuses the empty tech, so
      // trustedLoadMeta drops it later.
      m.routes[item.key()] = std::move(r);
    }
  }
  return m;
}

bool isLoadTech(std::string_view t) {
  return t == "vless" || t == "hysteria2" || t == "shadowsocks" || t == "awg31";
}

bool startsWithLast(const std::string& tag) { return tag.rfind("last-", 0) == 0; }

}  // namespace

std::optional<ordered_json> trustedLoadMeta(std::optional<std::string_view> profileMeta,
                                            const std::vector<LoadHint>& loadHints,
                                            const std::vector<LoadProbeHint>& probeHints,
                                            std::int64_t now) {
  if (!profileMeta) return std::nullopt;
  auto meta = decodeMeta(*profileMeta);
  // Hints are matched by revision, so a meta without a well-formed one gives no block at all.
  if (!meta || !isHex24(meta->revision)) return std::nullopt;

  // Keys of every object here are written in sorted order: std::map iterates sorted and the
  // block's own keys are inserted at the end in sorted order.
  std::map<std::string, ordered_json> block;
  block["veskRouteRevision"] = meta->revision;
  if (isHex24(meta->runtime)) block["veskRuntime"] = meta->runtime;

  // Moves the values out of block, so it may run once per call; each path returns right after it.
  auto finish = [&block] {
    ordered_json out = ordered_json::object();
    for (auto& [key, value] : block) out[key] = std::move(value);
    return out;
  };

  // Too many routes drop the whole route part instead of cutting it: 512 go on, 513 leave just the
  // revision and perhaps the runtime.
  if (meta->routes.size() > kMaxMetaRoutes) return finish();
  std::map<std::string, MetaRoute> trusted;
  for (const auto& [tag, route] : meta->routes) {
    if (isRouteTag(tag) && isHex24(route.routeId) && isLoadTech(route.tech))
      trusted.emplace(tag, route);
  }
  if (trusted.empty()) return finish();
  ordered_json routes = ordered_json::object();
  for (const auto& [tag, route] : trusted)
    routes[tag] = ordered_json{{"routeId", route.routeId}, {"tech", route.tech}};
  block["veskRoutes"] = std::move(routes);
  block["veskLoadQuality"] = meta->loadQuality;
  if (!meta->loadQuality) return finish();

  // One tag per route id: the first in sorted order, unless a later one is not a "last-" tag
  // while the one held so far is.
  std::map<std::string, std::string> tagOf;
  for (const auto& [tag, route] : trusted) {
    auto it = tagOf.find(route.routeId);
    if (it == tagOf.end()) {
      tagOf.emplace(route.routeId, tag);
    } else if (startsWithLast(it->second) && !startsWithLast(tag)) {
      // For one id under "last-a" and "x-b", "last-a" comes first in sorted order and "x-b" then
      // replaces it; a third tag changes nothing.
      it->second = tag;
    }
  }
  auto tagFor = [&tagOf](const std::string& routeId) -> const std::string* {
    auto it = tagOf.find(routeId);
    return it == tagOf.end() ? nullptr : &it->second;
  };

  ordered_json hints = ordered_json::array();
  for (const auto& h : loadHints) {
    // Counts hints kept, not hints looked at, so rejected entries do not use up the limit.
    if (hints.size() >= kMaxLoadHints) break;
    const std::string* tag = tagFor(h.routeId);
    if (!tag || h.revision != meta->revision || !h.valid()) continue;
    // With now at 1000, until may be 1001 to 22720: a hint ending now has expired, and one
    // reaching further ahead is dropped.
    if (!(now < h.until && h.until <= now + kLoadHintWindowSeconds)) continue;
    hints.push_back(ordered_json{{"bps", h.bps},
                                 {"direction", h.direction},
                                 {"networkContext", h.networkContext},
                                 {"route", *tag},
                                 {"until", h.until}});
  }
  ordered_json probes = ordered_json::array();
  for (const auto& h : probeHints) {
    if (probes.size() >= kMaxLoadProbeHints) break;
    const std::string* from = tagFor(h.fromId);
    const std::string* tag = tagFor(h.routeId);
    // Both ends of a probe must resolve to kept routes, since the block names them by tag.
    if (!from || !tag || !h.valid() || h.revision != meta->revision) continue;
    if (!(now < h.until && h.until <= now + kLoadProbeHintWindowSeconds)) continue;
    probes.push_back(ordered_json{{"direction", h.direction},
                                  {"from", *from},
                                  {"network", h.network},
                                  {"route", *tag},
                                  {"until", h.until}});
  }
  // An empty list is left out, so the key's presence means at least one entry.
  if (!hints.empty()) block["veskLoadHints"] = std::move(hints);
  if (!probes.empty()) block["veskLoadProbeHints"] = std::move(probes);
  return finish();
}

}  // namespace vesk::engine
