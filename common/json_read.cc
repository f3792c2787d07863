#include "common/json_read.h"

namespace vesk::json {
namespace {

// A scan of the raw text: strings are skipped, brackets counted. It runs before the parser, so
// a document that is too deep is never built. Text that is not JSON may be misjudged here, but
// the parser refuses it anyway.
bool withinDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

template <class Json>
std::optional<Json> parseAs(std::string_view text) {
  // The parser takes a NUL byte for the end of the input and skips a leading byte-order mark;
  // neither belongs to one JSON value (a NUL inside a string is written as an escape).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!withinDepth(text)) return std::nullopt;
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
