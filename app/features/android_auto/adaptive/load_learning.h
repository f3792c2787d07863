// Keeps the engine's load events as outcomes of the signed-in account, uploads them with the
// profile's load ticket, and gives the next profile request the hints learnt from them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "features/android_auto/adaptive/load_outcome.h"
#include "features/android_auto/adaptive/quality_link.h"
#include "features/android_auto/connection/load_hint_source.h"

namespace vesk {

class Prefs;
namespace net {
class HttpClient;
}

// The service's probe hints for a profile (the reader with its cache and limits).
class LoadProbeHintReader {
 public:
  virtual ~LoadProbeHintReader() = default;
  virtual Task<std::vector<nlohmann::ordered_json>> read(QualitySession session,
                                                         LoadDirectory directory,
                                                         std::string ticket) = 0;
  virtual void clear() = 0;
};

class LoadLearning final : public LoadHintSource {
 public:
  struct Ports {
    std::shared_ptr<net::HttpClient> api;
    Prefs* prefs = nullptr;
    Scheduler* scheduler = nullptr;
    // Null: no probe hints.
    std::shared_ptr<LoadProbeHintReader> probeHints;
  };

  explicit LoadLearning(Ports ports);
  ~LoadLearning() override;
  LoadLearning(const LoadLearning&) = delete;
  LoadLearning& operator=(const LoadLearning&) = delete;

  // A change of account (or sign-out) forgets everything and removes the stored outcomes; a
  // new token of the same account changes nothing else.
  void session(std::optional<QualitySession> next);
  // Takes the load events of one traffic frame (the "stats" object of a traffic line).
  Task<void> observe(int64_t accountId, nlohmann::json frame);
  // The learnt load hints (at most 4) for a new profile; keeps its directory and ticket.
  Task<std::vector<nlohmann::ordered_json>> profile(int64_t accountId,
                                                    std::optional<LoadDirectory> directory,
                                                    std::optional<std::string> ticket);
  Task<std::vector<nlohmann::ordered_json>> globalHints(int64_t accountId,
                                                        std::optional<LoadDirectory> directory,
                                                        std::optional<std::string> ticket);
  // Forgets the cached hints, so the next profile computes them again.
  void newConnection();
  void dispose();

  // LoadHintSource: the same over the profile's meta block.
  std::optional<std::map<std::string, std::string>> preferredTags(
      const nlohmann::json& meta) override;
  Task<std::vector<nlohmann::json>> profileHints(int64_t accountId, const nlohmann::json& meta,
                                                 std::optional<std::string> ticket) override;
  Task<std::vector<nlohmann::json>> globalHints(int64_t accountId, const nlohmann::json& meta,
                                                std::optional<std::string> ticket) override;

  // The outcomes kept, in insertion order (tests and diagnostics).
  std::vector<LoadOutcome> outcomes() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The app's one load learning: it follows the signed-in account of the app's sign-in state from
// its first use on, over the app's API client and preferences.
std::shared_ptr<LoadLearning> loadLearningProvider();
// Tests put their own in place (null: the app's again).
void overrideLoadLearningProvider(std::shared_ptr<LoadLearning> learning);

}  // namespace vesk
