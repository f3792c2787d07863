/*
 * Judges a connection from the byte counters in the engine's traffic frames. Two watches run side
 * by side with separate state: observe() looks for the first real data on any route of the
 * connection, and needsHealthCheck() looks for a chosen route that sends but gets nothing back.
 * Both skip frames of another route revision and start over when the epoch changes. The caller
 * feeds results back through retryReport() and failedHealthCheck().
 */
#include "features/android_auto/connection/container_traffic.h"

#include <algorithm>

#include "common/json_read.h"

namespace vesk {
namespace {

using Json = nlohmann::json;

constexpr int64_t kFirstDataBytes = 4096;
constexpr int64_t kThroughputBytes = 131072;
constexpr int64_t kThroughputMinMs = 500;
constexpr int64_t kMaxBps = 10'000'000'000;
constexpr int64_t kStallMs = 60000;
constexpr int kFailedChecksToFail = 2;
constexpr int kReportRetries = 2;

std::optional<int64_t> nonNegative(const Json& object, std::string_view key) {
  auto value = vesk::json::readInt(object, key);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

// Frames that were built for another route revision say nothing about this connection.
bool sameRevision(const Json& frame, const ContainerTraffic::Connection& connection) {
  // Two missing revisions also compare equal, so a connection without one accepts frames without
  // one.
  return vesk::json::readString(frame, "routeRevision") == connection.routeRevision;
}

}  // namespace

std::optional<ContainerTraffic::FirstData> ContainerTraffic::observe(const Json* frame,
                                                                     const Connection& connection) {
  if (reported_ || !frame || !sameRevision(*frame, connection)) return std::nullopt;
  const Json* routes = vesk::json::member(*frame, "routes");
  auto epoch = vesk::json::readString(*frame, "epoch");
  if (!routes || !routes->is_array() || !epoch || epoch->empty()) return std::nullopt;

  // A new engine run restarts its counters, so what came before it no longer counts.
  const bool newRun = epoch != epoch_;
  if (newRun) baselines_.clear();
  epoch_ = epoch;
  const int64_t sampledMs = vesk::json::readInt(*frame, "sampledMs").value_or(0);

  for (const Json& row : *routes) {
    auto tag = vesk::json::readString(row, "tag");
    if (!tag) continue;
    auto route = connection.tags.find(*tag);
    if (route == connection.tags.end()) continue;
    auto rx = nonNegative(row, "rxBytes");
    auto tx = nonNegative(row, "txBytes");
    if (!rx || !tx) continue;
    auto [it, created] = baselines_.try_emplace(*tag);
    Baseline& base = it->second;
    // In the first frame of a run the present counters become the zero point, so 10000 bytes
    // already received count as 0 and 14096 are needed. A tag that turns up later in the run is
    // measured from zero: 5000 received bytes count at once, but with no elapsed time they give no
    // speed.
    if (created) base = newRun ? Baseline{*rx, *tx, sampledMs} : Baseline{0, 0, sampledMs};
    const int64_t received = *rx - base.rxBytes;
    // Bytes must have moved both ways since the baseline; a route that only receives is not
    // reported.
    if (received < kFirstDataBytes || *tx <= base.txBytes) continue;

    reported_ = true;
    FirstData report{std::nullopt, route->second};
    const int64_t elapsed = sampledMs - base.sampledMs;
    // The speed is the average since the tag's baseline: 131072 bytes in 500 ms give 2097152 bits
    // per second. The minimum time also keeps the divisor above zero.
    if (received >= kThroughputBytes && elapsed >= kThroughputMinMs) {
      // 128-bit so that no byte count can overflow the product.
      __int128 bps = static_cast<__int128>(received) * 8000 / elapsed;
      report.throughputBps = static_cast<int64_t>(std::clamp<__int128>(bps, 1, kMaxBps));
    }
    return report;
  }
  return std::nullopt;
}

void ContainerTraffic::retryReport() {
  // The first two calls reopen the report and later ones change nothing. The baselines stay, so
  // the next frame with enough data reports again, averaged over the longer time.
  if (reportRetries_++ < kReportRetries) reported_ = false;
}

bool ContainerTraffic::needsHealthCheck(const Json* frame, const Connection& connection,
                                        int64_t nowMs) {
  if (!connection.selectedRouteId || !frame || !sameRevision(*frame, connection)) return false;
  auto epoch = vesk::json::readString(*frame, "epoch");
  const Json* routes = vesk::json::member(*frame, "routes");
  if (!epoch || !routes || !routes->is_array()) return false;

  const Json* row = nullptr;
  for (const Json& candidate : *routes) {
    if (!candidate.is_object()) continue;
    auto tag = vesk::json::readString(candidate, "tag");
    if (!tag) continue;
    auto route = connection.tags.find(*tag);
    if (route != connection.tags.end() && route->second == *connection.selectedRouteId) {
      row = &candidate;
      break;
    }
  }
  if (!row) return false;
  auto rx = vesk::json::readInt(*row, "rxBytes");
  auto tx = vesk::json::readInt(*row, "txBytes");
  if (!rx || !tx) return false;

  // The first frame never matches, as the stored epoch is empty; it only sets the baseline, so no
  // check can come before a full minute of watching.
  if (epoch == health_.epoch && *rx == health_.rxBytes && *tx >= health_.txBytes) {
    // Still sending without receiving: a check at most once a minute, and only with new sends.
    if (nowMs - health_.atMs < kStallMs || *tx == health_.txBytes) return false;
    health_.txBytes = *tx;
    health_.atMs = nowMs;
    return true;
  }
  // A new run, received bytes or reset counters: the route is alive; watch from here.
  health_ = HealthBaseline{epoch, *rx, *tx, nowMs};
  failedChecks_ = 0;
  return false;
}

bool ContainerTraffic::failedHealthCheck(bool passed) {
  // Failures must be consecutive: fail, pass, fail leaves the count at 1. Received bytes or a new
  // run seen by needsHealthCheck() clear it as well.
  failedChecks_ = passed ? 0 : failedChecks_ + 1;
  return failedChecks_ >= kFailedChecksToFail;
}

}  // namespace vesk
