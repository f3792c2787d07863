/*
 * Counts the bytes of one run and renders the totals as a statistics line of JSON. AddSent and
 * AddReceived feed the running totals and time stamps; Line reads them and also stores a history
 * sample, so the caller's rhythm of Line calls sets the spacing of the history. The clock is the
 * caller's as well, and a time stamp of -1 means the event has not happened yet.
 */
#include "traffic_stats.h"

namespace vesk::standin {

using ordered_json = nlohmann::ordered_json;

TrafficStats::TrafficStats(std::string epoch, std::vector<Route> routes, std::string active,
                           int64_t now_ms)
    : epoch_(std::move(epoch)),
      routes_(std::move(routes)),
      active_(std::move(active)),
      started_ms_(now_ms) {}

void TrafficStats::NoteFirstData(int64_t now_ms) {
  if (first_data_ms_ < 0) first_data_ms_ = now_ms;
}

void TrafficStats::AddSent(size_t bytes, int64_t now_ms) {
  tx_ += static_cast<int64_t>(bytes);
  NoteFirstData(now_ms);
}

void TrafficStats::AddReceived(size_t bytes, int64_t now_ms) {
  rx_ += static_cast<int64_t>(bytes);
  last_rx_ms_ = now_ms;
  NoteFirstData(now_ms);
}

std::string TrafficStats::Line(int64_t now_ms, const ordered_json& extra) {
  // The sample goes in before the frame is built, so the newest history entry equals the frame's
  // own totals. Keeping 61 samples covers 60 intervals.
  history_.push_back({now_ms, {rx_, tx_}});
  while (history_.size() > 61) history_.pop_front();

  // Keys in the order the reader writes them back.
  ordered_json frame;
  frame["nativeTime"] = now_ms;
  if (last_rx_ms_ >= 0 && !active_.empty()) frame["lastRx"] = {{active_, last_rx_ms_}};
  if (!active_.empty()) {
    // The integer division drops the part hour and the product gives the hour's start in seconds:
    // 7500000 / 3600000 = 2, and 2 * 3600 = 7200.
    frame["hourly"] = ordered_json::array(
        {{{"tag", active_}, {"hour", now_ms / 3600000 * 3600}, {"rx", rx_}, {"tx", tx_}}});
  }
  ordered_json events = ordered_json::array();
  events.push_back({{"phase", "tunnel_started"}, {"at", started_ms_}, {"seq", 0}});
  if (!active_.empty()) {
    events.push_back(
        {{"tag", active_}, {"phase", "route_selected"}, {"at", started_ms_}, {"seq", 1}});
    if (first_data_ms_ >= 0) {
      events.push_back(
          {{"tag", active_}, {"phase", "first_data"}, {"at", first_data_ms_}, {"seq", 2}});
    }
  }
  frame["routeEvents"] = events;
  frame["sampledMs"] = now_ms;
  ordered_json history = ordered_json::array();
  for (const auto& [at, totals] : history_) {
    history.push_back({{"atMs", at}, {"rxBytes", totals.first}, {"txBytes", totals.second}});
  }
  frame["history"] = history;
  frame["epoch"] = epoch_;
  frame["rxBytes"] = rx_;
  frame["txBytes"] = tx_;
  ordered_json rows = ordered_json::array();
  for (const auto& route : routes_) {
    // An active tag that matches no route leaves every row at zero, while the frame's totals still
    // count the bytes.
    bool active = route.tag == active_;
    rows.push_back({{"tag", route.tag},
                    {"tech", route.tech},
                    {"rxBytes", active ? rx_ : 0},
                    {"txBytes", active ? tx_ : 0}});
  }
  frame["routes"] = rows;
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) frame[key] = value;
  }
  return "@vesk-stats " + frame.dump();
}

}  // namespace vesk::standin
