// The stored form of one engine telemetry journal entry (apart from the journal, so that the
// fuzz harness of the reader builds without the rest of the app).
#include "common/json_read.h"
#include "features/android_auto/connection/engine_telemetry.h"

namespace vesk {

std::optional<TelemetryEntry> TelemetryEntry::decode(std::string_view text) {
  if (text.size() > DoviEngineTelemetry::kMaxEntryBytes) return std::nullopt;
  auto doc = json::parseOrdered(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto due = json::readInt(*doc, "due");
  auto queued = json::readInt(*doc, "queued");
  const auto* body = json::member(*doc, "body");
  if (!due || !queued || !body || !body->is_object()) return std::nullopt;
  return TelemetryEntry{*due, *queued, *body};
}

std::string TelemetryEntry::encode() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["due"] = due;
  out["queued"] = queued;
  out["body"] = body;
  return json::dump(out);
}

}  // namespace vesk
