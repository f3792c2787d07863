/*
 * Covers the daily location report from the raw place data to the stored mark of a sent report.
 * The first test turns raw fields into the request body; the others run the whole path, in which a
 * fake source gives a fix, a small hand-built map names the place and a scripted server answers.
 * Preferences hold the consent, the question already asked and the last report sent, and they are
 * what links one report object to the next. A virtual clock drives the answers and the change of
 * day.
 */
#include "features/geo/geo_report.h"

#include <gtest/gtest.h>

#include "app/api_fakes.h"
#include "app/memory_prefs.h"
#include "core/async/completer.h"
#include "core/net/api_options.h"
#include "core/net/http_client.h"

namespace vesk {
namespace {

using test::Outcome;
using test::ScriptedAdapter;

TEST(GeoBody, Table) {
  struct Case {
    const char* what;
    // Filled by position: country code, region, city, operator, transport.
    GeoRaw raw;
    std::optional<std::string> body;  // dumped JSON, none when nothing is sent
  };
  const std::string region120(120, 'r');
  // A city needs a region or some country code value beside it. The value need not be valid: "1x"
  // is itself dropped from the body but still lets "Berlin" through. An operator needs the
  // cellular transport and five or six ASCII digits.
  const std::vector<Case> cases{
      {"region cut to 96, empty city left out",
       {"RU", region120, "  ", std::nullopt, "wifi"},
       R"({"transport":"wifi","cc":"RU","region":")" + std::string(96, 'r') + R"("})"},
      {"nothing but the transport: none", {{}, {}, {}, {}, "wifi"}, std::nullopt},
      {"unknown transport sent as other", {"de", {}, {}, {}, "vpn"},
       R"({"transport":"other","cc":"DE"})"},
      {"absent transport", {"de", {}, {}, {}, {}}, R"({"transport":"other","cc":"DE"})"},
      {"city without region and without country code: left out",
       {{}, {}, "Berlin", {}, "ethernet"}, std::nullopt},
      {"city without region but with a country code value",
       {"1x", {}, "Berlin", {}, "ethernet"}, R"({"transport":"ethernet","city":"Berlin"})"},
      {"country code of three letters or with digits dropped", {"RUS", "Moscow", {}, {}, "wifi"},
       R"({"transport":"wifi","region":"Moscow"})"},
      {"trimmed names", {"ru", " \u00a0Moscow\t", "\u3000Moscow ", {}, "other"},
       R"({"transport":"other","cc":"RU","region":"Moscow","city":"Moscow"})"},
      {"operator with cellular", {"RU", {}, {}, "25001", "cellular"},
       R"({"transport":"cellular","cc":"RU","operator":"25001"})"},
      {"six-digit operator", {"RU", {}, {}, "250011", "cellular"},
       R"({"transport":"cellular","cc":"RU","operator":"250011"})"},
      {"four-digit operator dropped", {"RU", {}, {}, "2500", "cellular"},
       R"({"transport":"cellular","cc":"RU"})"},
      {"non-ASCII digits dropped", {"RU", {}, {}, "２５００１", "cellular"},
       R"({"transport":"cellular","cc":"RU"})"},
      {"operator without cellular dropped", {"RU", {}, {}, "25001", "wifi"},
       R"({"transport":"wifi","cc":"RU"})"},
  };
  for (const auto& c : cases) {
    auto body = geoBody(c.raw);
    // Compares the dumped text, so the order of the keys is checked along with their values.
    EXPECT_EQ(body ? std::optional<std::string>(body->dump()) : std::nullopt, c.body) << c.what;
  }
  // Cut by code points, never inside a character.
  auto cyr = geoBody({"RU", std::string(), std::string(), {}, "wifi"});
  // Empty names count as absent: the key is left out rather than sent empty.
  EXPECT_FALSE(cyr->contains("region"));
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "ж";
  auto cut = geoBody({"RU", longName, {}, {}, "wifi"});
  // The letter takes two bytes in UTF-8, so 96 of the 100 letters make 192 bytes; a cut by bytes
  // would give 96.
  EXPECT_EQ((*cut)["region"].get<std::string>().size(), 96u * 2);
}

class FakeSource final : public GeoSource {
 public:
  std::string stateValue = "unknown";
  // Latitude, then longitude. The point lies inside both squares of moscowMap().
  std::optional<GeoFix> fix = GeoFix{55.75, 37.61, std::nullopt, std::nullopt};
  int reads = 0, requests = 0, stateCalls = 0;
  std::vector<bool> consents;

  Task<std::string> state() override {
    ++stateCalls;
    co_return stateValue;
  }
  Task<void> request() override {
    ++requests;
    co_return;
  }
  Task<std::optional<GeoFix>> read(bool consented) override {
    ++reads;
    // Keeps the consent passed with each read, so a test can tell an asked source from a
    // consenting one.
    consents.push_back(consented);
    if (!consented) co_return std::nullopt;
    co_return fix;
  }
};

// One square country "RU" with a region and a city around Moscow, at scale 10.
RegionMap moscowMap() {
  // Writes the map's binary form by hand, field by field, so the order of the calls below is the
  // format the parser expects. Names carry their length in the byte before them.
  std::string b = "VKRM";
  auto u8 = [&](uint8_t v) { b.push_back(static_cast<char>(v)); };
  auto u32 = [&](uint32_t v) {
    // Lowest byte first: 10 is written as 0a 00 00 00.
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto ring = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // The corners come first as plain numbers, then the count of points, then the points as steps
    // from one to the next.
    for (int32_t v : {x0, y0, x1, y1}) u32(static_cast<uint32_t>(v));
    u32(4);
    // Deltas (x0,y0) (x1-x0,0) (0,y1-y0) (x0-x1,0) as zigzag varints.
    for (int32_t d : {x0, y0, x1 - x0, 0, 0, y1 - y0, x0 - x1, 0}) {
      // Zigzag keeps small negative steps short: -10 becomes 19. The loop then writes seven bits
      // at a time, with the high bit set while more follow: 370 becomes 740 and is written as e4
      // 05.
      uint32_t z = (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31);
      do {
        uint8_t byte = z & 0x7f;
        z >>= 7;
        u8(z ? (byte | 0x80) : byte);
      } while (z);
    }
  };
  u8(2);
  u32(10);
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end.
  b += std::string("\x02\x00", 2);
  // A hex escape takes in all hex digits that follow it, so a name starting with A to F would need
  // its literal split after the length.
  b += "\x09RU-Moscow";
  u8(0);
  b += std::string("\x01\x00", 2);
  // Coordinates are degrees times 10 with x as longitude: 37 to 38 east, 55 to 56 north. The fake
  // fix falls at 376.1, 557.5.
  ring(370, 550, 380, 560);
  b += "\x02RU";
  u8(1);
  b += std::string("\x01\x00", 2);
  ring(300, 500, 400, 600);
  u32(1);
  b += "\x06Moscow";
  b += "RU";
  u32(376), u32(557);
  return RegionMap::parse(b);
}

class GeoReportTest : public testing::Test {
 protected:
  GeoReportTest() {
    adapter_ = std::make_shared<ScriptedAdapter>(clock_, [this](const net::HttpRequest&) {
      // Reads status_ when a request arrives, so a test can change the answer between two reports.
      return Outcome::status(status_);
    });
    api_ = net::HttpClient::create(adapter_, {"https://api.vesk.test/v1", {}, {}});
    source_ = std::make_shared<FakeSource>();
  }

  // Each call makes a new report object over the same preferences, clock and api_, so what a later
  // object knows of an earlier one comes from the preferences.
  std::shared_ptr<GeoReport> report(bool withSource = true) {
    GeoReport::Ports ports;
    ports.api = api_;
    if (withSource) ports.source = source_;
    ports.loadMap = [] { return moscowMap(); };
    ports.prefs = &prefs_;
    ports.clock = &clock_;
    ports.linkTransport = [this]() -> Task<std::string> {
      if (transportFails_) throw std::runtime_error("no link");
      co_return transport_;
    };
    return GeoReport::create(std::move(ports));
  }

  static AuthAuthenticated auth(int64_t id) {
    AuthAuthenticated a;
    a.account.accountId = id;
    a.accessToken = "access-" + std::to_string(id);
    return a;
  }

  void run(Task<void> task) {
    auto done = launch(std::move(task));
    // Runs what is due without moving the time. A task that waits for a delayed answer would fail
    // the check below, so such a test launches its tasks itself.
    clock_.runPending();
    ASSERT_TRUE(done.isCompleted());
    done.peek();
  }

  // 2026-12-17 23:59:00 UTC.
  VirtualScheduler clock_{1'797'551'940'000};
  test::MemoryPrefs prefs_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::shared_ptr<net::HttpClient> api_;
  std::shared_ptr<FakeSource> source_;
  int status_ = 204;
  std::string transport_ = "wifi";
  bool transportFails_ = false;
};

TEST_F(GeoReportTest, WithoutConsentNothingIsReadOrSent) {
  run(report()->reportDaily(auth(7)));
  // The source is called even without consent, and told so; the fake then gives no fix.
  EXPECT_EQ(source_->consents, std::vector<bool>{false});
  EXPECT_TRUE(adapter_->log.empty());
  EXPECT_FALSE(prefs_.contains("geo_sent_v1"));
}

TEST_F(GeoReportTest, OneAcceptedReportPerUtcDayAndAccount) {
  // Stands for a consent given earlier, without going through askOnce.
  prefs_.setBool("geo_agreed_v1", true);
  auto r = report();
  run(r->reportDaily(auth(7)));
  ASSERT_EQ(adapter_->log.size(), 1u);
  const auto& sent = adapter_->log[0].request;
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://api.vesk.test/v1/app/geo");
  EXPECT_EQ(sent.headers.get("Authorization"), std::optional<std::string>("Bearer access-7"));
  EXPECT_EQ(sent.options.get(net::kAccountId), std::optional<int64_t>(7));
  EXPECT_EQ(*sent.body,
            R"({"transport":"wifi","cc":"RU","region":"RU-Moscow","city":"Moscow"})");
  EXPECT_EQ(prefs_.getString("geo_sent_v1"), std::optional<std::string>("2026-12-17:7"));

  run(r->reportDaily(auth(7)));  // same day, same account
  EXPECT_EQ(adapter_->log.size(), 1u);
  run(r->reportDaily(auth(8)));  // another account that day
  EXPECT_EQ(adapter_->log.size(), 2u);
  // The mark holds one day and one account, so the second account's report replaces the first
  // one's.
  EXPECT_EQ(prefs_.getString("geo_sent_v1"), std::optional<std::string>("2026-12-17:8"));

  clock_.advance(60'000);  // past midnight UTC
  run(r->reportDaily(auth(8)));
  EXPECT_EQ(adapter_->log.size(), 3u);
  EXPECT_EQ(prefs_.getString("geo_sent_v1"), std::optional<std::string>("2026-12-18:8"));
}

TEST_F(GeoReportTest, OnlyA204IsRemembered) {
  prefs_.setBool("geo_agreed_v1", true);
  auto r = report();
  status_ = 500;
  run(r->reportDaily(auth(7)));
  EXPECT_FALSE(prefs_.contains("geo_sent_v1"));
  status_ = 200;  // not the answer a stored report gives
  // Goes out although a report was sent just before: the 500 left no mark, and this 200 leaves
  // none either. Together with the 204 that makes three requests.
  run(r->reportDaily(auth(7)));
  EXPECT_FALSE(prefs_.contains("geo_sent_v1"));
  status_ = 204;
  run(r->reportDaily(auth(7)));
  EXPECT_TRUE(prefs_.contains("geo_sent_v1"));
  EXPECT_EQ(adapter_->log.size(), 3u);
}

TEST_F(GeoReportTest, QuietEndings) {
  prefs_.setBool("geo_agreed_v1", true);
  // No fix; a fix in the open sea with a transport that gives nothing more; a map that fails to
  // load: nothing is sent, nothing stored, nothing thrown.
  source_->fix.reset();
  run(report()->reportDaily(auth(7)));
  // Outside both squares of the map, so only the transport is known, and that alone makes no body.
  source_->fix = GeoFix{0.0, -30.0, std::nullopt, std::nullopt};
  run(report()->reportDaily(auth(7)));
  GeoReport::Ports ports;
  ports.api = api_;
  ports.source = source_;
  // The failure comes after a valid fix was read, so the report must also end quietly halfway
  // through.
  ports.loadMap = []() -> RegionMap { throw RegionMapError(RegionMapError::Kind::format, "x"); };
  ports.prefs = &prefs_;
  ports.clock = &clock_;
  source_->fix = GeoFix{55.75, 37.61, std::nullopt, std::nullopt};
  run(GeoReport::create(ports)->reportDaily(auth(7)));
  EXPECT_TRUE(adapter_->log.empty());
  EXPECT_FALSE(prefs_.contains("geo_sent_v1"));

  // A failing network lookup sends "other".
  transportFails_ = true;
  run(report()->reportDaily(auth(7)));
  ASSERT_EQ(adapter_->log.size(), 1u);
  // Looks only at the start of the body: a failed transport lookup costs the transport's name, not
  // the place that follows it.
  EXPECT_EQ(adapter_->log[0].request.body->rfind(R"({"transport":"other",)", 0), 0u);
}

TEST_F(GeoReportTest, ReportsDoNotOverlap) {
  prefs_.setBool("geo_agreed_v1", true);
  auto r = report();
  status_ = 204;
  // Replaces the fixture's adapter with one that answers after a second. The client and the report
  // are made again after it, since those built earlier still use the old adapter.
  adapter_ = std::make_shared<ScriptedAdapter>(clock_, [](const net::HttpRequest&) {
    auto o = Outcome::status(204);
    o.delayMs = 1000;
    return o;
  });
  api_ = net::HttpClient::create(adapter_, {"https://api.vesk.test/v1", {}, {}});
  r = report();
  auto first = launch(r->reportDaily(auth(7)));
  auto second = launch(r->reportDaily(auth(7)));
  // The second call ends at once while the first still waits for its answer; without that both
  // would send, as no mark is stored yet.
  EXPECT_TRUE(second.isCompleted());
  clock_.advance(1000);
  EXPECT_TRUE(first.isCompleted());
  EXPECT_EQ(adapter_->log.size(), 1u);
}

TEST_F(GeoReportTest, NoSourceDoesNothing) {
  prefs_.setBool("geo_agreed_v1", true);
  run(report(false)->reportDaily(auth(7)));
  bool shown = false;
  // Without a source the question is not shown even though the screen is there and consent is
  // stored.
  run(report(false)->askOnce({[] { return true; }, [&]() -> Task<bool> {
                                shown = true;
                                co_return true;
                              }}));
  EXPECT_FALSE(shown);
  EXPECT_TRUE(adapter_->log.empty());
  EXPECT_EQ(source_->reads, 0);
}

TEST_F(GeoReportTest, ConsentIsAskedOnceWhenTheServiceRuns) {
  int shown = 0;
  bool answer = true;
  bool mounted = true;
  // The first function tells whether the screen is still there, the second asks the user. Both
  // read the local variables by reference, so the steps below steer them by assignment.
  GeoAskContext context{[&] { return mounted; }, [&]() -> Task<bool> {
                          ++shown;
                          co_return answer;
                        }};
  auto r = report();

  source_->stateValue = "unavailable";  // the service is not running: nothing stored
  run(r->askOnce(context));
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(prefs_.contains("geo_asked_v1"));

  source_->stateValue = "unknown";
  mounted = false;  // the screen went away before the service answered: asked later
  // Nothing may be stored here, or the user would count as asked without having seen the question.
  run(r->askOnce(context));
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(prefs_.contains("geo_asked_v1"));

  mounted = true;
  run(r->askOnce(context));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(prefs_.getBool("geo_asked_v1"), std::optional<bool>(true));
  EXPECT_EQ(prefs_.getBool("geo_agreed_v1"), std::optional<bool>(true));
  // A yes also makes the source's own request, once.
  EXPECT_EQ(source_->requests, 1);

  run(r->askOnce(context));  // once per installation
  EXPECT_EQ(shown, 1);
}

TEST_F(GeoReportTest, NotNowIsFinal) {
  int shown = 0;
  GeoAskContext context{[] { return true; }, [&]() -> Task<bool> {
                          ++shown;
                          co_return false;
                        }};
  auto r = report();
  run(r->askOnce(context));
  // The first refusal is stored as asked, so the second call shows nothing.
  run(r->askOnce(context));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(prefs_.getBool("geo_asked_v1"), std::optional<bool>(true));
  // A refusal leaves the consent key absent rather than false, and the source's request is not
  // made.
  EXPECT_FALSE(prefs_.contains("geo_agreed_v1"));
  EXPECT_EQ(source_->requests, 0);
}

}  // namespace
}  // namespace vesk
