// Route directory, technology labels and the traffic tracker, driven by frame sequences.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "features/android_auto/connection/route_directory.h"
#include "features/android_auto/connection/traffic_tracker.h"

namespace vesk {
namespace {

using nlohmann::json;

const std::string kRev = "0123456789abcdef01234567";
const std::string kOtherRev = "fedcba9876543210fedcba98";

// Identifiers are matched exactly: a capital letter or a leading space is enough to get no label,
// as is a value that is not a text. Two identifiers may share one label, as hysteria and hysteria2
// do.
TEST(ReadableTechnology, GivesTheAppsLabels) {
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {"vless", "VLESS"},
      {"hysteria", "Hysteria 2"},
      {"hysteria2", "Hysteria 2"},
      {"veskawg", "AWG 3.1"},
      {"awg31", "AWG 3.1"},
      {"wireguard", "WireGuard"},
      {"shadowsocks", "Shadowsocks"},
      {"ikev2", "IKEv2"},
      {"l2tp-ipsec", "L2TP/IPsec"},
      {"VLESS", std::nullopt},
      {" vless", std::nullopt},
      {"trojan", std::nullopt},
      {"", std::nullopt},
      {3, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, label] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(readableTechnology(value), label);
  }
}

// A wrong type at the top level (meta, revision or routes) gives a wholly empty directory, even
// when the revision itself was fine. Inside the routes the damage stays local: entry "c" is
// dropped because it is not an object, while "b" stays with three empty fields, since 49 is not a
// text and "VLESS" is not a known identifier.
TEST(RouteDirectory, ReadsTheProfileMeta) {
  struct Case {
    const char* name;
    json meta;
    RouteDirectory expected;
  };
  const std::vector<Case> cases = {
      {"not an object", json::array(), {}},
      {"no routes", {{"veskRouteRevision", kRev}}, {}},
      {"routes not an object", {{"veskRouteRevision", kRev}, {"veskRoutes", json::array()}}, {}},
      {"revision not a text", {{"veskRouteRevision", 5}, {"veskRoutes", json::object()}}, {}},
      {"empty routes keep the revision",
       {{"veskRouteRevision", kRev}, {"veskRoutes", json::object()}},
       {kRev, {}}},
      {"entries",
       {{"veskRouteRevision", kRev},
        {"veskRoutes",
         {{"a", {{"country", "DE"}, {"countryName", "Германия"}, {"tech", "vless"}}},
          {"b", {{"country", 49}, {"tech", "VLESS"}}},
          {"c", "not an object"},
          {"d", json::object()}}}},
       {kRev,
        {{"a", {"DE", "Германия", "VLESS"}},
         {"b", {std::nullopt, std::nullopt, std::nullopt}},
         {"d", {}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RouteDirectory::fromMeta(c.meta), c.expected);
  }
}

// Builds one route row of a frame. Keys in extra are merged last, so they add to the row or
// replace one of its three standard keys.
json row(const std::string& tag, int64_t rx, int64_t tx, json extra = json::object()) {
  json r = {{"tag", tag}, {"rxBytes", rx}, {"txBytes", tx}};
  r.update(extra);
  return r;
}

// An empty revision leaves the key out altogether, so passing "" tests a frame that has no
// revision, not one with an empty text. By default the revision matches that of directory().
json frame(const std::string& epoch, int64_t rx, int64_t tx, std::vector<json> routes,
           const std::string& revision = kRev) {
  json f = {{"epoch", epoch}, {"rxBytes", rx}, {"txBytes", tx}, {"routes", std::move(routes)}};
  if (!revision.empty()) f["routeRevision"] = revision;
  return f;
}

RouteDirectory directory() {
  return RouteDirectory::fromMeta(
      {{"veskRouteRevision", kRev},
       {"veskRoutes",
        {{"de-1", {{"country", "DE"}, {"countryName", "Германия"}, {"tech", "vless"}}},
         {"nl-1", {{"country", "NL"}, {"countryName", "Нидерланды"}, {"tech", "awg31"}}}}}});
}

// What directory() must give for de-1 and nl-1: the technology is already turned into its label
// here, vless into VLESS and awg31 into AWG 3.1.
const RouteDisplay kGermany{"DE", "Германия", "VLESS"};
const RouteDisplay kNetherlands{"NL", "Нидерланды", "AWG 3.1"};
const TrafficView kEmpty{};
TrafficView on(const std::string& tag, RouteDisplay display) { return {tag, display, false}; }
// With several active routes the view names neither a tag nor a route; the flag alone sets it
// apart from kEmpty.
const TrafficView kSeveral{std::nullopt, std::nullopt, true};

// One step of a sequence: a frame (or none) at a time, and the view the tracker must give.
struct Step {
  const char* what;
  // Without a value the tracker is given a null pointer, which stands for a missing frame.
  std::optional<json> frame;
  int64_t nowMs;
  TrafficView expected;
};

TrafficView feed(TrafficTracker& tracker, const json& f, const RouteDirectory& dir, int64_t nowMs) {
  return tracker.update(&f, dir, nowMs);
}

// The tracker keeps its state from step to step, so each expected view depends on all the steps
// before it, and a step can't be moved or removed alone. A second call with the same tracker
// continues the sequence.
void run(TrafficTracker& tracker, const RouteDirectory& dir, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const json* f = step.frame ? &*step.frame : nullptr;
    EXPECT_EQ(tracker.update(f, dir, step.nowMs), step.expected);
  }
}

// A route is named when its counters grew since the previous frame of the same epoch, so the first
// frame of a run can't name one. At 2000 ms de-1 went from 10/10 to 30/20 and is named. The change
// to run-2 clears that name although de-1 is in the new frame as well.
TEST(TrafficTracker, NewEpochStartsOverWithoutCarryingTheRoute) {
  TrafficTracker tracker;
  run(tracker, directory(),
      {
          {"first frame of a run names nothing", frame("run-1", 100, 50, {row("de-1", 10, 10)}),
           1000, kEmpty},
          {"growth names the route", frame("run-1", 200, 80, {row("de-1", 30, 20)}), 2000,
           on("de-1", kGermany)},
          {"no growth carries it over", frame("run-1", 200, 80, {row("de-1", 30, 20)}), 3000,
           on("de-1", kGermany)},
          {"a new run shows nothing", frame("run-2", 5, 5, {row("de-1", 1, 1)}), 4000, kEmpty},
          {"its next frame names the route", frame("run-2", 50, 9, {row("nl-1", 9, 9)}), 5000,
           on("nl-1", kNetherlands)},
      });
}

// A fall in either total counts as a reset, even while the other total and the route's own row
// grow: at 3000 ms received drops from 2000 to 10 though sent rises to 1600. That frame becomes
// the new starting point, so the growth from 10 to 20 at 4000 ms names the route again.
TEST(TrafficTracker, CounterResetWithinARunDropsTheRoute) {
  TrafficTracker tracker;
  run(tracker, directory(),
      {
          {"first", frame("run-1", 1000, 1000, {row("de-1", 500, 500)}), 1000, kEmpty},
          {"growth", frame("run-1", 2000, 1500, {row("de-1", 900, 700)}), 2000,
           on("de-1", kGermany)},
          {"received counter went down", frame("run-1", 10, 1600, {row("de-1", 950, 800)}), 3000,
           kEmpty},
          {"counting again from the reset", frame("run-1", 20, 1700, {row("de-1", 990, 900)}), 4000,
           on("de-1", kGermany)},
          {"sent counter went down", frame("run-1", 30, 5, {row("de-1", 999, 999)}), 5000, kEmpty},
      });
}

// Growth is judged per row. At 4000 ms de-1 stays at 5/5 while nl-1 goes from 5/5 to 15/15, so the
// view moves from several routes to nl-1. The second frame at 4000 ms changes nothing, although
// de-1 grew in it: time must move forward for a frame to count.
TEST(TrafficTracker, SeveralRoutesAndCarryOver) {
  TrafficTracker tracker;
  RouteDirectory dir = directory();
  run(tracker, dir,
      {
          {"first", frame("e", 0, 0, {row("de-1", 0, 0), row("nl-1", 0, 0)}), 1000, kEmpty},
          {"two grow", frame("e", 10, 10, {row("de-1", 5, 5), row("nl-1", 5, 5)}), 2000, kSeveral},
          {"nothing grows: carried", frame("e", 10, 10, {row("de-1", 5, 5), row("nl-1", 5, 5)}),
           3000, kSeveral},
          {"one grows", frame("e", 20, 20, {row("de-1", 5, 5), row("nl-1", 15, 15)}), 4000,
           on("nl-1", kNetherlands)},
          {"same time again: unchanged even with growth",
           frame("e", 30, 30, {row("de-1", 15, 15), row("nl-1", 15, 15)}), 4000,
           on("nl-1", kNetherlands)},
      });

  // A reset that keeps the route carries it into the next run's first frames.
  tracker.reset(true);
  // The reset forgot the earlier counts but not nl-1. Row de-1 arrives with 100/100 and still
  // doesn't take over, because the first frame with an epoch has nothing to be compared with. Only
  // the change from "e" to "e3" drops the kept route.
  run(tracker, dir,
      {
          {"frame without epoch after reset", json{{"rxBytes", 1}, {"txBytes", 1}}, 5000,
           on("nl-1", kNetherlands)},
          {"same run, no previous epoch: carried", frame("e", 1, 1, {row("de-1", 100, 100)}), 6000,
           on("nl-1", kNetherlands)},
          {"new key: dropped", frame("e3", 1, 1, {row("de-1", 1, 0)}), 7000, kEmpty},
      });

  tracker.reset(false);
  EXPECT_EQ(tracker.view(), kEmpty);
}

// Frames with a missing or empty epoch, or with negative bytes, leave a fresh tracker empty. Once
// a route is known, a missing frame keeps it as long as the directory is the same.
TEST(TrafficTracker, FramesThatDoNotCount) {
  TrafficTracker tracker;
  RouteDirectory dir = directory();
  run(tracker, dir,
      {
          {"none while reset", std::nullopt, 1000, kEmpty},
          {"negative bytes while reset", frame("e", -1, 0, json::array()), 1000, kEmpty},
          {"no epoch while reset", json{{"rxBytes", 1}, {"txBytes", 1}, {"routes", json::array()}},
           1000, kEmpty},
          {"empty epoch", frame("", 1, 1, json::array()), 1000, kEmpty},
          {"first", frame("e", 0, 0, {row("de-1", 0, 0)}), 2000, kEmpty},
          {"growth", frame("e", 1, 1, {row("de-1", 1, 1)}), 3000, on("de-1", kGermany)},
          {"missing frame with the same directory keeps the route", std::nullopt, 4000,
           on("de-1", kGermany)},
      });
  // The next run's first frame carries the kept route (the key did not change).
  run(tracker, dir,
      {{"same key after keep", frame("e", 5, 5, {row("de-1", 2, 2)}), 5000, on("de-1", kGermany)}});

  // A missing frame under another directory forgets the route.
  RouteDirectory other =
      RouteDirectory::fromMeta({{"veskRouteRevision", kOtherRev}, {"veskRoutes", json::object()}});
  // The other directory differs in its revision and has no routes. The missing frame that kept
  // de-1 a moment ago now clears it.
  run(tracker, other, {{"directory changed", std::nullopt, 6000, kEmpty}});
}

// Country and technology are settled separately. A valid country in the row beats the directory,
// and its name then comes from the table: FR gives Франция, not the directory's Германия. For the
// technology the row's tech is tried, then its protocol, then the directory. If the frame's
// revision is absent or differs from the directory's, the directory is not used and only the row
// can fill the fields.
TEST(TrafficTracker, NamesTheRouteFromRowDirectoryAndLookups) {
  struct Case {
    const char* what;
    json row;
    std::string frameRevision;
    RouteDisplay expected;
  };
  const std::vector<Case> cases = {
      {"directory entry", row("de-1", 9, 9), kRev, kGermany},
      {"row country wins; Russian name from the table",
       row("de-1", 9, 9, {{"country", "FR"}}),
       kRev,
       {"FR", "Франция", "VLESS"}},
      {"lower-case row country is not taken", row("de-1", 9, 9, {{"country", "de"}}), kRev,
       kGermany},
      {"row country outside the table has no name",
       row("de-1", 9, 9, {{"country", "XK"}}),
       kRev,
       {"XK", std::nullopt, "VLESS"}},
      {"row tech wins",
       row("de-1", 9, 9, {{"tech", "hysteria2"}}),
       kRev,
       {"DE", "Германия", "Hysteria 2"}},
      {"protocol when no tech",
       row("de-1", 9, 9, {{"protocol", "wireguard"}}),
       kRev,
       {"DE", "Германия", "WireGuard"}},
      {"unknown tech falls back to the directory", row("de-1", 9, 9, {{"tech", "VLESS"}}), kRev,
       kGermany},
      {"other revision: the row only",
       row("de-1", 9, 9, {{"country", "NL"}, {"tech", "awg31"}}),
       kOtherRev,
       {"NL", "Нидерланды", "AWG 3.1"}},
      {"other revision without row details", row("de-1", 9, 9), kOtherRev, {}},
      {"no revision in the frame", row("de-1", 9, 9), "", {}},
      {"tag not in the directory", row("xx-9", 9, 9), kRev, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrafficTracker tracker;
    // The same row with zero counters serves as the starting point, so the second frame shows
    // growth from 0 to 9 and the route gets named.
    json first = c.row;
    first["rxBytes"] = 0;
    first["txBytes"] = 0;
    feed(tracker, frame("e", 0, 0, {first}, c.frameRevision), directory(), 1000);
    TrafficView view = feed(tracker, frame("e", 9, 9, {c.row}, c.frameRevision), directory(), 2000);
    // The tag is given even when nothing is known about the route, as for xx-9, whose display
    // stays empty.
    EXPECT_EQ(view.activeTag, c.row["tag"].get<std::string>());
    EXPECT_EQ(view.route, c.expected);
  }
}

// An observed country beats the directory's: de-1 turns from Германия into Финляндия but keeps the
// directory's VLESS. It outlasts missing frames and ends with the run.
TEST(TrafficTracker, ObservedCountryRenamesTheRouteUntilTheKeyChanges) {
  TrafficTracker tracker;
  RouteDirectory dir = directory();
  feed(tracker, frame("e", 0, 0, {row("de-1", 0, 0)}), dir, 1000);
  tracker.observed("de-1", "FI");
  run(tracker, dir,
      {
          {"lookup result named", frame("e", 1, 1, {row("de-1", 1, 1)}), 2000,
           on("de-1", {"FI", "Финляндия", "VLESS"})},
          {"a missing frame keeps it", std::nullopt, 2500,
           on("de-1", {"FI", "Финляндия", "VLESS"})},
      });
  // XK is not in the name table. For an observed country the code itself then serves as the name,
  // whereas a row country outside the table leaves the name empty.
  tracker.observed("de-1", "XK");
  run(tracker, dir,
      {
          {"carried with the new lookup; outside the table the code is the name",
           frame("e", 2, 2, {row("de-1", 1, 1)}), 3000, on("de-1", {"XK", "XK", "VLESS"})},
          {"new run forgets lookups", frame("e2", 0, 0, {row("de-1", 0, 0)}), 4000, kEmpty},
          {"directory name again", frame("e2", 1, 1, {row("de-1", 1, 1)}), 5000,
           on("de-1", kGermany)},
      });
}

// A malformed row is passed over without spoiling the rest of its frame.
TEST(TrafficTracker, SkipsMalformedRows) {
  TrafficTracker tracker;
  RouteDirectory dir = directory();
  json bad = {row("de-1", 0, 0), json("text"), json{{"tag", 5}, {"rxBytes", 1}, {"txBytes", 1}},
              row("nl-1", 0, 0)};
  feed(tracker, frame("e", 0, 0, bad), dir, 1000);
  // Both nl-1 rows are unusable: one has a negative counter, the other a fractional one. Had the
  // 99 sent bytes been counted against the valid 0/0 of the first frame, two routes would have
  // grown and the view would be kSeveral.
  json next = {row("de-1", 5, 5), row("nl-1", -1, 99),
               json{{"tag", "nl-1"}, {"rxBytes", 1.5}, {"txBytes", 1}}};
  EXPECT_EQ(feed(tracker, frame("e", 1, 1, next), dir, 2000), on("de-1", kGermany));
}

}  // namespace
}  // namespace vesk
