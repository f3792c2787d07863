/*
 * Checks that a VPN failure is reported in one small request without credentials that can never
 * fail or hold up its caller, and that the remaining subscription time is worded properly in three
 * languages. The report tests send through an HttpClient whose scripted adapter logs each request
 * and answers with the outcome the test has set. The adapter and the report share one virtual
 * clock, so time limits are reached by advancing it, not by waiting. The label test changes the
 * current language, which is shared state, and sets English again when it ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/api_fakes.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"
#include "core/net/http_client.h"
#include "features/android_auto/connection/subscription_time_label.h"
#include "features/android_auto/connection/vpn_failure_report.h"

namespace vesk {

struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using test::Outcome;

TEST(VpnFailureCode, ShapeAfterLowering) {
  // The code is lowered before its shape is checked. It must start with a letter and be 2 to 48
  // characters long: "a" plus 47 more is 48 and passes, plus 48 is 49 and does not. A hyphen is
  // refused, an underscore is fine except in first place.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"engine_core_dns", "engine_core_dns"},
      {"ENGINE_CORE_DNS", "engine_core_dns"},
      {"permission", "permission"},
      {"ab", "ab"},
      {"a", std::nullopt},
      {"1tunnel", std::nullopt},
      {"_tunnel", std::nullopt},
      {"engine-core", std::nullopt},
      {"a" + std::string(47, 'b'), "a" + std::string(47, 'b')},
      {"a" + std::string(48, 'b'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(vpnFailureCode(code), expected) << code;
}

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    adapter_ = std::make_shared<test::ScriptedAdapter>(
        clock_, [this](const net::HttpRequest&) { return outcome_; });
    client_ = net::HttpClient::create(adapter_, {"https://api.vesk.test/v1", {}, {}});
  }

  // Declared first so that it exists before the adapter is given it and is destroyed after the
  // fixture's other members.
  VirtualScheduler clock_;
  Outcome outcome_ = Outcome::status(204);
  std::shared_ptr<test::ScriptedAdapter> adapter_;
  std::shared_ptr<net::HttpClient> client_;
};

TEST_F(ReportTest, PostsTheLoweredCodeWithoutCredentials) {
  auto done = launch(reportVpnFailure(client_, "ENGINE_CORE_DNS", clock_));
  ASSERT_TRUE(done.isCompleted());
  // Stops the test here if nothing was sent, since the next line indexes the log.
  ASSERT_EQ(adapter_->log.size(), 1u);
  const net::HttpRequest& r = adapter_->log[0].request;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://api.vesk.test/v1/app/vpn-failure");
  // The body is compared as text, so key order and spacing count as well as the values.
  EXPECT_EQ(
      r.body,
      R"({"code":"engine_core_dns","platform":"linux","os_major":0,"app_version":"1.0.0+1"})");
  EXPECT_FALSE(r.headers.has("Authorization"));
  EXPECT_FALSE(r.options.has("accountId"));
}

TEST_F(ReportTest, NothingFailsTheCaller) {
  struct Case {
    const char* name;
    Outcome outcome;
    std::string code;
    size_t requests;
  };
  // A code without a valid shape never reaches the network. The other two rows expect exactly one
  // request, so a failed report is not sent again.
  const Case cases[] = {
      {"no shape, nothing sent", Outcome::status(204), "1x", 0},
      {"server error", Outcome::status(500), "tunnel", 1},
      {"network failure", Outcome::fail(net::HttpErrorKind::connectionError), "tunnel", 1},
  };
  for (const auto& c : cases) {
    outcome_ = c.outcome;
    // The fixture lives through the whole loop, so without this the counts would add up across
    // cases.
    adapter_->log.clear();
    auto done = launch(reportVpnFailure(client_, c.code, clock_));
    ASSERT_TRUE(done.isCompleted()) << c.name;
    // Being completed does not by itself mean success; looking at the result is what would bring
    // out a stored error.
    EXPECT_NO_THROW(done.peek()) << c.name;
    EXPECT_EQ(adapter_->log.size(), c.requests) << c.name;
  }
}

TEST_F(ReportTest, GivesUpAfter10Seconds) {
  outcome_ = Outcome::hung();
  auto done = launch(reportVpnFailure(client_, "tunnel", clock_));
  // The two steps pin the limit to exactly 10000 milliseconds: still waiting at 9999, finished one
  // later.
  clock_.advance(9999);
  EXPECT_FALSE(done.isCompleted());
  clock_.advance(1);
  ASSERT_TRUE(done.isCompleted());
  EXPECT_NO_THROW(done.peek());
  EXPECT_EQ(adapter_->hanging, 0);  // the request was cut, not left open
}

TEST(SubscriptionTimeLabel, ThreeLanguages) {
  constexpr int64_t kMinute = 60, kHour = 3600, kDay = 86400;
  struct Case {
    AppLang lang;
    int64_t seconds;
    const char* label;
  };
  // With at least one day, minutes are dropped: a day, an hour and a minute (90060 seconds) reads
  // "1 day 1 hour". Parts that are zero are left out. Russian picks the word form by the last
  // digit, so 21, 22 and 25 all differ, but 11 to 14 take the "many" form, also inside larger
  // numbers: 112 ends in 12 and goes with 25, not 22.
  const Case cases[] = {
      {AppLang::en, 0, "Your subscription has expired"},
      {AppLang::en, -5, "Your subscription has expired"},
      {AppLang::en, 59, "Less than a minute of subscription left"},
      {AppLang::en, 60, "Subscription: 1 minute left"},
      {AppLang::en, kDay + 30 * kMinute, "Subscription: 1 day left"},
      // Minutes count whenever there are no days.
      {AppLang::en, 2 * kHour + 5 * kMinute, "Subscription: 2 hours 5 minutes left"},
      {AppLang::en, 5 * kMinute, "Subscription: 5 minutes left"},
      {AppLang::en, 3 * kDay + kHour, "Subscription: 3 days 1 hour left"},
      {AppLang::en, kHour + kMinute, "Subscription: 1 hour 1 minute left"},
      {AppLang::en, kDay + kHour + kMinute, "Subscription: 1 day 1 hour left"},
      {AppLang::ru, 21 * kDay, "До конца подписки — 21 день"},
      {AppLang::ru, 22 * kDay, "До конца подписки — 22 дня"},
      {AppLang::ru, 25 * kDay, "До конца подписки — 25 дней"},
      {AppLang::ru, 11 * kDay, "До конца подписки — 11 дней"},
      {AppLang::ru, 112 * kDay, "До конца подписки — 112 дней"},
      {AppLang::ru, 1 * kDay + 1 * kHour, "До конца подписки — 1 день 1 час"},
      {AppLang::ru, 2 * kHour, "До конца подписки — 2 часа"},
      {AppLang::ru, 3 * kMinute, "До конца подписки — 3 минуты"},
      {AppLang::ru, 1 * kMinute, "До конца подписки — 1 минута"},
      {AppLang::ru, 14 * kMinute, "До конца подписки — 14 минут"},
      {AppLang::ru, 0, "Ваша подписка закончилась"},
      {AppLang::zh, 2 * kDay + 3 * kHour, "订阅剩余 2 天 3 小时"},
      {AppLang::zh, 1 * kMinute, "订阅剩余 1 分钟"},
      {AppLang::zh, 5 * kHour + 1 * kMinute, "订阅剩余 5 小时 1 分钟"},
  };
  for (const auto& c : cases) {
    AppLangTestAccess::set(c.lang);
    EXPECT_EQ(subscriptionTimeLabel(c.seconds), c.label) << c.seconds;
  }
  // A failed EXPECT does not leave the test, so this still runs after a wrong label and later
  // tests see English.
  AppLangTestAccess::set(AppLang::en);
}

}  // namespace
}  // namespace vesk
