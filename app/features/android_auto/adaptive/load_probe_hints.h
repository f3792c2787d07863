// The service's probe hints: for the current network kind and each direction, a route of the
// profile to measure against the route in use. Cached for a while and asked for sparingly.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async/scheduler.h"
#include "core/async/task.h"
#include "features/android_auto/adaptive/load_learning.h"
#include "features/android_auto/adaptive/load_outcome.h"
#include "features/android_auto/adaptive/quality_link.h"

namespace vesk {

namespace net {
class HttpClient;
}

class LoadProbeHints final : public LoadProbeHintReader {
 public:
  struct Ports {
    std::shared_ptr<net::HttpClient> api;
    // The current network (QualityIo::link in the app).
    std::function<Task<QualityLink>()> link;
    // Null: the main loop.
    Scheduler* scheduler = nullptr;
  };

  explicit LoadProbeHints(Ports ports);
  ~LoadProbeHints() override;

  // 0 to 2 hints ("down" first); never fails. Reads with the same account, revision and ticket
  // share the round in flight; another key cancels it.
  Task<std::vector<nlohmann::ordered_json>> read(QualitySession session, LoadDirectory directory,
                                                 std::string ticket) override;
  void clear() override;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vesk
