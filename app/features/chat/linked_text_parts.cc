#include "features/chat/linked_text_parts.h"

#include <glib.h>

#include <string_view>

#include "core/net/url.h"

namespace vesk {

namespace {

constexpr std::string_view kScheme = "https://";

// The characters that end a link run: white space, < > « » and the double quote.
bool endsRun(gunichar c) {
  return g_unichar_isspace(c) || c == '<' || c == '>' || c == 0x00AB || c == 0x00BB || c == '"';
}

// Trailing characters that belong to the sentence, not to the link.
bool trailing(gunichar c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')' ||
         c == 0x00BB;
}

bool linkable(std::string_view candidate) {
  auto url = net::Url::parse(candidate);
  return url && url->scheme == "https" && !url->host.empty();
}

}  // namespace

std::vector<LinkedTextPart> linkedTextParts(const std::string& text) {
  std::vector<LinkedTextPart> out;
  // Service text is scanned as UTF-8; text that is not is shown as it is.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    if (!text.empty()) out.push_back({text, false});
    return out;
  }
  size_t plainFrom = 0;
  size_t at = 0;
  while ((at = text.find(kScheme, at)) != std::string::npos) {
    size_t end = at + kScheme.size();
    while (end < text.size() && !endsRun(g_utf8_get_char(text.data() + end))) {
      end = g_utf8_next_char(text.data() + end) - text.data();
    }
    if (end == at + kScheme.size()) {
      // "https://" alone: no run, so no match; the scan goes on after it.
      at = end;
      continue;
    }
    size_t linkEnd = end;
    while (linkEnd > at) {
      const char* prev = g_utf8_find_prev_char(text.data() + at, text.data() + linkEnd);
      if (!prev || !trailing(g_utf8_get_char(prev))) break;
      linkEnd = prev - text.data();
    }
    std::string_view candidate(text.data() + at, linkEnd - at);
    if (linkable(candidate)) {
      if (at > plainFrom) out.push_back({text.substr(plainFrom, at - plainFrom), false});
      out.push_back({std::string(candidate), true});
      plainFrom = linkEnd;
    }
    at = end;
  }
  if (plainFrom < text.size()) out.push_back({text.substr(plainFrom), false});
  return out;
}

}  // namespace vesk
