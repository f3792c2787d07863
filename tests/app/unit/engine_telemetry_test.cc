// The engine telemetry journal: which frames are written, the anchored and clamped times, the
// hour rows, close, and the upload pass with its deletes, backoffs and age limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/route_containers_fixture.h"
#include "common/hash.h"
#include "core/net/api_options.h"
#include "features/android_auto/connection/engine_telemetry.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::kR1;
using test::kR2;
using test::kRev;
using test::reply;
using test::signedIn;

// Relative to the client's base address; the script_ map is keyed by the full path, with "/v1" in
// front.
const std::string kEngine = "/subscription/auto/container/engine";
// Issued at the virtual wall clock's start, so anchored times equal wall times.
constexpr int64_t kIssued = 1700000000;
// The engine clock's reading, in milliseconds, at the moment kIssued. The offset is 1700000000000
// - 50000000 = 1699950000000, and adding it to an engine time gives wall time.
constexpr int64_t kNative = 50000000;

// Holds one connection of account 5 with two known route tags and a telemetry journal over fake
// preferences and a virtual clock. Tests feed frames through observe() and read the stored entries
// back with entry().
class TelemetryTest : public test::RouteContainersTest {
 protected:
  TelemetryTest() {
    telemetry_ = DoviEngineTelemetry::create({client_, &prefs_, &clock_});
    AutoProfile::Fields f;
    f.routeDirectory.revision = kRev;
    connection_.profile = AutoProfile(f);
    connection_.ticket = "tk";
    connection_.tags = {{"a", kR1}, {"b", kR2}};
    connection_.failureReceipt = "rc-1";
    // In seconds, unlike startedAtMs below. The two together anchor the journal's time: the issue
    // time plus what the clock has run since the start.
    connection_.attemptIssuedAt = kIssued;
    connection_.clock = &clock_;
    connection_.startedAtMs = clock_.nowMs();
    // Mirrors the journal's key: the account id, then a hash of receipt and epoch. Behind a slash
    // follows "live", "e" with a sequence number, or "h" with an hour.
    reportKey_ = "dovi_engine_5_" + sha256Hex("rc-1/ep-1");
    // Observing a frame can start an upload at once. A 500 leaves the entry stored, so the tests
    // can still read it; a 204 would delete it.
    on(kEngine, {reply(500)});
  }

  // A frame at `elapsedMs` of the core's clock past kNative, the anchored clock at the same pace.
  json frame(int64_t elapsedMs = 0) const {
    return {{"epoch", "ep-1"}, {"routeRevision", kRev}, {"nativeTime", kNative + elapsedMs}};
  }
  void observe(const json& f, bool force = false) {
    run(telemetry_->observe(auth_, connection_, f, force));
  }
  // Gives nothing both for a missing key and for text that does not decode, so a test's
  // ASSERT_TRUE covers the two cases together.
  std::optional<TelemetryEntry> entry(const std::string& suffix) const {
    auto text = prefs_.getString(reportKey_ + "/" + suffix);
    return text ? TelemetryEntry::decode(*text) : std::nullopt;
  }

  AuthAuthenticated auth_ = signedIn(5);
  std::shared_ptr<DoviEngineTelemetry> telemetry_;
  ContainerConnection connection_;
  std::string reportKey_;
};

TEST_F(TelemetryTest, ThrottleAndForce) {
  observe(frame());
  auto live = entry("live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->body.dump(),
            R"({"engine":"ep-1","receipt":"rc-1","presence":{"at":1700000000000}})");
  EXPECT_EQ(live->due, 0);

  clock_.advance(10000);
  // Ten seconds after the last write is too soon, so the frame is dropped and the old time stays.
  observe(frame(10000));
  EXPECT_EQ(entry("live")->body["presence"]["at"], 1700000000000);
  // The same frame with force passes the throttle and restarts the interval.
  observe(frame(10000), true);
  EXPECT_EQ(entry("live")->body["presence"]["at"], 1700000010000);
  clock_.advance(30000);
  // Exactly 30 s after the forced write at 10 s, which is enough for an unforced frame to be
  // written again.
  observe(frame(40000));
  EXPECT_EQ(entry("live")->body["presence"]["at"], 1700000040000);
}

// Each frame breaks one condition: a revision other than the profile's, no epoch, a time that is
// not an integer, and a connection without a receipt. The final check uses the bare prefix, so an
// entry under any report key would be found.
TEST_F(TelemetryTest, IgnoredFrames) {
  json other = frame();
  other["routeRevision"] = "bbbbbbbbbbbbbbbbbbbbbbbb";
  observe(other);
  json noEpoch = frame();
  noEpoch.erase("epoch");
  observe(noEpoch);
  json floatTime = frame();
  floatTime["nativeTime"] = 1.5;
  observe(floatTime);
  // A copy, so the fixture's own connection keeps its receipt.
  auto noReceipt = connection_;
  noReceipt.failureReceipt.reset();
  run(telemetry_->observe(auth_, noReceipt, frame()));
  EXPECT_TRUE(prefs_.keysWithPrefix("dovi_engine_").empty());
}

TEST_F(TelemetryTest, EventsAndPresence) {
  clock_.advance(100000);
  json f = frame(100000);
  f["routeEvents"] = {
      {{"seq", 1}, {"at", kNative - 5000000}, {"phase", "tunnel_started"}},
      {{"seq", 2}, {"at", kNative + 90000}, {"phase", "route_selected"}, {"tag", "a"}},
      {{"seq", 3}, {"at", kNative + 95000}, {"phase", "route_switched"}, {"tag", "zz"}},
      {{"seq", 4}, {"at", kNative + 99000}, {"phase", "first_data"}, {"tag", "b"}},
      // Ahead of the frame's own time: written as the anchored now.
      {{"seq", 5}, {"at", kNative + 101000}, {"phase", "first_data"}},
  };
  f["lastRx"] = {{"a", kNative + 5000}, {"b", kNative + 10001}, {"zz", kNative + 99000}};
  // The first event's time lies before the issue time and is raised to it: 1699995000000 becomes
  // 1700000000000. The third has a tag the connection does not know and is left out. The rest go
  // into one entry named after the highest sequence number, hence "e5".
  observe(f);
  auto events = entry("e5");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->body["events"].dump(),
            R"([{"seq":1,"at":1700000000000,"phase":"tunnel_started"},)"
            R"({"seq":2,"at":1700000090000,"phase":"route_selected","routeId":")" +
                kR1 +
                R"("},)"
                R"({"seq":4,"at":1700000099000,"phase":"first_data","routeId":")" +
                kR2 + R"("},{"seq":5,"at":1700000100000,"phase":"first_data"}])");
  // "b" received data within 90 s; "a" 95 s ago is too old.
  EXPECT_EQ(entry("live")->body["presence"].dump(),
            R"({"at":1700000100000,"routeId":")" + kR2 + R"(","receivedAt":1700000010001})");

  // Events already written are not taken again; a new one goes to its own entry.
  f["routeEvents"].push_back({{"seq", 6}, {"at", kNative + 99500}, {"phase", "first_data"}});
  // The clock has not moved since the last frame, so a new event is written even while the
  // presence is throttled.
  observe(f);
  EXPECT_EQ(entry("e6")->body["events"].size(), 1u);

  // Data 90 s or more ago gives a presence without route.
  clock_.advance(40000);
  json later = frame(140000);
  // The age is 140000 - 50000 = 90000 ms, exactly the limit, which already counts as too old.
  later["lastRx"] = {{"b", kNative + 50000}};
  observe(later);
  EXPECT_EQ(entry("live")->body["presence"].dump(), R"({"at":1700000140000})");
}

TEST_F(TelemetryTest, TheFirstEngineEventIsSent) {
  json f = frame();
  // Zero is a valid sequence number, so the journal must tell "nothing written yet" from "written
  // up to 0"; starting its mark at 0 would lose this event.
  f["routeEvents"] = {{{"seq", 0}, {"at", kNative}, {"phase", "tunnel_started"}}};
  observe(f);
  auto events = entry("e0");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->body["events"][0]["seq"], 0);
  // Not written again with the next frame.
  clock_.advance(1000);
  f["nativeTime"] = kNative + 1000;
  // One second later the presence is throttled too, so an unchanged count of writes proves that
  // the event was not stored again.
  const int before = prefs_.writes;
  observe(f);
  EXPECT_EQ(prefs_.writes, before);
}

TEST_F(TelemetryTest, HourRowsKeepTheirFirstDueTime) {
  // The issue time is 800 s into this hour.
  const int64_t hour = 1699999200;  // the start of the hour before the issue time
  json f = frame();
  // offset = 1700000000000 - 50000000 ms = 472208.3 h, so the shift is 472208 hours.
  f["hourly"] = {{{"hour", hour - 3600 * 472208}, {"rx", 10}, {"tx", 20}, {"tag", "a"}},
                 {{"hour", hour - 3600 * 472208}, {"rx", 1}, {"tx", 2}},
                 {{"hour", hour - 3600 * 472208}, {"rx", 1}, {"tx", 2}, {"tag", "zz"}},
                 {{"hour", hour - 3600 * 472210}, {"rx", 1}, {"tx", 2}},
                 {{"hour", hour + 3600 - 3600 * 472208}, {"rx", 1}, {"tx", 2}}};
  // Row hours are moved by whole hours so that they stay on hour boundaries: 50400 + 472208 * 3600
  // = 1699999200. The first two rows share that hour and go into one entry, the one without a tag
  // having no routeId; the third is dropped for its unknown tag.
  observe(f);
  auto rows = entry("h" + std::to_string(hour));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->body["hours"].dump(), R"([{"routeId":")" + kR1 +
                                            R"(","hour":1699999200,"rx":10,"tx":20},)"
                                            R"({"hour":1699999200,"rx":1,"tx":2}])");
  // A new hour entry waits 15 minutes from its first write before it may be uploaded.
  EXPECT_EQ(rows->due, 1700000000000 + 900000);
  // The hour that ended before the attempt began, and the one not yet begun, are left out.
  EXPECT_EQ(prefs_.keysWithPrefix(reportKey_ + "/h").size(), 1u);

  clock_.advance(60000);
  f["nativeTime"] = kNative + 60000;
  f["hourly"][0]["rx"] = 11;
  // Replaces the rows and the queued time but keeps the due time. If each frame moved it, an hour
  // that is still growing would be put off again and again.
  observe(f);
  rows = entry("h" + std::to_string(hour));
  EXPECT_EQ(rows->body["hours"][0]["rx"], 11);
  EXPECT_EQ(rows->due, 1700000000000 + 900000);
  EXPECT_EQ(rows->queued, 1700000060000);
}

TEST_F(TelemetryTest, CloseWritesTheEndAndMakesHoursDue) {
  const int64_t hour = 1699999200;
  json f = frame();
  f["hourly"] = {{{"hour", hour - 3600 * 472208}, {"rx", 10}, {"tx", 20}}};
  observe(f);
  // close() gets no frame, so its time comes from the anchored clock: five seconds past the issue
  // time.
  clock_.advance(5000);
  run(telemetry_->close(auth_, connection_));
  EXPECT_EQ(entry("live")->body.dump(),
            R"({"engine":"ep-1","receipt":"rc-1","presence":{"at":1700000005000,"closed":true},)"
            R"("events":[{"seq":9007199254740991,"phase":"disconnected","at":1700000005000}]})");
  // The run is over and the rows can no longer grow, so they do not wait out the 15 minutes.
  EXPECT_EQ(entry("h" + std::to_string(hour))->due, 0);
  // Later frames of the same run are ignored; a closed report is not closed twice.
  clock_.advance(60000);
  // Even force does not get past a close; otherwise a late frame would show the engine as present
  // again.
  observe(frame(65000), true);
  EXPECT_TRUE(entry("live")->body["presence"]["closed"]);
  // Counting writes catches a rewrite with equal content, which comparing the entry would miss.
  const int before = prefs_.writes;
  run(telemetry_->close(auth_, connection_));
  EXPECT_EQ(prefs_.writes, before);
  // Another receipt's close does nothing.
  auto other = connection_;
  other.failureReceipt = "rc-2";
  run(telemetry_->close(auth_, other));
  EXPECT_EQ(prefs_.writes, before);
}

TEST_F(TelemetryTest, UploadLiveFirstAndDeletes) {
  // Drops the fixture's 500, so that the three answers below are the ones the uploads get.
  script_.clear();
  on(kEngine, {reply(204), reply(403, R"({"detail":"invalid_dovi_engine_report"})"),
               reply(422, R"({"detail":"invalid_dovi_engine_report"})")});
  // Entries are written here as raw text, which also fixes the stored format: due, queued and
  // body.
  const std::string now = std::to_string(clock_.wallMs());
  prefs_.setString("dovi_engine_5_old/e3", R"({"due":0,"queued":)" + now + R"(,"body":{"n":1}})");
  prefs_.setString("dovi_engine_5_old/h1", R"({"due":0,"queued":)" + now + R"(,"body":{"n":2}})");
  prefs_.setString("dovi_engine_5_old/live", R"({"due":0,"queued":)" + now + R"(,"body":{"n":3}})");
  prefs_.setString("dovi_engine_5_old/h2", R"({"due":)" + std::to_string(clock_.wallMs() + 1) +
                                               R"(,"queued":)" + now + R"(,"body":{"n":4}})");
  prefs_.setString("dovi_engine_6_x/live", R"({"due":0,"queued":)" + now + R"(,"body":{"n":5}})");
  // One pass sends three entries. The 204 confirms its entry, and the 403 and 422 with this detail
  // reject theirs for good, so all three are deleted.
  run(telemetry_->flush(auth_));
  auto requests = sent(kEngine);
  ASSERT_EQ(requests.size(), 3u);
  // The live entry goes first although it was stored after the other two due ones.
  EXPECT_EQ(*requests[0].request.body, R"({"n":3})");
  EXPECT_EQ(requests[0].request.headers.get("Authorization"), "Bearer " + auth_.accessToken);
  EXPECT_EQ(requests[0].request.options.get(net::kAccountId), 5);
  // "h2" is due one millisecond from now and stays. Account 6's entry is due, but a pass for
  // account 5 does not touch it.
  EXPECT_EQ(prefs_.keysWithPrefix("dovi_engine_5_"),
            std::vector<std::string>{"dovi_engine_5_old/h2"});
  EXPECT_TRUE(prefs_.contains("dovi_engine_6_x/live"));
}

TEST_F(TelemetryTest, BackoffClamps) {
  // Status, retry-after header and expected wait in seconds. The wait is held between 15 and
  // 86400: 5 becomes 15, 200000 becomes 86400, and 120 stays. A missing or unreadable header gives
  // 30.
  const std::tuple<int, std::optional<std::string>, int64_t> cases[] = {
      {500, "5", 15},    {500, "200000", 86400},  {500, std::nullopt, 30},
      {429, "120", 120}, {403, std::nullopt, 30}, {422, "x", 30}};
  for (const auto& [status, header, seconds] : cases) {
    // The backoff lives in the object and the clock stands still, so each row needs a new one; a
    // shared one would still be waiting and send nothing.
    auto telemetry = DoviEngineTelemetry::create({client_, &prefs_, &clock_});
    script_.clear();
    std::vector<std::pair<std::string, std::string>> headers;
    if (header) headers.push_back({"retry-after", *header});
    // The detail differs from the one that rejects a report, so here 403 and 422 are treated as
    // passing failures and the entry is kept.
    on(kEngine, {reply(status, R"({"detail":"other"})", headers)});
    prefs_.setString("dovi_engine_5_k/live",
                     R"({"due":0,"queued":)" + std::to_string(clock_.wallMs()) + R"(,"body":{}})");
    run(telemetry->flush(auth_));
    EXPECT_EQ(telemetry->backoffUntil(), clock_.wallMs() + seconds * 1000) << status;
    EXPECT_TRUE(prefs_.contains("dovi_engine_5_k/live"));
    // The second flush falls inside the backoff and must not send anything.
    const size_t n = sent(kEngine).size();
    run(telemetry->flush(auth_));
    EXPECT_EQ(sent(kEngine).size(), n);
  }
  // A failure of the request itself backs off 30 s.
  auto telemetry = DoviEngineTelemetry::create({client_, &prefs_, &clock_});
  script_.clear();
  on(kEngine, {test::Outcome::fail(net::HttpErrorKind::connectionError)});
  // The entry left by the last row is still stored and gives this pass something to send.
  run(telemetry->flush(auth_));
  EXPECT_EQ(telemetry->backoffUntil(), clock_.wallMs() + 30000);
}

TEST_F(TelemetryTest, OldAndUnreadableEntriesAreDropped) {
  script_.clear();
  on(kEngine, {reply(500)});
  // The limit is 1209600000 ms, 14 days. An entry exactly that old is dropped, and one a
  // millisecond younger is kept.
  const int64_t now = clock_.wallMs();
  prefs_.setString("dovi_engine_5_a/live",
                   R"({"due":0,"queued":)" + std::to_string(now - 1209600000) + R"(,"body":{}})");
  // Valid JSON with a due time of the wrong type counts as unreadable, just like the broken text
  // below.
  prefs_.setString("dovi_engine_5_b/live", R"({"due":"soon","queued":1,"body":{}})");
  prefs_.setString("dovi_engine_5_c/live", "{broken");
  prefs_.setString("dovi_engine_5_d/live",
                   R"({"due":0,"queued":)" + std::to_string(now - 1209599999) + R"(,"body":{}})");
  run(telemetry_->flush(auth_));
  EXPECT_EQ(prefs_.keysWithPrefix("dovi_engine_5_"),
            std::vector<std::string>{"dovi_engine_5_d/live"});
  // The dropped entries cost no request. The one request is for "d", and its 500 leaves the entry
  // in place.
  EXPECT_EQ(sent(kEngine).size(), 1u);
}

TEST_F(TelemetryTest, WriteBetweenReadAndDeleteSurvives) {
  script_.clear();
  // The answer arrives only after 1000 ms, which leaves time to write during the upload; the next
  // line turns its status into 204.
  on(kEngine, {test::Outcome::ok("", 1000)});
  script_["/v1" + kEngine].front().response.status = 204;
  observe(frame());
  // The upload of the first write is in flight; a forced frame rewrites the entry meanwhile.
  EXPECT_TRUE(telemetry_->flushing());
  clock_.advance(500);
  // Replaces the entry while its older text is on the way.
  observe(frame(500), true);
  // At 1100 ms the 204 has arrived. The delete that follows it must spare an entry whose text has
  // changed since it was read, or the newer presence would be lost unsent.
  clock_.advance(600);
  EXPECT_FALSE(telemetry_->flushing());
  auto live = entry("live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->body["presence"]["at"], 1700000000500);
}

}  // namespace
}  // namespace vesk
