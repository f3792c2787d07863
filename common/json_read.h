// Strict readers over nlohmann json: a value of the wrong type reads as absent, never as a
// converted value and never as an exception. An integer is only a value that the parser read as
// one (1.0 and 1e3 are not integers), and it must fit a signed 64-bit number.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::json {

// The deepest nesting of arrays and objects that any document from outside may have. Copying,
// comparing and writing a value recurse once per level, so a deeper one is refused before
// anything is built from it. Real documents (profiles, answers, stored entries) stay far below.
inline constexpr int kMaxDepth = 64;

// Parses exactly one JSON value followed by nothing but white space. Gives nullopt on any
// syntax error, on trailing content, on invalid UTF-8, on a NUL byte anywhere, on a leading
// byte-order mark and on nesting deeper than kMaxDepth.
std::optional<nlohmann::json> parse(std::string_view text);
std::optional<nlohmann::ordered_json> parseOrdered(std::string_view text);

// Dumps compactly; never throws (the parser only ever hands out valid UTF-8).
std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

template <class Json>
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <class Json>
std::optional<std::int64_t> asInt(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

template <class Json>
std::optional<std::string> asString(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.template get<std::string>();
}

template <class Json>
std::optional<bool> asBool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.template get<bool>();
}

template <class Json>
std::optional<std::int64_t> readInt(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? asInt(*v) : std::nullopt;
}

template <class Json>
std::optional<std::string> readString(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? asString(*v) : std::nullopt;
}

template <class Json>
std::optional<bool> readBool(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? asBool(*v) : std::nullopt;
}

}  // namespace vesk::json
