// Absolute URLs, split into their parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::net {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address without brackets
  int port = 0;        // the given port, else the scheme's default
  bool portGiven = false;
  bool hasUserInfo = false;
  std::string path;   // "/" at least
  std::string query;  // without "?"; empty when none
  std::string fragment;

  // Absolute URLs with a scheme and a host; nothing else parses.
  static std::optional<Url> parse(std::string_view text);
  // Rebuilt from the parts (an edited host or path included); user information is left out.
  std::string toString() const;
  // scheme://host[:port], the port only when given.
  std::string origin() const;
  // The host as a URL writes it: an IPv6 address in brackets.
  std::string hostInUrl() const;

  // The port a scheme takes when none is given (http 80, https 443, ...); 0 when it has none.
  static int defaultPortOf(std::string_view scheme);
};

}  // namespace vesk::net
