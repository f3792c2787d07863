// The service's public Telegram links per target platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

enum class TargetPlatform { android, fuchsia, iOS, windows, macOS, linux };

// The bot's deep link on Telegram's link host; with `start`, the one query parameter
// "start" carries it (escaped).
std::string botLink(std::optional<std::string_view> start = std::nullopt);

struct TelegramLinks {
  std::string bot;
  std::string chat;
  std::string channel;

  // The constant set of a platform (its bot link carries the platform's start parameter);
  // none for a platform outside the table.
  static std::optional<TelegramLinks> of(TargetPlatform platform);
};

}  // namespace vesk
