/*
 * Drives AutoProfileApi::get against a scripted transport on a virtual clock and checks what it
 * sends, when it repeats, and which profile or typed failure comes out. The fixture's deque holds
 * the answers in the order they are used up, the adapter logs each attempt with its virtual time,
 * and result() flattens the ending into one text that the tables can compare. The fixture's get()
 * builds a new API object, launches the coroutine and advances the clock until it ends, so a test
 * fills the script and the ports first. Tests that check an exact millisecond launch by hand and
 * step the clock themselves.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <string>

#include "app/api_fakes.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/i18n/app_lang.h"
#include "core/model/failures.h"
#include "core/net/api_options.h"
#include "core/net/http_client.h"
#include "features/android_auto/connection/auto_access_error.h"
#include "features/android_auto/connection/auto_profile_api.h"

namespace vesk {

// The language belongs to the whole process, not to an object. Expected texts here are English
// unless a test switches, so code that sets another language has to put English back before the
// next comparison.
struct AppLangTestAccess {
  static void set(AppLang lang) { AppLang::setCurrent(lang); }
};

namespace {

using nlohmann::json;
using test::Outcome;

// Outbounds must be a list with at least one entry for a profile to be accepted. The veskRoutes
// member is a list here, not an object, so the route directory of this profile stays empty.
const std::string kProfile = R"({"outbounds":[{"tag":"nl-1"}],"meta":{"veskRoutes":[]}})";
// Here veskRoutes is an object keyed by the outbound's tag, which gives the route directory its
// entry nl-1 with country NL.
const std::string kProfileWithRoutes =
    R"({"outbounds":[{"tag":"nl-1"}],"meta":{"veskRouteRevision":"aaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("veskRoutes":{"nl-1":{"country":"NL","tech":"vless"}}}})";

Outcome answer(int status, std::string body = {},
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  Outcome o = Outcome::status(status);
  o.response.body = std::move(body);
  // The headers are added, not set, so a name given twice stays as two values. The case with
  // several retry-after values depends on that.
  for (auto& [k, v] : headers) o.response.headers.add(k, v);
  return o;
}

Outcome profileWith(std::vector<std::pair<std::string, std::string>> headers) {
  return answer(200, kProfile, std::move(headers));
}

// A failure without any status. It follows another repeat rule than 502, 503 and 504: only a first
// attempt that ends like this is tried again.
Outcome refused() { return Outcome::fail(net::HttpErrorKind::connectionError); }

class AutoProfileApiTest : public ::testing::Test {
 protected:
  AutoProfileApiTest() {
    AppLangTestAccess::set(AppLang::en);
    // An exhausted script answers 599 instead of reading an empty deque, so one attempt too many
    // shows up in the log and not as undefined behaviour.
    adapter_ = std::make_shared<test::ScriptedAdapter>(clock_, [this](const net::HttpRequest&) {
      if (script_.empty()) return answer(599);
      // The answer is copied out before pop_front destroys the element.
      Outcome o = script_.front();
      script_.pop_front();
      return o;
    });
    user_.account.accountId = 42;
    user_.accessToken = "aaa.bbb.ccc";
  }

  // Fills in only the client and the scheduler. The other ports stay as the test set them, and a
  // default Ports means no preferred route, no profile listener and no load learning.
  AutoProfileApi api(AutoProfileApi::Ports ports = {}) {
    ports.client = net::HttpClient::create(adapter_, {"https://api.vesk.test/v1", {}, {}});
    ports.scheduler = &clock_;
    return AutoProfileApi(std::move(ports));
  }

  // Runs get() to its end on the virtual clock.
  Completer<AutoProfile> get(AutoProfileApi::Ports ports = {}) {
    // The object is kept in the fixture because a launched get() can still be suspended inside it.
    // Replacing it is fine once the previous get has ended.
    api_ = std::make_unique<AutoProfileApi>(api(std::move(ports)));
    auto done = launch(api_->get(user_));
    // At most 100 steps of 500 ms, so 50000 ms of virtual time. The longest schedule below makes
    // its last attempt at 26000 ms, and a get that still hangs after the loop is reported as
    // "pending" instead of blocking the run.
    for (int i = 0; i < 100 && !done.isCompleted(); ++i) clock_.advance(500);
    return done;
  }

  // Times are absolute on the virtual clock, which keeps running between the cases of one test.
  // Callers subtract the start of their own case.
  std::vector<int64_t> attemptTimes() const {
    std::vector<int64_t> out;
    for (const auto& e : adapter_->log) out.push_back(e.atMs);
    return out;
  }

  VirtualScheduler clock_;
  std::deque<Outcome> script_;
  std::shared_ptr<test::ScriptedAdapter> adapter_;
  std::unique_ptr<AutoProfileApi> api_;
  AuthAuthenticated user_;
};

// What a get ended with, as one comparable text.
std::string result(const Completer<AutoProfile>& done) {
  if (!done.isCompleted()) return "pending";
  // peek() rethrows the stored failure. ContainerRoutesUnavailable is itself an AutoAccessError,
  // so its handler has to stand first, or it would be reported as "access: ...".
  try {
    done.peek();
    return "profile";
  } catch (const ContainerRoutesUnavailable&) {
    return "container";
  } catch (const AutoAccessError& e) {
    std::string out = std::string("access: ") + e.what();
    if (e.inactive()) out += " (inactive)";
    // The suffix appears only when the error carries a delay, in seconds, as in "... retry 30".
    if (e.retryDelaySeconds()) out += " retry " + std::to_string(*e.retryDelaySeconds());
    return out;
  } catch (const TelegramLoginRequired&) {
    return "telegram";
  } catch (const net::HttpError&) {
    return "network";
  } catch (const FormatFailure&) {
    return "format";
  }
}

// Includes the "access: " prefix that result() writes, so a case can compare it directly or append
// " retry N".
const std::string kUnavailable =
    "access: Auto mode is temporarily unavailable. Please try again later.";

// Overload answers and a refused first attempt are repeated on a fixed schedule. Both the ending
// and the moment of each attempt are compared, since a wrong wait could still end in the right
// result.
TEST_F(AutoProfileApiTest, RetriesOverloadAndAFirstNetworkFailure) {
  struct Case {
    const char* name;
    std::vector<Outcome> script;
    std::vector<int64_t> attemptsAtMs;
    std::string result;
  };
  // Five attempts at most, with waits of 2, 4, 8 and 12 seconds: 0, 2000, 6000, 14000, 26000. A
  // retry-after does not change the wait, it decides whether to repeat: 15 is repeated after the
  // usual 2 seconds, 30 ends the get and is handed on as the delay. A date counts as no usable
  // value, while two values are a format failure. A refusal is repeated only as the first attempt,
  // so 503 followed by a refusal ends at once as "network".
  const Case cases[] = {
      {"503 five times",
       std::vector<Outcome>(5, answer(503)),
       {0, 2000, 6000, 14000, 26000},
       kUnavailable},
      {"502 then the profile", {answer(502), profileWith({})}, {0, 2000}, "profile"},
      {"504 three times then the profile",
       {answer(504), answer(504), answer(504), profileWith({})},
       {0, 2000, 6000, 14000},
       "profile"},
      {"retry-after 30 is not repeated",
       {answer(503, "", {{"Retry-After", "30"}})},
       {0},
       kUnavailable + " retry 30"},
      {"retry-after 15 is repeated",
       {answer(503, "", {{"retry-after", "15"}}), profileWith({})},
       {0, 2000},
       "profile"},
      {"retry-after as a date is repeated",
       {answer(503, "", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), profileWith({})},
       {0, 2000},
       "profile"},
      {"several retry-after values fail",
       {answer(503, "", {{"retry-after", "30"}, {"retry-after", "40"}})},
       {0},
       "format"},
      {"refused once, then the profile", {refused(), profileWith({})}, {0, 2000}, "profile"},
      {"refused twice", {refused(), refused()}, {0, 2000}, "network"},
      {"overloaded, then refused", {answer(503), refused()}, {0, 2000}, "network"},
      {"404 is not repeated", {answer(404)}, {0}, kUnavailable},
  };
  for (const auto& c : cases) {
    // assign() drops answers a failed earlier case may have left, so they cannot shift into this
    // one.
    script_.assign(c.script.begin(), c.script.end());
    adapter_->log.clear();
    const int64_t start = clock_.nowMs();
    auto done = get();
    EXPECT_EQ(result(done), c.result) << c.name;
    std::vector<int64_t> times;
    // Taken relative to the start, because the first case alone has already moved the clock by 26
    // seconds.
    for (int64_t t : attemptTimes()) times.push_back(t - start);
    EXPECT_EQ(times, c.attemptsAtMs) << c.name;
  }
}

TEST_F(AutoProfileApiTest, StatusesBecomeTypedFailures) {
  struct Case {
    Outcome answer;
    std::string result;
  };
  // A 409 is decided by its body: the known detail asks for the Telegram login, another detail or
  // no body means unavailable, and text that is no JSON is a format failure. A 200 needs an object
  // with a filled outbounds list, an empty body counts as unavailable, and "nope" is a format
  // failure. The delay is held between 5 and 3600 seconds, so 2 becomes 5 and 99999 becomes 3600,
  // while "soon" gives none.
  const Case cases[] = {
      {answer(409, R"({"detail":"telegram_login_required"})"), "telegram"},
      {answer(409, R"({"detail":"other"})"), kUnavailable},
      {answer(409, "not json"), "format"},
      {answer(409), kUnavailable},
      {answer(403), "access: Your subscription is inactive. (inactive)"},
      {answer(401), "access: Couldn't check your access. Please try again."},
      {answer(200, "{}"), "access: Couldn't load the Auto mode profile."},
      {answer(200, R"({"outbounds":[]})"), "access: Couldn't load the Auto mode profile."},
      {answer(200, R"({"outbounds":{}})"), "access: Couldn't load the Auto mode profile."},
      {answer(200, "[1]"), "access: Couldn't load the Auto mode profile."},
      {answer(200, ""), kUnavailable},
      {answer(200, "nope"), "format"},
      {answer(404, "", {{"retry-after", "2"}}), kUnavailable + " retry 5"},
      {answer(429, "", {{"retry-after", "99999"}}), kUnavailable + " retry 3600"},
      {answer(500, "", {{"retry-after", "soon"}}), kUnavailable},
      {answer(200, kProfile), "profile"},
  };
  for (const auto& c : cases) {
    script_ = {c.answer};
    EXPECT_EQ(result(get()), c.result) << c.answer.response.status << " " << c.answer.response.body;
  }
}

TEST_F(AutoProfileApiTest, TheRequestAndTheProfile) {
  // The update interval is given in hours: 12 * 3600 is the 43200 seconds expected below.
  script_ = {profileWith({{"Subscription-Userinfo", "upload=0; download=0; expire=1900000000"},
                          {"profile-update-interval", "12"}})};
  std::vector<std::pair<int64_t, std::string>> seen;
  AutoProfileApi::Ports ports;
  // The same id has to turn up twice, in the request header and in the finished profile.
  ports.preferredRoute = [](int64_t) -> Task<std::optional<std::string>> {
    co_return std::string("0123456789abcdef01234567");
  };
  ports.profileSeen = [&seen](int64_t id, const std::string& body) { seen.emplace_back(id, body); };
  auto done = get(std::move(ports));
  ASSERT_EQ(result(done), "profile");
  // p refers into the value held by done, so done has to outlive it.
  const AutoProfile& p = *done.peek();
  // Without load learning nothing is written into the meta, so the profile and its source are the
  // same text, byte for byte.
  EXPECT_EQ(p.profile(), kProfile);
  EXPECT_EQ(p.source(), kProfile);
  EXPECT_EQ(p.containerTicket(), std::nullopt);
  EXPECT_EQ(p.expiresAt(), 1900000000);
  EXPECT_EQ(p.refreshIntervalSeconds(), 43200);
  EXPECT_EQ(p.preferredRoute(), "0123456789abcdef01234567");
  EXPECT_TRUE(p.loadHints().empty());
  // The listener is called exactly once, with the account id of the user and the body as received.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, std::string>>{{42, kProfile}}));
  EXPECT_TRUE(p.routeDirectory().routes.empty());  // "veskRoutes" is no object here

  ASSERT_EQ(adapter_->log.size(), 1u);
  const net::HttpRequest& r = adapter_->log[0].request;
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "https://api.vesk.test/v1/subscription/auto");
  // With redirects on, a request that carries the bearer token would go on to whatever address the
  // answer names.
  EXPECT_FALSE(r.followRedirects);
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer aaa.bbb.ccc");
  EXPECT_EQ(r.headers.get("X-VESK-Auto-Capabilities"), "awg31-v1, ss-v1, route-info-v1, load-v1");
  EXPECT_EQ(r.headers.get("X-VESK-Preferred-Route"), "0123456789abcdef01234567");
  // The account id travels as a typed request option beside the headers.
  EXPECT_EQ(r.options.get(net::OptionKey<int64_t>{"accountId"}), 42);
}

// A refusal kept on the screen is worded in the language of the moment it is read.
TEST_F(AutoProfileApiTest, RefusalsAreWordedInTheLanguageOfTheMomentTheyAreRead) {
  struct Case {
    Outcome answer;
    const char* en;
    const char* ru;
  };
  const Case cases[] = {
      {answer(401), "Couldn't check your access. Please try again.",
       "Не удалось проверить доступ. Попробуйте ещё раз."},
      {answer(403), "Your subscription is inactive.", "Ваша подписка неактивна."},
      {answer(200, R"({"outbounds":[]})"), "Couldn't load the Auto mode profile.",
       "Не удалось загрузить профиль режима «Авто»."},
      {answer(404), "Auto mode is temporarily unavailable. Please try again later.",
       "Режим «Авто» временно недоступен. Попробуйте позже."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en);
    script_ = {c.answer};
    auto done = get();
    // peek() below needs a finished get, so a pending one stops the test here.
    ASSERT_TRUE(done.isCompleted());
    try {
      done.peek();
      ADD_FAILURE() << "no refusal";
    } catch (const AutoAccessError& e) {
      // The same exception object is read twice, in two languages, so the text must be looked up
      // on each read and not stored when the error is thrown. These are EXPECTs so that a mismatch
      // still reaches the line that restores English.
      EXPECT_EQ(e.message(), c.en);
      AppLangTestAccess::set(AppLang::ru);
      EXPECT_EQ(e.message(), c.ru);
      AppLangTestAccess::set(AppLang::en);
    }
  }
}

TEST_F(AutoProfileApiTest, TheRouteDirectoryComesFromTheMeta) {
  script_ = {answer(200, kProfileWithRoutes)};
  auto done = get();
  ASSERT_EQ(result(done), "profile");
  // A reference into the profile held by done.
  const RouteDirectory& routes = done.peek()->routeDirectory();
  EXPECT_EQ(routes.revision, "aaaaaaaaaaaaaaaaaaaaaaaa");
  // Asserted first because at() throws when the tag is missing.
  ASSERT_EQ(routes.routes.count("nl-1"), 1u);
  EXPECT_EQ(routes.routes.at("nl-1").countryCode, "NL");
}

TEST_F(AutoProfileApiTest, ASlowPreferredRouteIsLeftOutAfter1500Ms) {
  script_ = {profileWith({})};
  // This signal is never completed, so the preferred route stays unanswered and only the time
  // limit can let the request go.
  Signal never;
  AutoProfileApi::Ports ports;
  ports.preferredRoute = [never](int64_t) -> Task<std::optional<std::string>> {
    co_await never;
    co_return std::string("0123456789abcdef01234567");
  };
  // Launched by hand: the fixture's get() moves in steps of 500 ms and could not tell 1499 from
  // 1500.
  api_ = std::make_unique<AutoProfileApi>(api(std::move(ports)));
  auto done = launch(api_->get(user_));
  clock_.advance(1499);
  EXPECT_TRUE(adapter_->log.empty());
  clock_.advance(1);
  ASSERT_EQ(result(done), "profile");
  EXPECT_EQ(adapter_->log[0].atMs, 1500);
  // The header is left out altogether, not sent empty, and the profile records no preferred route
  // either.
  EXPECT_FALSE(adapter_->log[0].request.headers.has("X-VESK-Preferred-Route"));
  EXPECT_EQ(done.peek()->preferredRoute(), std::nullopt);
}

TEST_F(AutoProfileApiTest, HeadersOfTheProfile) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<int64_t> expiry;
    std::optional<int64_t> interval;
  };
  // The expiry must be above 0 and at most 8640000000000; one more, or digits that overflow, gives
  // none. Spaces around the name and value are ignored, xexpire is another name, and after the
  // unreadable expire=x the later expire=7 counts. The interval is in whole hours, capped at 168,
  // so 500 gives 604800 seconds. While the awg state is "pending", retry-after sets the interval
  // within 15 to 600 seconds, and 60 wins over the 7200 of a two-hour interval. In the state
  // "ready" it has no effect.
  const Case cases[] = {
      {{{"subscription-userinfo", "upload=1; download=2; total=3; expire=1700000000"}},
       1700000000,
       std::nullopt},
      {{{"subscription-userinfo", "upload=1; download=2"}}, std::nullopt, std::nullopt},
      {{{"subscription-userinfo", "expire = 42 ;total=1"}}, 42, std::nullopt},
      {{{"subscription-userinfo", "expire=0"}}, std::nullopt, std::nullopt},
      {{{"subscription-userinfo", "expire=8640000000000"}}, 8640000000000, std::nullopt},
      {{{"subscription-userinfo", "expire=8640000000001"}}, std::nullopt, std::nullopt},
      {{{"subscription-userinfo", "expire=99999999999999999999999"}}, std::nullopt, std::nullopt},
      {{{"subscription-userinfo", "xexpire=5; expire=x; expire=7"}}, 7, std::nullopt},
      {{{"profile-update-interval", "500"}}, std::nullopt, 168 * 3600},
      {{{"profile-update-interval", "0"}}, std::nullopt, std::nullopt},
      {{{"profile-update-interval", "1.5"}}, std::nullopt, std::nullopt},
      {{{"profile-update-interval", "1"}}, std::nullopt, 3600},
      {{{"x-vesk-awg-state", "pending"}, {"retry-after", "5"}}, std::nullopt, 15},
      {{{"x-vesk-awg-state", "pending"}, {"retry-after", "900"}}, std::nullopt, 600},
      {{{"x-vesk-awg-state", "pending"}, {"retry-after", "60"}, {"profile-update-interval", "2"}},
       std::nullopt,
       60},
      {{{"x-vesk-awg-state", "ready"}, {"retry-after", "60"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    script_ = {profileWith(c.headers)};
    auto done = get();
    // The labels read headers[0], so a row needs at least one header.
    ASSERT_EQ(result(done), "profile") << c.headers[0].second;
    EXPECT_EQ(done.peek()->expiresAt(), c.expiry) << c.headers[0].second;
    EXPECT_EQ(done.peek()->refreshIntervalSeconds(), c.interval) << c.headers[0].second;
  }
}

// Load learning with answers set by the test before the get. With hang set, both hint readers wait
// for good, while preferredTags, being no coroutine, still answers at once.
class FakeLoadHints final : public LoadHintSource {
 public:
  // Maps a route id to the outbound tag that the engine's profile uses for it.
  std::optional<std::map<std::string, std::string>> tags;
  std::vector<json> loads;
  std::vector<json> probes;
  bool hang = false;
  std::optional<std::string> ticket;

  std::optional<std::map<std::string, std::string>> preferredTags(const json&) override {
    return tags;
  }
  Task<std::vector<json>> profileHints(int64_t, const json&,
                                       std::optional<std::string> t) override {
    // Recorded before the possible wait, so a test can read it even when the hints hang. Only this
    // reader records the ticket.
    ticket = t;
    if (hang) co_await never_;
    co_return loads;
  }
  Task<std::vector<json>> globalHints(int64_t, const json&, std::optional<std::string>) override {
    if (hang) co_await never_;
    co_return probes;
  }

 private:
  Signal never_;
};

TEST_F(AutoProfileApiTest, LoadHintsGoIntoTheMetaWithTheirTags) {
  const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string kC = "cccccccccccccccccccccccc";
  auto source = std::make_shared<FakeLoadHints>();
  // kC is left out on purpose, so a hint for that route has no tag to be written with.
  source->tags = std::map<std::string, std::string>{{kA, "nl-1"}, {kB, "de-1"}};
  source->loads = {json{{"routeId", kA},
                        {"networkContext", kC},
                        {"revision", kC},
                        {"until", 1900000000},
                        {"bps", 5000},
                        {"direction", "up"}},
                   json{{"routeId", kC},
                        {"networkContext", kC},
                        {"revision", kC},
                        {"until", 1900000000},
                        {"bps", 1},
                        {"direction", "up"}}};
  source->probes = {json{{"fromId", kA},
                         {"routeId", kB},
                         {"revision", kC},
                         {"until", 1900000000},
                         {"direction", "down"},
                         {"network", "wifi"}}};
  // The ticket arrives as a header of the profile's answer and has to be passed on to the hint
  // source.
  script_ = {profileWith({{"x-vesk-load-ticket", "ticket-1"}})};
  AutoProfileApi::Ports ports;
  ports.loadLearning = source;
  auto done = get(std::move(ports));
  ASSERT_EQ(result(done), "profile");
  EXPECT_EQ(source->ticket, "ticket-1");
  EXPECT_EQ(done.peek()->loadHints().size(), 2u);  // as learned, not converted
  EXPECT_EQ(done.peek()->source(), kProfile);
  // Compared as text, so the order of the members counts too. Route ids become tags (kA is nl-1,
  // kB is de-1), the revision is dropped, and the second load is missing because kC has no tag.
  // That is why loadHints() holds two entries and the text only one.
  EXPECT_EQ(done.peek()->profile(),
            R"({"outbounds":[{"tag":"nl-1"}],"meta":{"veskRoutes":[],"veskLoadHints":[)"
            R"({"networkContext":"cccccccccccccccccccccccc","route":"nl-1","until":1900000000,)"
            R"("direction":"up","bps":5000}],"veskLoadProbeHints":[{"from":"nl-1","route":"de-1",)"
            R"("until":1900000000,"direction":"down","network":"wifi"}]}})");
}

TEST_F(AutoProfileApiTest, SlowLoadLearningGivesNoHintsWithin800Ms) {
  auto source = std::make_shared<FakeLoadHints>();
  source->tags = std::map<std::string, std::string>{};
  source->hang = true;
  script_ = {profileWith({})};
  AutoProfileApi::Ports ports;
  ports.loadLearning = source;
  api_ = std::make_unique<AutoProfileApi>(api(std::move(ports)));
  auto done = launch(api_->get(user_));
  // Both hint readers would hang, yet the profile is due after 800 ms in total, so the limit
  // covers the hints together. The scripted answer itself takes no virtual time.
  clock_.advance(799);
  EXPECT_FALSE(done.isCompleted());
  clock_.advance(1);
  ASSERT_EQ(result(done), "profile");
  // Giving up on the hints leaves the text as received, without empty hint members.
  EXPECT_EQ(done.peek()->profile(), kProfile);
  EXPECT_TRUE(done.peek()->loadProbeHints().empty());
}

}  // namespace
}  // namespace vesk
