// Load events of the engine as outcomes the app keeps, uploads and learns hints from, and the
// profile's load directory that maps the engine's route tags to the service's route ids.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// 24 lower-case hex characters: route ids, route revisions and non-empty network contexts.
bool isRouteIdForm(std::string_view text);

class LoadDirectory {
 public:
  struct Route {
    std::string routeId;
    std::string tech;
    bool operator==(const Route&) const = default;
  };

  // From the profile's meta block; none unless it announces load quality with a revision and
  // at least one valid route entry (at most 512 entries looked at as a whole).
  static std::optional<LoadDirectory> parse(const nlohmann::json& meta);

  const std::string& revision() const { return revision_; }
  // Outbound tag → route.
  const std::map<std::string, Route>& routes() const { return routes_; }
  // Route id → its smallest tag, preferring tags that do not begin with "last-".
  std::map<std::string, std::string> preferredTags() const;
  bool holds(const std::string& routeId, const std::string& tech) const;

  bool operator==(const LoadDirectory&) const = default;

 private:
  std::string revision_;
  std::map<std::string, Route> routes_;
};

class LoadOutcome {
 public:
  // An engine event (routes as tags, resolved through the directory) or a stored body (routes
  // as route ids, no directory). None when any rule fails. Times are Unix ms.
  static std::optional<LoadOutcome> parse(const nlohmann::json& event, const std::string& revision,
                                          int64_t nowMs, bool ack = false,
                                          const LoadDirectory* directory = nullptr);
  static std::optional<LoadOutcome> fromStorage(const nlohmann::json& row, int64_t nowMs);

  nlohmann::ordered_json stored() const;
  // {"revision", "networkContext", "routeId", "until", "bps", "direction"} or none.
  std::optional<nlohmann::ordered_json> hint(const LoadDirectory& directory, int64_t nowMs) const;

  int64_t at() const { return at_; }
  const std::string& networkContext() const { return context_; }
  const std::string& revision() const { return revision_; }
  // "id", "network", "direction", "route", "tech", "passive_bps", "confirmed_before_bps",
  // "alternative", "outcome".
  const nlohmann::ordered_json& body() const { return body_; }
  const std::string& id() const { return id_; }
  bool acknowledged() const { return ack_; }
  void acknowledge() { ack_ = true; }

 private:
  int64_t at_ = 0;
  std::string context_;
  std::string revision_;
  nlohmann::ordered_json body_;
  std::string id_;
  bool ack_ = false;
};

}  // namespace vesk
