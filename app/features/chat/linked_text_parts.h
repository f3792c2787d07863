// Text with tappable links: every "https://" run up to white space or one of < > « » and the
// double quote, without trailing . , ; : ! ? ) », that parses as a URL with a host. Nothing
// else becomes a link (no other scheme, no capital "HTTPS://"). The text itself never becomes
// markup: it is escaped whole, and only the links found here are marked.
#pragma once

#include <string>
#include <vector>

namespace vesk {

struct LinkedTextPart {
  std::string text;
  bool link = false;
  bool operator==(const LinkedTextPart&) const = default;
};

// The text cut into plain runs and links, in order; joined they give the text back.
std::vector<LinkedTextPart> linkedTextParts(const std::string& text);

}  // namespace vesk
