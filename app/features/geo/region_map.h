#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/app_assets.h"

namespace vesk {

// Why a region map could not be read: a wrong magic, version or UTF-8 name is a format failure,
// data that ends inside a record a range failure.
class RegionMapError : public std::runtime_error {
 public:
  enum class Kind { format, range };
  RegionMapError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct RegionPlace {
  std::string cc;
  std::optional<std::string> city;
  std::optional<std::string> region;
};

// The offline map of countries, regions and cities that turns a location fix into a coarse
// place without any network access.
class RegionMap {
 public:
  struct Ring {
    int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    std::vector<int32_t> points;  // x, y of each point in turn
  };
  struct Feature {
    std::string name;  // UTF-8 (stored as one Latin-1 character per byte)
    std::vector<Ring> rings;
    bool contains(double x, double y) const;
    double distance(double x, double y, double k, double limit) const;
  };
  struct City {
    std::string name;
    std::string cc;
    int32_t x = 0, y = 0;
  };

  // Each call reads and parses the asset again: the map is used once a day at most.
  static RegionMap load(const AssetSource& bundle = appAssets());
  static RegionMap parse(std::string_view bytes);

  std::optional<RegionPlace> lookup(double lat, double lon) const;

  const std::vector<Feature>& regions() const { return regions_; }
  const std::vector<Feature>& countries() const { return countries_; }
  const std::vector<City>& cities() const { return cities_; }
  uint32_t scale() const { return scale_; }

 private:
  struct Nearest {
    std::optional<std::string> name;
    double distance = 0;
  };
  Nearest nearest(const std::vector<Feature>& features, double x, double y, double k,
                  std::optional<std::string_view> country = std::nullopt) const;
  std::optional<std::string> city(std::string_view cc, double x, double y, double k) const;

  std::vector<Feature> regions_;
  std::vector<Feature> countries_;
  std::vector<City> cities_;
  uint32_t scale_ = 0;
};

}  // namespace vesk
