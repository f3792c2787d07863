/*
 * Turns the JSON bodies of support chat answers into typed values, or none when the body does not
 * parse or the needed fields are missing. The list reader and the sent-message reader keep each
 * message's whole JSON beside its id, so callers read other fields from it later.
 */
#include "features/chat/support_answers.h"

#include "common/json_read.h"

namespace vesk {

std::optional<SupportPage> readSupportPage(std::string_view body) {
  auto parsed = json::parse(body);
  // Points into `parsed`, which therefore has to outlive the loop.
  const nlohmann::json* list = parsed ? json::member(*parsed, "messages") : nullptr;
  if (!list || !list->is_array()) return std::nullopt;
  SupportPage page;
  for (const auto& item : *list) {
    auto id = item.is_object() ? json::readInt(item, "id") : std::nullopt;
    if (!id) return std::nullopt;
    page.messages.emplace_back(*id, item);
  }
  page.more = json::readBool(*parsed, "more").value_or(false);
  return page;
}

std::optional<SupportMessage> readSupportSent(std::string_view body) {
  auto parsed = json::parse(body);
  auto id = parsed && parsed->is_object() ? json::readInt(*parsed, "id") : std::nullopt;
  if (!id) return std::nullopt;
  return SupportMessage(*id, std::move(*parsed));
}

std::optional<int64_t> readSupportUnread(std::string_view body) {
  auto parsed = json::parse(body);
  return parsed ? json::readInt(*parsed, "unread") : std::nullopt;
}

}  // namespace vesk
