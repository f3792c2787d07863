/*
 * Checks engine load events rule by rule and turns them into records that can be stored, uploaded
 * and turned into route hints. A directory parsed from the profile's meta block resolves a live
 * event's route tags to route ids. A stored row goes back through the same parser without a
 * directory, because its body already holds ids. An event that breaks a rule gives no outcome, so
 * later code reads the body without checking it again. A hint needs a directory with the outcome's
 * own revision.
 */
#include "features/android_auto/adaptive/load_outcome.h"

#include <array>

#include "common/json_read.h"
#include "common/text.h"

namespace vesk {

namespace {

constexpr int64_t kMaxBps = 100'000'000'000;
// Seven days in ms. The limit also applies when a stored row is read back, so old outcomes drop
// out by themselves.
constexpr int64_t kWeekMs = 604'800'000;
// Two minutes of tolerance for an event stamped slightly ahead of the local clock.
constexpr int64_t kFutureSlackMs = 120'000;
// Six hours, counted from the event's own time and not from when the hint is made.
constexpr int64_t kHintLifeMs = 21'600'000;
constexpr size_t kMaxDirectoryEntries = 512;
constexpr size_t kMaxTagLength = 256;

bool isUuid4(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isLowerHexChar(s[i])) {
      return false;
    }
  }
  // Index 14 is the UUID version digit. Index 19 carries the variant, whose top bits 10 leave 8,
  // 9, a or b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

bool isTech(std::string_view t) {
  return t == "vless" || t == "hysteria2" || t == "awg31" || t == "shadowsocks";
}

bool oneOf(const std::optional<std::string>& v, std::initializer_list<std::string_view> options) {
  if (!v) return false;
  for (auto o : options) {
    if (*v == o) return true;
  }
  return false;
}

// Absent or null: none; an integer in [low, kMaxBps]: its value; anything else fails.
bool readOptionalBps(const nlohmann::json& object, const char* key, int64_t low,
                     std::optional<int64_t>& out) {
  const nlohmann::json* v = json::member(object, key);
  if (!v || v->is_null()) return true;
  auto n = json::asInt(*v);
  if (!n || *n < low || *n > kMaxBps) return false;
  out = *n;
  return true;
}

// With a directory the route text is an outbound tag, and the event's tech must match the one
// listed for it. Without one the text must already be a route id, and it is returned unchanged.
std::optional<std::string> resolve(const nlohmann::json* route, const nlohmann::json* tech,
                                   const LoadDirectory* directory) {
  if (!route || !tech) return std::nullopt;
  auto r = json::asString(*route);
  auto t = json::asString(*tech);
  if (!r || !t || !isTech(*t)) return std::nullopt;
  if (!directory) {
    if (!isRouteIdForm(*r)) return std::nullopt;
    return r;
  }
  auto it = directory->routes().find(*r);
  if (it == directory->routes().end() || it->second.tech != *t) return std::nullopt;
  return it->second.routeId;
}

}  // namespace

bool isRouteIdForm(std::string_view text) { return isLowerHex(text, 24); }

std::optional<LoadDirectory> LoadDirectory::parse(const nlohmann::json& meta) {
  if (!meta.is_object()) return std::nullopt;
  if (json::readBool(meta, "veskLoadQuality") != true) return std::nullopt;
  auto revision = json::readString(meta, "veskRouteRevision");
  if (!revision || !isRouteIdForm(*revision)) return std::nullopt;
  const nlohmann::json* routes = json::member(meta, "veskRoutes");
  // The size limit refuses the directory as a whole: 513 entries give none, while a single
  // malformed entry below is merely skipped.
  if (!routes || !routes->is_object() || routes->size() > kMaxDirectoryEntries) return std::nullopt;
  LoadDirectory d;
  d.revision_ = *revision;
  for (const auto& [tag, value] : routes->items()) {
    if (tag.size() > kMaxTagLength || !value.is_object()) continue;
    auto id = json::readString(value, "routeId");
    auto tech = json::readString(value, "tech");
    if (!id || !isRouteIdForm(*id) || !tech || !isTech(*tech)) continue;
    d.routes_[tag] = Route{*id, *tech};
  }
  // No valid route means no directory, so a parsed one has at least one route.
  if (d.routes_.empty()) return std::nullopt;
  return d;
}

std::map<std::string, std::string> LoadDirectory::preferredTags() const {
  auto isLast = [](const std::string& tag) { return tag.rfind("last-", 0) == 0; };
  std::map<std::string, std::string> out;
  // routes_ is ordered by tag, so the walk is in ascending text order.
  for (const auto& [tag, route] : routes_) {
    // Several tags may share one route id. With "last-a", "m" and "z" on the same route, "last-a"
    // is taken first, "m" replaces it, and "z" changes nothing because the kept tag no longer
    // begins with "last-".
    auto it = out.find(route.routeId);
    if (it == out.end()) {
      out.emplace(route.routeId, tag);
    } else if (isLast(it->second) && !isLast(tag)) {
      it->second = tag;
    }
  }
  return out;
}

bool LoadDirectory::holds(const std::string& routeId, const std::string& tech) const {
  // The map is keyed by tag, so finding a route id takes a walk over the values.
  for (const auto& [tag, route] : routes_) {
    if (route.routeId == routeId && route.tech == tech) return true;
  }
  return false;
}

std::optional<LoadOutcome> LoadOutcome::parse(const nlohmann::json& event,
                                              const std::string& revision, int64_t nowMs, bool ack,
                                              const LoadDirectory* directory) {
  if (!event.is_object()) return std::nullopt;
  auto id = json::readString(event, "id");
  if (!id || !isUuid4(*id)) return std::nullopt;
  auto at = json::readInt(event, "at");
  // Both ends are inclusive. With nowMs at 1,000,000,000 the accepted times run from 395,200,000
  // to 1,000,120,000.
  if (!at || *at < nowMs - kWeekMs || *at > nowMs + kFutureSlackMs) return std::nullopt;

  std::string context;
  if (const nlohmann::json* c = json::member(event, "networkContext")) {
    auto text = json::asString(*c);
    // An absent or empty context is accepted here, but hint() later refuses such an outcome.
    if (!text || (!text->empty() && !isRouteIdForm(*text))) return std::nullopt;
    context = *text;
  }
  auto network = json::readString(event, "network");
  auto direction = json::readString(event, "direction");
  auto outcome = json::readString(event, "outcome");
  if (!oneOf(network, {"wifi", "cellular", "ethernet", "other"}) ||
      !oneOf(direction, {"up", "down"}) || !oneOf(outcome, {"kept", "switched", "failed"})) {
    return std::nullopt;
  }
  auto route = resolve(json::member(event, "route"), json::member(event, "tech"), directory);
  if (!route) return std::nullopt;
  auto passive = json::readInt(event, "passive_bps");
  if (!passive || *passive < 0 || *passive > kMaxBps) return std::nullopt;
  std::optional<int64_t> confirmed;
  // The lower bound is 1, so a confirmed rate of 0 fails, whereas passive_bps above may be 0.
  if (!readOptionalBps(event, "confirmed_before_bps", 1, confirmed)) return std::nullopt;

  nlohmann::ordered_json alternative = nullptr;
  bool hasAlternative = false;
  std::optional<int64_t> alternativeBps;
  if (const nlohmann::json* alt = json::member(event, "alternative"); alt && !alt->is_null()) {
    if (!alt->is_object()) return std::nullopt;
    auto altRoute = resolve(json::member(*alt, "route"), json::member(*alt, "tech"), directory);
    // The comparison uses resolved ids, so two tags of the same route do not count as an
    // alternative.
    if (!altRoute || *altRoute == *route) return std::nullopt;
    if (!readOptionalBps(*alt, "bps", 1, alternativeBps)) return std::nullopt;
    hasAlternative = true;
    alternative = nlohmann::ordered_json::object();
    alternative["route"] = *altRoute;
    // resolve() has already required a known tech string, so this read has a value.
    alternative["tech"] = *json::readString(*alt, "tech");
    alternative["bps"] = alternativeBps ? nlohmann::ordered_json(*alternativeBps) : nullptr;
  }

  // The outcome dictates which measurements must be there. "switched" needs both rates, and "kept"
  // needs the confirmed rate plus a measured alternative if one is named. "failed" allows either
  // nothing at all or a confirmed rate with an unmeasured alternative, so "failed" with an
  // alternative at 7000 bps is refused.
  bool fits = false;
  if (*outcome == "switched") {
    fits = confirmed && hasAlternative && alternativeBps;
  } else if (*outcome == "kept") {
    fits = confirmed && (!hasAlternative || alternativeBps);
  } else {
    fits = (!confirmed && !hasAlternative) || (confirmed && hasAlternative && !alternativeBps);
  }
  if (!fits) return std::nullopt;

  LoadOutcome o;
  o.at_ = *at;
  o.context_ = context;
  o.revision_ = revision;
  o.id_ = *id;
  o.ack_ = ack;
  // The body is built from the checked values, so unknown fields of the event are dropped and
  // routes are held as ids.
  o.body_ = nlohmann::ordered_json::object();
  o.body_["id"] = *id;
  o.body_["network"] = *network;
  o.body_["direction"] = *direction;
  o.body_["route"] = *route;
  o.body_["tech"] = *json::readString(event, "tech");
  o.body_["passive_bps"] = *passive;
  o.body_["confirmed_before_bps"] = confirmed ? nlohmann::ordered_json(*confirmed) : nullptr;
  // Stays null when there was none, which parse() reads back as no alternative.
  o.body_["alternative"] = std::move(alternative);
  o.body_["outcome"] = *outcome;
  return o;
}

// The time and context sit beside the body in a row, so they are put back into a copy of it and
// checked again by parse(). The age limit therefore applies anew at each load.
std::optional<LoadOutcome> LoadOutcome::fromStorage(const nlohmann::json& row, int64_t nowMs) {
  if (!row.is_object()) return std::nullopt;
  const nlohmann::json* body = json::member(row, "body");
  auto revision = json::readString(row, "revision");
  if (!body || !body->is_object() || !revision || !isRouteIdForm(*revision)) return std::nullopt;
  nlohmann::json event = *body;
  const nlohmann::json* at = json::member(row, "at");
  event["at"] = at ? *at : nlohmann::json();
  const nlohmann::json* context = json::member(row, "context");
  event["networkContext"] = context ? *context : nlohmann::json();
  return parse(event, *revision, nowMs, json::readBool(row, "ack") == true);
}

nlohmann::ordered_json LoadOutcome::stored() const {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["at"] = at_;
  row["context"] = context_;
  row["revision"] = revision_;
  row["body"] = body_;
  row["ack"] = ack_;
  return row;
}

// Gives a hint for an outcome that shows a working route on a known network. A "failed" outcome
// has no such route, and an empty context could not be matched to a network.
std::optional<nlohmann::ordered_json> LoadOutcome::hint(const LoadDirectory& directory,
                                                        int64_t nowMs) const {
  const int64_t until = at_ + kHintLifeMs;
  const std::string outcome = body_["outcome"].get<std::string>();
  if (context_.empty() || revision_ != directory.revision() || until <= nowMs ||
      outcome == "failed") {
    return std::nullopt;
  }
  const bool switched = outcome == "switched";
  // After a switch the hint names the alternative, otherwise the route that was kept.
  const nlohmann::ordered_json& source = switched ? body_["alternative"] : body_;
  const std::string route = source["route"].get<std::string>();
  const std::string tech = source["tech"].get<std::string>();
  // An equal revision is not enough: the route id must also be listed with the same tech.
  if (!directory.holds(route, tech)) return std::nullopt;
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  h["revision"] = revision_;
  h["networkContext"] = context_;
  h["routeId"] = route;
  // Seconds, rounded down: an event at 1,700,000,000,500 ms expires at 1,700,021,600,500 ms and is
  // written as 1,700,021,600.
  h["until"] = until / 1000;
  // Not null in either case, since parse() required the alternative's rate for "switched" and the
  // confirmed rate for "kept".
  h["bps"] = switched ? body_["alternative"]["bps"] : body_["confirmed_before_bps"];
  h["direction"] = body_["direction"];
  return h;
}

}  // namespace vesk
