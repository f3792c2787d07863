#include "core/net/url.h"

#include <curl/curl.h>

#include <memory>

namespace vesk::net {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // A NUL inside would cut the text short below; such a URL is no URL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string copy(text);
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  Url url;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  url.scheme = lowered(*scheme);
  url.host = lowered(*host);
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  if (auto given = part(u.get(), CURLUPART_PORT)) {
    url.portGiven = true;
    url.port = std::stoi(*given);
  } else if (auto fallback = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    url.port = std::stoi(*fallback);
  }
  url.hasUserInfo =
      part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
  url.path = part(u.get(), CURLUPART_PATH).value_or("/");
  if (url.path.empty()) url.path = "/";
  url.query = part(u.get(), CURLUPART_QUERY).value_or("");
  url.fragment = part(u.get(), CURLUPART_FRAGMENT).value_or("");
  return url;
}

std::string Url::origin() const {
  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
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
