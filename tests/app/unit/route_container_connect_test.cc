// Connections through a route container: what is refused before a request, the request's body,
// the answer's validation, the one retry after a 409 with a snapshot, outcomes, probe limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/route_containers_fixture.h"
#include "features/android_auto/connection/auto_access_error.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::kG1;
using test::kG2;
using test::kR1;
using test::kR2;
using test::kR3;
using test::kRev;
using test::link;
using test::reply;
using test::signedIn;
using test::snapshotDoc;

// Paths are written without the "/v1" prefix, which the keys of script_ do carry.
const std::string kConnect = "/subscription/auto/container/connect";
const std::string kOutcome = "/subscription/auto/container/outcome";

// The meta block maps outbound tags to route ids, and connect() checks the answer by it. The
// revision can be left out to build a profile that must be refused.
json profileWith(json routes, bool revision = true) {
  json meta = {{"veskRoutes", std::move(routes)}};
  if (revision) meta["veskRouteRevision"] = kRev;
  return {{"outbounds", {{{"tag", "t1"}}}}, {"routing", json::object()}, {"meta", meta}};
}

// A complete answer that passes validation when its routes fit the request; tests erase or add
// single fields to break it.
json answer(json routes, bool revision = true) {
  return {{"profile", profileWith(std::move(routes), revision)},
          {"ticket", "tk-1"},
          {"failureReceipt", "rc-1"},
          {"attemptIssuedAt", 1700000000},
          {"expiresAt", 1800000000}};
}

// Tags are numbered from 1 in the order of the ids: {kR1, kR2} gives t1 for kR1 and t2 for kR2. An
// empty list gives an empty object, not null.
json tagsFor(std::vector<std::string> ids) {
  json routes = json::object();
  int i = 0;
  for (const auto& id : ids) routes["t" + std::to_string(++i)] = {{"routeId", id}};
  return routes;
}

// Each test starts with account 5 signed in and c_ ready on wifi with a snapshot. Clearing script_
// removes the scripted answers but not the record of sent requests, so indexes into sent() keep
// counting through a whole test.
class ConnectTest : public test::RouteContainersTest {
 protected:
  std::optional<ContainerConnection> connect(const AuthAuthenticated& auth,
                                             RouteContainers::ConnectOptions options = {}) {
    return run(c_->connect(auth, std::move(options)));
  }
  void SetUp() override { c_ = ready(auth_); }

  AuthAuthenticated auth_ = signedIn(5);
  std::shared_ptr<RouteContainers> c_;
};

TEST_F(ConnectTest, AutomaticConnection) {
  on(kConnect, {reply(200, answer(tagsFor({kR1, kR2})).dump())});
  auto connection = connect(auth_, {.attemptId = "att-1", .keep = {kR1, kR2}});
  ASSERT_TRUE(connection);
  // The whole body is compared, so an extra field would fail too. The attempt id was passed but is
  // missing here, because this snapshot does not announce attemptHistory.
  auto body = bodyOf(sent(kConnect).at(0));
  EXPECT_EQ(body,
            json::parse(R"({"networkKey":")" + *c_->networkKey() +
                        R"(","transport":"wifi","containerId":"c-1","revision":")" + kRev +
                        R"(","mode":"auto","keepRoutes":[")" + kR1 + R"(",")" + kR2 + R"("]})"));
  EXPECT_EQ(connection->ticket, "tk-1");
  EXPECT_EQ(connection->containerId, "c-1");
  EXPECT_EQ(connection->networkGeneration, c_->generation());
  EXPECT_EQ(connection->tags, (std::map<std::string, std::string>{{"t1", kR1}, {"t2", kR2}}));
  EXPECT_EQ(connection->failureReceipt, "rc-1");
  EXPECT_EQ(connection->attemptIssuedAt, 1700000000);
  EXPECT_EQ(connection->profile.containerTicket(), "tk-1");
  // answer() names no refresh interval, so the 600 seconds are not read from the response.
  EXPECT_EQ(connection->profile.refreshIntervalSeconds(), 600);
  EXPECT_EQ(connection->profile.expiresAt(), 1800000000);
  EXPECT_EQ(connection->profile.routeDirectory().revision, kRev);
  // The profile is held as text, so it is parsed before comparing; key order and spacing then do
  // not matter.
  EXPECT_EQ(json::parse(connection->profile.profile()), answer(tagsFor({kR1, kR2}))["profile"]);
  EXPECT_EQ(connection->profile.source(), connection->profile.profile());
  // The elapsed time follows the test clock from the moment of connecting, so it equals exactly
  // the step made here.
  clock_.advance(2500);
  EXPECT_EQ(connection->elapsedMs(), 2500);
}

TEST_F(ConnectTest, RefusedWithoutRequest) {
  // A manual route whose generation is not the confirmed one.
  auto stale = ContainerRoute::decode(test::route(kR1, kG2));
  EXPECT_FALSE(connect(auth_, {.selected = stale}));
  // A probe id outside the probe routes.
  EXPECT_FALSE(connect(auth_, {.probe = kR1}));
  // Another account.
  EXPECT_FALSE(connect(signedIn(6)));
  // A probe while probes are paused.
  prefs_.setInt("vesk_route_containers_probe_pause_5_wifi", clock_.wallMs() + 1);
  // kR3 is a valid probe route, so only the pause, which has one millisecond left, can refuse this
  // call.
  EXPECT_FALSE(connect(auth_, {.probe = kR3}));
  // A snapshot that is no longer fresh.
  clock_.advance(300000);
  // Five minutes make the snapshot too old. This step stands last because a stale snapshot would
  // refuse the calls above as well and hide their own reasons.
  EXPECT_FALSE(connect(auth_));
  EXPECT_TRUE(sent(kConnect).empty());
}

TEST_F(ConnectTest, KeepAndAttemptIdRules) {
  // Only the request body matters here, so the answer is a plain failure and the result of
  // connect() is ignored.
  on(kConnect, {reply(599)});
  // One more than the 16 routes allowed. The list is then left out entirely, not cut to 16.
  std::vector<std::string> seventeen(17, kR1);
  connect(auth_, {.attemptId = "att-1", .keep = seventeen});
  auto body = bodyOf(sent(kConnect).at(0));
  EXPECT_FALSE(body.contains("keepRoutes"));
  EXPECT_FALSE(body.contains("attemptId"));

  json doc = snapshotDoc();
  doc["attemptHistory"] = true;
  script_.clear();
  on("/subscription/auto/container", {reply(200, doc.dump())});
  on(kConnect, {reply(599)});
  // connect() goes by the snapshot it holds, so the changed document must be loaded before
  // attemptHistory can take effect.
  run(c_->getSnapshot(auth_, true));
  connect(auth_, {.attemptId = "att-1", .keep = std::vector<std::string>(16, kR1)});
  // Index 1, since the request from the first half of the test is still on record.
  body = bodyOf(sent(kConnect).at(1));
  EXPECT_EQ(body["attemptId"], "att-1");
  EXPECT_EQ(body["keepRoutes"].size(), 16u);
}

TEST_F(ConnectTest, AnswerValidation) {
  // The first advanced route is kR1, which is why the manual cases below pass with kR1 and fail
  // with kR2.
  auto manual = c_->snapshot()->advancedRoutes()[0];
  // These ids are well formed but not in the snapshot, so only exploring could let them through.
  // Five and four lie on either side of the limit.
  json fiveTags =
      tagsFor({"444444444444444444444444", "555555555555555555555555", "666666666666666666666666",
               "777777777777777777777777", "888888888888888888888888"});
  json fourTags = tagsFor({"444444444444444444444444", "555555555555555555555555",
                           "666666666666666666666666", "777777777777777777777777"});
  json exploringFive = answer(fiveTags);
  exploringFive["exploring"] = true;
  json exploringFour = answer(fourTags);
  exploringFour["exploring"] = true;
  json noTicket = answer(tagsFor({kR1}));
  noTicket.erase("ticket");

  struct Case {
    const char* name;
    json body;
    RouteContainers::ConnectOptions options;
    bool ok;
  };
  // A manual answer must hold exactly one tag, for the chosen route. A probe may use a route
  // outside the snapshot's routes, which an automatic connection may not: kR3 passes as a probe
  // and fails beside kR1.
  const Case cases[] = {
      {"exploring ignored with routes", exploringFour, {}, false},
      {"tag outside the snapshot", answer(tagsFor({kR1, kR3})), {}, false},
      {"no tags", answer(json::object()), {}, false},
      {"meta without revision", answer(tagsFor({kR1}), false), {}, false},
      {"route id not hex", answer(tagsFor({"XYZ"})), {}, false},
      {"no ticket", noTicket, {}, false},
      {"manual with two tags", answer(tagsFor({kR1, kR2})), {.selected = manual}, false},
      {"manual for another route", answer(tagsFor({kR2})), {.selected = manual}, false},
      {"manual", answer(tagsFor({kR1})), {.selected = manual}, true},
      {"probe outside the snapshot routes", answer(tagsFor({kR3})), {.probe = kR3}, true},
  };
  for (const auto& c : cases) {
    // Without clearing, an answer scripted for the case before could be served again.
    script_.clear();
    on(kConnect, {reply(200, c.body.dump())});
    auto connection = connect(auth_, c.options);
    EXPECT_EQ(connection.has_value(), c.ok) << c.name;
  }

  // A snapshot without routes lets the service explore with up to four routes.
  json empty = snapshotDoc();
  empty["routes"] = json::array();
  script_.clear();
  on("/subscription/auto/container", {reply(200, empty.dump())});
  run(c_->getSnapshot(auth_, true));
  on(kConnect, {reply(200, exploringFive.dump())});
  EXPECT_FALSE(connect(auth_));
  // Only the connect answer is replaced; the snapshot without routes that was loaded above has to
  // stay in force.
  script_.erase("/v1" + kConnect);
  on(kConnect, {reply(200, exploringFour.dump())});
  EXPECT_TRUE(connect(auth_));
}

TEST_F(ConnectTest, ConflictWithSnapshotRetriesOnce) {
  // The conflict brings a whole snapshot along, so the retry can use it without fetching one. The
  // changed container id shows which snapshot a request was built from.
  json offered = snapshotDoc();
  offered["containerId"] = "c-2";
  json conflict = {{"detail", "revision_changed"}, {"snapshot", offered}};
  // The last scripted answer is repeated, so this single 409 meets both the first request and the
  // retry.
  on(kConnect, {reply(409, conflict.dump())});
  const int before = notified_;
  EXPECT_FALSE(connect(auth_));
  // One retry with the new snapshot, and no more.
  ASSERT_EQ(sent(kConnect).size(), 2u);
  EXPECT_EQ(bodyOf(sent(kConnect)[1])["containerId"], "c-2");
  // The offered snapshot is kept, and listeners are told of it, even though the connection itself
  // failed.
  EXPECT_EQ(c_->snapshot()->containerId(), "c-2");
  EXPECT_GT(notified_, before);

  script_.clear();
  // Here the retry gets a valid answer, and the caller sees only the success.
  on(kConnect, {reply(409, conflict.dump()), reply(200, answer(tagsFor({kR1})).dump())});
  EXPECT_TRUE(connect(auth_));
}

TEST_F(ConnectTest, DenialsAndUnavailableRoutes) {
  on(kConnect, {reply(409, R"({"detail":"route_unavailable"})")});
  // Caught by hand instead of with EXPECT_THROW because the message and the inactive() flag are
  // checked too.
  try {
    connect(auth_);
    ADD_FAILURE() << "no throw";
  } catch (const ContainerRoutesUnavailable& e) {
    EXPECT_EQ(e.message(), "No servers are currently available for this network.");
    EXPECT_FALSE(e.inactive());
  }
  // In manual mode the same answer is just no connection.
  EXPECT_FALSE(connect(auth_, {.selected = c_->snapshot()->advancedRoutes()[0]}));

  script_.clear();
  on(kConnect, {reply(403, R"({"detail":"inactive"})")});
  EXPECT_THROW(connect(auth_), AutoAccessError);
  script_.clear();
  // The detail decides, not the status: this 409 asks for a login, while the 409 above meant that
  // no route was available.
  on(kConnect, {reply(409, R"({"detail":"telegram_login_required"})")});
  EXPECT_THROW(connect(auth_), TelegramLoginRequired);
}

TEST_F(ConnectTest, ServiceReachability) {
  // All of these calls return no connection; only the flag tells them apart. A failed connection
  // and a 503 set it, while a 401 clears it, since the service did answer. The order makes the
  // flag change at each step.
  on(kConnect, {test::Outcome::fail(net::HttpErrorKind::connectionError)});
  EXPECT_FALSE(connect(auth_));
  EXPECT_TRUE(c_->serviceUnreachable());
  script_.clear();
  on(kConnect, {reply(401)});
  EXPECT_FALSE(connect(auth_));
  EXPECT_FALSE(c_->serviceUnreachable());
  script_.clear();
  on(kConnect, {reply(503)});
  EXPECT_FALSE(connect(auth_));
  EXPECT_TRUE(c_->serviceUnreachable());
  // A probe leaves the flag alone.
  script_.clear();
  on(kConnect, {reply(200, "{}")});
  // The service answers with 200 here, yet the flag set by the 503 before stays on.
  EXPECT_FALSE(connect(auth_, {.probe = kR3}));
  EXPECT_TRUE(c_->serviceUnreachable());
}

TEST_F(ConnectTest, ProbeThrottledPausesProbes) {
  on(kConnect, {reply(429, "", {{"retry-after", "120"}})});
  EXPECT_FALSE(connect(auth_, {.probe = kR3, .directProviderCheck = true}));
  EXPECT_NE(sent(kConnect).at(0).request.url.find("?directProviderCheck=1"), std::string::npos);
  // The header counts seconds and the stored time is in milliseconds: 120 * 1000 is added to the
  // current wall time. The key holds the account and the transport, here 5 and wifi.
  EXPECT_EQ(prefs_.getInt("vesk_route_containers_probe_pause_5_wifi"), clock_.wallMs() + 120000);
  EXPECT_FALSE(run(c_->reserveCellularProbe(c_->generation(), true, auth_)));
  // This lands exactly on the stored time, so the pause ends at that moment and not one
  // millisecond later.
  clock_.advance(120000);
  EXPECT_TRUE(run(c_->reserveCellularProbe(c_->generation(), true, auth_)));
}

TEST_F(ConnectTest, Outcomes) {
  on(kConnect, {reply(200, answer(tagsFor({kR1, kR2})).dump())});
  auto connection = connect(auth_);
  ASSERT_TRUE(connection);
  on(kOutcome, {reply(204)});

  struct Case {
    std::optional<int64_t> latency;
    std::optional<int64_t> bps;
    std::optional<bool> probePassed;
    json expected;
  };
  const json base = {{"ticket", "tk-1"}, {"routeId", kR1}};
  // Takes the base by reference but changes a copy, so the fields of one case do not leak into the
  // next.
  auto with = [&base](json extra) {
    json out = base;
    out.update(extra);
    return out;
  };
  // Latency is sent from 1 to 120000 ms. At 0 or 120001 the field is left out but the outcome
  // still goes out, as the bps value in the second case shows.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, with({{"outcome", "success"}})},
      {120001, 5000, std::nullopt, with({{"outcome", "success"}, {"bps", 5000}})},
      {120000, std::nullopt, std::nullopt, with({{"outcome", "success"}, {"latencyMs", 120000}})},
      // The snapshot does not support probe countries: none is sent.
      {1, std::nullopt, true, with({{"outcome", "probe_success"}, {"latencyMs", 1}})},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    RouteContainers::ConfirmOptions options;
    options.probePassed = c.probePassed;
    options.probeCountry = "DE";
    EXPECT_TRUE(run(c_->confirm(auth_, *connection, kR1, c.latency, c.bps, options)));
    // Each confirm posts one request, so n++ steps to the body that belongs to the current case.
    EXPECT_EQ(bodyOf(sent(kOutcome).at(n++)), c.expected);
  }
  // Any other status is not taken.
  script_.clear();
  on(kOutcome, {reply(200)});
  EXPECT_FALSE(run(c_->confirm(auth_, *connection, kR1, 10, std::nullopt)));

  // A failed probe on a connection with a receipt is stored as a failure record instead.
  const size_t posted = sent(kOutcome).size();
  EXPECT_TRUE(run(
      c_->confirm(auth_, *connection, kR1, std::nullopt, std::nullopt, {.probePassed = false})));
  EXPECT_EQ(sent(kOutcome).size(), posted);
  EXPECT_EQ(prefs_.keysWithPrefix("dovi_failure_5_").size(), 1u);

  // Without a receipt the failure is posted as an outcome.
  ContainerConnection plain = *connection;
  // The copy loses its receipt, and this alone moves a failure from the stored record to a posted
  // outcome.
  plain.failureReceipt.reset();
  script_.clear();
  on(kOutcome, {reply(204)});
  EXPECT_TRUE(
      run(c_->confirm(auth_, plain, kR1, std::nullopt, std::nullopt, {.routeFailed = true})));
  EXPECT_EQ(bodyOf(sent(kOutcome).back())["outcome"], "route_failure");
}

TEST_F(ConnectTest, ProbeCountryOnlyWhenSupported) {
  json doc = snapshotDoc();
  // The flag in the snapshot is what lets the country through; the outcome test passes a country
  // without it, and none is sent.
  doc["probeCountrySupported"] = true;
  script_.clear();
  on("/subscription/auto/container", {reply(200, doc.dump())});
  run(c_->getSnapshot(auth_, true));
  on(kConnect, {reply(200, answer(tagsFor({kR3})).dump())});
  auto connection = connect(auth_, {.probe = kR3});
  ASSERT_TRUE(connection);
  on(kOutcome, {reply(204)});
  run(c_->confirm(auth_, *connection, kR3, std::nullopt, std::nullopt,
                  {.probePassed = true, .probeCountry = "NL"}));
  EXPECT_EQ(bodyOf(sent(kOutcome).back())["probeCountry"], "NL");
}

TEST_F(ConnectTest, CellularProbesRationed) {
  // A second object beside c_, on the same preferences: this one goes to cellular while c_ stays
  // on wifi, so both transports can be compared through one stored list.
  auto c = make();
  run(c->setNetwork(auth_, link("0123456789abcdef01234567", "cellular")));
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(run(c->reserveCellularProbe(c->generation(), true, auth_)));
  // The ninth probe is refused and leaves no entry, so the stored list stays at 8.
  EXPECT_FALSE(run(c->reserveCellularProbe(c->generation(), true, auth_)));
  EXPECT_EQ(prefs_.getStringList("vesk_route_containers_probe_times_5")->size(), 8u);
  // A day later they are counted afresh.
  clock_.advance(86400000);
  EXPECT_TRUE(run(c->reserveCellularProbe(c->generation(), true, auth_)));
  // The eight entries that are now 24 hours old are gone, and only the new one remains.
  EXPECT_EQ(prefs_.getStringList("vesk_route_containers_probe_times_5")->size(), 1u);
  EXPECT_FALSE(run(c->reserveCellularProbe(c->generation(), false, auth_)));
  // A generation other than the current one is refused. The final count of 1 shows that neither
  // these refusals nor the wifi probes added an entry.
  EXPECT_FALSE(run(c->reserveCellularProbe(c->generation() + 1, true, auth_)));

  // On wifi probes are never counted.
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(run(c_->reserveCellularProbe(c_->generation(), true, auth_)));
  EXPECT_EQ(prefs_.getStringList("vesk_route_containers_probe_times_5")->size(), 1u);
}

TEST_F(ConnectTest, SelectionForHandover) {
  // The second advanced route is kR2, so the answer has to carry kR2 for the manual connection to
  // be accepted.
  auto manual = c_->snapshot()->advancedRoutes()[1];
  on(kConnect, {reply(200, answer(tagsFor({kR2})).dump())});
  auto connection = connect(auth_, {.selected = manual});
  ASSERT_TRUE(connection);
  EXPECT_EQ(c_->selectionForHandover(*connection), manual);
  // An automatic connection has no choice to carry over, even though it runs on the same route.
  EXPECT_EQ(c_->selectionForHandover(*connect(auth_, {})), std::nullopt);

  // On another network the stored manual choice wins.
  run(c_->setNetwork(auth_, link("fedcba9876543210fedcba98")));
  EXPECT_EQ(c_->selectionForHandover(*connection), std::nullopt);

  // Without one, only a confirmed route with a country of the new network's snapshot is taken.
  const std::pair<json, bool> routes[] = {{test::route(kR2, kG2, "personal", "NL"), true},
                                          {test::route(kR2, kG2, "starter", "NL"), false},
                                          {test::route(kR2, kG2, "personal", nullptr), false}};
  for (const auto& [route, taken] : routes) {
    json doc = snapshotDoc();
    doc["routes"] = json::array({test::route(kR1, kG1), route});
    script_.clear();
    on("/subscription/auto/container", {reply(200, doc.dump())});
    run(c_->getSnapshot(auth_, true));
    // A stored manual choice would settle the result by itself, so its absence is made certain
    // before the route's own properties are tested.
    ASSERT_FALSE(c_->manualSelection());
    EXPECT_EQ(c_->selectionForHandover(*connection).has_value(), taken) << route.dump();
  }
}

}  // namespace
}  // namespace vesk
