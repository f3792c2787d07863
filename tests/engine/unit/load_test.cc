/*
 * Checks how trustedLoadMeta reduces a profile's meta text, plus load and probe hints, to the
 * fields it accepts. Small builders write the JSON and the hints with valid defaults, so a case
 * changes just the value it is about. The clock is the fixed kNow, which lets the time windows be
 * tested to the second. Results are compared as dumped text or by counting the hints that remain.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_read.h"
#include "engine/load.h"

namespace vesk::engine {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kRev = "aaaaaaaaaaaaaaaaaaaaaaaa";
// Well formed like kRev, so a hint carrying it is dropped for not matching the meta's revision,
// not for its shape.
const std::string kOtherRev = "cccccccccccccccccccccccc";
const std::string kRuntime = "111111111111111111111111";
const std::string kR1 = "0123456789abcdef01234567";
const std::string kR2 = "fedcba9876543210fedcba98";
const std::string kNet = "bbbbbbbbbbbbbbbbbbbbbbbb";

// The routes text is pasted in unquoted, so it must be a complete JSON object. The extra "other"
// key is there to show that unknown keys do not reach the result.
std::string meta(const std::string& routes, bool quality = true, const std::string& rev = kRev) {
  return R"({"veskRouteRevision":")" + rev + R"(","veskRuntime":")" + kRuntime +
         R"(","veskLoadQuality":)" + (quality ? "true" : "false") + R"(,"veskRoutes":)" + routes +
         R"(,"other":1})";
}

std::string route(const std::string& id, const std::string& tech = "vless") {
  return R"({"routeId":")" + id + R"(","tech":")" + tech + R"("})";
}

LoadHint hint(std::int64_t until, const std::string& routeId = kR1, const std::string& rev = kRev) {
  return {rev, kNet, routeId, until, 5000, "down"};
}

// The first id is the route the probe comes from and the second is the route it is for. Both must
// be in the meta's routes for the tags to be found.
LoadProbeHint probe(std::int64_t until, const std::string& rev = kRev) {
  return {kR2, kR1, rev, until, "up", "wifi"};
}

// A missing result becomes "none", which cannot be confused with a dumped object because that
// starts with a brace.
std::string block(std::optional<std::string_view> m, const std::vector<LoadHint>& h = {},
                  const std::vector<LoadProbeHint>& p = {}) {
  auto b = trustedLoadMeta(m, h, p, kNow);
  return b ? vesk::json::dump(*b) : "none";
}

TEST(TrustedLoadMeta, KeepsOnlyWhatItCanCheck) {
  // Two of the four routes survive: "bad tag" falls out for its name and "w" for its tech. The
  // survivors are written in key order, so "a" comes before "b" although it was given later.
  const std::string routes = R"({"b":)" + route(kR1) + R"(,"a":)" + route(kR2, "hysteria2") +
                             R"(,"bad tag":)" + route(kR1) + R"(,"w":)" + route(kR1, "wireguard") +
                             "}";
  EXPECT_EQ(block(meta(routes, false)), R"({"veskLoadQuality":false,"veskRouteRevision":")" + kRev +
                                            R"(","veskRoutes":{"a":{"routeId":")" + kR2 +
                                            R"(","tech":"hysteria2"},"b":{"routeId":")" + kR1 +
                                            R"(","tech":"vless"}},)"
                                            R"("veskRuntime":")" +
                                            kRuntime + R"("})");
  EXPECT_EQ(block(std::nullopt), "none");
  EXPECT_EQ(block("{"), "none");
  // Faults differ in reach. A revision in capitals or a load quality that is not a boolean
  // discards the whole block, while a malformed runtime, as in the check after these, loses only
  // its own key.
  EXPECT_EQ(block(meta(routes, true, std::string(24, 'A'))), "none");
  EXPECT_EQ(block(R"({"veskRouteRevision":")" + kRev + R"(","veskLoadQuality":"yes"})"), "none");
  EXPECT_EQ(block(R"({"veskRouteRevision":")" + kRev + R"(","veskRuntime":"short"})"),
            R"({"veskRouteRevision":")" + kRev + R"("})");
  // No trusted route: revision and runtime only.
  EXPECT_EQ(block(meta(R"({"x":)" + route(kR1, "awg") + "}")),
            R"({"veskRouteRevision":")" + kRev + R"(","veskRuntime":")" + kRuntime + R"("})");
}

TEST(TrustedLoadMeta, MoreThan512RoutesGiveRevisionAndRuntimeOnly) {
  // Builds {"t0":...,"t1":...} with n distinct tags that share one route id, so the limit counts
  // tags, not different ids. At 513 the list is not cut to 512; routes and load quality both go.
  auto routes = [](int n) {
    std::string out = "{";
    for (int i = 0; i < n; ++i)
      out += (i ? ",\"t" : "\"t") + std::to_string(i) + "\":" + route(kR1);
    return out + "}";
  };
  EXPECT_NE(block(meta(routes(512))).find("veskRoutes"), std::string::npos);
  EXPECT_EQ(block(meta(routes(513))),
            R"({"veskRouteRevision":")" + kRev + R"(","veskRuntime":")" + kRuntime + R"("})");
}

TEST(TrustedLoadMeta, HintWindowsAndLimits) {
  // Both ids are listed because probe() names kR1 and kR2.
  const std::string m = meta(R"({"one":)" + route(kR1) + R"(,"two":)" + route(kR2) + "}");
  struct Case {
    const char* name;
    std::vector<LoadHint> hints;
    std::vector<LoadProbeHint> probes;
    int keptHints;
    int keptProbes;
  };
  // A window must end after now and no later than its limit: for hints kNow + 1 and kNow + 21720
  // pass, kNow and kNow + 21721 do not. The cap is applied after filtering: five hints with one of
  // another revision still give four. Identical hints are not merged.
  const Case cases[] = {
      {"hint at now + 21720", {hint(kNow + 21720)}, {}, 1, 0},
      {"hint one second later", {hint(kNow + 21721)}, {}, 0, 0},
      {"hint at now", {hint(kNow)}, {}, 0, 0},
      {"hint one second after now", {hint(kNow + 1)}, {}, 1, 0},
      {"hint of another revision", {hint(kNow + 60, kR1, kOtherRev)}, {}, 0, 0},
      {"hint for an unknown route", {hint(kNow + 60, std::string(24, 'd'))}, {}, 0, 0},
      {"six hints give four", std::vector<LoadHint>(6, hint(kNow + 60)), {}, 4, 0},
      {"other revision takes no place",
       {hint(kNow + 60, kR1, kOtherRev), hint(kNow + 60), hint(kNow + 60), hint(kNow + 60),
        hint(kNow + 60)},
       {},
       4,
       0},
      {"probe at now + 1020", {}, {probe(kNow + 1020)}, 0, 1},
      {"probe one second later", {}, {probe(kNow + 1021)}, 0, 0},
      {"probe at now", {}, {probe(kNow)}, 0, 0},
      {"probe one second after now", {}, {probe(kNow + 1)}, 0, 1},
      {"probe of another revision", {}, {probe(kNow + 60, kOtherRev)}, 0, 0},
      {"33 probes give 32", {}, std::vector<LoadProbeHint>(33, probe(kNow + 60)), 0, 32},
  };
  for (const auto& c : cases) {
    auto b = trustedLoadMeta(m, c.hints, c.probes, kNow);
    // Stops the test here on failure, since the lines below dereference b.
    ASSERT_TRUE(b) << c.name;
    int hints = b->contains("veskLoadHints") ? static_cast<int>((*b)["veskLoadHints"].size()) : 0;
    int probes =
        b->contains("veskLoadProbeHints") ? static_cast<int>((*b)["veskLoadProbeHints"].size()) : 0;
    EXPECT_EQ(hints, c.keptHints) << c.name;
    EXPECT_EQ(probes, c.keptProbes) << c.name;
  }
  // With load quality off no hint gets in, however valid.
  auto off = trustedLoadMeta(meta(R"({"one":)" + route(kR1) + "}", false), {hint(kNow + 60)},
                             {probe(kNow + 60)}, kNow);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->contains("veskLoadHints"));
  EXPECT_FALSE(off->contains("veskLoadProbeHints"));
}

TEST(TrustedLoadMeta, HintsNameThePreferredTagInSortedKeyOrder) {
  // Each route id has two tags. For kR2 the first in sorted order wins, "b" over "m", although "m"
  // is written first. For kR1 "last-a" sorts before "z" but is passed over, so a plain
  // first-in-order choice would break this test.
  const std::string m = meta(R"({"last-a":)" + route(kR1) + R"(,"z":)" + route(kR1) + R"(,"m":)" +
                             route(kR2) + R"(,"b":)" + route(kR2) + "}");
  auto b = trustedLoadMeta(m, {hint(kNow + 60), hint(kNow + 60, kR2)}, {probe(kNow + 60)}, kNow);
  ASSERT_TRUE(b);
  // The list keeps the order in which the hints were passed, "z" then "b". Route ids are replaced
  // by tags and the revision is left out.
  EXPECT_EQ(vesk::json::dump((*b)["veskLoadHints"]),
            R"([{"bps":5000,"direction":"down","networkContext":")" + kNet +
                R"(","route":"z","until":)" + std::to_string(kNow + 60) +
                R"(},{"bps":5000,"direction":"down","networkContext":")" + kNet +
                R"(","route":"b","until":)" + std::to_string(kNow + 60) + "}]");
  EXPECT_EQ(vesk::json::dump((*b)["veskLoadProbeHints"]),
            R"([{"direction":"up","from":"b","network":"wifi","route":"z","until":)" +
                std::to_string(kNow + 60) + "}]");
}

}  // namespace
}  // namespace vesk::engine
