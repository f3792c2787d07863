/*
 * Builds the bot link from the deployment constants and joins it with the chat and channel links
 * of a platform. The platforms differ in their start parameter and in the constants picked.
 */
#include "core/telegram/telegram_links.h"

#include <glib.h>

#include "vesk/deployment.h"

namespace vesk {

std::string botLink(std::optional<std::string_view> start) {
  std::string link = "https://";
  link += deployment::kTelegramLinkHost;
  link += "/";
  link += deployment::kBotHandle;
  if (start) {
    // A string_view need not end in a null character, which the C function requires.
    std::string raw(*start);
    // A start of "a b" becomes "?start=a%20b"; an empty one still adds "?start=".
    gchar* escaped = g_uri_escape_string(raw.c_str(), nullptr, FALSE);
    link += "?start=";
    link += escaped;
    g_free(escaped);
  }
  return link;
}

std::optional<TelegramLinks> TelegramLinks::of(TargetPlatform platform) {
  namespace d = deployment;
  auto make = [](std::string_view ref, std::string_view chat, std::string_view channel) {
    return TelegramLinks{botLink(ref), std::string(chat), std::string(channel)};
  };
  switch (platform) {
    case TargetPlatform::android:
    // Fuchsia shares Android's links and start parameter.
    case TargetPlatform::fuchsia:
      return make("ref_00000001", d::kTelegramChatLinkAndroid, d::kTelegramChannelLinkAndroid);
    case TargetPlatform::iOS:
      return make("ref_00000002", d::kTelegramChatLinkIos, d::kTelegramChannelLinkIos);
    case TargetPlatform::windows:
      return make("ref_00000003", d::kTelegramChatLinkWindows, d::kTelegramChannelLinkWindows);
    case TargetPlatform::macOS:
      return make("ref_00000004", d::kTelegramChatLinkMacos, d::kTelegramChannelLinkMacos);
    case TargetPlatform::linux:
      return make("ref_00000005", d::kTelegramChatLink, d::kTelegramChannelLink);
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return std::nullopt;
}

}  // namespace vesk
