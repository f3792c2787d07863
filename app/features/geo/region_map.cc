/*
 * Reads a binary map of region and country outlines and city points, and finds the place for a
 * latitude and longitude. Parsing goes through a bounded reader and copies what it keeps, so the
 * input need not outlive the call. Coordinates are integers in units of 1/scale degree, and lookup
 * converts degrees to them before any comparison. It tries the regions that contain the point,
 * then the countries, then the nearest outline within a small margin, and adds the nearest city of
 * the country found.
 */
#include "features/geo/region_map.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace vesk {
namespace {

constexpr std::string_view kAssetPath = "geo/regions.bin";
// A zigzag delta of 32 bits never needs more than five 7-bit groups; ten covers any 64-bit
// value, and a longer run is malformed.
constexpr int kMaxVarintBytes = 10;

// Bounded little-endian reader: every read checks what is left, so truncated data fails as a
// range failure and no count is trusted before the bytes behind it exist.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  size_t left() const { return bytes_.size() - pos_; }

  std::string_view take(size_t n) {
    if (left() < n) throw RegionMapError(RegionMapError::Kind::range, "Region map ends early");
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint16_t u16() {
    auto b = take(2);
    // Each byte goes through uint8_t first, since a signed char of 0x80 or more would spread its
    // sign over the upper bits. Bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
  }
  uint32_t u32() {
    auto b = take(4);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t zigzag() {
    uint64_t v = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
      uint8_t byte = u8();
      v |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      // The lowest bit is the sign: 3 decodes to 1 ^ -1 = -2, and 4 to 2. Bytes 0x96 0x01 join to
      // 22 + 128 = 150, which is 75.
      if (!(byte & 0x80)) return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
    }
    throw RegionMapError(RegionMapError::Kind::format, "Region map number too long");
  }
  void need(uint64_t count, uint64_t minBytesEach) {
    // Dividing what is left avoids an overflow in count times size. With 100 bytes left and 20 per
    // record, 5 records pass and 6 throw.
    if (minBytesEach != 0 && count > left() / minBytesEach) {
      throw RegionMapError(RegionMapError::Kind::range, "Region map ends early");
    }
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes two UTF-8
// bytes: 0xE9 turns into 0xC3 0xA9.
std::string latin1ToUtf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Points are stored as steps from the one before, the first from 0, 0. The box comes from the data
// as it stands; contains and distance skip a ring by it, so it has to cover all the points.
RegionMap::Ring readRing(Reader& in) {
  RegionMap::Ring ring;
  ring.minX = in.i32();
  ring.minY = in.i32();
  ring.maxX = in.i32();
  ring.maxY = in.i32();
  uint32_t count = in.u32();
  in.need(count, 2);  // two varints of at least one byte each per point
  ring.points.reserve(static_cast<size_t>(count) * 2);
  uint32_t x = 0, y = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Accumulate in unsigned arithmetic: the stored value is the low 32 bits.
    x += static_cast<uint32_t>(in.zigzag());
    y += static_cast<uint32_t>(in.zigzag());
    ring.points.push_back(static_cast<int32_t>(x));
    ring.points.push_back(static_cast<int32_t>(y));
  }
  return ring;
}

// The hyphen must follow the code directly: "US-CA" belongs to "US", while "US" alone and "USA-X"
// do not.
bool startsWithCountry(std::string_view name, std::string_view cc) {
  return name.size() > cc.size() && name.substr(0, cc.size()) == cc && name[cc.size()] == '-';
}

std::string firstTwo(const std::string& name) { return name.substr(0, std::min<size_t>(2, name.size())); }

}  // namespace

RegionMap RegionMap::load(const AssetSource& bundle) {
  auto bytes = bundle ? bundle(kAssetPath) : std::nullopt;
  if (!bytes) throw RegionMapError(RegionMapError::Kind::format, "Region map missing");
  return parse(*bytes);
}

RegionMap RegionMap::parse(std::string_view bytes) {
  Reader in(bytes);
  // The length is tested first so that data too short for the magic counts as a format failure,
  // not a range failure. A missing version byte reads as 0 and is refused the same way.
  if (in.left() < 4 || in.take(4) != "VKRM") {
    throw RegionMapError(RegionMapError::Kind::format, "Unknown region map");
  }
  uint8_t version = in.left() >= 1 ? in.u8() : 0;
  if (version != 1 && version != 2) {
    throw RegionMapError(RegionMapError::Kind::format, "Unknown region map");
  }
  RegionMap map;
  map.scale_ = in.u32();
  uint16_t features = in.u16();
  in.need(features, 4);  // name length, kind and ring count
  for (uint16_t i = 0; i < features; ++i) {
    Feature feature;
    feature.name = latin1ToUtf8(in.take(in.u8()));
    // Kind 0 is a region; any other value goes to the countries.
    uint8_t kind = in.u8();
    uint16_t rings = in.u16();
    in.need(rings, 20);  // bounding box and point count
    feature.rings.reserve(rings);
    for (uint16_t r = 0; r < rings; ++r) feature.rings.push_back(readRing(in));
    (kind == 0 ? map.regions_ : map.countries_).push_back(std::move(feature));
  }
  // Version 1 ends after the features and leaves the city list empty, so its lookups give no city.
  if (version == 2) {
    uint32_t count = in.u32();
    in.need(count, 11);  // name length, country code, x and y
    map.cities_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      City city;
      auto name = in.take(in.u8());
      if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
        throw RegionMapError(RegionMapError::Kind::format, "Region map city name is not UTF-8");
      }
      city.name = std::string(name);
      city.cc = latin1ToUtf8(in.take(2));
      city.x = in.i32();
      city.y = in.i32();
      map.cities_.push_back(std::move(city));
    }
  }
  return map;
}

// Even-odd rule: a ray towards larger x flips the flag at each edge it crosses. The flag is shared
// by all rings, so a ring inside another cuts a hole. In a square from 0,0 to 10,10 the point 5,5
// crosses just the edge at x = 10 and is inside.
bool RegionMap::Feature::contains(double x, double y) const {
  bool inside = false;
  for (const auto& ring : rings) {
    if (x < ring.minX || x > ring.maxX || y < ring.minY || y > ring.maxY) continue;
    size_t n = ring.points.size() / 2;
    if (n == 0) continue;
    for (size_t j = 0, i = n - 1; j < n; i = j++) {
      double xj = ring.points[2 * j], yj = ring.points[2 * j + 1];
      double xi = ring.points[2 * i], yi = ring.points[2 * i + 1];
      // One end counts as above and the other as not, so a vertex at the ray's height is not
      // counted twice. A horizontal edge fails the test, which keeps the division below from a
      // zero divisor.
      if ((y < yj) != (y < yi)) {
        double cross = (xi - xj) * (y - yj) / (yi - yj) + xj;
        if (x < cross) inside = !inside;
      }
    }
  }
  return inside;
}

// Distance to the outline in y units, with x differences shrunk by k; limit comes back when
// nothing is nearer. The box is widened by d / k in x: with d = 10 and k = 0.5 that is 20 units.
double RegionMap::Feature::distance(double x, double y, double k, double limit) const {
  double d = limit;
  for (const auto& ring : rings) {
    if (x < ring.minX - d / k || x > ring.maxX + d / k || y < ring.minY - d || y > ring.maxY + d) {
      continue;
    }
    size_t n = ring.points.size() / 2;
    if (n == 0) continue;
    for (size_t j = 0, i = n - 1; j < n; i = j++) {
      double mx = (ring.points[2 * i] - x) * k, my = ring.points[2 * i + 1] - y;
      double ex = (ring.points[2 * j] - x) * k - mx, ey = (ring.points[2 * j + 1] - y) - my;
      double len2 = ex * ex + ey * ey;
      // Position of the closest point along the edge, held to its ends. An edge from -3,4 to 3,4
      // relative to the point gives t = 18 / 36 = 0.5 and distance 4. Repeated points have length
      // 0 and use t = 0.
      double t = len2 == 0 ? 0 : std::clamp(-(mx * ex + my * ey) / len2, 0.0, 1.0);
      double e = std::hypot(mx + ex * t, my + ey * t);
      if (e < d) d = e;
    }
  }
  return d;
}

RegionMap::Nearest RegionMap::nearest(const std::vector<Feature>& features, double x, double y,
                                      double k, std::optional<std::string_view> country) const {
  // The search reaches 0.1 degree. The best distance so far is the limit for the next feature, so
  // far rings drop out early, and on a tie the earlier feature stays.
  Nearest best{std::nullopt, 0.1 * scale_};
  for (const auto& feature : features) {
    if (country && !startsWithCountry(feature.name, *country)) continue;
    double e = feature.distance(x, y, k, best.distance);
    if (e < best.distance) {
      best.name = feature.name;
      best.distance = e;
    }
  }
  return best;
}

std::optional<std::string> RegionMap::city(std::string_view cc, double x, double y, double k) const {
  std::optional<std::string> best;
  // Half a degree, squared so that no root is needed. At scale 100 the limit is 2500, and with k =
  // 1 a city 30 units off both ways scores 1800 and is taken.
  double limit = 0.5 * scale_;
  limit *= limit;
  for (const auto& c : cities_) {
    if (c.cc != cc) continue;
    double dx = (c.x - x) * k, dy = c.y - y;
    double s = dx * dx + dy * dy;
    if (s < limit) {
      best = c.name;
      limit = s;
    }
  }
  return best;
}

std::optional<RegionPlace> RegionMap::lookup(double lat, double lon) const {
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) {
    return std::nullopt;
  }
  // A degree of longitude shrinks with the cosine of the latitude, to half at 60 degrees. The
  // floor of 0.01 keeps the division by k in distance from growing without bound near the poles.
  double k = std::max(std::cos(lat * M_PI / 180.0), 0.01);
  double x = lon * scale_, y = lat * scale_;
  for (const auto& region : regions_) {
    if (region.contains(x, y)) {
      auto cc = firstTwo(region.name);
      return RegionPlace{cc, city(cc, x, y, k), region.name};
    }
  }
  for (const auto& country : countries_) {
    if (country.contains(x, y)) {
      // Inside a country but in none of its regions, the nearest region of that country is used,
      // if one lies within the margin.
      auto region = nearest(regions_, x, y, k, country.name).name;
      return RegionPlace{country.name, city(country.name, x, y, k), region};
    }
  }
  auto r = nearest(regions_, x, y, k);
  auto c = nearest(countries_, x, y, k);
  // At equal distance the region wins, because it names its country as well.
  if (r.name && r.distance <= c.distance) {
    auto cc = firstTwo(*r.name);
    return RegionPlace{cc, city(cc, x, y, k), r.name};
  }
  if (c.name) return RegionPlace{*c.name, city(*c.name, x, y, k), std::nullopt};
  return std::nullopt;
}

}  // namespace vesk
