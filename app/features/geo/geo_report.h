// The once-a-day coarse location report: with the user's consent, the country, region and
// nearest city of a location fix (never the fix itself) and the kind of network in use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "core/auth/auth_state.h"
#include "features/geo/region_map.h"

namespace vesk {

class Prefs;
namespace net {
class HttpClient;
}

struct GeoFix {
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<std::string> op;  // mobile operator code
  std::optional<std::string> transport;
};

// Where location fixes come from.
class GeoSource {
 public:
  virtual ~GeoSource() = default;
  // "unknown" when a location service answers, else "unavailable".
  virtual Task<std::string> state() = 0;
  // Reads the location once so that the desktop can ask the user for access.
  virtual Task<void> request() = 0;
  virtual Task<std::optional<GeoFix>> read(bool consented) = 0;

  // None in test mode (VESK_TEST_MODE), else the system location service.
  static std::shared_ptr<GeoSource> platform();
};

// The raw values that geoBody turns into a report body; an absent value is "not a text".
struct GeoRaw {
  std::optional<std::string> cc;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<std::string> op;
  std::optional<std::string> transport;
};

// The report body with its keys in order, or none when it would hold only "transport".
std::optional<nlohmann::ordered_json> geoBody(const GeoRaw& raw);

// Where the consent question appears: whether the calling view is still shown, and the dialog
// that closes with true ("Allow") or false ("Not now", or closed without a button).
struct GeoAskContext {
  std::function<bool()> mounted;
  std::function<Task<bool>()> showRationale;
};

class GeoReport : public std::enable_shared_from_this<GeoReport> {
 public:
  struct Ports {
    std::shared_ptr<net::HttpClient> api;
    std::shared_ptr<GeoSource> source;  // null: no location source
    std::function<RegionMap()> loadMap;
    Prefs* prefs = nullptr;
    Scheduler* clock = nullptr;
    // The transport of the network in use ("wifi", "cellular", "ethernet", "other", ...).
    std::function<Task<std::string>()> linkTransport;
  };

  static std::shared_ptr<GeoReport> create(Ports ports);

  // Asks for consent once per installation; never fails.
  Task<void> askOnce(GeoAskContext context);
  // Sends at most one accepted report per UTC day and account; never fails.
  Task<void> reportDaily(AuthAuthenticated auth);

 private:
  explicit GeoReport(Ports ports) : ports_(std::move(ports)) {}
  static Task<void> askOnceIn(std::shared_ptr<GeoReport> self, GeoAskContext context);
  static Task<void> reportIn(std::shared_ptr<GeoReport> self, AuthAuthenticated auth);
  Task<std::string> transport();

  Ports ports_;
  bool running_ = false;
};

// The one report, on the shared API client (rebuilt when that client changes).
std::shared_ptr<GeoReport> geoReportProvider();

}  // namespace vesk
