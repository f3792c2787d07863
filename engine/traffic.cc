/*
 * Turns the core's output stream into checked frames, and frames back into JSON. scanTraffic cuts
 * the stream into lines; handleLine sends the prefixed ones through decodeFrame, stamps the result
 * and puts it in the mailbox. Decoding has two stages: Reader checks types and a mismatch rejects
 * the whole frame, then the value checks drop the frame, one section or a single entry, depending
 * on what fails. Load events stand apart, since a bad one costs only itself. encodeFrame builds
 * the object that a traffic line carries.
 */
#include "engine/traffic.h"

#include <algorithm>

#include "common/json_read.h"
#include "engine/clock.h"
#include "engine/text_checks.h"

namespace vesk::engine {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kMaxRoutes = 512;
constexpr std::size_t kMaxHistory = 61;
constexpr std::size_t kMaxHourly = 2048;
constexpr std::size_t kMaxLastRx = 256;
constexpr std::size_t kMaxRouteEvents = 128;
constexpr std::size_t kLoadEventWindow = 24;
constexpr std::int64_t kMaxBps = 100'000'000'000;

// Reads members with their declared types: null reads as absent (its zero value), any other
// wrong type marks the whole record as undecodable.
struct Reader {
  // Sticky: a mismatch clears it and nothing sets it back, so a caller can read all fields first
  // and test it once at the end.
  bool ok = true;

  // Absent and null give nullopt with ok untouched; a value that is not an integer gives nullopt
  // as well but clears ok. The return value alone does not tell the two apart.
  std::optional<std::int64_t> optInt(const json& o, std::string_view key) {
    const json* v = vesk::json::member(o, key);
    if (!v || v->is_null()) return std::nullopt;
    auto i = vesk::json::asInt(*v);
    if (!i) ok = false;
    return i;
  }

  // Absent, null and mistyped members all come back as an empty string; only the mistyped one
  // clears ok.
  std::string text(const json& o, std::string_view key) {
    const json* v = vesk::json::member(o, key);
    if (!v || v->is_null()) return {};
    auto s = vesk::json::asString(*v);
    if (!s) ok = false;
    return s.value_or(std::string());
  }

  // A list of records; a null entry decodes as an empty record.
  template <class T, class Decode>
  std::optional<std::vector<T>> list(const json& o, std::string_view key, Decode decode) {
    // An empty array gives an empty vector, not nullopt, so a caller can tell a missing list from
    // an empty one. decodeFrame relies on this for "routes".
    const json* v = vesk::json::member(o, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array()) {
      ok = false;
      return std::nullopt;
    }
    std::vector<T> out;
    static const json kEmpty = json::object();
    for (const auto& entry : *v) {
      if (!entry.is_null() && !entry.is_object()) {
        ok = false;
        return std::nullopt;
      }
      // Both branches are const lvalues, so decode gets a reference and the entry is not copied on
      // the way.
      out.push_back(decode(entry.is_null() ? kEmpty : entry));
    }
    return out;
  }
};

// A true result also proves that the value is present, which is what lets decodeFrame dereference
// these optionals afterwards.
bool nonNegative(const std::optional<std::int64_t>& v) { return v && *v >= 0; }

bool isLoadTech(std::string_view t) {
  return t == "vless" || t == "hysteria2" || t == "shadowsocks" || t == "awg31";
}

// Wider than isLoadTech: "ikev2" or "hysteria" is accepted for a traffic row but makes a load
// event invalid.
bool isRowTech(std::string_view t) {
  return t == "awg31" || t == "ikev2" || t == "vless" || t == "veskawg" || t == "hysteria" ||
         t == "hysteria2" || t == "l2tp-ipsec" || t == "shadowsocks";
}

bool isPhase(std::string_view p) {
  return p == "first_data" || p == "route_selected" || p == "route_switched" ||
         p == "tunnel_started";
}

// Callers pass 0 as the low bound for the passive rate, where zero is a valid reading, and 1 for
// confirmed and alternative rates, where a missing value has to be null instead of 0.
bool bpsInRange(std::int64_t v, std::int64_t low) { return v >= low && v <= kMaxBps; }

// Checks types only and leaves the values to valid(). It has a Reader of its own, so a mistyped
// member here cannot clear the flag of the frame being decoded.
std::optional<LoadEvent> decodeLoadEvent(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Reader r;
  LoadEvent e;
  e.id = r.text(v, "id");
  // A missing time becomes 0, which valid() then rejects.
  e.at = r.optInt(v, "at").value_or(0);
  e.route = r.text(v, "route");
  e.tech = r.text(v, "tech");
  e.passiveBps = r.optInt(v, "passive_bps");
  e.confirmedBeforeBps = r.optInt(v, "confirmed_before_bps");
  if (const json* alt = vesk::json::member(v, "alternative"); alt && !alt->is_null()) {
    if (!alt->is_object()) return std::nullopt;
    LoadAlternative a;
    a.route = r.text(*alt, "route");
    a.tech = r.text(*alt, "tech");
    a.bps = r.optInt(*alt, "bps");
    e.alternative = std::move(a);
  }
  e.outcome = r.text(v, "outcome");
  e.direction = r.text(v, "direction");
  e.network = r.text(v, "network");
  e.networkContext = r.text(v, "networkContext");
  if (!r.ok) return std::nullopt;
  return e;
}

// Writes an explicit null instead of leaving the key out, so an unknown rate still appears in the
// encoded event.
ordered_json optionalInt(const std::optional<std::int64_t>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

void handleLine(std::string_view line, const std::string& revision, Mailbox<TrafficFrame>& frames,
                const std::function<void(std::string_view)>& otherLine, const Clock& clock) {
  // The line must come with its line feed, as scanTraffic cuts it. Even a blank line then has size
  // 1, and the subtraction cannot wrap around.
  std::string_view body = line.substr(0, line.size() - 1);  // without the line feed
  if (body.size() < kStatsPrefix.size() || body.substr(0, kStatsPrefix.size()) != kStatsPrefix) {
    if (otherLine) otherLine(line);
    return;
  }
  auto frame = decodeFrame(body.substr(kStatsPrefix.size()));
  // A statistics line that does not decode ends here; it is not passed to otherLine either.
  if (!frame) return;
  frame->readAtMs = clock.nowMs();
  // decodeFrame leaves this field empty even when the line has a revision, so the frame carries
  // the one given to scanTraffic.
  frame->routeRevision = revision;
  frames.put(std::move(*frame));
}

}  // namespace

bool LoadEvent::valid() const {
  if (!isLowerUuidV4(id) || at <= 0 || !isRouteTag(route) || !isLoadTech(tech)) return false;
  if (!passiveBps || !bpsInRange(*passiveBps, 0)) return false;
  if (confirmedBeforeBps && !bpsInRange(*confirmedBeforeBps, 1)) return false;
  if (alternative) {
    // An alternative has to name a different route than the event itself.
    if (!isRouteTag(alternative->route) || alternative->route == route ||
        !isLoadTech(alternative->tech))
      return false;
    if (alternative->bps && !bpsInRange(*alternative->bps, 1)) return false;
  }
  // The outcome must agree with the rates that are known. "kept" needs a confirmed rate and, if
  // there is an alternative, its bps; "switched" needs both; "failed" means either no confirmed
  // rate and no alternative, or a confirmed rate with an alternative lacking bps. An unknown
  // outcome matches no line and leaves outcomeOk false.
  bool confirmed = confirmedBeforeBps.has_value();
  bool altWithBps = alternative && alternative->bps;
  bool altWithoutBps = alternative && !alternative->bps;
  bool outcomeOk = false;
  if (outcome == "kept") outcomeOk = confirmed && (!alternative || altWithBps);
  if (outcome == "switched") outcomeOk = confirmed && altWithBps;
  if (outcome == "failed") outcomeOk = (!confirmed && !alternative) || (confirmed && altWithoutBps);
  if (!outcomeOk) return false;
  if (direction != "up" && direction != "down") return false;
  if (network != "wifi" && network != "cellular" && network != "ethernet" && network != "other")
    return false;
  // Empty is accepted because an absent member reads as an empty string.
  return networkContext.empty() || isHex24(networkContext);
}

std::vector<LoadEvent> readLoadEvents(const json& value) {
  std::vector<LoadEvent> out;
  if (!value.is_array()) return out;
  // The window is cut before validity is checked, so invalid entries use up places. With 30
  // entries the loop covers indexes 6 to 29, and if two of those are invalid, 22 events come out.
  std::size_t start = value.size() > kLoadEventWindow ? value.size() - kLoadEventWindow : 0;
  for (std::size_t i = start; i < value.size(); ++i) {
    auto e = decodeLoadEvent(value[i]);
    if (e && e->valid()) out.push_back(std::move(*e));
  }
  return out;
}

std::optional<TrafficFrame> decodeFrame(std::string_view text) {
  auto doc = vesk::json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json& o = *doc;
  Reader r;
  TrafficFrame f;

  f.nativeTime = r.optInt(o, "nativeTime");
  std::size_t lastRxCount = 0;
  if (const json* v = vesk::json::member(o, "lastRx"); v && !v->is_null()) {
    // The keys are tags not known beforehand, so this object is walked by hand under the same rule
    // as Reader: null counts as zero, any other non-integer rejects the frame.
    if (!v->is_object()) return std::nullopt;
    for (const auto& item : v->items()) {
      std::int64_t value = 0;
      if (!item.value().is_null()) {
        auto i = vesk::json::asInt(item.value());
        if (!i) return std::nullopt;
        value = *i;
      }
      f.lastRx[item.key()] = value;
    }
    lastRxCount = f.lastRx.size();
  }
  struct RawHour {
    std::string tag;
    std::optional<std::int64_t> hour, rx, tx;
  };
  // The raw records keep their numbers optional, so the value checks further down can still tell a
  // missing number from a real 0. The lambda shares r, so a type error inside an entry counts
  // against the whole frame.
  auto hourly = r.list<RawHour>(o, "hourly", [&r](const json& e) {
    return RawHour{r.text(e, "tag"), r.optInt(e, "hour"), r.optInt(e, "rx"), r.optInt(e, "tx")};
  });
  struct RawEvent {
    std::string tag, phase;
    std::optional<std::int64_t> at, seq;
  };
  auto events = r.list<RawEvent>(o, "routeEvents", [&r](const json& e) {
    return RawEvent{r.text(e, "tag"), r.text(e, "phase"), r.optInt(e, "at"), r.optInt(e, "seq")};
  });
  // Read without r on purpose of the flag: whatever is wrong in this member, the rest of the frame
  // still decodes.
  if (const json* v = vesk::json::member(o, "loadEvents")) f.loadEvents = readLoadEvents(*v);
  f.sampledMs = r.optInt(o, "sampledMs");
  struct RawSample {
    std::optional<std::int64_t> atMs, rx, tx;
  };
  auto history = r.list<RawSample>(o, "history", [&r](const json& e) {
    return RawSample{r.optInt(e, "atMs"), r.optInt(e, "rxBytes"), r.optInt(e, "txBytes")};
  });
  f.epoch = r.text(o, "epoch");
  // The value is discarded; the call is there so that a mistyped revision still clears r.ok.
  r.text(o, "routeRevision");
  auto rx = r.optInt(o, "rxBytes");
  auto tx = r.optInt(o, "txBytes");
  struct RawRow {
    std::string tag, tech;
    std::optional<std::int64_t> rx, tx;
  };
  auto routes = r.list<RawRow>(o, "routes", [&r](const json& e) {
    return RawRow{r.text(e, "tag"), r.text(e, "tech"), r.optInt(e, "rxBytes"),
                  r.optInt(e, "txBytes")};
  });
  // This test has to come after the last read through r. From here on the types are right and only
  // values are judged.
  if (!r.ok) return std::nullopt;

  // A frame cannot do without its totals, its epoch and its route list. An empty "routes" array
  // passes, a missing one does not.
  if (!nonNegative(rx) || !nonNegative(tx) || !routes || !isRouteTag(f.epoch) ||
      routes->size() > kMaxRoutes)
    return std::nullopt;
  f.rxBytes = *rx;
  f.txBytes = *tx;

  // The history goes as a whole when any part of it does not hold.
  bool historyOk = nonNegative(f.sampledMs) && (!history || history->size() <= kMaxHistory);
  if (historyOk && history) {
    for (const auto& s : *history) {
      if (!nonNegative(s.atMs) || !nonNegative(s.rx) || !nonNegative(s.tx) ||
          *s.atMs > *f.sampledMs) {
        historyOk = false;
        break;
      }
      f.history.push_back({*s.atMs, *s.rx, *s.tx});
    }
  }
  // Samples ahead of the bad one are already in f.history, so both fields are cleared together.
  // With sampledMs at 5000, a single sample at 5001 removes the entire history and sampledMs too.
  if (!historyOk) {
    f.sampledMs.reset();
    f.history.clear();
  }

  // The native part only means something against the core's own clock.
  bool nativeOk = nonNegative(f.nativeTime) && (!hourly || hourly->size() <= kMaxHourly) &&
                  lastRxCount <= kMaxLastRx && (!events || events->size() <= kMaxRouteEvents);
  // The hourly and route event lists are copied only in the other branch, so these two fields are
  // all there is to undo.
  if (!nativeOk) {
    f.nativeTime.reset();
    f.lastRx.clear();
  } else {
    // From here a bad entry costs only itself: with nativeTime 900, an entry at 901 or -1 goes and
    // the others stay. nativeOk has already shown that nativeTime is present.
    std::erase_if(f.lastRx, [&f](const std::pair<const std::string, std::int64_t>& e) {
      return !isRouteTag(e.first) || e.second < 0 || e.second > *f.nativeTime;
    });
    if (hourly) {
      for (const auto& h : *hourly) {
        // An empty tag is accepted here and for route events, unlike in lastRx and the route rows,
        // where isRouteTag rejects it.
        if ((h.tag.empty() || isRouteTag(h.tag)) && nonNegative(h.hour) && nonNegative(h.rx) &&
            nonNegative(h.tx))
          f.hourly.push_back({h.tag, *h.hour, *h.rx, *h.tx});
      }
    }
    if (events) {
      for (const auto& e : *events) {
        if (nonNegative(e.at) && nonNegative(e.seq) && (e.tag.empty() || isRouteTag(e.tag)) &&
            isPhase(e.phase))
          f.routeEvents.push_back({e.tag, e.phase, *e.at, *e.seq});
      }
    }
  }

  // A row that fails is left out while the totals stay as received, so the remaining rows need not
  // add up to them.
  for (const auto& row : *routes) {
    if (isRouteTag(row.tag) && nonNegative(row.rx) && nonNegative(row.tx) && isRowTech(row.tech))
      f.routes.push_back({row.tag, row.tech, *row.rx, *row.tx});
  }
  return f;
}

// Empty sections are left out, while epoch, both totals and routes are written in every case,
// routes even as an empty array. A section that decodeFrame dropped therefore looks the same in
// the output as one that was not sent.
ordered_json encodeFrame(const TrafficFrame& f) {
  ordered_json o = ordered_json::object();
  if (f.nativeTime) o["nativeTime"] = *f.nativeTime;
  if (!f.lastRx.empty()) {
    ordered_json m = ordered_json::object();
    for (const auto& [tag, at] : f.lastRx) m[tag] = at;  // std::map: sorted keys
    o["lastRx"] = std::move(m);
  }
  if (!f.hourly.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& h : f.hourly)
      list.push_back({{"tag", h.tag}, {"hour", h.hour}, {"rx", h.rx}, {"tx", h.tx}});
    o["hourly"] = std::move(list);
  }
  if (!f.routeEvents.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& e : f.routeEvents) {
      ordered_json item = ordered_json::object();
      // An event without a tag loses the key, whereas an hourly entry writes its empty tag as an
      // empty string.
      if (!e.tag.empty()) item["tag"] = e.tag;
      item["phase"] = e.phase;
      item["at"] = e.at;
      item["seq"] = e.seq;
      list.push_back(std::move(item));
    }
    o["routeEvents"] = std::move(list);
  }
  if (!f.loadEvents.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& e : f.loadEvents) {
      ordered_json item = ordered_json::object();
      item["id"] = e.id;
      item["at"] = e.at;
      item["route"] = e.route;
      item["tech"] = e.tech;
      // Events from readLoadEvents have this rate, since valid() demands it; the 0 matters just
      // for an event built another way.
      item["passive_bps"] = e.passiveBps.value_or(0);
      item["confirmed_before_bps"] = optionalInt(e.confirmedBeforeBps);
      if (e.alternative) {
        ordered_json alt = ordered_json::object();
        alt["route"] = e.alternative->route;
        alt["tech"] = e.alternative->tech;
        alt["bps"] = optionalInt(e.alternative->bps);
        item["alternative"] = std::move(alt);
      }
      item["outcome"] = e.outcome;
      item["direction"] = e.direction;
      item["network"] = e.network;
      if (!e.networkContext.empty()) item["networkContext"] = e.networkContext;
      list.push_back(std::move(item));
    }
    o["loadEvents"] = std::move(list);
  }
  if (f.sampledMs) o["sampledMs"] = *f.sampledMs;
  if (!f.history.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& s : f.history)
      list.push_back({{"atMs", s.atMs}, {"rxBytes", s.rxBytes}, {"txBytes", s.txBytes}});
    o["history"] = std::move(list);
  }
  o["epoch"] = f.epoch;
  if (!f.routeRevision.empty()) o["routeRevision"] = f.routeRevision;
  o["rxBytes"] = f.rxBytes;
  o["txBytes"] = f.txBytes;
  ordered_json rows = ordered_json::array();
  for (const auto& row : f.routes)
    rows.push_back(
        {{"tag", row.tag}, {"tech", row.tech}, {"rxBytes", row.rxBytes}, {"txBytes", row.txBytes}});
  o["routes"] = std::move(rows);
  return o;
}

void scanTraffic(ByteReader& coreOutput, const std::string& routeRevision,
                 Mailbox<TrafficFrame>& frames,
                 const std::function<void(std::string_view)>& otherLine, const Clock& clock) {
  std::string buffer;
  std::size_t searched = 0;  // bytes of the buffer known to hold no line feed
  bool skipping = false;     // inside a line that did not fit
  char chunk[65536];
  // Each round takes out the complete lines, then deals with a remainder that has grown too long,
  // and only then reads more.
  for (;;) {
    std::size_t lf;
    while ((lf = buffer.find('\n', searched)) != std::string::npos) {
      // The limit includes the line feed and holds for every line, not just statistics. It is
      // needed besides the check after the loop: a buffer of 100000 bytes can gain the end of a
      // 150000-byte line in one read, without having looked full before.
      if (!skipping && lf + 1 <= kMaxStatsLineBytes)
        handleLine(std::string_view(buffer).substr(0, lf + 1), routeRevision, frames, otherLine,
                   clock);
      // The line feed just found ends the overlong line, so the next line is handled normally
      // again.
      skipping = false;
      buffer.erase(0, lf + 1);
      searched = 0;
    }
    // The next search starts at the newly read bytes, so a long line arriving in pieces is not
    // scanned from its start each time.
    searched = buffer.size();
    // With this many bytes and no line feed the line can no longer fit. Its start is thrown away
    // and skipping drops the rest up to the next line feed, which keeps the buffer below the limit
    // plus one chunk.
    if (buffer.size() >= kMaxStatsLineBytes) {
      buffer.clear();
      searched = 0;
      skipping = true;
    }
    ssize_t n = coreOutput.read(chunk, sizeof chunk);
    // An unfinished last line is discarded, because handleLine takes complete lines only.
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Unparsable text, a missing "meta" and a malformed revision all give the same empty string; a
// frame stamped with it is encoded without "routeRevision".
std::string configRevision(std::string_view configuration) {
  auto doc = vesk::json::parse(configuration);
  if (!doc) return {};
  const json* meta = vesk::json::member(*doc, "meta");
  if (!meta) return {};
  auto revision = vesk::json::readString(*meta, "veskRouteRevision");
  return revision && isHex24(*revision) ? *revision : std::string();
}

}  // namespace vesk::engine
