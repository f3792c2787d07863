#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::standin {

// The counters of one VPN run and the statistics line built from them. Every byte is put on
// one route (the active one); the other routes show zero.
class TrafficStats {
 public:
  struct Route {
    std::string tag;
    std::string tech;
  };

  TrafficStats(std::string epoch, std::vector<Route> routes, std::string active, int64_t now_ms);

  void AddSent(size_t bytes, int64_t now_ms);
  void AddReceived(size_t bytes, int64_t now_ms);

  // "@vesk-stats " and one frame; keys of `extra` replace or follow the frame's own.
  std::string Line(int64_t now_ms, const nlohmann::ordered_json& extra);

 private:
  void NoteFirstData(int64_t now_ms);

  std::string epoch_;
  std::vector<Route> routes_;
  std::string active_;
  int64_t rx_ = 0;
  int64_t tx_ = 0;
  int64_t last_rx_ms_ = -1;
  int64_t started_ms_;
  int64_t first_data_ms_ = -1;
  std::deque<std::pair<int64_t, std::pair<int64_t, int64_t>>> history_;  // atMs, rx, tx
};

}  // namespace vesk::standin
