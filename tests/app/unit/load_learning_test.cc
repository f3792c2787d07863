/*
 * Checks how load events reported by the engine turn into stored outcomes, route hints and
 * uploads. LoadOutcome and LoadDirectory are tested directly first: parsing limits, the hint's
 * lifetime, the stored form and the choice of tags. The LoadLearning tests then run a Rig with a
 * virtual clock, in-memory preferences and scripted HTTP answers. Their usual order is sign in,
 * ask for a profile, then observe frames, because the profile call hands over the directory and
 * the ticket that the later observe calls depend on.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/api_fakes.h"
#include "app/settled.h"
#include "common/hash.h"
#include "common/json_read.h"
#include "core/async/scheduler.h"
#include "core/net/http_client.h"
#include "core/platform/memory_prefs.h"
#include "features/android_auto/adaptive/load_learning.h"
#include "features/android_auto/adaptive/load_outcome.h"
#include "support/engine_load_frame.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::Outcome;

// The virtual clock starts here, in milliseconds; event times and expected deadlines are offsets
// from it.
constexpr int64_t kNow = 1'700'000'000'000;
// The revision, route IDs and context are 24 lower-case hex characters. Parsing checks this form,
// so a replacement value must keep it.
const std::string kRev = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kNl = "111111111111111111111111";
const std::string kDe = "222222222222222222222222";
const std::string kCtx = "cccccccccccccccccccccccc";
// Exactly 32 characters, which is long enough to be kept; ShortTicketIsNotKept cuts off one and
// expects it to be refused.
const std::string kTicket = "abcdefghijklmnopqrstuvwxyz012345";

// Maps the tags used by the engine, "nl-1" and "de-1", to the route IDs used in uploads and hints.
// The events below name tags, so most expectations also check this translation.
json meta() {
  return json::parse(R"({"veskLoadQuality":true,"veskRouteRevision":")" + kRev +
                     R"(","veskRoutes":{"nl-1":{"routeId":")" + kNl +
                     R"(","tech":"vless"},"de-1":{"routeId":")" + kDe +
                     R"(","tech":"hysteria2"}}})");
}

// Dereferences the parse result unchecked, so meta() has to stay a document that LoadDirectory
// accepts.
LoadDirectory directory() { return *LoadDirectory::parse(meta()); }

// Builds distinct version-4 UUIDs from a number, for example 10 gives
// "0000000a-0000-4000-8000-000000000000". The fixed 4 and 8 are the version and variant digits;
// IDs of another version are refused. The text is 36 characters plus the terminator, so it fits
// the buffer.
std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

// A valid event on nl-1 with a confirmed 500 bps. "switched" also needs the alternative it moved
// to, so that is added here with 900 bps; for other outcomes the caller edits the result.
json event(const std::string& id, int64_t at, const std::string& outcome = "kept") {
  json e = {{"id", id},           {"at", at},
            {"route", "nl-1"},    {"tech", "vless"},
            {"passive_bps", 10},  {"confirmed_before_bps", 500},
            {"outcome", outcome}, {"direction", "down"},
            {"network", "wifi"},  {"networkContext", kCtx}};
  if (outcome == "switched")
    e["alternative"] = {{"route", "de-1"}, {"tech", "hysteria2"}, {"bps", 900}};
  return e;
}

// Each row changes one valid event, so a refusal comes from that change alone. Clock skew is
// allowed up to and including 120 s ahead. A passive rate of 0 is a valid reading, but a confirmed
// rate must be above 0. The outcome also limits the other fields: a switch must name a different
// route, and a failure may not carry a confirmed rate.
TEST(LoadOutcome, ParseRulesForEngineEvents) {
  const LoadDirectory d = directory();
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as given", [](json&) {}, true},
      {"version-1 id", [](json& e) { e["id"] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"; }, false},
      {"121 s ahead", [](json& e) { e["at"] = kNow + 121'000; }, false},
      {"119 s ahead", [](json& e) { e["at"] = kNow + 119'000; }, true},
      {"120 s ahead", [](json& e) { e["at"] = kNow + 120'000; }, true},
      {"8 days old", [](json& e) { e["at"] = kNow - 8 * 86'400'000LL; }, false},
      {"tech differs from the directory", [](json& e) { e["tech"] = "hysteria2"; }, false},
      {"tag unknown", [](json& e) { e["route"] = "xx-1"; }, false},
      {"passive 0", [](json& e) { e["passive_bps"] = 0; }, true},
      {"confirmed 0", [](json& e) { e["confirmed_before_bps"] = 0; }, false},
      {"bps 1e11 + 1", [](json& e) { e["confirmed_before_bps"] = 100000000001LL; }, false},
      {"switched to the same route",
       [](json& e) {
         e["outcome"] = "switched";
         e["alternative"] = {{"route", "nl-1"}, {"tech", "vless"}, {"bps", 5}};
       },
       false},
      {"failed with confirmed and alternative with bps",
       [](json& e) {
         e["outcome"] = "failed";
         e["alternative"] = {{"route", "de-1"}, {"tech", "hysteria2"}, {"bps", 5}};
       },
       false},
      {"failed with confirmed, no alternative", [](json& e) { e["outcome"] = "failed"; }, false},
      {"failed with nothing",
       [](json& e) {
         e["outcome"] = "failed";
         e.erase("confirmed_before_bps");
       },
       true},
      {"context not hex", [](json& e) { e["networkContext"] = "CCCCCCCCCCCCCCCCCCCCCCCC"; }, false},
      {"network unknown", [](json& e) { e["network"] = "lte"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh event for each row, so that one row's edits never reach the next.
    json e = event(uuid(1), kNow);
    c.change(e);
    EXPECT_EQ(LoadOutcome::parse(e, kRev, kNow, false, &d).has_value(), c.accepted) << c.name;
  }
  auto o = LoadOutcome::parse(event(uuid(1), kNow, "switched"), kRev, kNow, false, &d);
  ASSERT_TRUE(o);
  // The body to upload carries route IDs in place of tags and leaves out the time and the network
  // context. Parsing the dump again makes the comparison ignore key order.
  EXPECT_EQ(json::parse(o->body().dump()),
            json::parse(R"({"id":")" + uuid(1) +
                        R"(","network":"wifi","direction":"down","route":")" + kNl +
                        R"(","tech":"vless","passive_bps":10,"confirmed_before_bps":500,)"
                        R"("alternative":{"route":")" +
                        kDe + R"(","tech":"hysteria2","bps":900},"outcome":"switched"})"));
  // Key order is checked on its own: the body keeps insertion order, whereas a sorted JSON object
  // would begin with "alternative".
  EXPECT_EQ(o->body().begin().key(), "id");
}

// A hint points at the route that carried the load at the end: nl-1 with 500 bps when it was kept,
// de-1 with 900 bps after a switch.
TEST(LoadOutcome, HintsLiveSixHoursAndNameTheRouteCarried) {
  const LoadDirectory d = directory();
  auto kept = LoadOutcome::parse(event(uuid(1), kNow), kRev, kNow, false, &d);
  ASSERT_TRUE(kept);
  // One minute before the six hours are over the hint still exists; at exactly six hours it is
  // gone.
  EXPECT_TRUE(kept->hint(d, kNow + (5 * 60 + 59) * 60'000LL));
  EXPECT_FALSE(kept->hint(d, kNow + 6 * 3'600'000LL));
  // The deadline is in seconds while the event time is in milliseconds: 1,700,000,000 plus 21,600
  // gives 1700021600.
  EXPECT_EQ(json::parse(kept->hint(d, kNow)->dump()),
            json::parse(R"({"revision":")" + kRev + R"(","networkContext":")" + kCtx +
                        R"(","routeId":")" + kNl +
                        R"(","until":1700021600,"bps":500,"direction":"down"})"));

  auto switched = LoadOutcome::parse(event(uuid(2), kNow, "switched"), kRev, kNow, false, &d);
  auto hint = switched->hint(d, kNow);
  ASSERT_TRUE(hint);
  EXPECT_EQ((*hint)["routeId"], kDe);
  EXPECT_EQ((*hint)["bps"], 900);

  // A hint applies to one network context, so an outcome without a context is still parsed but
  // yields no hint.
  json noContext = event(uuid(3), kNow);
  noContext.erase("networkContext");
  EXPECT_FALSE(LoadOutcome::parse(noContext, kRev, kNow, false, &d)->hint(d, kNow));
}

TEST(LoadOutcome, StoredRowsRoundTripAndTagsAreDropped) {
  const LoadDirectory d = directory();
  auto o = LoadOutcome::parse(event(uuid(1), kNow), kRev, kNow, false, &d);
  o->acknowledge();
  // The row goes through text as it would in the preferences, and both the acknowledgement and the
  // body have to survive that.
  json row = json::parse(o->stored().dump());
  EXPECT_EQ(row["ack"], true);
  EXPECT_EQ(row["context"], kCtx);
  auto back = LoadOutcome::fromStorage(row, kNow);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->acknowledged());
  EXPECT_EQ(back->body(), o->body());
  // A tag in place of the route ID makes the row unreadable. Stored rows hold only IDs, which do
  // not depend on a directory's tag names.
  row["body"]["route"] = "nl-1";
  EXPECT_FALSE(LoadOutcome::fromStorage(row, kNow));
  row = json::parse(o->stored().dump());
  // Age is checked again on loading, so a row that was valid when written is dropped eight days
  // later.
  EXPECT_FALSE(LoadOutcome::fromStorage(row, kNow + 8 * 86'400'000LL));
}

TEST(LoadDirectory, ParseAndPreferredTags) {
  json m = meta();
  EXPECT_TRUE(LoadDirectory::parse(m));
  m["veskLoadQuality"] = false;
  EXPECT_FALSE(LoadDirectory::parse(m));
  m = meta();
  // The two routes from meta() plus 510 make 512, the largest directory accepted. One more refuses
  // the whole document instead of cutting it short.
  for (int i = 0; i < 510; ++i)
    m["veskRoutes"]["t" + std::to_string(i)] = {{"routeId", kNl}, {"tech", "vless"}};
  EXPECT_TRUE(LoadDirectory::parse(m));  // 512 entries
  m["veskRoutes"]["one-more"] = {{"routeId", kNl}, {"tech", "vless"}};
  EXPECT_FALSE(LoadDirectory::parse(m));

  // Wraps a routes object in an otherwise valid document and returns the tag chosen for each route
  // ID.
  auto tags = [](const char* routes) {
    return LoadDirectory::
        parse(json::parse(
                  R"({"veskLoadQuality":true,"veskRouteRevision":"aaaaaaaaaaaaaaaaaaaaaaaa","veskRoutes":)" +
                  std::string(routes) + "}"))
            ->preferredTags();
  };
  // Two tags may share one route ID, but the map holds a single tag for each. Here "b" wins over
  // "last-a"; between "last-b" and "last-a" it is "last-a", although the text lists it second.
  EXPECT_EQ(
      tags(
          R"({"last-a":{"routeId":"111111111111111111111111","tech":"vless"},"b":{"routeId":"111111111111111111111111","tech":"vless"}})"),
      (std::map<std::string, std::string>{{kNl, "b"}}));
  EXPECT_EQ(
      tags(
          R"({"last-b":{"routeId":"111111111111111111111111","tech":"vless"},"last-a":{"routeId":"111111111111111111111111","tech":"vless"}})"),
      (std::map<std::string, std::string>{{kNl, "last-a"}}));
  // One malformed route ID refuses the entire directory, not just its own entry.
  EXPECT_FALSE(LoadDirectory::parse(json::parse(
      R"({"veskLoadQuality":true,"veskRouteRevision":"aaaaaaaaaaaaaaaaaaaaaaaa","veskRoutes":{"x":{"routeId":"1","tech":"vless"}}})")));
}

// The learner holds pointers to prefs and scheduler, and members are destroyed in reverse order,
// so learning stays last. The adapter's callback captures this, so a Rig must not be copied or
// moved.
struct Rig {
  VirtualScheduler scheduler{kNow};
  MemoryPrefs prefs;
  std::vector<Outcome> answers;
  std::shared_ptr<test::ScriptedAdapter> adapter;
  std::unique_ptr<LoadLearning> learning;

  Rig() {
    adapter = std::make_shared<test::ScriptedAdapter>(scheduler, [this](const net::HttpRequest&) {
      // With no scripted answer left, the server accepts the request but acknowledges nothing, so
      // the outcomes stay unsent and a retry remains due.
      if (answers.empty()) return Outcome::ok(R"({"acknowledged":[]})");
      Outcome o = answers.front();
      answers.erase(answers.begin());
      return o;
    });
    learning = std::make_unique<LoadLearning>(
        LoadLearning::Ports{net::HttpClient::create(adapter, {.baseUrl = "https://api.test/v1"}),
                            &prefs, &scheduler, nullptr});
  }
  void signIn(int64_t account) { learning->session(QualitySession{account, "a.b.c"}); }
  // Passes the directory and ticket to the learner and returns its hints. Dumping and parsing
  // turns them into plain json, which compares without regard to key order. Passing no ticket
  // keeps a test free of uploads.
  std::vector<json> profile(int64_t account = 7, std::optional<std::string> ticket = kTicket) {
    auto hints = test::settled(learning->profile(account, directory(), ticket));
    std::vector<json> out;
    for (auto& h : hints) out.push_back(json::parse(h.dump()));
    return out;
  }
  void observe(json frame, int64_t account = 7) {
    test::settled(learning->observe(account, frame));
  }
  size_t uploads() const { return adapter->log.size(); }
};

// Wraps events as an engine frame of the current revision. The epoch names the engine run; tests
// that switch accounts have to set it themselves, since the learner remembers which run belonged
// to the previous account.
json frame(std::vector<json> events, const std::string& epoch = "e1") {
  return {{"loadEvents", events}, {"epoch", epoch}, {"routeRevision", kRev},
          {"rxBytes", 0},         {"txBytes", 0},   {"routes", json::array()}};
}

TEST(LoadLearning, EngineFrameBecomesOutcomesAndHints) {
  Rig rig;
  rig.signIn(7);
  EXPECT_TRUE(rig.profile().empty());
  rig.observe(json::parse(test::kEngineLoadFrame));
  ASSERT_EQ(rig.learning->outcomes().size(), 3u);
  // Tests that expect hints from fresh outcomes call this between observe() and the next
  // profile(); keep that order.
  rig.learning->newConnection();
  auto hints = rig.profile();
  ASSERT_EQ(hints.size(), 2u);
  // Newest first: the switched "up" outcome names the alternative.
  EXPECT_EQ(hints[0]["routeId"], kDe);
  EXPECT_EQ(hints[0]["direction"], "up");
  EXPECT_EQ(hints[1]["routeId"], kNl);
  auto stored = json::parse(*rig.prefs.getString("vesk_load_outcomes_v1"));
  // The owner is stored as a hash of "load/7", not as the plain account number, and is compared on
  // loading.
  EXPECT_EQ(stored["owner"], qualityId("load/7"));
  EXPECT_EQ(stored["rows"].size(), 3u);
}

TEST(LoadLearning, FramesOfAnotherRevisionOrTheStaleEpochAreIgnored) {
  Rig rig;
  rig.signIn(7);
  rig.profile();
  json f = frame({event(uuid(1), kNow)});
  // Only the revision differs from a good frame, so neither an outcome nor an upload may result
  // from it.
  f["routeRevision"] = "bbbbbbbbbbbbbbbbbbbbbbbb";
  rig.observe(f);
  EXPECT_TRUE(rig.learning->outcomes().empty());
  EXPECT_EQ(rig.uploads(), 0u);
  rig.observe(frame({event(uuid(1), kNow)}, "run-1"));
  EXPECT_EQ(rig.learning->outcomes().size(), 1u);

  rig.signIn(8);
  rig.profile(8);
  // The event is later than the account switch, yet it is refused: "run-1" was already running for
  // account 7, and its measurements may not pass to account 8.
  rig.observe(frame({event(uuid(2), kNow + 1)}, "run-1"), 8);
  EXPECT_TRUE(rig.learning->outcomes().empty());
  // Measured before the switch: not the new account's.
  rig.observe(frame({event(uuid(3), kNow - 1), event(uuid(2), kNow + 1)}, "run-2"), 8);
  ASSERT_EQ(rig.learning->outcomes().size(), 1u);
  EXPECT_EQ(rig.learning->outcomes()[0].id(), uuid(2));
}

TEST(LoadLearning, LooksAtTheLast24EventsAndKeeps96) {
  Rig rig;
  rig.signIn(7);
  // Without a ticket nothing is uploaded, so the counts below depend on storage alone.
  rig.profile(7, std::nullopt);
  std::vector<json> events;
  for (int i = 0; i < 30; ++i) events.push_back(event(uuid(i), kNow - 1000 + i));
  rig.observe(frame(events));
  auto kept = rig.learning->outcomes();
  ASSERT_EQ(kept.size(), 24u);
  // Of the events 0 to 29 only the last 24 are looked at, so the oldest kept is number 6.
  EXPECT_EQ(kept.front().id(), uuid(6));

  // Three batches of 24 add 72 to the 24 already kept, which fills the limit of 96 exactly. Each
  // batch stays within the 24 events read from one frame, and its IDs start at 100 so that none
  // repeats.
  for (int batch = 0; batch < 3; ++batch) {
    events.clear();
    for (int i = 0; i < 24; ++i) events.push_back(event(uuid(100 + batch * 24 + i), kNow + i));
    rig.observe(frame(events));
  }
  EXPECT_EQ(rig.learning->outcomes().size(), 96u);
  rig.observe(frame({event(uuid(999), kNow + 50)}));
  kept = rig.learning->outcomes();
  ASSERT_EQ(kept.size(), 96u);
  EXPECT_EQ(kept.front().id(), uuid(7));  // the oldest (uuid 6) went
  EXPECT_EQ(kept.back().id(), uuid(999));
}

TEST(LoadLearning, StoredOutcomesFollowTheirOwner) {
  struct Case {
    const char* name;
    std::string stored;
    size_t restored;
  };
  const LoadDirectory d = directory();
  json row =
      json::parse(LoadOutcome::parse(event(uuid(1), kNow), kRev, kNow, false, &d)->stored().dump());
  auto doc = [&](const std::string& owner) {
    return json({{"owner", owner}, {"rows", json::array({row})}}).dump();
  };
  std::string padded = doc(qualityId("load/7"));
  // The spaces go in front of the closing brace, so the document remains valid JSON and only its
  // length decides. 196608 characters are accepted, one more is not.
  padded.insert(padded.size() - 1, std::string(196609 - padded.size(), ' '));
  std::string fits = doc(qualityId("load/7"));
  fits.insert(fits.size() - 1, std::string(196608 - fits.size(), ' '));
  const std::vector<Case> cases = {
      {"own", doc(qualityId("load/7")), 1},
      {"another account's", doc(qualityId("load/8")), 0},
      {"not JSON", "{", 0},
      {"196608 characters", fits, 1},
      {"196609 characters", padded, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.prefs.setString("vesk_load_outcomes_v1", c.stored);
    rig.signIn(7);
    EXPECT_EQ(rig.learning->outcomes().size(), c.restored) << c.name;
    // A document that is refused is also removed, so another owner's rows or broken text do not
    // stay in the preferences.
    EXPECT_EQ(rig.prefs.contains("vesk_load_outcomes_v1"), c.restored > 0) << c.name;
  }

  // An account switch removes the document before the new account reads it.
  Rig rig;
  rig.prefs.setString("vesk_load_outcomes_v1", doc(qualityId("load/7")));
  rig.signIn(7);
  // A new token for the same account is not a switch, so the outcomes remain.
  rig.learning->session(QualitySession{7, "new.access.token"});
  EXPECT_EQ(rig.learning->outcomes().size(), 1u);
  rig.signIn(8);
  EXPECT_TRUE(rig.learning->outcomes().empty());
  EXPECT_FALSE(rig.prefs.contains("vesk_load_outcomes_v1"));
  rig.learning->session(std::nullopt);
  EXPECT_FALSE(rig.prefs.contains("vesk_load_outcomes_v1"));
}

Outcome withRetryAfter(int status, const char* value) {
  Outcome o = Outcome::status(status);
  o.response.headers.set("retry-after", value);
  return o;
}

// Each row gives one answer to the first upload and then finds the moment of the second. Thirty
// seconds is the floor: a retry-after of 0 is raised to it and 120 is used as given. After 403,
// 404 or 409 no retry is scheduled.
TEST(LoadLearning, UploadBackoffs) {
  struct Case {
    const char* name;
    Outcome answer;
    // Seconds until the next try; 0: no timer (the ticket was dropped or outlived).
    int64_t nextTryS;
  };
  const std::vector<Case> cases = {
      {"empty acknowledgement", Outcome::ok(R"({"acknowledged":[]})"), 30},
      {"403", Outcome::status(403), 0},
      {"404", Outcome::status(404), 0},
      {"409", Outcome::status(409), 0},
      {"503 retry-after 0", withRetryAfter(503, "0"), 30},
      {"503 retry-after 120", withRetryAfter(503, "120"), 120},
      {"503 retry-after beyond the ticket", withRetryAfter(503, "900"), 0},
      {"503 without retry-after", Outcome::status(503), 30},
      {"network failure", Outcome::fail(net::HttpErrorKind::connectionError), 30},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.signIn(7);
    // This answer is not used, because the profile call has nothing to send; the row's own answer
    // replaces it before the event arrives.
    rig.answers = {Outcome::ok(R"({"acknowledged":[]})")};
    rig.profile();  // nothing to send yet
    EXPECT_EQ(rig.uploads(), 0u) << c.name;
    rig.answers = {c.answer};
    rig.observe(frame({event(uuid(1), kNow)}));
    ASSERT_EQ(rig.uploads(), 1u) << c.name;
    const auto& sent = rig.adapter->log[0].request;
    EXPECT_EQ(sent.url, "https://api.test/v1/auto/quality/load") << c.name;
    EXPECT_EQ(sent.headers.get("Authorization"), "Bearer a.b.c") << c.name;
    auto body = json::parse(*sent.body);
    EXPECT_EQ(body["ticket"], kTicket);
    EXPECT_EQ(body["events"][0]["id"], uuid(1));
    if (c.nextTryS == 0) {
      // No pending timer means that no later clock step could start another upload, so there is no
      // need to advance and look.
      EXPECT_EQ(rig.scheduler.pendingCount(), 0u) << c.name;
      continue;
    }
    // Checks both sides of the deadline: for 30 s nothing may happen at 29,999 ms, and the second
    // upload must come at 30,000 ms.
    rig.scheduler.advance(c.nextTryS * 1000 - 1);
    EXPECT_EQ(rig.uploads(), 1u) << c.name;
    rig.scheduler.advance(1);
    EXPECT_EQ(rig.uploads(), 2u) << c.name;
  }
}

TEST(LoadLearning, AcknowledgedOutcomesAreNotSentAgain) {
  Rig rig;
  rig.signIn(7);
  rig.profile();
  rig.answers = {Outcome::ok(R"({"acknowledged":[")" + uuid(1) + R"("]})")};
  rig.observe(frame({event(uuid(1), kNow), event(uuid(2), kNow)}));
  ASSERT_EQ(rig.uploads(), 1u);
  rig.answers = {Outcome::ok(R"({"acknowledged":[")" + uuid(2) + R"("]})")};
  // An answer that acknowledges part of the batch leads to the next upload after one second, not
  // after the 30 s that follow an empty acknowledgement. Only the event still open is sent.
  rig.scheduler.advance(1000);
  ASSERT_EQ(rig.uploads(), 2u);
  auto body = json::parse(*rig.adapter->log[1].request.body);
  ASSERT_EQ(body["events"].size(), 1u);
  EXPECT_EQ(body["events"][0]["id"], uuid(2));
  // With both outcomes acknowledged, a further minute brings no request, although the rows stay in
  // storage with their mark.
  rig.scheduler.advance(60'000);
  EXPECT_EQ(rig.uploads(), 2u);
  auto stored = json::parse(*rig.prefs.getString("vesk_load_outcomes_v1"));
  EXPECT_EQ(stored["rows"][0]["ack"], true);
}

TEST(LoadLearning, AnUploadCarriesAtMostEightEvents) {
  Rig rig;
  rig.signIn(7);
  rig.profile();
  std::vector<json> events;
  for (int i = 0; i < 10; ++i) events.push_back(event(uuid(i), kNow - 100 + i));
  rig.observe(frame(events));
  ASSERT_EQ(rig.uploads(), 1u);
  auto sent = json::parse(*rig.adapter->log[0].request.body)["events"];
  ASSERT_EQ(sent.size(), 8u);
  // The batch takes the oldest events first: numbers 0 to 7 go out, while 8 and 9 wait for a later
  // upload.
  EXPECT_EQ(sent[7]["id"], uuid(7));
}

TEST(LoadLearning, ShortTicketIsNotKept) {
  Rig rig;
  rig.signIn(7);
  rig.profile(7, kTicket.substr(1));
  rig.observe(frame({event(uuid(1), kNow)}));
  // The frame is still learned from; only the upload and the global hints need a ticket of full
  // length.
  EXPECT_EQ(rig.learning->outcomes().size(), 1u);
  EXPECT_EQ(rig.uploads(), 0u);
  EXPECT_TRUE(test::settled(rig.learning->globalHints(7, directory(), kTicket.substr(1))).empty());
}

TEST(LoadLearning, OneHintPerContextAndDirection) {
  Rig rig;
  rig.signIn(7);
  rig.profile();
  json older = event(uuid(1), kNow - 5000);
  json newer = event(uuid(2), kNow - 1000);
  // Both events share context and direction, so a single hint remains. The different rate shows
  // which one won: 777 from the newer event, not the 500 of the older.
  newer["confirmed_before_bps"] = 777;
  rig.observe(frame({older, newer}));
  rig.learning->newConnection();
  auto hints = rig.profile();
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0]["bps"], 777);
}

}  // namespace
}  // namespace vesk
