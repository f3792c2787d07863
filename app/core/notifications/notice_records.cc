/*
 * Turns answer bodies into records without passing a malformed shape on to the caller. The batch
 * reader and the preferences reader each parse the text, then pick fields one by one, so a bad
 * notice costs only itself and a bad switch only falls back to on.
 */
#include "core/notifications/notice_records.h"

#include "common/json_read.h"
#include "core/net/url.h"

namespace vesk {
namespace {

std::optional<std::string> nonEmptyText(const nlohmann::json& item, std::string_view key) {
  auto text = json::readString(item, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<AppNotice> AppNotice::fromJson(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  auto id = json::readInt(item, "id");
  auto kind = json::readString(item, "kind");
  auto title = nonEmptyText(item, "title");
  auto body = json::readString(item, "body");
  // All four must hold before the dereferences below. Kind and body may be empty text, the title
  // may not.
  if (!id || *id <= 0 || !kind || !title || !body) return std::nullopt;
  AppNotice notice;
  notice.id = *id;
  notice.kind = std::move(*kind);
  notice.title = std::move(*title);
  notice.body = std::move(*body);
  notice.action = nonEmptyText(item, "action");
  notice.version = nonEmptyText(item, "version");
  if (auto url = nonEmptyText(item, "url")) {
    auto parsed = net::Url::parse(*url);
    if (parsed && parsed->scheme == "https") notice.url = std::move(*url);
  }
  return notice;
}

NoticeBatch readNoticeBatch(std::string_view body, std::optional<int64_t> after) {
  NoticeBatch batch;
  auto doc = json::parse(body);
  const nlohmann::json* items = doc ? json::member(*doc, "items") : nullptr;
  if (items && items->is_array()) {
    for (const auto& item : *items) {
      if (auto notice = AppNotice::fromJson(item)) batch.items.push_back(std::move(*notice));
    }
  }
  // Read apart from the items: with `after` 40, an answer without a cursor gives 40 even when it
  // carried notices.
  std::optional<int64_t> cursor = doc ? json::readInt(*doc, "cursor") : std::nullopt;
  batch.cursor = cursor ? *cursor : after.value_or(0);
  return batch;
}

std::optional<bool> NoticePrefs::get(std::string_view category) const {
  for (const auto& [name, value] : switches) {
    if (name == category) return value;
  }
  return std::nullopt;
}

NoticePrefs NoticePrefs::fromJson(const nlohmann::json& body) {
  const nlohmann::json* found = json::member(body, "prefs");
  const nlohmann::json* given = found && found->is_object() ? found : nullptr;
  NoticePrefs prefs;
  for (std::string_view category : kNoticeCategories) {
    const nlohmann::json* value = given ? json::member(*given, category) : nullptr;
    // The service names "support" only for accounts that have it.
    if (category == "support" && !value) continue;
    // Only the boolean false counts: {"update": false, "broadcast": 0} turns update off and leaves
    // broadcast on.
    const bool off = value && value->is_boolean() && !value->get<bool>();
    prefs.switches.emplace_back(std::string(category), !off);
  }
  return prefs;
}

NoticePrefs readNoticePrefs(std::string_view body) {
  auto doc = json::parse(body);
  return NoticePrefs::fromJson(doc ? *doc : nlohmann::json());
}

NotificationsApiException::NotificationsApiException(int status)
    : std::runtime_error("NotificationsApiException(" + std::to_string(status) + ")"),
      status_(status) {}

}  // namespace vesk
