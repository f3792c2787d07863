// The attempt history and failure records: pruning, de-duplication, the throttled upload and its
// answers, the retry time of a 429, and the route events of a connection on an offline lease.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/route_containers_fixture.h"
#include "common/hash.h"
#include "core/async/completer.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::kR1;
using test::kR2;
using test::kRev;
using test::link;
using test::reply;
using test::signedIn;
using test::snapshotDoc;

// The upload paths are named here because the fixture answers requests and counts them by path.
const std::string kAttempts = "/subscription/auto/container/attempt-history";
const std::string kFailures = "/subscription/auto/container/failure-history";
// The three numbers are the account, the device and the generation: the upload body in
// FlushThrottledToOneDrainPer30Seconds carries device 7 and generation 3, and account 6 stores
// under dovi_attempt_6_7_3_. The lease record of the offline tests is filed under this same
// prefix.
const std::string kPrefix = "dovi_attempt_5_7_3_";
const std::string kAttempt = "6f1c2b8e-9d3a-4f5b-8c7d-1e2f3a4b5c6d";

// Each test starts with a client on a wifi network that holds a snapshot which takes attempt
// events. The network change in SetUp has already started a drain, so the 30 second throttle is
// running when a test body begins. Tests that want an upload advance the clock by 30000 first.
class HistoryTest : public test::RouteContainersTest {
 protected:
  void SetUp() override {
    json doc = snapshotDoc();
    // Without this flag attempt events are stored but not uploaded, as
    // AttemptsWaitForASnapshotThatTakesThem shows.
    doc["attemptHistory"] = true;
    on("/subscription/auto/container", {reply(200, doc.dump())});
    c_ = make();
    // The network comes first, since a snapshot is asked for and kept by network key.
    run(c_->setNetwork(auth_, link("0123456789abcdef01234567")));
    run(c_->getSnapshot(auth_));
  }

  // A connection whose failures can be recorded: it has a receipt and an issue time. The clock is
  // held by pointer, so the result must not outlive the fixture. A failure's time is the issue
  // time plus the whole seconds the clock has run since startedAtMs.
  ContainerConnection connection() const {
    ContainerConnection c;
    c.ticket = "tk";
    c.failureReceipt = "rc-1";
    c.attemptIssuedAt = 1700000000;
    c.clock = &clock_;
    c.startedAtMs = clock_.nowMs();
    return c;
  }

  AuthAuthenticated auth_ = signedIn(5);
  std::shared_ptr<RouteContainers> c_;
};

TEST_F(HistoryTest, EventForm) {
  // An upload that did run would not be answered as accepted, so the event can be looked at in the
  // store.
  on(kAttempts, {reply(500)});
  run(c_->note(auth_, kAttempt, "failed",
               {.reason = "transport", .route = kR1, .eventId = "ev-1", .measuredAt = 1234}));
  auto keys = prefs_.keysWithPrefix(kPrefix);
  ASSERT_EQ(keys.size(), 1u);
  // The key is the wall time in milliseconds followed by the event id. Pruning depends on that
  // time, not on the measuredAt inside the value, which is 1234 here.
  EXPECT_EQ(keys[0], kPrefix + std::to_string(clock_.wallMs()) + "_ev-1");
  // The comparison is on text, so it fixes the order of the fields as well as their values.
  EXPECT_EQ(*prefs_.getString(keys[0]),
            R"({"eventId":"ev-1","attempt":")" + kAttempt + R"(","measuredAt":1234,"routeId":")" +
                kR1 + R"(","stage":"failed","transport":"wifi","networkKey":")" +
                *c_->networkKey() + R"(","reason":"transport"})");

  // Another account's event carries no network; one without claims is not kept at all.
  run(c_->note(signedIn(6), kAttempt, "begin"));
  auto other = prefs_.keysWithPrefix("dovi_attempt_6_7_3_");
  ASSERT_EQ(other.size(), 1u);
  auto event = json::parse(*prefs_.getString(other[0]));
  EXPECT_EQ(event["transport"], "unknown");
  EXPECT_FALSE(event.contains("networkKey"));
  // With no measuredAt given, the wall clock in whole seconds is used, and a missing event id is
  // replaced by a generated one of UUID length.
  EXPECT_EQ(event["measuredAt"], clock_.wallMs() / 1000);
  EXPECT_EQ(event["eventId"].get<std::string>().size(), 36u);
  run(c_->note(signedIn(5, false), kAttempt, "begin"));
  // An empty attempt id is refused too, so the total stays at two: one event of account 5 and one
  // of account 6.
  run(c_->note(auth_, "", "begin"));
  EXPECT_EQ(prefs_.keysWithPrefix("dovi_attempt_").size(), 2u);
}

// Both limits are applied when a new event is noted. The planted values are empty objects, so age
// and order can be read only from the keys.
TEST_F(HistoryTest, PruneKeeps128AndSevenDays) {
  on(kAttempts, {reply(500)});
  const int64_t now = clock_.wallMs();
  for (int i = 0; i < 128; ++i) {
    // The times run from now - 1000 to now - 873, all within the last second, so only the count
    // can push an entry out.
    prefs_.setString(kPrefix + std::to_string(now - 1000 + i) + "_e" + std::to_string(i), "{}");
  }
  // This is entry 129, so exactly one has to go, and it is the oldest, e0. The next one, e1 at now
  // - 999, stays.
  run(c_->note(auth_, kAttempt, "begin"));
  auto keys = prefs_.keysWithPrefix(kPrefix);
  EXPECT_EQ(keys.size(), 128u);
  EXPECT_FALSE(prefs_.contains(kPrefix + std::to_string(now - 1000) + "_e0"));
  EXPECT_TRUE(prefs_.contains(kPrefix + std::to_string(now - 999) + "_e1"));

  // The store is emptied so that the count limit plays no part in the age check below.
  for (const auto& k : keys) prefs_.remove(k);
  prefs_.setString(kPrefix + std::to_string(now - 8 * 86400000LL) + "_old", "{}");
  prefs_.setString(kPrefix + std::to_string(now - 6 * 86400000LL) + "_young", "{}");
  run(c_->note(auth_, kAttempt, "begin"));
  keys = prefs_.keysWithPrefix(kPrefix);
  // The two left are the six day old entry and the event just noted; the eight day old one is past
  // the limit.
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(prefs_.contains(kPrefix + std::to_string(now - 6 * 86400000LL) + "_young"));
}

// A step the test forgot to let happen (a flush, a clock step) leaves the task waiting: that
// fails the test with a message, it does not crash the test program.
TEST_F(HistoryTest, ATaskLeftPendingFailsTheTestWithoutEndingTheProgram) {
  Signal never;
  // The signal is a parameter and not a capture, because a coroutine keeps its parameters in its
  // own frame, while captures live in the lambda object.
  auto waits = [](Signal s) -> Task<bool> {
    co_await s;
    co_return true;
  };
  // The macro wants exactly one failure with this text. Should run return true for an unfinished
  // task, EXPECT_FALSE would add a second failure and the check would fail.
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(run(waits(never))), "still pending");
  // Completing the signal at the end leaves nothing waiting on it.
  never.complete({});
}

TEST_F(HistoryTest, FailureRecordsDeduplicated) {
  on(kFailures, {reply(500)});
  auto conn = connection();
  // The half second is there to show the rounding: 4500 ms count as 4 s, so measuredAt becomes
  // 1700000000 + 4.
  clock_.advance(4500);
  EXPECT_TRUE(run(c_->saveFailure(auth_, conn, "probe", kR1)));
  EXPECT_TRUE(run(c_->saveFailure(auth_, conn, "probe", kR1)));
  // The key is a hash of receipt, phase and route, so the same failure reported twice lands on one
  // record. Both calls still return true.
  const std::string key = "dovi_failure_5_" + sha256Hex("rc-1|probe|" + kR1);
  EXPECT_EQ(prefs_.keysWithPrefix("dovi_failure_5_"), std::vector<std::string>{key});
  EXPECT_EQ(*prefs_.getString(key), R"({"receipt":"rc-1","phase":"probe","routeId":")" + kR1 +
                                        R"(","measuredAt":1700000004})");
  // A failure without a route leaves the last part of the hashed text empty but keeps the
  // separator, and the result is a record of its own.
  EXPECT_TRUE(run(c_->saveFailure(auth_, conn, "startup", std::nullopt)));
  EXPECT_TRUE(prefs_.contains("dovi_failure_5_" + sha256Hex("rc-1|startup|")));

  auto noReceipt = conn;
  noReceipt.failureReceipt.reset();
  // The receipt is part of both the key and the upload, so without one nothing can be recorded and
  // the call says so.
  EXPECT_FALSE(run(c_->saveFailure(auth_, noReceipt, "probe", kR1)));
  // The phase and route are new, so the false answer comes from the refused write and not from a
  // record that is already there.
  prefs_.fail_writes = true;
  EXPECT_FALSE(run(c_->saveFailure(auth_, conn, "health", kR2)));
}

TEST_F(HistoryTest, FlushThrottledToOneDrainPer30Seconds) {
  on(kAttempts, {reply(204)});
  on(kFailures, {reply(204)});
  // The network change of the set-up started a drain.
  clock_.advance(30000);
  // Noting an event also tries a drain. The throttle has just run out, so the event goes up at
  // once, and the 204 removes it from the store.
  run(c_->note(auth_, kAttempt, "begin"));
  EXPECT_EQ(sent(kAttempts).size(), 1u);
  auto body = bodyOf(sent(kAttempts)[0]);
  EXPECT_EQ(body["device"], 7);
  EXPECT_EQ(body["generation"], 3);
  EXPECT_EQ(body["events"].size(), 1u);
  EXPECT_TRUE(prefs_.keysWithPrefix(kPrefix).empty());

  // Within the window the event is only stored, and asking for a flush directly does not get round
  // the throttle either.
  run(c_->note(auth_, kAttempt, "engine_started"));
  run(c_->flushFailures(auth_));
  EXPECT_EQ(sent(kAttempts).size(), 1u);
  clock_.advance(30000);
  // Now 30 s have passed since the last drain, and the event stored in between goes up although
  // the call is named for failures: one drain serves both kinds.
  run(c_->flushFailures(auth_));
  EXPECT_EQ(sent(kAttempts).size(), 2u);
}

// The throttle belongs to a network and an account. The clock never moves in this test, so each
// upload seen is due to the change and not to time passing.
TEST_F(HistoryTest, ANetworkOrAccountChangeLiftsTheThrottle) {
  on(kFailures, {reply(500)});
  const std::string record = R"({"receipt":"rc-1","phase":"probe","measuredAt":1})";
  // Each account gets a record of its own, so that either change finds something to send.
  prefs_.setString("dovi_failure_5_a", record);
  prefs_.setString("dovi_failure_6_a", record);
  // The set-up's drain was a moment ago: the same network waits out the 30 s.
  run(c_->setNetwork(auth_, link("0123456789abcdef01234567")));
  EXPECT_EQ(sent(kFailures).size(), 0u);
  run(c_->setNetwork(auth_, link("fedcba9876543210fedcba98")));
  EXPECT_EQ(sent(kFailures).size(), 1u);
  // The link is the same as before; only the account differs, and that alone is enough to drain
  // again.
  run(c_->setNetwork(signedIn(6), link("fedcba9876543210fedcba98")));
  EXPECT_EQ(sent(kFailures).size(), 2u);
}

TEST_F(HistoryTest, AttemptsWaitForASnapshotThatTakesThem) {
  // The set-up's answer has to go first, since it carries the attemptHistory flag this test does
  // without.
  script_.clear();
  on("/subscription/auto/container", {reply(200, snapshotDoc().dump())});
  on(kAttempts, {reply(204)});
  on(kFailures, {reply(204)});
  // The fetch is forced because the snapshot from the set-up is still fresh and would otherwise be
  // kept.
  run(c_->getSnapshot(auth_, true));
  ASSERT_FALSE(c_->snapshot()->attemptHistory());
  // The throttle is let run out, so that the missing flag is the one reason left for not sending.
  clock_.advance(30000);
  run(c_->note(auth_, kAttempt, "begin"));
  EXPECT_TRUE(sent(kAttempts).empty());
  EXPECT_EQ(prefs_.keysWithPrefix(kPrefix).size(), 1u);
}

TEST_F(HistoryTest, AttemptBatchOf16AndThrottle) {
  on(kAttempts, {reply(429, "", {{"retry-after", "600"}})});
  on(kFailures, {reply(500)});
  const int64_t now = clock_.wallMs();
  for (int i = 0; i < 20; ++i) {
    // The entries share the id part and differ only in time, which is enough to make 20 separate
    // keys.
    prefs_.setString(kPrefix + std::to_string(now - 100 + i) + "_e", R"({"stage":"begin"})");
  }
  clock_.advance(30000);
  run(c_->flushFailures(auth_));
  // One request takes at most 16 of the 20 events. The 429 accepts none of them, so all 20 are
  // still stored.
  EXPECT_EQ(bodyOf(sent(kAttempts).at(0))["events"].size(), 16u);
  EXPECT_EQ(prefs_.keysWithPrefix(kPrefix).size(), 20u);
  // 599 s is far beyond the 30 s throttle, so what holds the upload back here is the Retry-After
  // of 600. One second later it is due.
  clock_.advance(599000);
  run(c_->flushFailures(auth_));
  EXPECT_EQ(sent(kAttempts).size(), 1u);
  clock_.advance(1000);
  run(c_->flushFailures(auth_));
  EXPECT_EQ(sent(kAttempts).size(), 2u);
}

TEST_F(HistoryTest, FailureBatchAnswers) {
  for (int i = 0; i < 5; ++i) {
    prefs_.setString("dovi_failure_5_" + std::to_string(i),
                     R"({"receipt":"r)" + std::to_string(i) + R"("})");
  }
  // The answers meet the records in key order. A 204 and the two refusals known by their detail,
  // for r0, r1 and r2, remove the record, since sending it again could not help. An unknown 422
  // detail for r3 stops the batch. The last 204 would be used only if the batch went on to r4.
  on(kFailures, {reply(204), reply(403, R"({"detail":"failure_receipt_invalid"})"),
                 reply(422, R"({"detail":"invalid_failure"})"),
                 reply(422, R"({"detail":"something_else"})"), reply(204)});
  clock_.advance(30000);
  run(c_->flushFailures(auth_));
  // The fourth answer ends the batch and keeps its record.
  EXPECT_EQ(sent(kFailures).size(), 4u);
  EXPECT_EQ(prefs_.keysWithPrefix("dovi_failure_5_"),
            (std::vector<std::string>{"dovi_failure_5_3", "dovi_failure_5_4"}));
  // The stored text is sent as it is, one record to a request.
  EXPECT_EQ(sent(kFailures)[0].request.body, R"({"receipt":"r0"})");
}

TEST_F(HistoryTest, FailureThrottleFrom429) {
  // A missing or unreadable header means 60 s. A short one, 5, still waits 30 s, and a long one,
  // 999999, is cut to one day.
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {std::nullopt, 60}, {"abc", 60}, {"5", 30}, {"3600", 3600}, {"999999", 86400}};
  for (const auto& [header, seconds] : cases) {
    // A new client starts without a network, so its first setNetwork is a change and drains at
    // once, whatever wait the case before it left behind.
    auto c = make();
    script_.clear();
    std::vector<std::pair<std::string, std::string>> headers;
    if (header) headers.push_back({"retry-after", *header});
    on(kFailures, {reply(429, "", headers)});
    prefs_.setString("dovi_failure_5_x", "{}");
    run(c->setNetwork(auth_, link("0123456789abcdef01234567")));
    const size_t before = sent(kFailures).size();
    // One millisecond short of the wait nothing is sent; at the exact time the upload goes out.
    clock_.advance(seconds * 1000 - 1);
    run(c->flushFailures(auth_));
    EXPECT_EQ(sent(kFailures).size(), before) << seconds;
    clock_.advance(1);
    run(c->flushFailures(auth_));
    EXPECT_EQ(sent(kFailures).size(), before + 1) << seconds;
  }
}

TEST(RetryAt, Table) {
  // This moment is Tue, 14 Nov 2023 22:13:20 GMT, which the dates in the table are measured from.
  const int64_t now = 1700000000000;
  // Results are held between one second and one day from now, for seconds and dates alike. A
  // header that cannot be read gives 300 s, and a negative number counts as unreadable: -5 yields
  // now + 300000, not the one second minimum.
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {"0", now + 1000},
      {"100000", now + 86400000},
      {"120", now + 120000},
      {"abc", now + 300000},
      {"-5", now + 300000},
      {std::nullopt, now + 300000},
      // Two days ahead, one minute ahead, and in the past.
      {"Thu, 16 Nov 2023 22:13:20 GMT", now + 86400000},
      {"Tue, 14 Nov 2023 22:14:20 GMT", now + 60000},
      {"Mon, 13 Nov 2023 22:13:20 GMT", now + 1000},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(RouteContainers::retryAt(header, now), expected) << header.value_or("none");
  }
}

TEST(UuidV5, PublishedVector) {
  // The DNS namespace and "python.org", as published with the algorithm's reference tests.
  EXPECT_EQ(uuidV5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The namespace has to be a UUID. Offline events use the attempt id as namespace, so an attempt
  // id of another form yields no event id this way.
  EXPECT_EQ(uuidV5("not-a-uuid", "x"), std::nullopt);
}

// These tests start with a remembered lease on a cellular network, in a client that has replaced
// the one from the base set-up.
class OfflineEventsTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    remember("cellular");
  }

  // Stores a lease for one hour on the given transport. The network must be set before
  // rememberOffline, because the record takes its network key and transport from the client's
  // current state.
  void remember(const std::string& transport) {
    c_ = make();
    run(c_->setNetwork(auth_, link("0123456789abcdef01234567", transport)));
    on(kAttempts, {reply(500)});
    json routes = {{"a", {{"routeId", kR1}}}, {"b", {{"routeId", kR2}}}};
    json meta = {{"veskRouteRevision", kRev}, {"veskRoutes", routes}};
    // Only tag a is an outbound, yet the stored record maps both a and b: the tags come from
    // veskRoutes in the meta part.
    json profile = {{"outbounds", json::array({{{"tag", "a"}}})}, {"meta", meta}};
    AutoProfile::Fields f;
    f.profile = profile.dump();
    f.expiresAt = clock_.wallMs() / 1000 + 3600;
    f.routeDirectory.revision = kRev;
    run(c_->rememberOffline(auth_, kAttempt, AutoProfile(f)));
  }

  // The epoch names the engine run and routeRevision ties the events to the lease; both are
  // matched before any event is taken.
  json frame(json events, const std::string& epoch = "ep-1") {
    return {{"epoch", epoch}, {"routeRevision", kRev}, {"routeEvents", std::move(events)}};
  }
  std::vector<json> noted() {
    std::vector<json> out;
    auto keys = prefs_.keysWithPrefix(kPrefix);
    // Sorting makes the indexes used by the tests independent of the order in which the store
    // lists its keys.
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) out.push_back(json::parse(*prefs_.getString(k)));
    return out;
  }
};

TEST_F(OfflineEventsTest, RouteEventsBecomeAttemptEvents) {
  auto record = json::parse(*prefs_.getString("dovi_active_lease_" + kPrefix));
  // The new record has seq 0 and no engine field: no engine run has been matched to the lease yet.
  EXPECT_EQ(record, json::parse(R"({"attempt":")" + kAttempt + R"(","revision":")" + kRev +
                                R"(","until":)" + std::to_string(clock_.wallMs() / 1000 + 3600) +
                                R"(,"network":")" + *c_->networkKey() +
                                R"(","transport":"cellular","tags":{"a":")" + kR1 + R"(","b":")" +
                                kR2 + R"("},"seq":0})"));

  // Two of the four events become attempt events. Seq 2 has a known tag but a phase that is not
  // noted, and seq 3 has a tag the lease does not map. The time of seq 1, 1700000000999 ms, is cut
  // to 1700000000 s.
  run(c_->offlineEvents(
      auth_, kAttempt,
      frame({{{"seq", 1}, {"at", 1700000000999}, {"tag", "a"}, {"phase", "route_selected"}},
             {{"seq", 2}, {"at", 1700000001000}, {"tag", "a"}, {"phase", "tunnel_started"}},
             {{"seq", 3}, {"at", 1700000002000}, {"tag", "zz"}, {"phase", "first_data"}},
             {{"seq", 4}, {"at", 1700000003000}, {"tag", "b"}, {"phase", "route_switched"}}})));
  auto events = noted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["stage"], "route_selected");
  EXPECT_EQ(events[0]["routeId"], kR1);
  EXPECT_EQ(events[0]["measuredAt"], 1700000000);
  // The id is derived from attempt, epoch and seq, so the same engine event gets the same id each
  // time it is read.
  EXPECT_EQ(events[0]["eventId"], *uuidV5(kAttempt, "ep-1/1"));
  EXPECT_EQ(events[1]["stage"], "route_switched");
  EXPECT_EQ(events[1]["eventId"], *uuidV5(kAttempt, "ep-1/4"));
  record = json::parse(*prefs_.getString("dovi_active_lease_" + kPrefix));
  // The record moves to the highest seq seen and is bound to this engine epoch.
  EXPECT_EQ(record["seq"], 4);
  EXPECT_EQ(record["engine"], "ep-1");

  // The same events again are not taken; the run is matched by its engine epoch now.
  run(c_->offlineEvents(
      auth_, "another-attempt",
      frame({{{"seq", 4}, {"at", 1}, {"tag", "b"}, {"phase", "first_data"}},
             {{"seq", 5}, {"at", 1700000009000}, {"tag", "b"}, {"phase", "first_data"}}})));
  // Seq 4 is not above the stored 4 and is dropped even with another phase; only seq 5 is added.
  // The foreign attempt id does no harm, as the epoch matches.
  EXPECT_EQ(noted().size(), 3u);
  // The reverse case: the attempt id is right, but the lease is already bound to ep-1, so a run
  // with another epoch is refused.
  run(c_->offlineEvents(
      auth_, kAttempt,
      frame({{{"seq", 9}, {"at", 1}, {"tag", "b"}, {"phase", "first_data"}}}, "ep-2")));
  EXPECT_EQ(noted().size(), 3u);
}

// Seq 0 equals the seq of a new record, so comparing numbers alone would drop the first event. The
// missing engine field tells that nothing has been taken yet.
TEST_F(OfflineEventsTest, TheFirstEngineEventIsTaken) {
  run(c_->offlineEvents(
      auth_, kAttempt,
      frame({{{"seq", 0}, {"at", 1700000000000}, {"tag", "a"}, {"phase", "first_data"}}})));
  ASSERT_EQ(noted().size(), 1u);
  EXPECT_EQ(noted()[0]["eventId"], *uuidV5(kAttempt, "ep-1/0"));
  auto record = json::parse(*prefs_.getString("dovi_active_lease_" + kPrefix));
  // The seq is unchanged by this event; the engine field is what records that it was taken and
  // blocks the repeat below.
  EXPECT_EQ(record["seq"], 0);
  EXPECT_EQ(record["engine"], "ep-1");
  // Once taken, it is not taken again.
  run(c_->offlineEvents(
      auth_, kAttempt,
      frame({{{"seq", 0}, {"at", 1700000000000}, {"tag", "a"}, {"phase", "first_data"}}})));
  EXPECT_EQ(noted().size(), 1u);
}

TEST_F(OfflineEventsTest, OnlyOnACellularNetwork) {
  // The cellular lease from the set-up is removed, so that it cannot answer for the wifi one.
  prefs_.remove("dovi_active_lease_" + kPrefix);
  remember("wifi");
  run(c_->offlineEvents(auth_, kAttempt,
                        frame({{{"seq", 1}, {"at", 1}, {"tag", "a"}, {"phase", "first_data"}}})));
  EXPECT_TRUE(noted().empty());
}

TEST_F(OfflineEventsTest, ExpiredLeaseIsForgotten) {
  // The lease runs for 3600 s, so the clock now stands exactly at its end, and that already counts
  // as expired. The record is removed on the next read of events.
  clock_.advance(3600 * 1000);
  run(c_->offlineEvents(auth_, kAttempt,
                        frame({{{"seq", 1}, {"at", 1}, {"tag", "a"}, {"phase", "first_data"}}})));
  EXPECT_FALSE(prefs_.contains("dovi_active_lease_" + kPrefix));
  EXPECT_TRUE(noted().empty());
}

TEST_F(OfflineEventsTest, OnlyOnTheLeaseNetwork) {
  // The transport is still cellular and only the link differs, so it is the network key that rules
  // the events out.
  run(c_->setNetwork(auth_, link("fedcba9876543210fedcba98", "cellular")));
  run(c_->offlineEvents(auth_, kAttempt,
                        frame({{{"seq", 1}, {"at", 1}, {"tag", "a"}, {"phase", "first_data"}}})));
  EXPECT_TRUE(noted().empty());
  json wrongRevision = frame({{{"seq", 1}, {"at", 1}, {"tag", "a"}, {"phase", "first_data"}}});
  wrongRevision["routeRevision"] = "bbbbbbbbbbbbbbbbbbbbbbbb";
  // Back on the lease's own network, the revision is the only thing left that does not match.
  run(c_->setNetwork(auth_, link("0123456789abcdef01234567", "cellular")));
  run(c_->offlineEvents(auth_, kAttempt, wrongRevision));
  EXPECT_TRUE(noted().empty());
}

}  // namespace
}  // namespace vesk
