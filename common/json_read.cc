#include "common/json_read.h"

namespace vesk::json {
namespace {

template <class Json>
std::optional<Json> parseAs(std::string_view text) {
  // The parser is strict: one value, then only white space; a null document is still a value.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<nlohmann::json> parse(std::string_view text) { return parseAs<nlohmann::json>(text); }

std::optional<nlohmann::ordered_json> parseOrdered(std::string_view text) {
  return parseAs<nlohmann::ordered_json>(text);
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vesk::json
