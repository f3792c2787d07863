// What a click on a desktop notification carries: the notice's action and URL. Its JSON text
// is the payload of every notification the app shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct NoticeTap {
  std::optional<std::string> action;
  std::optional<std::string> url;

  // An object with exactly "action" and "url", a missing value written as null.
  std::string encode() const;
  // None for a payload that is not JSON or not an object; a member that is not a text reads
  // as none.
  static std::optional<NoticeTap> decode(std::string_view payload);
  bool operator==(const NoticeTap&) const = default;
};

}  // namespace vesk
