// The notification center on a virtual clock, with a scripted notices API and a recording
// desktop component: polls and their timing, cursor and acknowledgement, the update filter,
// taps, assistant reply notices and the permission sync.
#include "features/notifications/notification_center.h"

#include <gtest/gtest.h>

#include "app/memory_prefs.h"
#include "app/notification_fakes.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"

namespace vesk {

struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using test::FakeNotificationsApi;
using test::FakeNotifier;
using test::notice;

// Accounts differ only in their id, and the token is the same for all, so a test that tells two
// accounts apart does it by id alone.
AuthAuthenticated account(int64_t id) {
  AuthAuthenticated auth;
  auth.account.accountId = id;
  auth.accessToken = "tok";
  return auth;
}

// The ports capture the fixture and read its fields when they are called. A test therefore changes
// the outside world by assigning to auth_, vpn_ or appState_ between steps, without building a new
// center.
class NotificationCenterTest : public ::testing::Test {
 protected:
  // The language is set before the center is built because the assistant test compares the notice
  // title with its English text.
  void SetUp() override {
    AppLangTestAccess::set(AppLang::en);
    make();
  }

  // May be called again in a test: the new center replaces the old one, while the clock, the
  // preferences, the API and the log stay the same objects.
  void make(bool testMode = false) {
    NotificationCenter::Ports ports;
    ports.scheduler = &sched_;
    ports.prefs = &prefs_;
    ports.auth = [this] { return auth_; };
    // The body is a coroutine because of its co_return, so the error for vpnFails_ travels in the
    // task and meets the center where it awaits the status.
    ports.vpnStatus = [this]() -> Task<AutoStatus> {
      if (vpnFails_) throw std::runtime_error("no engine");
      co_return vpn_;
    };
    ports.api = [this] { return api_; };
    ports.appState = [this] { return appState_; };
    ports.unreadStale = [this] { ++unreadStale_; };
    ports.appVersion = "1.3.9";
    ports.buildNumber = "77";
    // Each call makes a new notifier, but they all write to the one log, so what was shown and the
    // fail switches carry over if the center asks for another after a failed start.
    ports.makeNotifier = [this] { return std::make_shared<FakeNotifier>(log_); };
    ports.raiseWindow = [this] { ++raised_; };
    ports.testMode = testMode;
    center_ = std::make_unique<NotificationCenter>(std::move(ports));
  }

  // Signs the account in before attaching, because a poll is skipped when the signed-in account is
  // not the attached one. The clock does not move here: runPending only runs what is already due,
  // so the first poll is normally over on return.
  void attach(int64_t id = 9) {
    auth_ = account(id);
    center_->attach(account(id));
    sched_.runPending();
  }

  VirtualScheduler sched_;
  test::MemoryPrefs prefs_;
  std::shared_ptr<FakeNotificationsApi> api_ = std::make_shared<FakeNotificationsApi>();
  std::shared_ptr<FakeNotifier::Log> log_ = std::make_shared<FakeNotifier::Log>();
  AuthState auth_ = AuthUnauthenticated{};
  AutoStatus vpn_ = AutoStatus::disconnected;
  bool vpnFails_ = false;
  // Hidden by default, so assistant replies are shown unless a test brings the app to the front.
  std::optional<AppState> appState_ = AppState::kHidden;
  int unreadStale_ = 0;
  int raised_ = 0;
  // Declared last so that it is destroyed first, while the scheduler, the preferences and the
  // fields its ports read still exist.
  std::unique_ptr<NotificationCenter> center_;
};

TEST_F(NotificationCenterTest, ShowsEachNoticeThenAcknowledgesThenStoresTheCursor) {
  AppNotice first = notice(5);
  first.action = "url";
  first.url = "https://vesk.example/a";
  // The batch cursor, 42, has nothing to do with the notice ids 5 and 6. It is the cursor that is
  // stored, and the ids that are acknowledged.
  api_->batches.push_back(FakeNotificationsApi::batch({first, notice(6)}, 42));
  attach();
  ASSERT_EQ(api_->fetches.size(), 1u);
  // With nothing stored for this account the request carries no cursor at all, rather than zero.
  EXPECT_EQ(api_->fetches[0].after, std::nullopt);
  EXPECT_EQ(api_->fetches[0].appVersion, "1.3.9+77");
  ASSERT_EQ(log_->shown.size(), 2u);
  EXPECT_EQ(log_->shown[0].id, 5u);
  EXPECT_EQ(log_->shown[0].title, "Title 5");
  EXPECT_EQ(log_->shown[0].body, "Body 5");
  EXPECT_EQ(log_->shown[0].payload, R"({"action":"url","url":"https://vesk.example/a"})");
  EXPECT_EQ(log_->shown[1].payload, R"({"action":null,"url":null})");
  EXPECT_EQ(api_->acks, (std::vector<std::vector<int64_t>>{{5, 6}}));
  // The key ends in the account id, so each account keeps its own place in the stream.
  EXPECT_EQ(prefs_.getInt("notify_cursor_9"), 42);

  // The next poll asks after the stored cursor; an empty batch moves it without an ack.
  api_->batches.push_back(FakeNotificationsApi::batch({}, 43));
  // The clock counts milliseconds. With the VPN disconnected the wait between polls is 300
  // seconds.
  sched_.advance(300'000);
  ASSERT_EQ(api_->fetches.size(), 2u);
  EXPECT_EQ(api_->fetches[1].after, 42);
  EXPECT_EQ(api_->acks.size(), 1u);
  EXPECT_EQ(prefs_.getInt("notify_cursor_9"), 43);
}

// The cursor may move only after the acknowledgement succeeds. The price is a repeat: notice 5 is
// shown twice here, which is accepted so that none is lost.
TEST_F(NotificationCenterTest, AFailedAcknowledgementKeepsTheCursorSoNoNoticeIsSkipped) {
  prefs_.setInt("notify_cursor_9", 40);
  api_->failAck = true;
  api_->batches.push_back(FakeNotificationsApi::batch({notice(5)}, 42));
  attach();
  EXPECT_EQ(api_->acks.size(), 1u);
  EXPECT_EQ(prefs_.getInt("notify_cursor_9"), 40);

  // The next poll asks from the old cursor again and the notice comes back.
  api_->failAck = false;
  api_->batches.push_back(FakeNotificationsApi::batch({notice(5)}, 42));
  sched_.advance(300'000);
  EXPECT_EQ(api_->fetches.back().after, 40);
  EXPECT_EQ(log_->shown.size(), 2u);
  EXPECT_EQ(prefs_.getInt("notify_cursor_9"), 42);
}

// Covers the two steps before the acknowledgement. A failed fetch shows nothing, and a failed show
// stops the poll before it acknowledges, so in both cases the stored 40 stays.
TEST_F(NotificationCenterTest, AFailedFetchOrShowMovesNothing) {
  prefs_.setInt("notify_cursor_9", 40);
  api_->batches.push_back(FakeNotificationsApi::failedBatch(500));
  attach();
  EXPECT_TRUE(log_->shown.empty());
  log_->failShow = true;
  api_->batches.push_back(FakeNotificationsApi::batch({notice(5)}, 42));
  sched_.advance(300'000);
  EXPECT_TRUE(api_->acks.empty());
  EXPECT_EQ(prefs_.getInt("notify_cursor_9"), 40);
  // The failures keep the poll going.
  sched_.advance(300'000);
  // Three fetches: one at attach, one at 300 seconds and one at 600, so neither kind of failure
  // ends the timer chain.
  EXPECT_EQ(api_->fetches.size(), 3u);
}

TEST_F(NotificationCenterTest, PollsEvery120SecondsWhileConnectedElse300) {
  vpn_ = AutoStatus::connected;
  attach();
  ASSERT_EQ(api_->fetches.size(), 1u);
  // One millisecond short of 120 seconds nothing may happen; the next millisecond brings the poll.
  // The same pair of steps pins each later wait exactly.
  sched_.advance(119'999);
  EXPECT_EQ(api_->fetches.size(), 1u);
  sched_.advance(1);
  EXPECT_EQ(api_->fetches.size(), 2u);

  // The wait already armed keeps its 120 seconds. The new status counts only when the poll that
  // ends it arms the next one, which is why the longer wait shows one round later.
  vpn_ = AutoStatus::connecting;
  sched_.advance(120'000);
  ASSERT_EQ(api_->fetches.size(), 3u);
  sched_.advance(299'999);
  EXPECT_EQ(api_->fetches.size(), 3u);
  sched_.advance(1);
  EXPECT_EQ(api_->fetches.size(), 4u);

  vpnFails_ = true;
  sched_.advance(299'999);
  EXPECT_EQ(api_->fetches.size(), 4u);
  sched_.advance(1);
  EXPECT_EQ(api_->fetches.size(), 5u);
}

// The unanswered completer holds the poll open at its fetch, so detach falls between the request
// and its answer. The late answer must then have no effect on the log, the service or the cursor.
TEST_F(NotificationCenterTest, DetachDuringAPollDropsItsNoticesAndArmsNothing) {
  Completer<NoticeBatch> pending;
  api_->batches.push_back(pending);
  attach();
  ASSERT_EQ(api_->fetches.size(), 1u);
  EXPECT_TRUE(center_->polling());
  center_->detach();
  pending.complete(NoticeBatch{{notice(5)}, 42});
  sched_.runPending();
  EXPECT_TRUE(log_->shown.empty());
  EXPECT_TRUE(api_->acks.empty());
  EXPECT_EQ(prefs_.getInt("notify_cursor_9"), std::nullopt);
  EXPECT_FALSE(center_->polling());
  // An empty scheduler proves that the dropped poll left no timer behind; the hour that follows
  // and the direct pollNow confirm that a detached center fetches nothing.
  EXPECT_EQ(sched_.pendingCount(), 0u);
  sched_.advance(3'600'000);
  EXPECT_EQ(api_->fetches.size(), 1u);
  center_->pollNow();
  EXPECT_EQ(api_->fetches.size(), 1u);
}

TEST_F(NotificationCenterTest, APollOfAnotherSignedInAccountWaits300Seconds) {
  attach(9);
  auth_ = account(10);
  // The timer fires at 300 seconds, finds account 10 where 9 is attached, and skips the fetch but
  // still arms the next wait. Returning to account 9 therefore brings no poll before 600 seconds.
  sched_.advance(300'000);
  EXPECT_EQ(api_->fetches.size(), 1u);
  auth_ = account(9);
  sched_.advance(299'999);
  EXPECT_EQ(api_->fetches.size(), 1u);
  sched_.advance(1);
  EXPECT_EQ(api_->fetches.size(), 2u);
}

// A version must be exactly three numbers, so two parts, four parts, an empty part or a leading v
// never apply. Parts compare as numbers, which makes 1.10.0 newer than 1.9.9, and an equal version
// is not newer.
TEST_F(NotificationCenterTest, UpdateNoticesOnlyForANewerApp) {
  struct Case {
    std::optional<std::string> version;
    std::string app;
    bool applies;
  } cases[] = {
      {"1.4.0", "1.3.9", true},   {"1.4.0", "1.4.0", false},      {"1.4.0", "1.4.1", false},
      {"1.4", "1.3.9", false},    {std::nullopt, "1.3.9", false}, {"1.4.0.1", "1.3.9", false},
      {"v1.4.0", "1.3.9", false}, {"1.10.0", "1.9.9", true},      {"1..0", "0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updateNoticeApplies(c.version, c.app), c.applies)
        << c.version.value_or("none") << " for " << c.app;
  }

  // Skipped notices are neither shown nor acknowledged; the cursor moves past them.
  api_->batches.push_back(FakeNotificationsApi::batch(
      {notice(1, "update", "1.4.0"), notice(2, "update", "1.3.9"), notice(3, "update")}, 8));
  // The running app is 1.3.9, so of the three only notice 1 applies: notice 2 names the same
  // version and notice 3 names none.
  attach();
  ASSERT_EQ(log_->shown.size(), 1u);
  EXPECT_EQ(log_->shown[0].id, 1u);
  EXPECT_EQ(api_->acks, (std::vector<std::vector<int64_t>>{{1}}));
  EXPECT_EQ(prefs_.getInt("notify_cursor_9"), 8);
}

// 1073741825 is 2^30 + 1, so its low 30 bits are 1. Only the desktop id is shortened; the service
// is still told the full notice id.
TEST_F(NotificationCenterTest, TheNotificationIdIsTheLow30BitsOfTheNoticeId) {
  api_->batches.push_back(FakeNotificationsApi::batch({notice(1073741825)}, 1));
  attach();
  ASSERT_EQ(log_->shown.size(), 1u);
  EXPECT_EQ(log_->shown[0].id, 1u);
  EXPECT_EQ(api_->acks[0], (std::vector<int64_t>{1073741825}));
}

TEST_F(NotificationCenterTest, AClickWhileNobodyListensIsHeldOnce) {
  attach();
  ASSERT_TRUE(log_->click);
  log_->click(R"({"action":"renew","url":null})");
  // The window is raised inside the click itself, before any scheduler turn.
  EXPECT_EQ(raised_, 1);
  EXPECT_EQ(center_->takePendingTap(), (NoticeTap{"renew", std::nullopt}));
  // Taking the tap empties the slot, so one click cannot be acted on twice.
  EXPECT_EQ(center_->takePendingTap(), std::nullopt);

  // A later click replaces an earlier held one; detach forgets it.
  log_->click(R"({"action":"a"})");
  // A payload without a url key gives the same tap as one where the url is null.
  log_->click(R"({"action":"b"})");
  EXPECT_EQ(center_->takePendingTap(), (NoticeTap{"b", std::nullopt}));
  log_->click(R"({"action":"c"})");
  center_->detach();
  EXPECT_EQ(center_->takePendingTap(), std::nullopt);
}

TEST_F(NotificationCenterTest, ClicksReachListenersOnALaterTurn) {
  attach();
  std::vector<NoticeTap> got;
  sigc::connection listening = center_->taps([&](const NoticeTap& tap) { got.push_back(tap); });
  log_->click(R"({"action":"url","url":"https://vesk.example/x"})");
  // The listener must not run inside the click callback; the tap arrives only when the scheduler
  // takes its next turn.
  EXPECT_TRUE(got.empty());
  sched_.runPending();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (NoticeTap{"url", "https://vesk.example/x"}));
  // A tap that went to a listener is not held as well, or it would be handled a second time.
  EXPECT_EQ(center_->takePendingTap(), std::nullopt);
  // Payloads that are no tap are ignored.
  for (const char* payload : {"", "not json", "[1]", "null", "\"open\""}) log_->click(payload);
  sched_.runPending();
  EXPECT_EQ(got.size(), 1u);
  // Once the last listener has gone, clicks are held again as they were before anyone listened.
  listening.disconnect();
  log_->click(R"({"action":"support"})");
  EXPECT_EQ(center_->takePendingTap(), (NoticeTap{"support", std::nullopt}));
}

TEST_F(NotificationCenterTest, AttachTwiceWithTheSameAccountPollsOnceMore) {
  appState_ = AppState::kResumed;
  attach();
  sched_.advance(20'000);
  attach();
  EXPECT_EQ(api_->fetches.size(), 2u);
  // This reaches 30 seconds after the first attach and only 10 after the second. One tick shows
  // that attaching again neither restarts the 30-second unread timer nor adds another.
  sched_.advance(10'000);
  EXPECT_EQ(unreadStale_, 1);
  // Only in the foreground.
  appState_ = AppState::kInactive;
  sched_.advance(30'000);
  EXPECT_EQ(unreadStale_, 1);
  // The second attach reuses the notifier that is already started.
  EXPECT_EQ(log_->inits, 1);
}

TEST_F(NotificationCenterTest, WithoutTheComponentTheFirstPollWaits300Seconds) {
  log_->failInit = true;
  api_->batches.push_back(FakeNotificationsApi::batch({notice(5)}, 42));
  attach();
  // A component that cannot start puts off even the fetch, since nothing could be shown yet.
  EXPECT_TRUE(api_->fetches.empty());
  sched_.advance(300'000);
  ASSERT_EQ(api_->fetches.size(), 1u);
  // Every poll fails at its first notice until the component starts.
  EXPECT_EQ(prefs_.getInt("notify_cursor_9"), std::nullopt);
  // The first batch was used up by the failed poll, so the same notice is queued again, as the
  // service would send it for an unmoved cursor.
  log_->failInit = false;
  api_->batches.push_back(FakeNotificationsApi::batch({notice(5)}, 42));
  sched_.advance(300'000);
  EXPECT_EQ(log_->shown.size(), 1u);
  EXPECT_EQ(prefs_.getInt("notify_cursor_9"), 42);
}

// No attach is needed: the center looks at the signed-in account when a reply comes. The switch
// has not been stored yet either, and an unset switch counts as on.
TEST_F(NotificationCenterTest, AssistantRepliesShowInTheBackgroundOnly) {
  auth_ = account(9);
  center_->assistantReplied("  Hello\n\tthere  ");
  sched_.runPending();
  ASSERT_EQ(log_->shown.size(), 1u);
  // 1073741808 is 2^30 - 16, and each further reply takes the next lower id, so a new notice does
  // not replace the one before it.
  EXPECT_EQ(log_->shown[0].id, 1073741808u);
  EXPECT_EQ(log_->shown[0].title, "The assistant replied");
  EXPECT_EQ(log_->shown[0].body, "Hello there");
  EXPECT_EQ(log_->shown[0].payload, R"({"action":"open","url":null})");

  center_->assistantReplied(std::string(200, 'x'));
  sched_.runPending();
  ASSERT_EQ(log_->shown.size(), 2u);
  EXPECT_EQ(log_->shown[1].id, 1073741807u);
  // Of 200 characters 177 are kept and an ellipsis is added.
  EXPECT_EQ(log_->shown[1].body, std::string(177, 'x') + "\u2026");

  // Each of the three replies meets just one reason to stay quiet: the app in front, then the
  // switch off, then nobody signed in. The earlier reason is undone before the next is set.
  appState_ = AppState::kResumed;
  center_->assistantReplied("in front");
  appState_ = AppState::kHidden;
  prefs_.setBool("notify_assistant_on", false);
  center_->assistantReplied("switched off");
  prefs_.setBool("notify_assistant_on", true);
  auth_ = AuthUnauthenticated{};
  center_->assistantReplied("signed out");
  sched_.runPending();
  EXPECT_EQ(log_->shown.size(), 2u);
}

TEST_F(NotificationCenterTest, AssistantNoticeIdsWrapAfter1000) {
  auth_ = account(9);
  for (int i = 0; i < 1001; ++i) center_->assistantReplied("reply");
  sched_.runPending();
  ASSERT_EQ(log_->shown.size(), 1001u);
  // The ids run down from 1073741808 for 1000 replies, so the last is 1073741808 - 999 =
  // 1073740809, and reply 1001 starts again at the top.
  EXPECT_EQ(log_->shown[999].id, 1073740809u);
  EXPECT_EQ(log_->shown[1000].id, 1073741808u);
}

TEST_F(NotificationCenterTest, AssistantBodiesAreCutByCodePoints) {
  std::string emoji;
  for (int i = 0; i < 200; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string cut = assistantNoticeBody(emoji);
  // Each emoji is one code point of four bytes, so the cut falls at byte 708. Counting bytes
  // instead could split a character and leave invalid UTF-8.
  EXPECT_EQ(cut, emoji.substr(0, 177 * 4) + "\u2026");
  // Exactly 180 code points still fit and get no ellipsis.
  EXPECT_EQ(assistantNoticeBody(std::string(180, 'y')), std::string(180, 'y'));
  // The no-break space and the em space count as white space too, so a mixed run becomes one plain
  // space.
  EXPECT_EQ(assistantNoticeBody("a \u00A0\u2003 b"), "a b");
}

TEST_F(NotificationCenterTest, ThePermissionIsSentOncePerAccount) {
  attach(9);
  ASSERT_EQ(api_->permissions.size(), 1u);
  EXPECT_EQ(api_->permissions[0], "granted");
  EXPECT_EQ(api_->saves[0], std::nullopt);
  EXPECT_EQ(prefs_.getString("notify_permission_sent_9"), "granted");
  center_->detach();
  attach(9);
  // What was sent is remembered in the preferences, not in the attached state, so detaching and
  // attaching again sends nothing new.
  EXPECT_EQ(api_->permissions.size(), 1u);
  attach(10);
  EXPECT_EQ(api_->permissions.size(), 2u);
}

// Right after a sign-in the home screen attaches the center and asks for the permission in
// the same turn; while the service has not answered, the second sync waits for the first.
TEST_F(NotificationCenterTest, AttachAndAskOnceTogetherSendThePermissionOnce) {
  // The gate keeps the first permission request unanswered, so the second sync really overlaps it.
  api_->permissionGate.emplace();
  attach(9);
  auto asked = launch(center_->askOnce(account(9)));
  sched_.runPending();
  EXPECT_EQ(api_->permissions.size(), 1u);
  EXPECT_FALSE(asked.isCompleted());
  api_->permissionGate->complete({});
  // Once the first request is answered, the waiting sync finds the permission stored as sent and
  // ends without a request of its own.
  sched_.runPending();
  EXPECT_TRUE(asked.isCompleted());
  EXPECT_EQ(api_->permissions.size(), 1u);
  EXPECT_EQ(prefs_.getString("notify_permission_sent_9"), "granted");
  // Later asks find it sent.
  auto again = launch(center_->askOnce(account(9)));
  sched_.runPending();
  EXPECT_EQ(api_->permissions.size(), 1u);
}

TEST_F(NotificationCenterTest, PreferencesCacheTheAssistantSwitch) {
  Completer<NoticePrefs> answer;
  // Completed in advance, so the load finishes inside launch and needs no scheduler turn.
  answer.complete(NoticePrefs{{{"assistant", false}}});
  api_->prefsAnswers.push_back(answer);
  auto loaded = launch(center_->loadPrefs(account(9)));
  ASSERT_TRUE(loaded.isCompleted());
  EXPECT_EQ(prefs_.getBool("notify_assistant_on"), false);
  // A failure reaches the caller and leaves the cache.
  auto failed = launch(center_->savePrefs(account(9), {{"assistant", true}}));
  // peek rethrows the error the finished job ended with. The save asked for true, yet the cached
  // false stays, because the cache follows only a successful answer.
  EXPECT_THROW(failed.peek(), NotificationsApiException);
  EXPECT_EQ(prefs_.getBool("notify_assistant_on"), false);
}

TEST_F(NotificationCenterTest, TestModeStartsNothing) {
  // Replaces the center that SetUp built in normal mode.
  make(true);
  attach();
  center_->assistantReplied("hi");
  // An hour would hold twelve waits of 300 seconds, so any armed timer would show up as a fetch.
  sched_.advance(3'600'000);
  EXPECT_TRUE(api_->fetches.empty());
  EXPECT_TRUE(log_->shown.empty());
  EXPECT_EQ(log_->inits, 0);
}

}  // namespace
}  // namespace vesk
