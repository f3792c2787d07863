// Country names and flags: route exits are named by a two-letter country code, and the service
// may also give a Russian country name.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

struct CountryRow {
  std::string_view code;
  std::string_view en;
  std::string_view ru;
  std::string_view zh;
};

// Every known country, in the order the app lists them.
std::span<const CountryRow> countryTable();

// The name of `code` in the current interface language; the code is looked up as it comes
// (no trimming, no case change).
std::optional<std::string> countryNameFor(std::string_view code);

// The code of the first row whose Russian name equals `name` exactly.
std::optional<std::string> countryCodeForRussianName(const std::optional<std::string>& name);

// Trimmed and upper-cased; answered only when it is two letters A-Z and not a code reserved
// for no country ("ZZ", "EU", ...). The code need not be in the table.
std::optional<std::string> normalizeCountryCode(std::string_view text);
// Any value as it came from outside: only a text can give a code.
std::optional<std::string> normalizeCountryCodeOfValue(const nlohmann::json& value);

// Two regional indicator symbols (UTF-8) for a code that `normalizeCountryCode` accepts.
std::optional<std::string> countryFlagFor(std::string_view text);
std::optional<std::string> countryFlagForValue(const nlohmann::json& value);

// Overloads for JSON values; templates so that texts never convert to JSON on the way.
template <std::same_as<nlohmann::json> Json>
std::optional<std::string> normalizeCountryCode(const Json& value) {
  return normalizeCountryCodeOfValue(value);
}
template <std::same_as<nlohmann::json> Json>
std::optional<std::string> countryFlagFor(const Json& value) {
  return countryFlagForValue(value);
}

// True for exactly two characters A-Z: the check before a code forms a file name or a key.
bool isCountryCodeShape(std::string_view code);

}  // namespace vesk
