/*
 * Turns one line of JSON into a request, or refuses it as a whole. Decoding comes first and checks
 * the shape: known keys only, and the right type for each. parseRequest then applies the size
 * limits and the rules between fields, and asks each hint to check its own values last. A failure
 * at either stage gives nullopt, with no partial request and no reason.
 */
#include "engine/request.h"

#include <initializer_list>

#include "common/json_read.h"
#include "engine/text_checks.h"

namespace vesk::engine {
namespace {

using nlohmann::json;

bool onlyKeys(const json& object, std::initializer_list<std::string_view> allowed) {
  // One unknown key fails the whole line, so a new field must be added to the list at the call
  // before any sender uses it. Missing keys pass here.
  for (const auto& item : object.items()) {
    bool known = false;
    for (auto k : allowed) known = known || item.key() == k;
    if (!known) return false;
  }
  return true;
}

// A null member reads as its zero value, as if it were absent; any other wrong type fails.
bool readText(const json& object, std::string_view key, std::string& out) {
  const json* v = vesk::json::member(object, key);
  if (!v || v->is_null()) return true;
  auto s = vesk::json::asString(*v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool readInt(const json& object, std::string_view key, std::int64_t& out) {
  const json* v = vesk::json::member(object, key);
  // On an absent or null number, out keeps the default 0 of a fresh hint. The hint's valid() then
  // refuses it, since it wants until above 0 and bps of at least 1.
  if (!v || v->is_null()) return true;
  auto i = vesk::json::asInt(*v);
  if (!i) return false;
  out = *i;
  return true;
}

bool readBool(const json& object, std::string_view key, bool& out) {
  const json* v = vesk::json::member(object, key);
  // An absent "adaptive" therefore stays false, and the later checks refuse hints or a preferred
  // route beside it.
  if (!v || v->is_null()) return true;
  auto b = vesk::json::asBool(*v);
  if (!b) return false;
  out = *b;
  return true;
}

std::optional<LoadHint> decodeLoadHint(const json& v) {
  if (!v.is_object()) return std::nullopt;
  // Only the names and types are settled here; the values wait for valid().
  if (!onlyKeys(v, {"revision", "networkContext", "routeId", "until", "bps", "direction"}))
    return std::nullopt;
  LoadHint h;
  if (!readText(v, "revision", h.revision) || !readText(v, "networkContext", h.networkContext) ||
      !readText(v, "routeId", h.routeId) || !readInt(v, "until", h.until) ||
      !readInt(v, "bps", h.bps) || !readText(v, "direction", h.direction))
    return std::nullopt;
  return h;
}

std::optional<LoadProbeHint> decodeLoadProbeHint(const json& v) {
  if (!v.is_object()) return std::nullopt;
  if (!onlyKeys(v, {"fromId", "routeId", "revision", "until", "direction", "network"}))
    return std::nullopt;
  LoadProbeHint h;
  if (!readText(v, "fromId", h.fromId) || !readText(v, "routeId", h.routeId) ||
      !readText(v, "revision", h.revision) || !readInt(v, "until", h.until) ||
      !readText(v, "direction", h.direction) || !readText(v, "network", h.network))
    return std::nullopt;
  return h;
}

template <class T, class Decode>
bool readList(const json& object, std::string_view key, std::vector<T>& out, Decode decode) {
  const json* v = vesk::json::member(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& entry : *v) {
    // The list may be null but its entries may not, as both decoders want an object. After a
    // failure out can still hold the entries before the bad one, so the caller must discard it, as
    // decodeRequest does.
    auto item = decode(entry);
    if (!item) return false;
    out.push_back(std::move(*item));
  }
  return true;
}

std::optional<ProfileRequest> decodeRequest(std::string_view line) {
  auto doc = vesk::json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json& o = *doc;
  if (!onlyKeys(o, {"loadProbeHints", "loadHints", "token", "adaptive", "preferredRoute",
                    "containerTicket"}))
    return std::nullopt;
  // The key itself is required. A null passes this point and leaves an empty token for validToken
  // to judge.
  const json* token = vesk::json::member(o, "token");
  if (!token) return std::nullopt;
  ProfileRequest r;
  if (!readList(o, "loadProbeHints", r.loadProbeHints, decodeLoadProbeHint) ||
      !readList(o, "loadHints", r.loadHints, decodeLoadHint) || !readText(o, "token", r.token) ||
      !readBool(o, "adaptive", r.adaptive) || !readText(o, "preferredRoute", r.preferredRoute) ||
      !readText(o, "containerTicket", r.containerTicket))
    return std::nullopt;
  return r;
}

}  // namespace

bool LoadHint::valid() const {
  // The end time has only to be positive; it is not compared with the clock here. The rate may be
  // anything from 1 to kMaxHintBps, both included.
  return isHex24(revision) && isHex24(networkContext) && isHex24(routeId) && until > 0 &&
         bps >= 1 && bps <= kMaxHintBps && (direction == "up" || direction == "down");
}

bool LoadProbeHint::valid() const {
  // The two ids must differ, since a route cannot be probed against itself.
  return isHex24(fromId) && isHex24(routeId) && routeId != fromId && isHex24(revision) &&
         until > 0 && (direction == "down" || direction == "up") &&
         (network == "wifi" || network == "cellular" || network == "ethernet" ||
          network == "other");
}

bool ProfileRequest::validContainerRequest() const {
  // The size is tested first, so oversized text is not scanned. A ticket excludes a preferred
  // route, and hints may come with it only on an adaptive request.
  return containerTicket.size() <= kMaxTicketBytes && isThreeSegmentToken(containerTicket) &&
         preferredRoute.empty() && (adaptive || (loadHints.empty() && loadProbeHints.empty()));
}

bool validToken(std::string_view token) {
  return token.size() <= kMaxTokenBytes && isThreeSegmentToken(token);
}

bool validPreferredRoute(const ProfileRequest& r) {
  return r.preferredRoute.empty() || (r.adaptive && isHex24(r.preferredRoute));
}

std::optional<ProfileRequest> parseRequest(std::string_view line) {
  auto r = decodeRequest(line);
  if (!r) return std::nullopt;
  if (!validToken(r->token)) return std::nullopt;
  // Too many entries refuse the request and are not cut off: 4 load hints pass, 5 fail.
  if (r->loadHints.size() > kMaxLoadHints || r->loadProbeHints.size() > kMaxLoadProbeHints)
    return std::nullopt;
  if (!r->adaptive && !(r->loadHints.empty() && r->loadProbeHints.empty())) return std::nullopt;
  if (!validPreferredRoute(*r)) return std::nullopt;
  // An empty ticket means that none was sent, so the ticket rules are skipped.
  if (!r->containerTicket.empty() && !r->validContainerRequest()) return std::nullopt;
  for (const auto& h : r->loadHints)
    if (!h.valid()) return std::nullopt;
  for (const auto& h : r->loadProbeHints)
    if (!h.valid()) return std::nullopt;
  return r;
}

}  // namespace vesk::engine
