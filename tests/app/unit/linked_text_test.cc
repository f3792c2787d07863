// Links in chat text: only "https://" runs that parse with a host become links, and the
// sentence's trailing punctuation stays text.
#include <gtest/gtest.h>

#include "features/chat/linked_text.h"

namespace vesk {
namespace {

using Parts = std::vector<LinkedTextPart>;

// The flag in the second field tells a link from plain text; these two helpers keep the expected
// lists readable.
LinkedTextPart text(std::string t) { return {std::move(t), false}; }
LinkedTextPart link(std::string t) { return {std::move(t), true}; }

struct Case {
  const char* name;
  std::string input;
  Parts parts;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LinkedTextParts : public ::testing::TestWithParam<Case> {};

TEST_P(LinkedTextParts, SplitsTextAndLinks) {
  EXPECT_EQ(LinkedText::parts(GetParam().input), GetParam().parts);
}

INSTANTIATE_TEST_SUITE_P(
    Chat, LinkedTextParts,
    ::testing::Values(
        Case{"plain", "no links here", {text("no links here")}}, Case{"empty", "", {}},
        Case{"paren_and_stop",
             "see (https://example.com/a). Next",
             {text("see ("), link("https://example.com/a"), text("). Next")}},
        Case{"capital_scheme", "HTTPS://example.com", {text("HTTPS://example.com")}},
        Case{"http", "http://example.com", {text("http://example.com")}},
        Case{"scheme_alone", "open https:// now", {text("open https:// now")}},
        Case{"no_host", "https://:443/x", {text("https://:443/x")}},
        Case{"two_links",
             "go https://a.test, then https://b.test/x?y=1!",
             {text("go "), link("https://a.test"), text(", then "), link("https://b.test/x?y=1"),
              text("!")}},
        Case{"guillemets",
             "«https://ru.test/путь» ок",
             {text("«"), link("https://ru.test/путь"), text("» ок")}},
        Case{
            "angle_and_quote",
            "<https://x.test/p>\"https://y.test\"",
            {text("<"), link("https://x.test/p"), text(">\""), link("https://y.test"), text("\"")}},
        Case{
            "all_trailing", "https://x.test/a.,;:!?)", {link("https://x.test/a"), text(".,;:!?)")}},
        Case{"only_punctuation_after_scheme", "https://.)", {text("https://.)")}},
        Case{"newline_ends", "https://x.test\nnext", {link("https://x.test"), text("\nnext")}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
