/*
 * Builds each line as a JSON object and appends the line feed; StateWriter hands the finished line
 * to the byte writer and drops what follows the first failed write.
 */
#include "engine/state_line.h"

#include <nlohmann/json.hpp>

#include "common/json_read.h"

namespace vesk::engine {

std::string stateLine(std::string_view state) {
  nlohmann::json line = {{"state", state}};
  return vesk::json::dump(line) + "\n";
}

std::string errorLine(std::string_view reason) {
  nlohmann::json line = {{"state", "error"}, {"reason", reason}};
  return vesk::json::dump(line) + "\n";
}

std::string trafficLine(const TrafficFrame& frame) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["state"] = "traffic";
  // encodeFrame returns an ordered object too, so the frame's own field order survives the
  // nesting.
  line["stats"] = encodeFrame(frame);
  return vesk::json::dump(line) + "\n";
}

void StateWriter::write(const std::string& line) {
  if (gone_) return;
  if (!out_.write(line)) gone_ = true;
}

}  // namespace vesk::engine
