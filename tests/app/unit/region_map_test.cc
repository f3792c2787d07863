#include "features/geo/region_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace vesk {
namespace {

// Writes the map format by hand, so the reader is checked against the bytes, not itself.
struct MapBytes {
  std::string out;
  void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    u8(v & 0xff);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void varint(int64_t v) {
    uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    do {
      uint8_t b = z & 0x7f;
      z >>= 7;
      u8(z ? (b | 0x80) : b);
    } while (z);
  }
  void header(uint8_t version, uint32_t scale, uint16_t features) {
    out += "VKRM";
    u8(version);
    u32(scale);
    u16(features);
  }
  void name(std::string_view n) {
    u8(static_cast<uint8_t>(n.size()));
    out += n;
  }
  // A ring of absolute points.
  void ring(const std::vector<std::pair<int32_t, int32_t>>& pts) {
    int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = INT32_MIN, maxY = INT32_MIN;
    for (auto [x, y] : pts) {
      minX = std::min(minX, x), minY = std::min(minY, y);
      maxX = std::max(maxX, x), maxY = std::max(maxY, y);
    }
    i32(minX), i32(minY), i32(maxX), i32(maxY);
    u32(static_cast<uint32_t>(pts.size()));
    int32_t px = 0, py = 0;
    for (auto [x, y] : pts) {
      varint(x - px), varint(y - py);
      px = x, py = y;
    }
  }
  void feature(std::string_view n, uint8_t kind,
               const std::vector<std::vector<std::pair<int32_t, int32_t>>>& rings) {
    name(n);
    u8(kind);
    u16(static_cast<uint16_t>(rings.size()));
    for (const auto& r : rings) ring(r);
  }
  void city(std::string_view n, std::string_view cc, int32_t x, int32_t y) {
    name(n);
    out += cc;
    i32(x), i32(y);
  }
};

std::vector<std::pair<int32_t, int32_t>> square(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

TEST(RegionMapFormat, TheSquareIsWrittenAsItsZigzagDeltas) {
  MapBytes b;
  b.ring(square(0, 0, 10, 10));
  // After the bounding box (16 bytes) and the point count (4 bytes).
  EXPECT_EQ(b.out.substr(20), std::string("\x00\x00\x14\x00\x00\x14\x13\x00", 8));

  MapBytes m;
  m.header(1, 10, 1);
  m.feature("AA", 1, {square(0, 0, 10, 10)});
  auto map = RegionMap::parse(m.out);
  ASSERT_EQ(map.countries().size(), 1u);
  EXPECT_EQ(map.countries()[0].rings[0].points, (std::vector<int32_t>{0, 0, 10, 0, 10, 10, 0, 10}));
  EXPECT_TRUE(map.cities().empty());
  EXPECT_EQ(map.lookup(0.5, 0.5)->cc, "AA");
  // Outside the square (1.5 east) and farther than 0.1 degree from it: nothing.
  EXPECT_FALSE(map.lookup(0.5, 1.5).has_value());
}

TEST(RegionMapFormat, MagicAndVersionAreChecked) {
  for (auto [bytes, what] : std::vector<std::pair<std::string, std::string>>{
           {std::string("VKRX\x01", 5), "wrong magic"},
           {std::string("VKRM\x03", 5), "version 3"},
           {std::string("VKRM\x00", 5), "version 0"},
           {std::string("VK", 2), "short magic"},
       }) {
    try {
      RegionMap::parse(bytes);
      ADD_FAILURE() << what;
    } catch (const RegionMapError& e) {
      EXPECT_EQ(e.kind(), RegionMapError::Kind::format) << what;
      EXPECT_STREQ(e.what(), "Unknown region map") << what;
    }
  }
}

MapBytes sampleV2() {
  MapBytes m;
  m.header(2, 100, 2);
  m.feature("RU-Adyg\xe9", 0, {square(0, 0, 100, 100)});
  m.feature("RU", 1, {square(0, 0, 200, 200)});
  m.u32(2);
  m.city("Майкоп", "RU", 50, 50);
  m.city("Far", "RU", 150, 150);
  return m;
}

TEST(RegionMapFormat, EveryTruncatedPrefixFailsAsARangeFailure) {
  auto full = sampleV2().out;
  ASSERT_NO_THROW(RegionMap::parse(full));
  for (size_t n = 5; n < full.size(); ++n) {
    try {
      RegionMap::parse(std::string_view(full).substr(0, n));
      ADD_FAILURE() << "prefix of " << n << " bytes parsed";
    } catch (const RegionMapError& e) {
      EXPECT_EQ(e.kind(), RegionMapError::Kind::range) << n;
    }
  }
  // Bytes after the last record are ignored.
  EXPECT_NO_THROW(RegionMap::parse(full + "trailing"));
}

TEST(RegionMapFormat, NamesAndCities) {
  auto map = RegionMap::parse(sampleV2().out);
  // Feature names are one Latin-1 character per byte; city names are UTF-8.
  EXPECT_EQ(map.regions()[0].name, "RU-Adygé");
  ASSERT_EQ(map.cities().size(), 2u);
  EXPECT_EQ(map.cities()[0].name, "Майкоп");

  MapBytes bad;
  bad.header(2, 100, 0);
  bad.u32(1);
  bad.city("\xff\xfe", "RU", 0, 0);
  try {
    RegionMap::parse(bad.out);
    ADD_FAILURE();
  } catch (const RegionMapError& e) {
    EXPECT_EQ(e.kind(), RegionMapError::Kind::format);
  }
}

TEST(RegionMapFormat, AbsurdCountsAreRefusedBeforeAllocating) {
  MapBytes points;  // a ring claiming four billion points in a few bytes
  points.header(1, 10, 1);
  points.name("AA");
  points.u8(1);
  points.u16(1);
  points.i32(0), points.i32(0), points.i32(1), points.i32(1);
  points.u32(0xffffffffu);
  points.out += "\x00\x00";

  MapBytes cities;  // four billion cities
  cities.header(2, 10, 0);
  cities.u32(0xffffffffu);

  MapBytes rings;  // 65535 rings announced, none there
  rings.header(1, 10, 1);
  rings.name("AA");
  rings.u8(1);
  rings.u16(0xffff);

  MapBytes varint;  // a delta that never ends
  varint.header(1, 10, 1);
  varint.name("AA");
  varint.u8(1);
  varint.u16(1);
  varint.i32(0), varint.i32(0), varint.i32(1), varint.i32(1);
  varint.u32(1);
  varint.out += std::string(64, '\x80');

  for (const auto* m : {&points, &cities, &rings, &varint}) {
    EXPECT_THROW(RegionMap::parse(m->out), RegionMapError);
  }
}

TEST(RegionMapLookup, HoleBoundingBoxAndEvenOdd) {
  MapBytes m;
  m.header(1, 10, 1);
  m.feature("AA", 1, {square(0, 0, 100, 100), square(40, 40, 60, 60)});
  auto map = RegionMap::parse(m.out);
  const auto& f = map.countries()[0];
  EXPECT_TRUE(f.contains(20, 20));
  EXPECT_FALSE(f.contains(50, 50));  // in the hole: the two rings' crossings cancel
  EXPECT_TRUE(f.contains(0, 50));    // on the box edge, tested against the edges
  EXPECT_FALSE(f.contains(-0.001, 50));
  EXPECT_FALSE(f.contains(50, 100.001));
}

TEST(RegionMapLookup, RegionsCountriesAndNearest) {
  // Scale 100: 0.1 degree is 10 units. Region AA-One inside country AA; country BB without
  // regions; region CC-Lone with no country.
  MapBytes m;
  m.header(2, 100, 7);
  m.feature("AA-One", 0, {square(0, 0, 100, 100)});
  m.feature("CC-Lone", 0, {square(1000, 1000, 1100, 1100)});
  m.feature("AA", 1, {square(0, 0, 500, 500)});
  m.feature("BB", 1, {square(2000, 0, 2500, 500)});
  // Region FF-Edge and country GG lie 0.05 above and below (30, 30); DD is of a kind unknown.
  m.feature("FF-Edge", 0, {square(2900, 3005, 3100, 3100)});
  m.feature("GG", 1, {square(2900, 2900, 3100, 2995)});
  m.feature("DD", 2, {square(4000, 0, 4500, 500)});
  m.u32(3);
  m.city("First", "AA", 50, 60);
  m.city("Second", "AA", 50, 40);  // as far from (50, 50) as First: the first one wins
  m.city("Near", "BB", 2200, 200);
  auto map = RegionMap::parse(m.out);

  struct Case {
    double lat, lon;
    std::optional<std::string> cc, region, city;
  };
  const std::vector<Case> cases{
      {0.5, 0.5, "AA", "AA-One", "First"},           // inside a region
      {1.05, 0.5, "AA", "AA-One", "First"},          // in the country, 0.05 from its region
      {4.0, 4.0, "AA", std::nullopt, std::nullopt},  // in the country, regions all far away
      {10.5, 11.05, "CC", "CC-Lone", std::nullopt},  // 0.05 outside a lone region
      {10.5, 11.2, std::nullopt, std::nullopt, std::nullopt},  // 0.2 from everything
      {2.0, 22.0, "BB", std::nullopt, "Near"},                 // a country without regions
      {2.0, 22.6, "BB", std::nullopt, std::nullopt},           // its only city is 0.6 degree away
      {30.0, 30.0, "FF", "FF-Edge", std::nullopt},             // a region as near as a country wins
      {2.0, 42.0, "DD", std::nullopt, std::nullopt},  // a feature of another kind: a country
      {91.0, 0.0, std::nullopt, std::nullopt, std::nullopt},
      {0.0, 180.5, std::nullopt, std::nullopt, std::nullopt},
      {NAN, 0.0, std::nullopt, std::nullopt, std::nullopt},
      {0.0, INFINITY, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto place = map.lookup(c.lat, c.lon);
    SCOPED_TRACE(testing::Message() << c.lat << ", " << c.lon);
    if (!c.cc) {
      EXPECT_FALSE(place.has_value());
      continue;
    }
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->cc, *c.cc);
    EXPECT_EQ(place->region, c.region);
    EXPECT_EQ(place->city, c.city);
  }
}

TEST(RegionMapLookup, NearThePoleTheLongitudeFactorIsRaised) {
  // At latitude 89.9 the cosine is about 0.0017, raised to 0.01: a city 40 degrees of
  // longitude away counts 0.4 degree and is found, one 60 degrees away counts 0.6 and is not
  // (with the bare cosine it would count about 0.1).
  for (auto [lonUnits, expected] :
       std::vector<std::pair<int32_t, std::optional<std::string>>>{{400, "Pole"}, {600, {}}}) {
    MapBytes m;
    m.header(2, 10, 1);
    m.feature("AQ", 1, {square(-1800, 800, 1800, 900)});
    m.u32(1);
    m.city("Pole", "AQ", lonUnits, 899);
    auto place = RegionMap::parse(m.out).lookup(89.9, 0.0);
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->city, expected) << lonUnits;
  }
}

TEST(RegionMapAsset, TheShippedMapFindsKnownPlaces) {
  std::ifstream in(VESK_TEST_SOURCE_DIR "/assets/geo/regions.bin", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto map = RegionMap::parse(bytes);
  struct Place {
    double lat, lon;
    const char* cc;
    const char* region;  // nullptr: none expected
    const char* city;
  };
  for (const auto& p : std::vector<Place>{
           {55.7558, 37.6173, "RU", "RU-Moscow", "Moscow"},
           {48.8566, 2.3522, "FR", nullptr, "Paris"},
           {52.52, 13.405, "DE", nullptr, "Berlin"},
           {39.9042, 116.4074, "CN", "CN-Beijing", "Beijing"},
           {-15.79, -47.88, "BR", "BR-Distrito Federal", "Brasília"},
           {45.42, -75.69, "CA", "CA-Ontario", "Ottawa"},
           {35.6762, 139.6503, "JP", nullptr, "Tokyo"},
           {65.0, -175.0, "RU", "RU-Chukotka Autonomous Okrug", nullptr},  // east of 180
       }) {
    SCOPED_TRACE(p.cc);
    auto place = map.lookup(p.lat, p.lon);
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->cc, p.cc);
    if (p.region) {
      EXPECT_EQ(place->region, std::optional<std::string>(p.region));
    }
    if (p.city) {
      EXPECT_EQ(place->city, std::optional<std::string>(p.city));
    }
  }
  EXPECT_FALSE(map.lookup(0.0, -30.0).has_value());  // the open Atlantic
}

}  // namespace
}  // namespace vesk
