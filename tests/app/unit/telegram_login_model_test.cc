/*
 * Drives the Telegram and e-mail sign-in model with a scripted service, preferences held in memory
 * and virtual time. Service calls are recorded and stay open until a test completes or fails them,
 * so the state between request and answer can be checked. Several tests follow the pending entry
 * in the preferences: it is written when a code request succeeds, lets a new model return to the
 * code step, and goes after a successful check, a changed login, expiry or the withdrawal of
 * e-mail sign-in. Others cover the resend countdown, the periodic discovery of sign-in methods and
 * the error texts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/fake_sign_in.h"
#include "app/memory_prefs.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang_notifier.h"
#include "core/platform/lifecycle.h"
#include "features/auth/telegram_login_model.h"

namespace vesk {
namespace {

constexpr const char* kKey = "app_telegram_otp_pending";

// The notifier dies at the end of the call but the choice lasts, and models already built follow
// it. The language is therefore shared by the tests, and SetUp sets English again because the
// language switch test ends in Russian.
void useLanguage(AppLang lang) {
  AppLangNotifier notifier(nullptr);
  notifier.choose(lang);
}

// `resend` and `expires` are wall-clock times in milliseconds, not durations. The result is
// compared with the stored text as a whole, so key order and the lack of spaces matter; the
// arguments go in unescaped.
std::string pendingJson(const std::string& id, const std::string& method, int digits,
                        const std::string& challenge, int64_t resend, int64_t expires) {
  return R"({"id":")" + id + R"(","method":")" + method + R"(","digits":)" +
         std::to_string(digits) + R"(,"challenge":")" + challenge + R"(","resend":)" +
         std::to_string(resend) + R"(,"expires":)" + std::to_string(expires) + "}";
}

// prefs_ outlives the models, so building another one on the same entry plays an app restart.
class TelegramLoginModelTest : public testing::Test {
 protected:
  void SetUp() override { useLanguage(AppLang::en); }

  std::shared_ptr<TelegramLoginModel> make() {
    TelegramLoginModel::Ports ports;
    ports.api = api_;
    ports.prefs = &prefs_;
    ports.scheduler = &clock_;
    ports.lifecycle = &life_;
    ports.openBot = [this]() -> Task<void> {
      ++botOpened_;
      co_return;
    };
    auto model = TelegramLoginModel::create(ports);
    // Counts the change signals, which lets a test see that the screen was told, or was left
    // alone.
    model->signalChanged().connect([this] { ++rebuilds_; });
    return model;
  }

  // A screen past its start: discovery answered with the offer, nothing pending.
  std::shared_ptr<TelegramLoginModel> ready(bool email, bool username) {
    // Creating the model starts the discovery, so the offer that answers it has to come after
    // make().
    auto model = make();
    api_->offer(email, username);
    EXPECT_FALSE(model->busy());
    return model;
  }

  // Requests a code for `login` and answers it.
  void enterCodeStep(TelegramLoginModel& model, const std::string& login, int64_t digits = 6) {
    model.setLoginText(login);
    model.requestCode();
    // Guards back() against an empty list. A failing ASSERT leaves this helper only, not the
    // calling test, and it requires the void return type.
    ASSERT_FALSE(api_->codeCalls.empty());
    // Digits, lifetime in seconds, challenge, seconds until a resend.
    api_->codeCalls.back().answer.complete({digits, 600, "challenge-1", 30});
    ASSERT_TRUE(model.codeStep());
  }

  VirtualScheduler clock_;
  Lifecycle life_{clock_};
  test::MemoryPrefs prefs_;
  std::shared_ptr<test::FakeSignIn> api_ = std::make_shared<test::FakeSignIn>();
  int botOpened_ = 0;
  int rebuilds_ = 0;
};

TEST_F(TelegramLoginModelTest, CodeRequestWritesThePendingEntryWithItsKeysInOrder) {
  auto model = ready(false, true);
  // What the field holds after a padded paste.
  model->setLoginText(model->editLogin({}, EditValue::withCursorAtEnd("  @Some_User ")).text);
  // The expiry counts from the moment of the request, the resend wait from the arrival of the
  // answer. With an answer 1.5 s late the entry holds requestedAt + 600 s and requestedAt + 31.5
  // s, which is why the time is taken here.
  const int64_t requestedAt = clock_.wallMs();
  model->requestCode();
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(model->mainButtonText(), "Please wait…");
  ASSERT_EQ(api_->codeCalls.size(), 1u);
  EXPECT_EQ(api_->codeCalls[0].method, LoginMethod::telegram);
  EXPECT_EQ(api_->codeCalls[0].login, "@Some_User");  // letter case kept

  clock_.advance(1500);  // the answer comes later than the request
  api_->codeCalls[0].answer.complete({6, 600, "ch-7", 30});
  EXPECT_FALSE(model->busy());
  EXPECT_TRUE(model->codeStep());
  EXPECT_EQ(model->seconds(), 30);
  EXPECT_EQ(prefs_.getString(kKey),
            pendingJson("@Some_User", "telegram", 6, "ch-7", requestedAt + 1500 + 30'000,
                        requestedAt + 600'000));
  EXPECT_EQ(model->heading(), "Code from Telegram");
  EXPECT_EQ(model->changeButtonText(), "Change username");
  EXPECT_EQ(model->botButtonText(), "Open Telegram bot");
  EXPECT_EQ(model->resendButtonText(), "New code in 30 s");
  EXPECT_FALSE(model->resendButtonEnabled());
  // The main button verifies in the code step, whatever the countdown says.
  EXPECT_TRUE(model->mainButtonEnabled());
}

TEST_F(TelegramLoginModelTest, VerificationChecksTheLengthThenRemovesTheEntry) {
  auto model = ready(false, false);
  enterCodeStep(*model, "123456789");
  // Five characters against the six the answer announced: the check fails locally and no request
  // is made.
  model->setCodeText("12345");
  model->submit();
  EXPECT_TRUE(api_->verifyCalls.empty());
  EXPECT_EQ(model->errorText(), "Enter the six digits from the bot's message.");

  model->setCodeText("123456");
  model->submit();
  ASSERT_EQ(api_->verifyCalls.size(), 1u);
  EXPECT_EQ(api_->verifyCalls[0].challenge, "challenge-1");
  EXPECT_EQ(api_->verifyCalls[0].code, "123456");
  EXPECT_EQ(model->errorText(), std::nullopt);
  // A wrong code empties the field but does not end the attempt: the entry stays, so a restart
  // would still land in the code step.
  api_->verifyCalls[0].answer.fail(std::make_exception_ptr(
      AuthApiException(AuthErrorCode::otpWrong, "wrong", std::nullopt, 400)));
  EXPECT_EQ(model->errorText(), "Wrong code. Please try again.");
  EXPECT_EQ(model->codeText(), "");  // a wrong code is cleared
  EXPECT_TRUE(prefs_.contains(kKey));

  model->setCodeText("654321");
  model->submit();
  ASSERT_EQ(api_->verifyCalls.size(), 2u);
  api_->verifyCalls[1].answer.complete({});
  EXPECT_FALSE(prefs_.contains(kKey));
}

TEST_F(TelegramLoginModelTest, RestartRestoresTheCodeStepUntilTheCodeExpires) {
  const int64_t now = clock_.wallMs();
  struct Case {
    const char* name;
    std::string stored;
    bool codeStep;
    bool kept;
    int seconds;
  };
  // Remaining time is rounded up: 19.2 s shows as 20. An entry whose expiry equals now is already
  // expired and gets removed, while text that does not parse, or lacks `expires`, is ignored but
  // left in place.
  const Case cases[] = {
      {"running countdown",
       pendingJson("123456789", "telegram", 6, "c", now + 19'200, now + 90'000), true, true, 20},
      {"countdown over", pendingJson("123456789", "telegram", 6, "c", now - 1, now + 90'000), true,
       true, 0},
      {"expired", pendingJson("123456789", "telegram", 6, "c", now - 60'000, now), false, false, 0},
      {"unreadable", "{\"id\":\"123\"", false, true, 0},
      {"incomplete", R"({"id":"1","method":"telegram","digits":6,"challenge":"c","resend":1})",
       false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs_.setString(kKey, c.stored);
    auto model = make();
    EXPECT_FALSE(model->busy());  // a Telegram entry does not wait for the discovery
    EXPECT_EQ(model->codeStep(), c.codeStep);
    EXPECT_EQ(prefs_.contains(kKey), c.kept);
    EXPECT_EQ(model->seconds(), c.seconds);
    if (c.codeStep) {
      EXPECT_EQ(model->loginText(), "123456789");
      EXPECT_EQ(model->challengeId(), "c");
    }
    model->dispose();
    prefs_.remove(kKey);
  }
}

TEST_F(TelegramLoginModelTest, CountdownTicksUntilItEndsThenStops) {
  // 2.5 s show as 3; after one second 1.5 s are left and show as 2; after three the wait is over.
  prefs_.setString(kKey, pendingJson("42", "telegram", 6, "c", clock_.wallMs() + 2'500,
                                     clock_.wallMs() + 90'000));
  auto model = make();
  api_->offer(false, false);
  EXPECT_EQ(model->seconds(), 3);
  clock_.advance(1000);
  EXPECT_EQ(model->resendButtonText(), "New code in 2 s");
  clock_.advance(2000);
  EXPECT_EQ(model->seconds(), 0);
  EXPECT_EQ(model->resendButtonText(), "Get a new code");
  EXPECT_TRUE(model->resendButtonEnabled());
  // Five seconds stay well below the 300 s discovery period, so a further signal here would point
  // to a countdown still running.
  const int rebuilds = rebuilds_;
  clock_.advance(5000);  // no further ticks
  EXPECT_EQ(rebuilds_, rebuilds);
}

TEST_F(TelegramLoginModelTest, RestoredEmailEntryWaitsForTheDiscovery) {
  const int64_t now = clock_.wallMs();
  const std::string entry =
      pendingJson("me@example.org", "email", 4, "c", now + 9'000, now + 90'000);
  {
    prefs_.setString(kKey, entry);
    auto model = make();
    // Whether e-mail is still offered is unknown until the discovery answers, so a model with a
    // stored e-mail entry stays busy until then.
    EXPECT_TRUE(model->busy());
    api_->offer(true, false);
    EXPECT_FALSE(model->busy());
    EXPECT_TRUE(model->emailCode());
    EXPECT_EQ(model->codeLength(), 4);
    EXPECT_EQ(model->heading(), "Code from email");
    EXPECT_EQ(model->codeHint(), "Enter the code sent to me@example.org.");
    EXPECT_EQ(model->botButtonText(), std::nullopt);
    model->setCodeText("12");
    model->verify();
    EXPECT_EQ(model->errorText(), "Enter the code from your email.");
  }
  {
    // E-mail sign-in withdrawn meanwhile: the entry goes, the screen starts in the input step.
    prefs_.setString(kKey, entry);
    auto model = make();
    api_->offer(false, false);
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->codeStep());
    EXPECT_FALSE(prefs_.contains(kKey));
  }
}

TEST_F(TelegramLoginModelTest, WithdrawnEmailDuringAnEmailCodeReturnsToInput) {
  life_.windowChanged({.shown = true, .focused = true});
  auto model = ready(true, false);
  EXPECT_EQ(model->loginLabel(), "Telegram ID or email");
  enterCodeStep(*model, "me@example.org", 4);
  EXPECT_EQ(api_->codeCalls[0].method, LoginMethod::email);
  EXPECT_TRUE(model->emailCode());
  EXPECT_EQ(model->codeLength(), 4);
  ASSERT_TRUE(prefs_.contains(kKey));

  // One discovery period. The code lives 600 s, so at 300 s it is the withdrawn offer, not the
  // expiry, that ends the code step.
  clock_.advance(300'000);
  ASSERT_EQ(api_->methodCalls.size(), 2u);
  api_->offer(false, false);
  EXPECT_FALSE(model->codeStep());
  EXPECT_FALSE(prefs_.contains(kKey));
  // The address goes too, unlike after changeLogin(), which keeps the text for editing.
  EXPECT_EQ(model->loginText(), "");
  EXPECT_EQ(model->loginLabel(), "Telegram ID");
  EXPECT_FALSE(model->busy());
}

TEST_F(TelegramLoginModelTest, DiscoveryRunsWhileResumedAndIsSingleFlight) {
  life_.windowChanged({.shown = true, .focused = true});
  auto model = make();
  ASSERT_EQ(api_->methodCalls.size(), 1u);
  // The periodic tick joins the discovery still in flight.
  clock_.advance(300'000);
  EXPECT_EQ(api_->methodCalls.size(), 1u);
  // A failure is not retried at once; the next request waits for the following tick.
  api_->methodCalls[0].fail(std::make_exception_ptr(std::runtime_error("offline")));
  EXPECT_FALSE(model->methodsKnown());  // a failure keeps the last offer
  clock_.advance(300'000);
  ASSERT_EQ(api_->methodCalls.size(), 2u);
  api_->offer(true, true);
  EXPECT_TRUE(model->methodsKnown());
  EXPECT_EQ(model->inputHint(),
            "For Telegram, find your code in @vesk_dovi_bot. For email, check your inbox.");

  // Hidden: no timer. Resumed: a discovery at once and a new period.
  life_.windowChanged({.shown = true, .focused = true, .iconified = true});
  clock_.advance(3 * 300'000);
  EXPECT_EQ(api_->methodCalls.size(), 2u);
  life_.windowChanged({.shown = true, .focused = true});
  EXPECT_EQ(api_->methodCalls.size(), 3u);
  api_->offer(true, true);
  // Coming back restarts the period: the next tick is due 300 s after the resume, so 299,999 ms
  // bring nothing and one more does. The discovery made on the resume is answered first, or the
  // tick would join it.
  clock_.advance(300'000 - 1);
  EXPECT_EQ(api_->methodCalls.size(), 3u);
  clock_.advance(1);
  EXPECT_EQ(api_->methodCalls.size(), 4u);

  // Gone: nothing more, and a late answer changes nothing.
  model->dispose();
  // Answers the fourth discovery, left open by the dispose; the offer stays at the last one taken
  // in, with e-mail.
  api_->offer(false, false);
  EXPECT_TRUE(model->offer().email);
  clock_.advance(3 * 300'000);
  EXPECT_EQ(api_->methodCalls.size(), 4u);
}

TEST_F(TelegramLoginModelTest, CooldownKeepsTheMainButtonOffUntilItEnds) {
  auto model = ready(false, false);
  model->setLoginText("123456789");
  model->requestCode();
  api_->codeCalls[0].answer.fail(
      std::make_exception_ptr(AuthApiException(AuthErrorCode::otpCooldown, "slow down", 45, 429)));
  EXPECT_FALSE(model->codeStep());
  EXPECT_EQ(model->errorText(), "You can get a new code in 45 s.");
  EXPECT_EQ(model->seconds(), 45);
  EXPECT_FALSE(model->mainButtonEnabled());
  // The disabled button is not the only barrier: requestCode() itself refuses while the wait runs.
  model->requestCode();  // asks nothing during the wait
  EXPECT_EQ(api_->codeCalls.size(), 1u);
  clock_.advance(44'000);
  EXPECT_FALSE(model->mainButtonEnabled());
  // The text keeps the number it came with; only seconds() counts down.
  EXPECT_EQ(model->errorText(), "You can get a new code in 45 s.");
  const int rebuilds = rebuilds_;
  clock_.advance(1'000);
  EXPECT_TRUE(model->mainButtonEnabled());
  // The message goes with its wait, and the screen hears of it.
  EXPECT_EQ(model->errorText(), std::nullopt);
  // Without a signal at the end the screen would go on showing the old message and a disabled
  // button.
  EXPECT_GT(rebuilds_, rebuilds);
  model->requestCode();
  EXPECT_EQ(api_->codeCalls.size(), 2u);
}

TEST_F(TelegramLoginModelTest, ServerNumbersAreClampedToADayBeforeAnyArithmetic) {
  constexpr int64_t kHuge = INT64_MAX;
  struct Case {
    const char* name;
    int64_t resendAfter;
    int64_t expiresIn;
    int seconds;
    int64_t expiresAfterMs;
  };
  // The limit is 86400 s. It has to be applied before the seconds become milliseconds, because
  // INT64_MAX * 1000 overflows. -5 becomes 0, so both stored times equal the moment of the
  // request.
  const Case cases[] = {
      {"largest integer", kHuge, kHuge, 86400, 86'400'000},
      {"beyond 32 bits", 3000000000, 3000000000, 86400, 86'400'000},
      {"one day", 86400, 86400, 86400, 86'400'000},
      {"negative", -5, -5, 0, 0},
  };
  for (const auto& c : cases) {
    auto model = ready(false, false);
    model->setLoginText("42");
    const int64_t now = clock_.wallMs();
    model->requestCode();
    api_->codeCalls.back().answer.complete({6, c.expiresIn, "ch", c.resendAfter});
    EXPECT_EQ(model->seconds(), c.seconds) << c.name;
    EXPECT_EQ(prefs_.getString(kKey), pendingJson("42", "telegram", 6, "ch",
                                                  now + c.seconds * 1000LL, now + c.expiresAfterMs))
        << c.name;
    model->dispose();
    prefs_.remove(kKey);
  }

  struct Cooldown {
    std::optional<int64_t> retryAfter;
    int seconds;
  };
  // The service's retry time goes through the same limit, and the message shows the limited
  // number.
  for (const auto& c : std::vector<Cooldown>{{kHuge, 86400}, {3000000000, 86400}, {-1, 0}}) {
    auto model = ready(false, false);
    model->setLoginText("42");
    model->requestCode();
    api_->codeCalls.back().answer.fail(std::make_exception_ptr(
        AuthApiException(AuthErrorCode::otpCooldown, "slow down", c.retryAfter, 429)));
    EXPECT_EQ(model->seconds(), c.seconds) << *c.retryAfter;
    EXPECT_EQ(model->errorText(), "You can get a new code in " + std::to_string(c.seconds) + " s.")
        << *c.retryAfter;
    model->dispose();
  }

  // A stored wait is held to the same day.
  for (int64_t resend : {INT64_MAX, INT64_MIN}) {
    // At INT64_MIN a plain resend minus now could overflow. The far future gives the full day, the
    // far past no wait; INT64_MAX as expiry keeps the entry alive in both rounds.
    prefs_.setString(kKey, pendingJson("42", "telegram", 6, "c", resend, INT64_MAX));
    auto model = make();
    api_->offer(false, false);
    EXPECT_TRUE(model->codeStep());
    EXPECT_EQ(model->seconds(), resend > 0 ? 86400 : 0);
    model->dispose();
    prefs_.remove(kKey);
  }
}

// Only the cooldown's own message goes when the wait ends; one that came after it stays.
TEST_F(TelegramLoginModelTest, CooldownEndLeavesALaterMessage) {
  auto model = ready(false, false);
  enterCodeStep(*model, "123456789");
  // Lets the first code's 30 s pass, since requestCode() asks nothing while a wait runs.
  clock_.advance(30'000);
  model->requestCode();
  api_->codeCalls.back().answer.fail(
      std::make_exception_ptr(AuthApiException(AuthErrorCode::otpCooldown, "slow down", 10, 429)));
  EXPECT_EQ(model->errorText(), "You can get a new code in 10 s.");
  model->setCodeText("12345");
  model->verify();
  EXPECT_EQ(model->errorText(), "Enter the six digits from the bot's message.");
  clock_.advance(10'000);
  EXPECT_EQ(model->seconds(), 0);
  EXPECT_EQ(model->errorText(), "Enter the six digits from the bot's message.");
}

TEST_F(TelegramLoginModelTest, ShownErrorFollowsALanguageSwitch) {
  auto model = ready(false, false);
  model->setLoginText("123456789");
  model->requestCode();
  api_->codeCalls[0].answer.fail(
      std::make_exception_ptr(AuthApiException(AuthErrorCode::unknown, "x", std::nullopt, 503)));
  // The text is made for the current language when errorText() is read, with the status 503 put in
  // again, so a switch needs no new request.
  EXPECT_EQ(model->errorText(),
            "Sign-in is temporarily unavailable (error 503). Please try again later.");
  useLanguage(AppLang::ru);
  EXPECT_EQ(model->errorText(), "Вход временно недоступен (ошибка 503). Попробуйте позже.");
  useLanguage(AppLang::zh);
  EXPECT_EQ(model->errorText(), "登录暂时不可用（错误 503），请稍后重试。");
  useLanguage(AppLang::en);

  // A failed check's message follows too, and asks nothing.
  model->setLoginText("abc");
  model->requestCode();
  EXPECT_EQ(api_->codeCalls.size(), 1u);
  EXPECT_EQ(model->errorText(), "Enter your numeric Telegram ID.");
  useLanguage(AppLang::ru);
  EXPECT_EQ(model->errorText(), "Введите ваш числовой Telegram ID.");
}

TEST_F(TelegramLoginModelTest, FailuresOfTheCodeRequestShowTheirTexts) {
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  auto auth = [](AuthErrorCode code, std::optional<int64_t> retry, std::optional<int> status) {
    return std::make_exception_ptr(AuthApiException(code, "service text", retry, status));
  };
  // A missing status is shown as 0, a cooldown without a retry time counts as 60 s, and an
  // exception that is not an AuthApiException gets the general text. The service's own wording
  // does not appear in these cases.
  const Case cases[] = {
      {auth(AuthErrorCode::unknown, std::nullopt, 422),
       "Sign-in failed (error 422). Please try again, and if it happens again, contact support."},
      {auth(AuthErrorCode::emailSendFailed, std::nullopt, std::nullopt),
       "Sign-in is temporarily unavailable (error 0). Please try again later."},
      {auth(AuthErrorCode::otpCooldown, std::nullopt, 429), "You can get a new code in 60 s."},
      {auth(AuthErrorCode::network, std::nullopt, std::nullopt),
       "No connection to the server. Check your internet."},
      {auth(AuthErrorCode::orvoEmailTooLong, std::nullopt, 400),
       "Use an email address of up to 60 bytes to sign in to Orvo."},
      {auth(AuthErrorCode::botStartRequired, std::nullopt, 403),
       "Email sign-in is not available for this account yet."},
      {std::make_exception_ptr(std::runtime_error("bad body")),
       "Couldn't request a code. Please try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto model = ready(false, false);
    model->setLoginText("42");
    model->requestCode();
    api_->codeCalls.back().answer.fail(c.error);
    EXPECT_EQ(model->errorText(), c.text);
    EXPECT_FALSE(model->busy());
    model->dispose();
  }
}

TEST_F(TelegramLoginModelTest, ChangingTheLoginForgetsTheRequest) {
  auto model = ready(false, false);
  enterCodeStep(*model, "123456789");
  EXPECT_EQ(model->changeButtonText(), "Change ID");
  EXPECT_EQ(model->codeHint(), "Enter the code from @vesk_dovi_bot for ID 123456789.");
  // Drops what belongs to the request, meaning the code step, the countdown and the stored entry,
  // but keeps the login.
  model->changeLogin();
  EXPECT_FALSE(model->codeStep());
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->seconds(), 0);
  EXPECT_EQ(model->loginText(), "123456789");  // kept for editing
  EXPECT_FALSE(prefs_.contains(kKey));
  EXPECT_EQ(model->inputHint(), "In the bot, tap “Start”, then come back to the app.");
  EXPECT_EQ(model->botButtonText(), "Create account");
  model->openBot();
  EXPECT_EQ(botOpened_, 1);
}

TEST_F(TelegramLoginModelTest, LateAnswerAfterTheScreenIsGoneIsDropped) {
  auto model = ready(false, false);
  model->setLoginText("42");
  model->requestCode();
  // Disposing comes before the answer. If the late one were still stored, the next start would
  // open the code step for it.
  model->dispose();
  api_->codeCalls[0].answer.complete({6, 600, "late", 30});
  EXPECT_FALSE(model->codeStep());
  EXPECT_FALSE(prefs_.contains(kKey));
}

}  // namespace
}  // namespace vesk
