// The state lines of the engine's standard output: one JSON object and one line feed each.
#pragma once

#include <string>
#include <string_view>

#include "engine/io.h"
#include "engine/traffic.h"

namespace vesk::engine {

// {"state":...}; keys of a map, sorted.
std::string stateLine(std::string_view state);
// {"reason":...,"state":"error"}; sorted, so "reason" comes first.
std::string errorLine(std::string_view reason);
// {"state":"traffic","stats":{...}}; a record, so "state" comes first.
std::string trafficLine(const TrafficFrame& frame);

// The one writer of the output stream. Once a write fails the stream counts as gone and
// later writes are skipped.
class StateWriter {
 public:
  explicit StateWriter(ByteWriter& out) : out_(out) {}

  void state(std::string_view state) { write(stateLine(state)); }
  void error(std::string_view reason) { write(errorLine(reason)); }
  void traffic(const TrafficFrame& frame) { write(trafficLine(frame)); }
  bool gone() const { return gone_; }

 private:
  void write(const std::string& line);

  ByteWriter& out_;
  bool gone_ = false;
};

}  // namespace vesk::engine
