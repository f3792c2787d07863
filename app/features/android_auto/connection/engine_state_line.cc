/*
 * Reads one line of engine output into a kind and its payload; a line that is not a JSON object
 * keeps the default kind, invalid.
 */
#include "features/android_auto/connection/engine_state_line.h"

#include "common/json_read.h"

namespace vesk {

namespace {

// "auth_failed" passes, while "a", "_x" and "code1" do not.
bool reasonShape(const std::string& reason) {
  if (reason.size() < 2 || reason.size() > 24) return false;
  if (reason[0] < 'a' || reason[0] > 'z') return false;
  for (char c : reason) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

EngineStateLine EngineStateLine::read(std::string_view line) {
  EngineStateLine out;
  auto doc = json::parse(line);
  if (!doc || !doc->is_object()) return out;
  // Set first, so a missing or unknown state ends here.
  out.kind = Kind::other;
  const std::string state = json::readString(*doc, "state").value_or("");
  if (state == "traffic") {
    const nlohmann::json* stats = json::member(*doc, "stats");
    if (stats && stats->is_object()) {
      out.kind = Kind::traffic;
      out.stats = *stats;
    }
  } else if (state == "connected") {
    out.kind = Kind::connected;
  } else if (state == "disconnected") {
    out.kind = Kind::disconnected;
  } else if (state == "error") {
    out.kind = Kind::error;
    auto reason = json::readString(*doc, "reason");
    // A reason of another shape is dropped, but the kind stays error.
    if (reason && reasonShape(*reason)) out.reason = std::move(reason);
  }
  return out;
}

}  // namespace vesk
