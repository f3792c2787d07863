// The service's answers about route containers that carry more than a status: the connection
// profile of a connect, and the verdict on a stored failure record.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "features/android_auto/connection/route_directory.h"

namespace vesk {

// What a connect asked for, against which its 200 answer is read.
struct ConnectExpectation {
  bool autoMode = true;
  // A probe of one route: its routes need not be in the snapshot.
  bool probe = false;
  // The route the answer must carry alone (the probed or the selected one), if any.
  std::optional<std::string> route{};
  // The route ids of the current snapshot.
  std::set<std::string> known{};
};

struct ConnectAnswer {
  // The profile as the service sent it (for its meta and load hints).
  nlohmann::json profile;
  // The profile's text with its own key order.
  std::string source;
  std::string ticket;
  bool exploring = false;
  // The profile announces load quality.
  bool loadQuality = false;
  RouteDirectory directory;
  // Outbound tag → route id.
  std::map<std::string, std::string> tags;
  std::optional<int64_t> expiresAt;
  std::optional<std::string> failureReceipt;
  // Unix seconds, within what the anchored clock can carry.
  std::optional<int64_t> attemptIssuedAt;
};

// The body of a 200 answer to a connect; none when it breaks any rule. At most 4 tags while
// exploring.
std::optional<ConnectAnswer> readConnectAnswer(std::string_view body,
                                               const ConnectExpectation& expectation);

// True when the service settled a stored failure record (taken, or refused for good), so it
// can go.
bool failureRecordSettled(int status, std::string_view body);

}  // namespace vesk
