/*
 * Checks how LoadProbeHints asks the server for routes worth probing and when it may ask again. A
 * round is two requests, one for each direction, so the tests count rounds through the number of
 * logged requests. The Rig supplies the link's transport and the HTTP answers, both of which a
 * test can change between reads. Three limits act together: a cached round for the same kind of
 * network, a cooldown between rounds and a cap for each hour.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/api_fakes.h"
#include "app/settled.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/net/http_client.h"
#include "features/android_auto/adaptive/load_probe_hints.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::Outcome;

constexpr int64_t kNow = 1'700'000'000'000;
const std::string kNl = "111111111111111111111111";
const std::string kDe = "222222222222222222222222";
const std::string kTicket = "abcdefghijklmnopqrstuvwxyz012345";

// Entries from the server are matched against these two route IDs; one that names any other ID is
// skipped.
LoadDirectory directory() {
  return *LoadDirectory::parse(json::parse(
      R"({"veskLoadQuality":true,"veskRouteRevision":"aaaaaaaaaaaaaaaaaaaaaaaa","veskRoutes":{"nl-1":{"routeId":")" +
      kNl + R"(","tech":"vless"},"de-1":{"routeId":")" + kDe + R"(","tech":"hysteria2"}}})"));
}

// Four entries, two of them usable: down from nl to de, and up from de to nl. The network is a
// parameter because it has to agree with the link's transport.
std::string answer(const std::string& network) {
  // A same-route entry and an unknown route come first and are skipped.
  return R"({"hints":[{"network":")" + network + R"(","direction":"down","route":")" + kNl +
         R"(","alternative":")" + kNl + R"("},{"network":")" + network +
         R"(","direction":"down","route":")" + kNl +
         R"(","alternative":"333333333333333333333333"},{"network":")" + network +
         R"(","direction":"down","route":")" + kNl + R"(","alternative":")" + kDe +
         R"("},{"network":")" + network + R"(","direction":"up","route":")" + kDe +
         R"(","alternative":")" + kNl + R"("}]})";
}

struct Rig {
  VirtualScheduler scheduler{kNow};
  std::string transport = "wifi";
  std::function<Outcome(const net::HttpRequest&)> script;
  std::shared_ptr<test::ScriptedAdapter> adapter;
  std::unique_ptr<LoadProbeHints> hints;

  Rig() {
    // The default script builds its answer at request time, so it follows a later change of
    // transport.
    script = [this](const net::HttpRequest&) { return Outcome::ok(answer(transport)); };
    // The adapter calls through the script member and does not copy it, so a test may replace the
    // script after construction.
    adapter = std::make_shared<test::ScriptedAdapter>(
        scheduler, [this](const net::HttpRequest& r) { return script(r); });
    hints = std::make_unique<LoadProbeHints>(
        LoadProbeHints::Ports{net::HttpClient::create(adapter, {.baseUrl = "https://api.test/v1"}),
                              [this]() -> Task<QualityLink> {
                                // Asked again for the current link, so changing transport between
                                // two reads acts as a move to another network.
                                QualityLink link;
                                link.usable = true;
                                link.transport = transport;
                                link.linkId = "x";
                                co_return link;
                              },
                              &scheduler});
  }
  // Reads with fixed session, directory and ticket and returns plain json. A refused or failed
  // round appears as an empty list.
  std::vector<json> read() {
    auto got = test::settled(hints->read(QualitySession{7, "a.b.c"}, directory(), kTicket));
    std::vector<json> out;
    for (auto& h : got) out.push_back(json::parse(h.dump()));
    return out;
  }
  size_t requests() const { return adapter->log.size(); }
};

TEST(LoadProbeHints, ARoundGivesOneHintPerDirection) {
  Rig rig;
  auto got = rig.read();
  ASSERT_EQ(got.size(), 2u);
  // The hint expires 900 s after the read: 1,700,000,000 plus 900 gives 1700000900, in seconds.
  EXPECT_EQ(got[0], json::parse(R"({"fromId":")" + kNl + R"(","routeId":")" + kDe +
                                R"(","revision":"aaaaaaaaaaaaaaaaaaaaaaaa","network":"wifi",)"
                                R"("direction":"down","until":1700000900})"));
  EXPECT_EQ(got[1]["direction"], "up");
  // Both requests receive the same four entries, yet the result has one hint for each direction
  // and no duplicates.
  ASSERT_EQ(rig.requests(), 2u);
  const auto& first = rig.adapter->log[0].request;
  EXPECT_EQ(first.url, "https://api.test/v1/auto/quality/load/hints?direction=down&network=wifi");
  EXPECT_EQ(first.headers.get("X-VESK-Load-Ticket"), kTicket);
  EXPECT_EQ(first.headers.get("Authorization"), "Bearer a.b.c");
}

TEST(LoadProbeHints, OnlyTheFirst32EntriesAreRead) {
  // With 31 useless entries in front, the good one is the 32nd and is read. With 32 in front it is
  // the 33rd and is ignored, so skipped entries count towards the limit too.
  for (int skipped : {31, 32}) {
    Rig rig;
    json hints = json::array();
    for (int i = 0; i < skipped; ++i) {
      hints.push_back(
          {{"network", "wifi"}, {"direction", "down"}, {"route", kNl}, {"alternative", kNl}});
    }
    hints.push_back(
        {{"network", "wifi"}, {"direction", "down"}, {"route", kNl}, {"alternative", kDe}});
    rig.script = [&](const net::HttpRequest& r) {
      // The other direction gets an empty list, so the result depends only on the long one.
      if (r.url.find("direction=down") == std::string::npos) return Outcome::ok(R"({"hints":[]})");
      return Outcome::ok(json{{"hints", hints}}.dump());
    };
    EXPECT_EQ(rig.read().size(), skipped == 31 ? 1u : 0u) << skipped << " entries before";
  }
}

TEST(LoadProbeHints, TwoReadersShareOneRound) {
  Rig rig;
  // The delay keeps the round open while the second reader arrives; with an immediate answer the
  // cache could serve it instead. Both requests also finish within the same 100 ms, so they run
  // side by side.
  rig.script = [&rig](const net::HttpRequest&) { return Outcome::ok(answer(rig.transport), 100); };
  auto a = launch(rig.hints->read(QualitySession{7, "a.b.c"}, directory(), kTicket));
  auto b = launch(rig.hints->read(QualitySession{7, "a.b.c"}, directory(), kTicket));
  rig.scheduler.advance(100);
  ASSERT_TRUE(a.isCompleted() && b.isCompleted());
  EXPECT_EQ(a.peek()->size(), 2u);
  EXPECT_EQ(b.peek()->size(), 2u);
  EXPECT_EQ(rig.requests(), 2u);
}

TEST(LoadProbeHints, CacheCooldownAndTransportChange) {
  Rig rig;
  EXPECT_EQ(rig.read().size(), 2u);
  // 899 s is one second short of the 900 s a round stays valid, so the same hints come back
  // without a request.
  rig.scheduler.advance(899'000);
  EXPECT_EQ(rig.read().size(), 2u);  // cached
  EXPECT_EQ(rig.requests(), 2u);
  rig.transport = "ethernet";
  EXPECT_EQ(rig.read().size(), 2u);  // another network kind: asked again
  EXPECT_EQ(rig.requests(), 4u);
  rig.transport = "wifi";
  // The ethernet round ran at 899 s, so this is 1138 s: the first wifi round has expired and the
  // cooldown still holds. One second later, at 1139 s, the 240 s are over and a third round runs.
  rig.scheduler.advance(239'000);
  EXPECT_TRUE(rig.read().empty());  // within 240 s of the last round
  EXPECT_EQ(rig.requests(), 4u);
  rig.scheduler.advance(1'000);
  EXPECT_EQ(rig.read().size(), 2u);
  EXPECT_EQ(rig.requests(), 6u);
}

TEST(LoadProbeHints, A429ExtendsTheCooldown) {
  Rig rig;
  rig.script = [](const net::HttpRequest&) {
    Outcome o = Outcome::status(429);
    // Longer than the usual 240 s, so the wait that follows can only come from this header.
    o.response.headers.set("retry-after", "600");
    return o;
  };
  EXPECT_TRUE(rig.read().empty());
  rig.script = [&rig](const net::HttpRequest&) { return Outcome::ok(answer(rig.transport)); };
  // The empty round is cached for wifi; another network kind meets the cooldown.
  rig.transport = "ethernet";
  rig.scheduler.advance(599'000);
  EXPECT_TRUE(rig.read().empty());
  EXPECT_EQ(rig.requests(), 2u);
  // Exactly 600 s after the refused round the pause ends; a millisecond count below that, as at
  // 599 s, still gives an empty result with no request.
  rig.scheduler.advance(1'000);
  EXPECT_EQ(rig.read().size(), 2u);
  EXPECT_EQ(rig.requests(), 4u);
}

TEST(LoadProbeHints, FifteenRoundsAnHour) {
  Rig rig;
  // Failed rounds count towards the hourly cap as well, so a server in trouble is not asked more
  // often.
  rig.script = [](const net::HttpRequest&) { return Outcome::status(500); };
  // Each round on another network kind than the last, so no cached round answers.
  for (int round = 0; round < 15; ++round) {
    rig.transport = round % 2 ? "ethernet" : "wifi";
    EXPECT_TRUE(rig.read().empty());
    // Steps of exactly 240 s satisfy the cooldown, so rounds start at 0, 240 and so on up to 3360
    // s, and the loop leaves the clock at 3600 s.
    rig.scheduler.advance(240'000);
  }
  EXPECT_EQ(rig.requests(), 30u);
  // 15 rounds lie within the last hour (the first exactly 3600 s ago): the 16th is refused
  // without a request; a millisecond later the first has left the hour.
  rig.transport = "cellular";
  EXPECT_TRUE(rig.read().empty());
  EXPECT_EQ(rig.requests(), 30u);
  rig.scheduler.advance(1);
  rig.read();
  // Two more requests show that a full round ran once a place in the hour was free.
  EXPECT_EQ(rig.requests(), 32u);
}

}  // namespace
}  // namespace vesk
