// Background measurements of the current network within a small daily allowance: the
// service's test hosts and the profile's routes, the samples reported to the service, and a
// scored per-network history of the routes from which the preferred route is named.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/cancel.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "features/android_auto/adaptive/quality_io.h"
#include "features/android_auto/adaptive/quality_link.h"
#include "features/android_auto/adaptive/quality_route.h"

namespace vesk {

class AdaptiveMeasurements : public std::enable_shared_from_this<AdaptiveMeasurements> {
 public:
  // `scheduler` gives the wall clock (stored times, the UTC day) and the preferred route's
  // wait; null: the main loop.
  static std::shared_ptr<AdaptiveMeasurements> create(std::shared_ptr<QualityIo> io,
                                                      Scheduler* scheduler = nullptr);
  AdaptiveMeasurements(const AdaptiveMeasurements&) = delete;
  AdaptiveMeasurements& operator=(const AdaptiveMeasurements&) = delete;

  // Another account (or none) forgets the profile and drops work in flight; a new token of
  // the same account is only kept.
  void session(std::optional<QualitySession> session);
  // Measuring allowed; each change drops work in flight.
  void foreground(bool on);
  // The account's current connection profile (JSON text); a new text allows a round at once.
  void profile(int64_t accountId, std::string text);
  // The user picked a route or changed the connection: no round for 20 s.
  void manualChange();
  // Runs at most one round; never fails.
  Task<void> tick();
  // The route key of the best measured route on the current network, or none.
  Task<std::optional<std::string>> preferred(int64_t accountId);

  // Routes grouped by technology (groups in order of first appearance), then taken in turns.
  static std::vector<QualityRoute> byTechTurns(const std::vector<QualityRoute>& routes);

  // For tests and diagnostics.
  const nlohmann::ordered_json& state() const { return state_; }
  uint64_t generation() const { return generation_; }
  bool busy() const { return busy_; }
  const std::optional<QualityLink>& link() const { return link_; }

 private:
  AdaptiveMeasurements(std::shared_ptr<QualityIo> io, Scheduler& scheduler);

  int64_t now() const { return scheduler_.wallMs(); }
  void invalidate();
  Task<void> ensureLoaded();
  Task<void> networkRead();
  int64_t allowance(bool mobile);
  nlohmann::ordered_json& record(const std::string& key);
  std::string networkKey(const std::optional<QualitySession>& session, const QualityLink& link,
                         const std::string& catalogNetwork) const;
  Task<void> round(uint64_t generation, CancelSource token, std::optional<QualitySession> session);

  std::shared_ptr<QualityIo> io_;
  Scheduler& scheduler_;
  std::optional<QualitySession> session_;
  std::optional<std::string> profile_;
  std::optional<QualityLink> link_;
  std::optional<std::string> catalogNetwork_;
  bool foreground_ = false;
  bool busy_ = false;
  bool loading_ = false;
  std::optional<CancelSource> cancel_;
  std::optional<Completer<std::monostate>> stateLoad_;
  nlohmann::ordered_json state_ = nlohmann::ordered_json::object();
  uint64_t generation_ = 0;
  int64_t nextRoundMs_ = 0;
  int64_t catalogMs_ = 0;
  // When a round last read the catalog. Invalidation leaves it alone, so network, focus and
  // account changes cannot bring catalog reads closer than 60 s.
  std::optional<int64_t> lastCatalogReadMs_;
};

// The app's measurements over the app's API client, built on first read. Main loop only.
std::shared_ptr<AdaptiveMeasurements> adaptiveProvider();
// Tests put their own in place (null: build the app's again on the next read); the one
// replaced stops measuring.
void overrideAdaptiveProvider(std::shared_ptr<AdaptiveMeasurements> measurements);

}  // namespace vesk
