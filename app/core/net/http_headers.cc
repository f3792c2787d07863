/*
 * Keeps header fields as a plain list searched front to back, so order and repeated names survive;
 * names match through one ASCII-only case fold.
 */
#include "core/net/http_headers.h"

#include <algorithm>

namespace vesk::net {

namespace {
// Folds only A to Z, so the result does not depend on the locale and bytes above 127 must match
// exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void HttpHeaders::set(std::string_view name, std::string value) {
  // Removing first clears repeats; the new field then goes to the end, not to the old one's place.
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

}  // namespace vesk::net
