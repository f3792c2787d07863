// The readers of the support chat's answers. Bodies go through the shared JSON reader, which
// bounds their nesting; each gives none for an answer of another shape.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// A message as the service sent it, keyed by its id.
using SupportMessage = std::pair<int64_t, nlohmann::json>;

struct SupportPage {
  std::vector<SupportMessage> messages;
  bool more = false;
};

// GET /chat/support: an object whose "messages" is a list of objects, each with an integer
// "id"; one message without one refuses the whole page. "more" only for the JSON value true.
std::optional<SupportPage> readSupportPage(std::string_view body);

// POST /chat/support: the stored message, an object with an integer "id".
std::optional<SupportMessage> readSupportSent(std::string_view body);

// GET /chat/support/unread: the integer "unread".
std::optional<int64_t> readSupportUnread(std::string_view body);

}  // namespace vesk
