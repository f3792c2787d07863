#include "core/net/url.h"

#include <arpa/inet.h>

#include <utility>
#include <vector>

// A plain scan of the text: the app needs only a URL's parts, and a URL may come from outside
// (service answers, chat text), so every step below stays within the text it was given.
namespace vesk::net {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Letters, digits, "-", ".", "_", "~" and any byte of a UTF-8 sequence (a name that is resolved
// as IDN later). Everything else, "%" and the delimiters included, makes no host.
bool hostChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || u >= 0x80;
}

// Unreserved, sub-delims, ":" and "%". A "\" or a bracket here would let another reader find a
// different host in the same text.
bool userInfoChar(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._~%!$&'()*+,;=:").find(c) != std::string_view::npos;
}

// An IPv6 literal in its canonical form, lower case; nothing for anything else (zone ids and
// future address forms included).
std::optional<std::string> ipv6(std::string_view literal) {
  if (literal.empty() || literal.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string text(literal);
  in6_addr address;
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  char canonical[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &address, canonical, sizeof canonical)) return std::nullopt;
  return std::string(canonical);
}

// A host that the resolver reads as an IPv4 address in one of its older forms (one number,
// hex or octal parts, fewer than four parts) as the dotted quad that is connected to, so that
// comparing hosts compares addresses. Any other host as it is.
std::string ipv4OrName(std::string host) {
  in_addr address;
  if (inet_aton(host.c_str(), &address) != 1) return host;
  char quad[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address, quad, sizeof quad)) return host;
  return std::string(quad);
}

// A "." segment goes and a ".." segment takes the one before it along; either of them last
// leaves the path ending in "/". `path` is empty or starts with "/". Escaped dots are no dot
// segments: no escape is decoded here.
std::string withoutDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool endsInDirectory = false;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at + 1);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(at + 1, end - at - 1);
    bool last = end == path.size();
    endsInDirectory = false;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      endsInDirectory = last;
    } else if (segment == ".") {
      endsInDirectory = last;
    } else {
      kept.push_back(segment);
    }
    at = end;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty() || endsInDirectory) out += '/';
  return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // Controls (NUL included) and spaces make no URL anywhere in the text.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }

  // scheme ":" "//": a letter, then letters, digits, "+", "-" or ".".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  if (text.substr(colon + 1, 2) != "//") return std::nullopt;
  Url url;
  url.scheme = lowered(text.substr(0, colon));

  size_t authorityFrom = colon + 3;
  size_t authorityEnd = text.find_first_of("/?#", authorityFrom);
  if (authorityEnd == std::string_view::npos) authorityEnd = text.size();
  std::string_view authority = text.substr(authorityFrom, authorityEnd - authorityFrom);
  std::string_view rest = text.substr(authorityEnd);

  // User information ends at the first "@"; another "@" after it is no host character.
  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!userInfoChar(c)) return std::nullopt;
    }
    url.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }

  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto address = ipv6(authority.substr(1, close - 1));
    if (!address) return std::nullopt;
    url.host = std::move(*address);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    size_t portAt = authority.find(':');
    std::string_view host = authority.substr(0, portAt);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!hostChar(c)) return std::nullopt;
    }
    url.host = ipv4OrName(lowered(host));
    if (portAt != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(portAt + 1);
    }
  }

  if (hasPort) {
    // Digits only, 1 to 65535; leading zeros are allowed, the count stops before it could
    // overflow.
    if (portText.empty()) return std::nullopt;
    int port = 0;
    for (char c : portText) {
      if (!isDigit(c)) return std::nullopt;
      port = port * 10 + (c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    url.port = port;
    url.portGiven = true;
  } else {
    url.port = defaultPortOf(url.scheme);
  }

  size_t fragmentAt = rest.find('#');
  if (fragmentAt != std::string_view::npos) {
    url.fragment = std::string(rest.substr(fragmentAt + 1));
    rest = rest.substr(0, fragmentAt);
  }
  size_t queryAt = rest.find('?');
  if (queryAt != std::string_view::npos) {
    url.query = std::string(rest.substr(queryAt + 1));
    rest = rest.substr(0, queryAt);
  }
  url.path = withoutDotSegments(rest);
  return url;
}

int Url::defaultPortOf(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

std::string Url::hostInUrl() const {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + hostInUrl();
  if (portGiven) out += ":" + std::to_string(port);
  return out;
}

std::string Url::toString() const {
  std::string out = origin();
  out += path.empty() ? "/" : path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

}  // namespace vesk::net
