// The measurement rounds in virtual time over a stand-in for the system and the service.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/hash.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/platform/lifecycle.h"
#include "features/android_auto/adaptive/adaptive_lifecycle.h"
#include "features/android_auto/adaptive/adaptive_measurements.h"

namespace vesk {
namespace {

using Json = nlohmann::ordered_json;

// The transport decides the pace and the budget of a round. The Wi-Fi link is charged to the
// "fixed" counter, with two surveys a round, 180 s between rounds and 64 surveys a day; the
// cellular one to "mobile", with one survey, 1200 s and 8 a day.
const QualityLink kWifi{"wlan0", "wifi", "0123456789abcdef01234567", "wlan0", true};
const QualityLink kCell{"wwan0", "cellular", "fedcba9876543210fedcba98", "wwan0", true};
// Handed out with the catalog; the fake's submit expects the same value back.
const std::string kTicket = "AbCdEfGhIjKlMnOpQrStUvWxYz012_-9";
// The network id from the catalog. It is part of a record's key, so a record can't be found before
// a catalog has been read.
const std::string kNet = "0123456789abcdef0123456789abcdef";
// 2023-11-14 22:13:20 UTC.
constexpr int64_t kStartWall = 1'700'000'000'000;

// Plays both the system and the service. Apart from a survey put on hold it answers without
// waiting, so a whole round runs inside one call, and its counters show how far the round came:
// link, catalog, surveys, probes, upload.
class FakeIo : public QualityIo {
 public:
  QualityLink linkValue = kWifi;
  std::optional<QualityCatalog> catalogValue;
  bool catalogFails = false;
  bool submitAccepts = true;
  std::vector<ProbeRow> rows;
  // When set, a survey stops here until the test completes it, which keeps a round in flight while
  // something else happens.
  std::optional<Completer<std::monostate>> holdSurvey;
  // Serves as the disk: a test fills it before the first tick to give the module a past, and reads
  // it afterwards to see what was saved.
  Json stored = Json::object();

  int links = 0, catalogs = 0, cancels = 0, saves = 0;
  std::vector<std::optional<QualitySession>> catalogSessions;
  std::vector<std::string> surveyed;
  std::vector<Json> submitted;
  std::vector<std::vector<std::string>> probed;

  Task<QualityLink> link() override {
    ++links;
    co_return linkValue;
  }
  Task<std::optional<QualityCatalog>> catalog(QualityLink, std::optional<QualitySession> s,
                                              CancelToken) override {
    // Counted before the failure below, so a read that throws still shows as an attempt.
    ++catalogs;
    catalogSessions.push_back(s);
    if (catalogFails) throw std::runtime_error("offline");
    co_return catalogValue;
  }
  Task<SurveyResult> survey(std::string host, CancelToken) override {
    // Noted before the hold, so a test can see that a survey has begun though it has not ended.
    surveyed.push_back(host);
    if (holdSurvey) co_await *holdSurvey;
    // These values come back in the upload as ok, ms 40, bytes 32768 and transfer_ms 10.
    co_return SurveyResult{true, 40, 32768, 10};
  }
  Task<bool> submit(std::string ticket, Json samples, CancelToken) override {
    EXPECT_EQ(ticket, kTicket);
    submitted.push_back(samples);
    co_return submitAccepts;
  }
  Task<Json> load() override { co_return stored; }
  Task<void> save(Json state) override {
    ++saves;
    stored = state;
    co_return;
  }
  // Gives back whatever rows the test prepared, even for tags that were not asked for, so the
  // checks on the answer can be tried.
  Task<std::vector<ProbeRow>> probes(std::string, std::vector<std::string> tags) override {
    probed.push_back(tags);
    co_return rows;
  }
  Task<void> cancelProbes() override {
    ++cancels;
    co_return;
  }
};

QualityCatalog catalogOf(std::vector<QualityNode> nodes, std::vector<std::string> hints = {}) {
  return QualityCatalog{kTicket, kNet, std::move(nodes), std::move(hints)};
}

// The nodes carry no host hashes, so no route of a profile can belong to them and the rounds
// consist of surveys.
QualityCatalog threeNodes() {
  return catalogOf({{"n1", "n1.test.vesk.example", {}},
                    {"n2", "n2.test.vesk.example", {}},
                    {"n3", "n3.test.vesk.example", {}}});
}

// Builds the name under which a network's record is stored: a hash of the owner, the transport,
// the link id and the network id. The owner is "guest" when signed out and otherwise the account's
// number, so two accounts on one Wi-Fi keep separate records.
std::string key(const std::string& owner, const QualityLink& link) {
  return qualityId(owner + "/" + link.transport + "/" + link.linkId + "/" + kNet);
}

class AdaptiveTest : public ::testing::Test {
 protected:
  AdaptiveTest() {
    io_->catalogValue = threeNodes();
    m_ = AdaptiveMeasurements::create(io_, &clock_);
  }

  // Expects the round to end within the call, which holds while the fake answers at once. A test
  // that holds a survey has to launch the tick itself.
  void tick() {
    auto done = launch(m_->tick());
    EXPECT_TRUE(done.isCompleted());
  }
  // Ticks every 6 s for `ms`, as the lifecycle does while resumed.
  void tickFor(int64_t ms) {
    // The clock moves before the tick, so the last tick falls exactly at the end: 174,000 ms gives
    // 29 ticks, the last at 174 s. A length that is no multiple of 6 s is rounded up.
    for (int64_t t = 0; t < ms; t += 6000) {
      clock_.advance(6000);
      tick();
    }
  }
  // Indexing creates what is missing, so asking for an unknown record adds a null one to the
  // stored state instead of failing.
  Json& record(const std::string& k) { return io_->stored["networks"][k]; }

  VirtualScheduler clock_{kStartWall};
  std::shared_ptr<FakeIo> io_ = std::make_shared<FakeIo>();
  std::shared_ptr<AdaptiveMeasurements> m_;
};

TEST_F(AdaptiveTest, FirstRoundSurveysTwoNodesThenWaits180Seconds) {
  m_->foreground(true);
  tick();
  EXPECT_EQ(io_->catalogs, 1);
  EXPECT_EQ(io_->surveyed,
            (std::vector<std::string>{"n1.test.vesk.example", "n2.test.vesk.example"}));
  ASSERT_EQ(io_->submitted.size(), 1u);
  EXPECT_EQ(io_->submitted[0].dump(),
            R"([{"node":"n1","tech":"https","ok":true,"ms":40,"bytes":32768,"transfer_ms":10},)"
            R"({"node":"n2","tech":"https","ok":true,"ms":40,"bytes":32768,"transfer_ms":10}])");
  EXPECT_EQ(io_->catalogSessions.front(), std::nullopt);  // signed out: the guest catalog
  const Json& rec = record(key("guest", kWifi));
  // The index of the node to start from next time. After n1 and n2 it is 2, so the next round
  // takes n3 and then wraps round to n1.
  EXPECT_EQ(rec["cursor"], 2);
  // No profile was given, so there was no route to probe and this cursor stays where it was.
  EXPECT_EQ(rec["paidCursor"], 0);
  EXPECT_EQ(rec["last"], kStartWall);
  EXPECT_EQ(io_->stored["day"], "2023-11-14");
  // The counter grows by surveys, not by rounds: one round of two nodes makes 2.
  EXPECT_EQ(io_->stored["fixed"], 2);

  // 29 ticks come and go without a new round; the thirtieth, at 180 s, starts it.
  tickFor(174'000);
  EXPECT_EQ(io_->catalogs, 1);
  tickFor(6'000);  // 180 s after the round
  EXPECT_EQ(io_->catalogs, 2);
  // The node cursor rotates: this round starts at the third node.
  EXPECT_EQ(io_->surveyed[2], "n3.test.vesk.example");
  EXPECT_EQ(io_->surveyed[3], "n1.test.vesk.example");
}

// A round is held back by two things: a time kept in memory, which an invalidation clears, and the
// time stored in the network's record, which survives it. This test removes the first and checks
// that the second still holds.
TEST_F(AdaptiveTest, TheNetworkRecordHoldsARoundBackAfterInvalidation) {
  m_->foreground(true);
  tick();
  ASSERT_EQ(io_->surveyed.size(), 2u);
  // The window goes inactive and back: the next-round time is gone, the record's "last" stays.
  clock_.advance(60'000);
  m_->foreground(false);
  m_->foreground(true);
  tick();
  // The catalog is read again because its network id is needed to find the record; 60 s have
  // passed, so the limit on catalog reads allows it. The record is then only 60 s old, short of
  // 180 s, and the round ends without a survey.
  EXPECT_EQ(io_->catalogs, 2);
  EXPECT_EQ(io_->surveyed.size(), 2u);
  EXPECT_EQ(io_->stored["fixed"], 2);
}

TEST_F(AdaptiveTest, MobileSurveysOneNodeARound) {
  io_->linkValue = kCell;
  m_->foreground(true);
  tick();
  EXPECT_EQ(io_->surveyed, (std::vector<std::string>{"n1.test.vesk.example"}));
  EXPECT_EQ(io_->stored["mobile"], 1);
}

TEST_F(AdaptiveTest, MobileWaits1200SecondsAndHasEightADay) {
  io_->linkValue = kCell;
  // The stored day has to be the clock's UTC day for the 7 to count; on another day the counter
  // would start again from zero.
  io_->stored = {{"day", "2023-11-14"}, {"mobile", 7}};
  m_->foreground(true);
  tick();
  EXPECT_EQ(io_->surveyed.size(), 1u);
  EXPECT_EQ(io_->stored["mobile"], 8);
  // 199 ticks of 6 s reach 1194 s; the next one completes the 1200 s.
  tickFor(1'194'000);
  EXPECT_EQ(io_->catalogs, 1);
  tickFor(6'000);
  EXPECT_EQ(io_->catalogs, 2);          // a round starts, reads the catalog ...
  EXPECT_EQ(io_->surveyed.size(), 1u);  // ... but the day's allowance is spent
  EXPECT_EQ(io_->submitted.size(), 1u);
}

TEST_F(AdaptiveTest, FixedAllowanceOf64AndTheUtcDayChange) {
  // One survey is left of 64, so a round that would normally take two nodes takes one.
  io_->stored = {{"day", "2023-11-14"}, {"fixed", 63}};
  m_->foreground(true);
  tick();
  EXPECT_EQ(io_->surveyed.size(), 1u);
  EXPECT_EQ(io_->stored["fixed"], 64);
  // The pause between rounds is over, so what stops the survey now is the spent allowance.
  clock_.advance(180'000);
  tick();
  EXPECT_EQ(io_->surveyed.size(), 1u);
  // 22:16:20 now; midnight UTC is 1 h 43 min 40 s away.
  clock_.advance(6'220'000);
  // The tick falls exactly on midnight: the new day's counter starts at zero and the usual two
  // surveys bring it to 2, and the total from 1 to 3.
  tick();
  EXPECT_EQ(io_->surveyed.size(), 3u);
  EXPECT_EQ(io_->stored["day"], "2023-11-15");
  EXPECT_EQ(io_->stored["fixed"], 2);
}

TEST_F(AdaptiveTest, FortyNinthNetworkEvictsTheOneSeenLongestAgo) {
  Json networks = Json::object();
  for (int i = 0; i < 48; ++i) {
    // Entry 17 has the smallest time but sits in the middle, so dropping the first or last entry
    // instead of the oldest would fail. The next oldest is entry 0 with 1000.
    networks[qualityId("n" + std::to_string(i))] = {{"seen", i == 17 ? 5 : 1000 + i}};
  }
  io_->stored = {{"networks", networks}};
  m_->foreground(true);
  tick();
  const Json& after = io_->stored["networks"];
  // The limit is 48 networks: the current one is added as the forty-ninth and one has to go.
  EXPECT_EQ(after.size(), 48u);
  EXPECT_FALSE(after.contains(qualityId("n17")));
  EXPECT_TRUE(after.contains(key("guest", kWifi)));
}

TEST_F(AdaptiveTest, InvalidationMidRoundSendsNothing) {
  io_->holdSurvey.emplace();
  m_->foreground(true);
  // Launched directly because the round stops in its first survey and does not finish here.
  auto done = launch(m_->tick());
  ASSERT_EQ(io_->surveyed.size(), 1u);
  EXPECT_TRUE(m_->busy());
  m_->manualChange();
  // The change cancels at once, while the survey is still waiting for its answer.
  EXPECT_EQ(io_->cancels, 1);
  // The late answer wakes the round, which has to notice that it is no longer valid: it neither
  // surveys the second node nor uploads the first result.
  io_->holdSurvey->complete({});
  ASSERT_TRUE(done.isCompleted());
  EXPECT_EQ(io_->surveyed.size(), 1u);
  EXPECT_TRUE(io_->submitted.empty());
  EXPECT_FALSE(m_->busy());
  EXPECT_EQ(io_->stored["fixed"], 2);  // charged before measuring
}

TEST_F(AdaptiveTest, FailedCatalogRetriesAfter60Seconds) {
  io_->catalogFails = true;
  m_->foreground(true);
  tick();
  // Nine ticks reach 54 s without another attempt; the tenth, at 60 s, tries again. A failed read
  // thus waits a third of the 180 s that follow a finished round.
  tickFor(54'000);
  EXPECT_EQ(io_->catalogs, 1);
  tickFor(6'000);
  EXPECT_EQ(io_->catalogs, 2);
}

// Invalidations clear the waiting time of a round, so without a separate limit a user switching
// windows would cause a catalog read at each return.
TEST_F(AdaptiveTest, CatalogFloorOf60SecondsHoldsAcrossInvalidation) {
  io_->catalogValue.reset();
  m_->foreground(true);
  tick();
  EXPECT_EQ(io_->catalogs, 1);
  for (int i = 0; i < 9; ++i) {
    clock_.advance(6'000);
    m_->foreground(false);  // the window goes inactive and back
    m_->foreground(true);
    // The account number differs on each pass, so the sign-in changes too, and even that does not
    // lift the limit.
    m_->session(QualitySession{i, "t"});
    tick();
  }
  EXPECT_EQ(io_->catalogs, 1);
  // Nine passes made 54 s; this step completes the 60 s.
  clock_.advance(6'000);
  tick();
  EXPECT_EQ(io_->catalogs, 2);
}

TEST_F(AdaptiveTest, ManualChangeHoldsRoundsFor20Seconds) {
  io_->catalogValue.reset();
  m_->foreground(true);
  tick();  // reads the network and, finding no catalog, waits 60 s
  // Lets the limit on catalog reads run out first, so that the manual change is what holds the
  // next round back.
  clock_.advance(60'000);
  m_->manualChange();
  // Three ticks reach 18 s after the change, still inside the 20 s pause.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(6'000);
    tick();
  }
  EXPECT_EQ(io_->catalogs, 1);
  clock_.advance(2'000);  // 20 s after the change
  tick();
  EXPECT_EQ(io_->catalogs, 2);
}

TEST_F(AdaptiveTest, NetworkChangeOrUnusableLink) {
  // A link that can't be used ends the tick before the catalog is read. No waiting time is set by
  // it, so the next tick, 6 s later, can start a round as soon as the link is good.
  io_->linkValue = QualityLink::fallback();
  m_->foreground(true);
  tick();
  EXPECT_EQ(io_->catalogs, 0);
  io_->linkValue = kWifi;
  clock_.advance(6'000);
  tick();
  EXPECT_EQ(io_->catalogs, 1);
  EXPECT_EQ(m_->link(), kWifi);
}

TEST_F(AdaptiveTest, SignedInKeyAndCatalog) {
  // The account number becomes the owner in the record's key, and the whole session goes along
  // with the catalog request.
  m_->session(QualitySession{42, "tok"});
  m_->foreground(true);
  tick();
  EXPECT_EQ(io_->catalogSessions.front(), (QualitySession{42, "tok"}));
  EXPECT_TRUE(io_->stored["networks"].contains(key("42", kWifi)));
}

// --- Route probes (the channel's contract).

std::string vless(const std::string& tag, const std::string& host) {
  // A vless outbound keeps its server in the first entry of a list, a hysteria one directly in its
  // settings, so the two helpers cover both places an address is read from.
  return R"({"tag":")" + tag + R"(","protocol":"vless","settings":{"vnext":[{"address":")" + host +
         R"(","port":443}]}})";
}
// The profile says "hysteria", while routes, hints and stored history call the technology
// "hysteria2".
std::string hysteria(const std::string& tag, const std::string& host) {
  return R"({"tag":")" + tag + R"(","protocol":"hysteria","settings":{"address":")" + host +
         R"(","port":443}})";
}
std::string profileOf(std::vector<std::string> outbounds) {
  std::string all;
  // The comma goes before an outbound except the first, so an empty list still gives valid JSON.
  for (const auto& o : outbounds) all += (all.empty() ? "" : ",") + o;
  return R"({"outbounds":[)" + all + "]}";
}

// Sets up two nodes and a profile whose outbounds belong to them. The catalog names a node's
// servers by hash, so a route is matched by hashing its own host: va, va2 and ha fall to node a,
// hb and vb to node b, and "none" to neither.
class AdaptiveRouteTest : public AdaptiveTest {
 protected:
  void SetUp() override {
    io_->catalogValue = catalogOf(
        {{"a",
          "a.test.vesk.example",
          {qualityId("va.example"), qualityId("ha.example"), qualityId("va2.example")}},
         {"b", "b.test.vesk.example", {qualityId("hb.example"), qualityId("vb.example")}}},
        {"a/vless", "b/hysteria2"});
    m_->session(QualitySession{7, "t"});
    // Given for the same account as the session above; the outbounds are listed in an order
    // different from the hints.
    m_->profile(7, profileOf({vless("va", "va.example"), vless("va2", "va2.example"),
                              hysteria("ha", "ha.example"), hysteria("hb", "hb.example"),
                              vless("vb", "vb.example"), vless("none", "none.example")}));
    m_->foreground(true);
  }
  // Stamped with the current virtual time, and as the clock stands still during a tick, a row made
  // just before it counts as fresh.
  ProbeRow row(const std::string& tag, bool ok, int64_t ms, int64_t bytes, int64_t transfer) {
    return {{"tag", tag},
            {"ok", ok},
            {"ms", ms},
            {"bytes", bytes},
            {"transferMs", transfer},
            {"sampledAt", clock_.wallMs()}};
  }
};

TEST_F(AdaptiveRouteTest, HintedRoutesFirstAndNeverTwoOfOneTechAndNode) {
  tick();
  // Hinted order: a/vless (va, va2 by key), b/hysteria2 (hb); va2 shares tech and node with va.
  ASSERT_EQ(io_->probed.size(), 1u);
  const auto& tags = io_->probed[0];
  ASSERT_EQ(tags.size(), 2u);
  // A route's key hashes its technology, host and port. Which of the two keys sorts first depends
  // on the hash, so the test works it out instead of fixing a tag.
  auto va = qualityId("vless|va.example|443|"), va2 = qualityId("vless|va2.example|443|");
  EXPECT_EQ(tags[0], va < va2 ? "va" : "va2");
  EXPECT_EQ(tags[1], "hb");
  EXPECT_EQ(record(key("7", kWifi))["paidCursor"], 1);
  EXPECT_EQ(io_->surveyed.size(), 2u);  // 64 − 2 left, at most 2 surveys
}

TEST_F(AdaptiveRouteTest, ProbeRowsAreCheckedAndScored) {
  auto va = qualityId("vless|va.example|443|"), va2 = qualityId("vless|va2.example|443|");
  const std::string first = va < va2 ? "va" : "va2";
  const std::string firstKey = va < va2 ? va : va2;
  const std::string hbKey = qualityId("hysteria2|hb.example|443|");
  // One earlier success with score 300 for the route that will be probed, so the new result has
  // something to be averaged with; hb starts without a history.
  io_->stored = {
      {"networks",
       {{key("7", kWifi),
         {{"history",
           {{firstKey, {{"at", kStartWall}, {"tech", "vless"}, {"hits", 1}, {"score", 300}}}}}}}}}};
  // A good row, a failed one, and one for a tag that was not asked for, whose very good figures
  // would stand out if it were let in.
  io_->rows = {row(first, true, 100, 32768, 50), row("hb", false, 70, 5, 0),
               row("other", true, 1, 32768, 1)};
  tick();
  ASSERT_EQ(io_->submitted.size(), 1u);
  const Json& samples = io_->submitted[0];
  // Two surveys come first, then the two probes; the row for the unknown tag is gone.
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[2].dump(),
            R"({"node":"a","tech":"vless","ok":true,"ms":100,"bytes":32768,"transfer_ms":50})");
  // The failed probe reported 5 bytes, but the upload carries 0: a part of the object doesn't
  // count.
  EXPECT_EQ(samples[3].dump(),
            R"({"node":"b","tech":"hysteria2","ok":false,"ms":70,"bytes":0,"transfer_ms":0})");
  const Json& history = record(key("7", kWifi))["history"];
  EXPECT_EQ(history[firstKey]["hits"], 2);
  EXPECT_EQ(history[firstKey]["score"], 250);  // round((2 × 300 + 100 + 50) / 3)
  // A failure sets the successes to zero, and with no past to average the score is just its 70 ms.
  EXPECT_EQ(history[hbKey]["hits"], 0);
  EXPECT_EQ(history[hbKey]["score"], 70);
}

TEST_F(AdaptiveRouteTest, StoredHistoryOlderThanAWeekGoesEvenAtTheEdgeOfTheRange) {
  // Well-formed keys of 24 hex digits, so an entry can't be dropped for its name.
  const std::string recent = std::string(24, 'a'), week = std::string(24, 'b'),
                    oldest = std::string(24, 'c'), edge = std::string(24, 'd');
  // The entries differ in their time alone, which leaves age as the one reason to drop any of
  // them.
  auto entry = [](int64_t at) {
    return Json{{"at", at}, {"tech", "vless"}, {"hits", 3}, {"score", 100}};
  };
  // Times on disk are outside input: one at the very bottom of the range, taken from now,
  // must not wrap round into a recent one.
  io_->stored = {{"networks",
                  {{key("7", kWifi),
                    {{"history",
                      {{recent, entry(kStartWall - 1000)},
                       {week, entry(kStartWall - 604'800'001)},
                       {oldest, entry(INT64_MIN)},
                       {edge, entry(INT64_MIN + 1)}}}}}}}};
  // The fake returns no probe rows, so nothing new is scored and any change in the history is the
  // clean-up.
  tick();
  ASSERT_EQ(io_->submitted.size(), 1u);
  const Json& history = record(key("7", kWifi))["history"];
  EXPECT_TRUE(history.contains(recent));
  // One millisecond over the 604,800,000 ms of a week.
  EXPECT_FALSE(history.contains(week));
  EXPECT_FALSE(history.contains(oldest));
  EXPECT_FALSE(history.contains(edge));
}

TEST_F(AdaptiveRouteTest, ScoreStartsAfreshAfterAFailedProbe) {
  auto va = qualityId("vless|va.example|443|"), va2 = qualityId("vless|va2.example|443|");
  const std::string first = va < va2 ? "va" : "va2";
  const std::string firstKey = va < va2 ? va : va2;
  // The stored score belongs to a failure, as its count of successes is zero.
  io_->stored = {
      {"networks",
       {{key("7", kWifi),
         {{"history",
           {{firstKey, {{"at", kStartWall}, {"tech", "vless"}, {"hits", 0}, {"score", 300}}}}}}}}}};
  io_->rows = {row(first, true, 100, 32768, 50)};
  tick();
  const Json& entry = record(key("7", kWifi))["history"][firstKey];
  EXPECT_EQ(entry["hits"], 1);
  // 100 ms plus 50 ms of transfer, taken as it is. Averaged with the old 300 it would have been
  // 250.
  EXPECT_EQ(entry["score"], 150);
}

TEST_F(AdaptiveRouteTest, ARefusedUploadLeavesTheHistory) {
  auto va = qualityId("vless|va.example|443|"), va2 = qualityId("vless|va2.example|443|");
  const std::string first = va < va2 ? "va" : "va2";
  const std::string firstKey = va < va2 ? va : va2;
  const Json history = {
      {firstKey, {{"at", kStartWall}, {"tech", "vless"}, {"hits", 1}, {"score", 300}}}};
  io_->stored = {{"networks", {{key("7", kWifi), {{"history", history}}}}}};
  io_->rows = {row(first, true, 100, 32768, 50), row("hb", false, 70, 5, 0)};
  // The rows are good and would change both routes' scores; the service's refusal alone keeps them
  // out.
  io_->submitAccepts = false;
  tick();
  ASSERT_EQ(io_->submitted.size(), 1u);
  // The whole object is compared, so neither the old entry nor its time may change and no entry
  // for hb may appear.
  EXPECT_EQ(record(key("7", kWifi))["history"], history);
}

// One way to spoil a good row; the name becomes the last part of the test's name.
struct RowCase {
  const char* name;
  std::function<void(ProbeRow&)> change;
};

class AdaptiveRowTest : public AdaptiveRouteTest, public ::testing::WithParamInterface<RowCase> {};

// Begins with a row that would be accepted and spoils one field, so a case fails for that field
// alone: 32,000 bytes where a success needs the full 32,768, or a sample time 2001 ms before or
// after the moment of the probe.
TEST_P(AdaptiveRowTest, UnusableRowsAreDropped) {
  auto va = qualityId("vless|va.example|443|"), va2 = qualityId("vless|va2.example|443|");
  const std::string first = va < va2 ? "va" : "va2";
  ProbeRow bad = row(first, true, 100, 32768, 50);
  GetParam().change(bad);
  io_->rows = {bad};
  tick();
  ASSERT_EQ(io_->submitted.size(), 1u);
  EXPECT_EQ(io_->submitted[0].size(), 2u);  // the surveys only
  // The record may lack a history or hold an empty one; both mean that nothing was scored.
  EXPECT_FALSE(record(key("7", kWifi)).contains("history") &&
               !record(key("7", kWifi))["history"].empty());
}

// The probes answer at once in virtual time, so their start is now.
INSTANTIATE_TEST_SUITE_P(
    Rows, AdaptiveRowTest,
    ::testing::Values(
        RowCase{"OkWithoutTheWholeObject", [](ProbeRow& r) { r["bytes"] = 32000; }},
        RowCase{"SampledBeforeTheStart",
                [](ProbeRow& r) { r["sampledAt"] = r["sampledAt"].get<int64_t>() - 2001; }},
        RowCase{"SampledAfterNow",
                [](ProbeRow& r) { r["sampledAt"] = r["sampledAt"].get<int64_t>() + 2001; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdaptiveRouteTest, PreferredRanksVlessFirstThenScore) {
  const std::string v = std::string(24, 'a'), h = std::string(24, 'b'), o = std::string(24, 'c');
  // The expected winner has the worst score and the fewest successes of the well-formed recent
  // entries, so it can win by technology alone. The malformed key and the week-old entry would
  // beat it on score if they were let in.
  io_->stored = {
      {"networks",
       {{key("7", kWifi),
         {{"history",
           {{h, {{"at", kStartWall}, {"tech", "hysteria2"}, {"hits", 3}, {"score", 100}}},
            {o, {{"at", kStartWall}, {"tech", "awg31"}, {"hits", 3}, {"score", 1}}},
            {v, {{"at", kStartWall}, {"tech", "vless"}, {"hits", 2}, {"score", 900}}},
            {"NOTAKEY", {{"at", kStartWall}, {"tech", "vless"}, {"hits", 9}, {"score", 1}}},
            // Measured exactly 7 days ago: too old.
            {std::string(24, 'd'),
             {{"at", kStartWall - 604'800'000},
              {"tech", "vless"},
              {"hits", 9},
              {"score", 1}}}}}}}}}};
  // Asked before any tick: the call itself loads the stored state and reads the catalog to learn
  // which network's record applies.
  auto done = launch(m_->preferred(7));
  ASSERT_TRUE(done.isCompleted());
  EXPECT_EQ(*done.peek(), v);
  EXPECT_EQ(io_->catalogs, 1);                                // no catalog network was kept yet
  EXPECT_EQ(*launch(m_->preferred(8)).peek(), std::nullopt);  // another account
}

TEST(AdaptiveTurns, InterleavesByTechnology) {
  auto r = [](std::string tag, std::string tech) { return QualityRoute{tag, tech, "", ""}; };
  // Takes one route of each technology in turn, in the order in which the technologies first
  // appear and keeping the order within each. The first turn gives v1, h1, s1; then only vless has
  // routes left, so v2 and v3 follow.
  auto out =
      AdaptiveMeasurements::byTechTurns({r("v1", "vless"), r("v2", "vless"), r("h1", "hysteria2"),
                                         r("v3", "vless"), r("s1", "shadowsocks")});
  std::vector<std::string> tags;
  for (const auto& x : out) tags.push_back(x.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"v1", "h1", "s1", "v2", "v3"}));
}

// --- The lifecycle driver.

class AdaptiveLifecycleTest : public AdaptiveTest {
 protected:
  // Connects the driver to the real measurements over the fake system. The session is read through
  // a function at the moment it is needed, so a test changes the member first and then emits the
  // signal.
  AdaptiveLifecycleState::Ports ports() {
    AdaptiveLifecycleState::Ports p;
    p.measurements = m_;
    p.lifecycle = &lifecycle_;
    p.scheduler = &clock_;
    p.session = [this] { return session_; };
    p.onSessionChanged = [this](std::function<void()> l) { return changed_.connect(l); };
    return p;
  }
  void window(bool shown, bool focused) { lifecycle_.windowChanged({shown, focused, false}); }

  Lifecycle lifecycle_{clock_};
  std::optional<QualitySession> session_;
  sigc::signal<void()> changed_;
};

TEST_F(AdaptiveLifecycleTest, ResumedTicksAtOnceAndEverySixSeconds) {
  io_->catalogValue.reset();
  AdaptiveLifecycleState state(ports());  // no window report yet: resumed
  // Links are counted here because each tick reads the link, while the 60 s limit on catalog reads
  // would hide most ticks.
  EXPECT_EQ(io_->links, 1);
  clock_.advance(5'999);
  EXPECT_EQ(io_->links, 1);
  clock_.advance(1);
  EXPECT_EQ(io_->links, 2);
  clock_.advance(12'000);
  EXPECT_EQ(io_->links, 4);
}

TEST_F(AdaptiveLifecycleTest, InactiveCancelsTheRoundAndTicksEvery1200Seconds) {
  window(true, true);
  // Set before the driver is made, since its constructor ticks at once; the first round then stops
  // in its first survey.
  io_->holdSurvey.emplace();
  AdaptiveLifecycleState state(ports());
  EXPECT_TRUE(m_->busy());
  // Still shown but without focus: the driver takes the window as inactive and cancels the round.
  window(true, false);
  EXPECT_EQ(io_->cancels, 1);
  io_->holdSurvey->complete({});
  EXPECT_TRUE(io_->submitted.empty());
  // Taken after the change, so the check below counts from here whatever the change itself caused.
  const int links = io_->links;
  clock_.advance(1'199'999);
  EXPECT_EQ(io_->links, links);
  EXPECT_EQ(io_->catalogs, 1);
  // The slow tick comes at exactly 1200 s and does more than look at the link: it starts a round.
  clock_.advance(1);
  EXPECT_EQ(io_->catalogs, 2);
}

TEST_F(AdaptiveLifecycleTest, SignInChangeSetsTheSessionAndTicks) {
  io_->catalogValue.reset();
  session_ = QualitySession{5, "t"};
  AdaptiveLifecycleState state(ports());
  // The session present at the start is handed over before the first tick, so the first catalog is
  // already the account's.
  EXPECT_EQ(io_->catalogSessions.back(), (QualitySession{5, "t"}));
  clock_.advance(1'000);
  const int links = io_->links;
  session_ = QualitySession{6, "u"};
  changed_.emit();
  EXPECT_EQ(io_->links, links + 1);  // ticked at once
  // This needs a tick at exactly 60 s. Beats of 6 s counted from the start give one; counted from
  // the sign-in at 1 s they would fall at 55 s and 61 s.
  clock_.advance(59'000);            // the next catalog read, 60 s after the first
  EXPECT_EQ(io_->catalogs, 2);
  EXPECT_EQ(io_->catalogSessions.back(), (QualitySession{6, "u"}));
}

TEST_F(AdaptiveLifecycleTest, DetachedAndRemovedStopMeasuring) {
  io_->catalogValue.reset();
  {
    AdaptiveLifecycleState state(ports());
    // Detaching stops the ticks altogether: even the slow background interval passes without one.
    lifecycle_.detach();
    const int links = io_->links;
    clock_.advance(1'200'000);
    EXPECT_EQ(io_->links, links);
  }
  // Checked after the driver is gone, so a timer it had left behind would show here.
  EXPECT_EQ(clock_.pendingCount(), 0u);
  EXPECT_EQ(AdaptiveLifecycleState::kResumedTickMs, 6000);
  EXPECT_EQ(AdaptiveLifecycleState::kBackgroundTickMs, 1200000);
}

}  // namespace
}  // namespace vesk
