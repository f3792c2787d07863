/*
 * Writes a notice's action and URL as JSON text and reads them back when the notice is clicked.
 */
#include "features/notifications/notice_tap.h"

#include <nlohmann/json.hpp>

#include "common/json_read.h"

namespace vesk {

std::string NoticeTap::encode() const {
  // The ordered type keeps members as inserted, so action comes before url in the text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["action"] = action ? nlohmann::ordered_json(*action) : nlohmann::ordered_json();
  out["url"] = url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json();
  return json::dump(out);
}

std::optional<NoticeTap> NoticeTap::decode(std::string_view payload) {
  auto doc = json::parse(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  return NoticeTap{json::readString(*doc, "action"), json::readString(*doc, "url")};
}

}  // namespace vesk
