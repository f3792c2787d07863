// Location fixes from the system location service over the system bus, at city accuracy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "features/geo/geo_report.h"

namespace vesk {

class Scheduler;

class LinuxGeoSource final : public GeoSource {
 public:
  struct Options {
    // Empty: the system bus.
    std::string busAddress;
    int64_t stateLimitMs = 3000;
    int64_t readLimitMs = 25000;
    // Null: the main loop.
    Scheduler* scheduler = nullptr;
  };

  LinuxGeoSource() : LinuxGeoSource(Options{}) {}
  explicit LinuxGeoSource(Options options) : options_(std::move(options)) {}

  Task<std::string> state() override;
  Task<void> request() override;
  Task<std::optional<GeoFix>> read(bool consented) override;

 private:
  Options options_;
};

}  // namespace vesk
