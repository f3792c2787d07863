// The records of the service's notification endpoints: the notices newer than a cursor, the
// account's category switches, and the failure of a call. Every reader takes outside input and
// never throws: a body of an unexpected shape reads as an empty batch or as the defaults.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// The notice categories in the order every list of them keeps.
inline constexpr std::array<std::string_view, 5> kNoticeCategories = {
    "expiry", "broadcast", "update", "assistant", "support"};

struct AppNotice {
  int64_t id = 0;
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> action;
  // An absolute https URL, or none.
  std::optional<std::string> url;
  std::optional<std::string> version;

  // None unless the item is an object with an id above 0, a text kind, a non-empty title and a
  // text body. A url of any other scheme, or no URL at all, leaves the notice without one.
  static std::optional<AppNotice> fromJson(const nlohmann::json& item);
  bool operator==(const AppNotice&) const = default;
};

struct NoticeBatch {
  std::vector<AppNotice> items;
  int64_t cursor = 0;
};

// The items of a fetch answer in their order (invalid ones left out) and its cursor; the cursor
// falls back to `after`, then to 0.
NoticeBatch readNoticeBatch(std::string_view body, std::optional<int64_t> after);

// One switch per category, in the categories' order.
struct NoticePrefs {
  using Switches = std::vector<std::pair<std::string, bool>>;
  Switches switches;

  // The switch of a category; none when the map holds no such entry.
  std::optional<bool> get(std::string_view category) const;
  // The assistant switch; on when there is none.
  bool on() const { return get("assistant").value_or(true); }

  // Four switches always, "support" only when the answer names it; a switch is off only for
  // the value false.
  static NoticePrefs fromJson(const nlohmann::json& body);
  bool operator==(const NoticePrefs&) const = default;
};

// A body read as preferences; a body that is not JSON gives the defaults.
NoticePrefs readNoticePrefs(std::string_view body);

class NotificationsApiException : public std::runtime_error {
 public:
  explicit NotificationsApiException(int status);
  // 0 when the answer carried none.
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace vesk
