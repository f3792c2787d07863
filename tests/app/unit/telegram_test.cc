/*
 * Compares the Telegram links of several platforms, and what the link-opening functions do, with
 * fixed expectations. Expected bot links start from bareBot(), which joins the host and handle in
 * the deployment constants, so a new value there needs no edit here. The opening functions are
 * coroutines: blockOn runs one to its end before the test looks at what FakeOpener or the snack
 * callback recorded.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/i18n/app_lang.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/telegram/open_link.h"
#include "core/telegram/telegram_links.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

std::string bareBot() {
  return "https://" + std::string(deployment::kTelegramLinkHost) + "/" +
         std::string(deployment::kBotHandle);
}

TEST(TelegramLinksTest, EachPlatformHasItsStartParameter) {
  const std::pair<TargetPlatform, const char*> cases[] = {
      {TargetPlatform::android, "ref_00000001"}, {TargetPlatform::fuchsia, "ref_00000001"},
      {TargetPlatform::iOS, "ref_00000002"},     {TargetPlatform::windows, "ref_00000003"},
      {TargetPlatform::macOS, "ref_00000004"},   {TargetPlatform::linux, "ref_00000005"}};
  for (const auto& [platform, ref] : cases) {
    auto links = TelegramLinks::of(platform);
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->bot, bareBot() + "?start=" + ref);
  }
  auto linux_links = TelegramLinks::of(TargetPlatform::linux);
  EXPECT_EQ(linux_links->chat, deployment::kTelegramChatLink);
  EXPECT_EQ(linux_links->channel, deployment::kTelegramChannelLink);
  EXPECT_NE(linux_links->chat, TelegramLinks::of(TargetPlatform::windows)->chat);
}

// An opener that records links and answers what the test says.
struct FakeOpener {
  std::vector<std::string> links;
  bool answer = true;
  // The returned opener points back to this object, so the FakeOpener must outlive the task that
  // uses it. The answer is read when the opener is called, not when the port is taken.
  LinkOpener port() {
    return [this](std::string link) {
      links.push_back(link);
      return ready(answer);
    };
  }
};

struct BotCase {
  std::optional<std::string> start;
  std::string expected_suffix;
};

// The value is percent-encoded before it joins the link: in a&b=c the & becomes %26 and the =
// becomes %3D, so all of it stays inside start. Without a value even the question mark is left
// out.
TEST(OpenVeskBotTest, StartParameterIsTheOnlyQuery) {
  const BotCase cases[] = {
      {std::nullopt, ""},
      {"app_tariffs", "?start=app_tariffs"},
      // Never a second parameter smuggled in through the value.
      {"a&b=c", "?start=a%26b%3Dc"},
  };
  for (const auto& c : cases) {
    FakeOpener opener;
    blockOn(openVeskBot(BotCaller{[] { return true; }, [](const std::string&) {}}, c.start,
                        opener.port()));
    ASSERT_EQ(opener.links.size(), 1u);
    EXPECT_EQ(opener.links[0], bareBot() + c.expected_suffix);
  }
}

TEST(OpenVeskBotTest, FailureShowsOneSnackOnlyWhileShown) {
  struct Case {
    bool opened;
    bool shown;
    int snacks;
  };
  // The snack is compared with its English text, so the process-wide language has to be set first.
  AppLangNotifier(nullptr).choose(AppLang::en);
  for (const Case c : {Case{true, true, 0}, Case{false, true, 1}, Case{false, false, 0}}) {
    FakeOpener opener;
    opener.answer = c.opened;
    std::vector<std::string> snacks;
    blockOn(openVeskBot(BotCaller{[&] { return c.shown; },
                                  [&](const std::string& text) { snacks.push_back(text); }},
                        std::nullopt, opener.port()));
    ASSERT_EQ(static_cast<int>(snacks.size()), c.snacks);
    if (c.snacks) {
      EXPECT_EQ(snacks[0], "Couldn't open Telegram. Please try again.");
    }
  }
}

TEST(OpenVeskBotTest, OpenerErrorsGoOnToTheCaller) {
  // The co_return is never reached, but it makes the lambda a coroutine: the exception is kept in
  // the task and comes out when that is awaited, not when the opener is called.
  LinkOpener broken = [](std::string) -> Task<bool> {
    throw std::logic_error("programming error");
    co_return true;
  };
  int snacks = 0;
  EXPECT_THROW(
      blockOn(openVeskBot(BotCaller{[] { return true; }, [&](const std::string&) { ++snacks; }},
                          std::nullopt, broken)),
      std::logic_error);
  EXPECT_EQ(snacks, 0);
}

TEST(OpenLinkOutsideTest, NoHandlerAnswersFalse) {
  EXPECT_FALSE(blockOn(openLinkOutside("vesk-no-such-scheme://nothing")));
}

}  // namespace
}  // namespace vesk
