// Decoding of route-container snapshots and their routes: every rule that rejects, clamps or
// defaults a value, and the freshness of a decoded snapshot on the virtual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "app/route_containers_fixture.h"
#include "features/android_auto/connection/route_snapshot.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::kG1;
using test::kG2;
using test::kR1;
using test::kR2;
using test::kRev;
using test::route;

class RouteSnapshotTest : public ::testing::Test {
 protected:
  // The language is fixed before each test because RouteLabelsAndCountries expects the English
  // name Germany for a route whose stored name is Германия.
  RouteSnapshotTest() { AppLangTestAccess::set(AppLang::en); }
  // Decodes against clock_, the same clock that fresh() reads later, so a test ages a snapshot by
  // advancing it. With no serverTime, a document without ttlSeconds gets the default time to live.
  std::optional<RouteSnapshot> decode(const json& doc, std::optional<int64_t> serverTime = {}) {
    return RouteSnapshot::decode(doc, serverTime, clock_);
  }
  VirtualScheduler clock_;
};

// A document that decodes as it stands. Tests change a field or two of a copy, so a different
// result can be put down to that change. The optional ttlSeconds, probeRoutes, maxKeepRoutes and
// shadow are absent, which lets a test see their defaults.
json base() {
  return {{"containerId", "c-1"},
          {"revision", kRev},
          {"validUntil", 1000},
          {"routes", {route(kR1, kG1)}}};
}

TEST_F(RouteSnapshotTest, TimeToLive) {
  struct Case {
    const char* name;
    json validUntil;
    std::optional<json> ttl;
    std::optional<int64_t> serverTime;
    int64_t expected;
  };
  // A validUntil of zero or less gives 0 whatever the ttl says. Otherwise an integer ttl is
  // clamped to 0..900, so 5000 becomes 900 and -3 becomes 0. Without a usable ttl the span is
  // validUntil minus server time, 1000 - 970 = 30, and a negative span such as 1000 - 1200 becomes
  // 0. With neither, the answer is 120. A ttl of 30.5 counts as missing and does not reject the
  // document.
  const Case cases[] = {
      {"validUntil 0", 0, json(60), std::nullopt, 0},
      {"validUntil negative", -5, json(60), 1000, 0},
      {"ttl above the limit", 1000, json(5000), std::nullopt, 900},
      {"ttl negative", 1000, json(-3), std::nullopt, 0},
      {"ttl exact", 1000, json(900), std::nullopt, 900},
      {"server time 30 s before", 1000, std::nullopt, 970, 30},
      {"server time after", 1000, std::nullopt, 1200, 0},
      {"no server time", 1000, std::nullopt, std::nullopt, 120},
      {"ttl not an integer", 1000, json(30.5), std::nullopt, 120},
  };
  for (const auto& c : cases) {
    json doc = base();
    doc["validUntil"] = c.validUntil;
    if (c.ttl) doc["ttlSeconds"] = *c.ttl;
    auto snapshot = decode(doc, c.serverTime);
    ASSERT_TRUE(snapshot) << c.name;
    EXPECT_EQ(snapshot->ttlSeconds(), c.expected) << c.name;
  }
}

TEST_F(RouteSnapshotTest, FreshOnlyWithinTimeToLive) {
  json doc = base();
  doc["ttlSeconds"] = 10;
  auto snapshot = decode(doc);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->fresh());
  // Ten seconds are 10000 ms on the clock. At 9999 the snapshot is still fresh, and the next
  // millisecond ends it, so the limit itself is already too late.
  clock_.advance(9999);
  EXPECT_TRUE(snapshot->fresh());
  clock_.advance(1);
  EXPECT_FALSE(snapshot->fresh());

  // ttlSeconds is still 10 here, yet the snapshot is stale from the moment it is decoded, because
  // a validUntil of 0 overrides it. The document is still accepted.
  doc["validUntil"] = 0;
  EXPECT_FALSE(decode(doc)->fresh());
}

TEST_F(RouteSnapshotTest, ProbeRoutesAndKeepLimits) {
  // Eight copies of one id also show that repeated probe routes are neither merged nor refused,
  // unlike repeated ids in the routes list.
  std::vector<std::string> eight(8, kR2);
  std::vector<std::string> nine(9, kR2);
  struct Case {
    json probes;
    size_t expected;
  };
  // The probe list is taken whole or not at all. Nine entries give none instead of the first
  // eight, and one bad element discards the good kR1 beside it. The mixed-case id has the right 24
  // characters, so its capitals alone make it bad. The snapshot itself decodes in each case.
  const Case probeCases[] = {{eight, 8},
                             {nine, 0},
                             {json::array({kR1, "ABCDEF0123456789abcdef01"}), 0},
                             {json::array({kR1, 5}), 0},
                             {"not a list", 0},
                             {json::array(), 0}};
  for (const auto& c : probeCases) {
    json doc = base();
    doc["probeRoutes"] = c.probes;
    auto snapshot = decode(doc);
    ASSERT_TRUE(snapshot) << c.probes;
    EXPECT_EQ(snapshot->probeRoutes().size(), c.expected) << c.probes;
  }

  // The value is clamped to 16..64: 3 becomes 16, 100 becomes 64, and both limits pass unchanged.
  // The text "20" is not converted and gives the default 16.
  const std::pair<json, int64_t> keepCases[] = {{3, 16},  {100, 64},    {40, 40},  {16, 16},
                                                {64, 64}, {json(), 16}, {"20", 16}};
  for (const auto& [keep, expected] : keepCases) {
    json doc = base();
    // A null in the table means that the key is left out; no null is written into the document.
    if (!keep.is_null()) doc["maxKeepRoutes"] = keep;
    EXPECT_EQ(decode(doc)->maxKeepRoutes(), expected) << keep;
  }
}

TEST_F(RouteSnapshotTest, RejectedDocuments) {
  auto without = [](const char* key) {
    json doc = base();
    doc.erase(key);
    return doc;
  };
  auto with = [](const char* key, json value) {
    json doc = base();
    doc[key] = std::move(value);
    return doc;
  };
  // A validUntil of 1.5 rejects the document, whereas a fractional ttlSeconds only falls back to
  // the default. Routes are also strict: one bad route, or one id used twice even with different
  // generations, loses the whole snapshot.
  const std::pair<const char*, json> cases[] = {
      {"no container id", without("containerId")},
      {"no revision", without("revision")},
      {"upper-case revision", with("revision", "AAAAAAAAAAAAAAAAAAAAAAAA")},
      {"short revision", with("revision", "aaaa")},
      {"validUntil a float", with("validUntil", 1.5)},
      {"routes an object", with("routes", json::object())},
      {"shadow", with("shadow", true)},
      {"one bad route", with("routes", {route(kR1, kG1), {{"routeId", kR2}}})},
      {"duplicate route ids", with("routes", {route(kR1, kG1), route(kR1, kG2)})},
      {"a list", json::array()},
  };
  for (const auto& [name, doc] : cases) EXPECT_FALSE(decode(doc)) << name;
  // The value of shadow decides, not its presence.
  EXPECT_TRUE(decode(with("shadow", false)));
}

TEST_F(RouteSnapshotTest, RouteConfirmationByBasis) {
  struct Case {
    const char* basis;
    std::optional<json> confirmed;
    bool expected;
  };
  // For a tested route, a missing or null confirmed counts as yes and only an explicit false
  // withdraws it. The number 1 is not accepted as true. A regional route stays unconfirmed even
  // when the field says true.
  const Case cases[] = {
      {"tested", std::nullopt, true},   {"tested", json(nullptr), true},
      {"tested", json(false), false},   {"personal", json(true), true},
      {"personal", json(1), false},     {"regional", json(true), false},
      {"starter", std::nullopt, false},
  };
  for (const auto& c : cases) {
    json r = route(kR1, kG1, c.basis);
    if (c.confirmed) r["confirmed"] = *c.confirmed;
    auto decoded = ContainerRoute::decode(r);
    ASSERT_TRUE(decoded) << c.basis;
    EXPECT_EQ(decoded->confirmed(), c.expected) << c.basis << " " << r.dump();
  }
  // These three reject the route itself, not just its confirmation: a basis outside the known set,
  // a missing technology and a malformed generation.
  EXPECT_FALSE(ContainerRoute::decode(route(kR1, kG1, "borrowed")));
  json noTech = route(kR1, kG1);
  noTech.erase("technology");
  EXPECT_FALSE(ContainerRoute::decode(noTech));
  EXPECT_FALSE(ContainerRoute::decode(route(kR1, "short")));
}

TEST_F(RouteSnapshotTest, RouteLabelsAndCountries) {
  // The route has no country code, so DE has to be found from the trimmed country name.
  json r = route(kR1, kG1, "tested", nullptr);
  r["technology"] = "vless";
  r["transport"] = "xhttp";
  r["countryName"] = "  Германия ";
  auto decoded = ContainerRoute::decode(r);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->technology(), "VLESS XHTTP");
  EXPECT_EQ(decoded->countryName(), "Германия");
  EXPECT_EQ(decoded->countryCode(), "DE");
  EXPECT_EQ(decoded->advancedCountry(), "Germany");

  // A code that is present is put in upper case, an unknown technology passes through unchanged,
  // and a name of blanks counts as no name.
  r = route(kR2, kG2, "tested", "nl");
  r["technology"] = "made-up";
  r["countryName"] = "   ";
  decoded = ContainerRoute::decode(r);
  EXPECT_EQ(decoded->technology(), "made-up");
  EXPECT_EQ(decoded->countryName(), std::nullopt);
  EXPECT_EQ(decoded->countryCode(), "NL");

  decoded = ContainerRoute::decode(route(kR2, kG2, "tested", nullptr));
  EXPECT_EQ(decoded->advancedCountry(), std::nullopt);
}

TEST_F(RouteSnapshotTest, DerivedListsAndStoredForm) {
  json doc = base();
  doc["routes"] = {route(kR1, kG1, "regional"), route(kR2, kG2, "tested", nullptr),
                   route("333333333333333333333333", kG1, "personal", "FR")};
  auto snapshot = decode(doc);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->confirmedRoutes().size(), 2u);
  // The regional route is not confirmed and the tested one has no country, which leaves the third.
  ASSERT_EQ(snapshot->advancedRoutes().size(), 1u);
  EXPECT_EQ(snapshot->advancedRoutes()[0].routeId(), "333333333333333333333333");
  // The route exists and has generation kG1, but an unconfirmed route gives no generation here.
  EXPECT_EQ(snapshot->confirmedGenerationOf(kR1), std::nullopt);
  EXPECT_EQ(snapshot->confirmedGenerationOf(kR2), kG2);

  // Comparing the dumped text fixes the order of the keys as well as the values. The regional
  // basis is stored as starter, and a missing country name is kept as null.
  EXPECT_EQ(snapshot->routes()[0].cacheMetadata().dump(),
            R"({"routeId":"111111111111111111111111","generation":"a1a1a1a1a1a1a1a1a1a1a1a1",)"
            R"("technology":"VLESS","countryName":null,"country":"DE","basis":"starter"})");
  // The stored form decodes to the same route.
  auto back = ContainerRoute::decode(json::parse(snapshot->routes()[2].cacheMetadata().dump()));
  EXPECT_EQ(back, snapshot->routes()[2]);
}

}  // namespace
}  // namespace vesk
