// What the app tells the service about the device that signs in.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "core/async/task.h"

namespace vesk {

class Prefs;

// The first n code points of a UTF-8 text (never cut inside a code point).
std::string clipText(const std::string& text, size_t n);

// The app's version as every report names it: version number, "+", build number.
std::string appVersionWithBuild();

struct DeviceInfoPayload {
  std::string platform = "linux";
  std::string osVersion;
  std::optional<std::string> deviceModel;
  std::string appVersion;
  std::string installId;
  std::string name;

  // Keys in a fixed order, each text clipped to its limit.
  nlohmann::ordered_json toJson() const;
};

class DeviceInfoCollector {
 public:
  struct Paths {
    std::string osRelease = "/etc/os-release";
    std::string lsbRelease = "/etc/lsb-release";
    std::string machineId = "/etc/machine-id";
  };

  explicit DeviceInfoCollector(Prefs& prefs) : DeviceInfoCollector(prefs, Paths{}) {}
  DeviceInfoCollector(Prefs& prefs, Paths paths) : prefs_(prefs), paths_(std::move(paths)) {}

  Task<DeviceInfoPayload> collect();

  // The device model sent for a machine id: a keyed hash, so the raw id never leaves the
  // machine while the service still sees one stable 32-character value per device.
  static std::string deviceModelFor(const std::string& machineId);

 private:
  std::string installId();

  Prefs& prefs_;
  Paths paths_;
};

}  // namespace vesk
