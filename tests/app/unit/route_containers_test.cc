// The route-container client's network and snapshot state: the network key, the fetch and its
// answers, single flight, network changes during a fetch, the memory and store limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/route_containers_fixture.h"
#include "common/hash.h"
#include "core/net/api_options.h"
#include "features/android_auto/connection/auto_access_error.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::link;
using test::reply;
using test::signedIn;
using test::snapshotDoc;

// The tests use this link for the first network and a different id wherever they need a change of
// network.
const std::string kLink = "0123456789abcdef01234567";
const std::string kContainer = "/subscription/auto/container";

class ContainersTest : public test::RouteContainersTest {};

// The key is built from a salt stored on the device, so the same link gives different keys for
// different installations and accounts.
TEST_F(ContainersTest, NetworkKeyFromSaltAccountTransportAndLink) {
  auto c = make();
  auto auth = signedIn(5);
  run(c->setNetwork(auth, link(kLink)));
  auto salt = prefs_.getString("vesk_route_containers_salt");
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 36u);
  // The hashed text has the form salt/5/wifi/link. Changing its order or separators would orphan
  // everything stored under the old keys.
  EXPECT_EQ(c->networkKey(), qualityId(*salt + "/5/wifi/" + kLink));
  EXPECT_EQ(c->transport(), "wifi");
  // The generation counts network changes from zero and lets later calls, such as select, tell
  // whether they still refer to the current network.
  EXPECT_EQ(c->generation(), 1u);
  EXPECT_EQ(c->accountId(), 5);
  EXPECT_EQ(notified_, 1);

  // A second client of the same installation keeps the stored salt.
  auto other = make();
  run(other->setNetwork(auth, link(kLink)));
  EXPECT_EQ(other->networkKey(), c->networkKey());

  // No usable link: no key, no transport.
  QualityLink unusable = link(kLink);
  unusable.usable = false;
  run(c->setNetwork(auth, unusable));
  EXPECT_EQ(c->networkKey(), std::nullopt);
  EXPECT_EQ(c->transport(), std::nullopt);
  EXPECT_EQ(c->generation(), 2u);
}

TEST_F(ContainersTest, SameNetworkChangesNothingButStillFlushes) {
  auto c = make();
  auto auth = signedIn(5);
  on("/subscription/auto/container/engine", {reply(204)});
  // The first call comes before the entry is planted, so the upload seen below can only be the
  // work of the second call.
  run(c->setNetwork(auth, link(kLink)));
  // A due time of 0 makes the entry ready at once, and it is queued at the current wall time so
  // that it is not old.
  prefs_.setString("dovi_engine_5_abc/live", R"({"due":0,"queued":)" +
                                                 std::to_string(clock_.wallMs()) +
                                                 R"(,"body":{"engine":"e","receipt":"r"}})");
  const int before = notified_;
  run(c->setNetwork(auth, link(kLink)));
  // Neither the generation nor the listeners move, so work tied to the current generation stays
  // valid when the same network is reported again.
  EXPECT_EQ(c->generation(), 1u);
  EXPECT_EQ(notified_, before);
  // The journal's upload ran again and took the entry.
  EXPECT_EQ(sent("/subscription/auto/container/engine").size(), 1u);
  EXPECT_FALSE(prefs_.contains("dovi_engine_5_abc/live"));
}

TEST_F(ContainersTest, FetchRequestForm) {
  auto auth = signedIn(5);
  // The client from ready has a network and has made its first fetch, which is the single request
  // examined here.
  auto c = ready(auth);
  auto requests = sent(kContainer);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0].request;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer " + auth.accessToken);
  // The whole header is compared, with its order and separators, so a capability added to the
  // client has to be added here as well.
  EXPECT_EQ(r.headers.get("X-VESK-Auto-Capabilities"),
            "containers-v1, confirmed-advance-v1, route-info-v1, ss-v1, failure-history-v1, "
            "engine-v1, sticky-auto-v1, awg31-v1, container-load-v1, template-probes-v1, "
            "automatic-probes-v1");
  EXPECT_EQ(r.options.get(net::kAccountId), 5);
  // A redirect is not followed, so the bearer token is not carried on to another address.
  EXPECT_FALSE(r.followRedirects);
  // The server is given the network key and the transport; the link id itself is not in the body.
  EXPECT_EQ(*r.body, R"({"networkKey":")" + *c->networkKey() + R"(","transport":"wifi"})");
  EXPECT_EQ(c->supported(), ContainersSupported::yes);
  EXPECT_TRUE(c->snapshot()->fresh());
  // A fresh snapshot is not fetched again, unless asked.
  EXPECT_EQ(run(c->getSnapshot(auth)), nullptr);
  EXPECT_EQ(sent(kContainer).size(), 1u);
  run(c->getSnapshot(auth, true));
  EXPECT_EQ(sent(kContainer).size(), 2u);
}

// One answer of the server and the state the client must be in afterwards, starting from a client
// that already holds a good snapshot.
struct FetchCase {
  const char* name;
  int status;
  // The body matters next to the status: a 403 or 409 is judged by its detail, and a 200 can still
  // say that the service is not for this account.
  std::string body;
  ContainersSupported supported;
  bool unreachable;
  // Covers the snapshot in memory and the stored one alike; the two are kept or dropped together.
  bool snapshotKept;
  // 0: none, 1: inactive, 2: telegram
  int denial;
};

class FetchStatusTest : public test::RouteContainersTest,
                        public ::testing::WithParamInterface<FetchCase> {};

TEST_P(FetchStatusTest, StatusTable) {
  const auto& p = GetParam();
  auto auth = signedIn(5);
  auto c = ready(auth);
  const std::string snapshotKey = "vesk_route_containers_snapshot_5_" + *c->networkKey();
  ASSERT_TRUE(prefs_.contains(snapshotKey));
  // The answer that ready used is removed, so that the forced fetch below meets the answer of this
  // case.
  script_.clear();
  on(kContainer, {reply(p.status, p.body)});
  const int before = notified_;

  // The fetch has to be forced, because the snapshot from ready is still fresh.
  std::exception_ptr denial = run(c->getSnapshot(auth, true));
  EXPECT_EQ(c->supported(), p.supported);
  EXPECT_EQ(c->serviceUnreachable(), p.unreachable);
  EXPECT_EQ(c->snapshot() != nullptr, p.snapshotKept);
  EXPECT_EQ(prefs_.contains(snapshotKey), p.snapshotKept);
  // Each answer notifies once, including those that leave the snapshot and the support state as
  // they were.
  EXPECT_EQ(notified_, before + 1);
  switch (p.denial) {
    case 0:
      EXPECT_EQ(denial, nullptr);
      break;
    case 1:
      // A denial arrives as an exception pointer, so it is thrown again to look at its type and
      // message. An exception of another type leaves this block and fails the test.
      try {
        std::rethrow_exception(denial);
      } catch (const AutoAccessError& e) {
        EXPECT_TRUE(e.inactive());
        EXPECT_EQ(e.message(), "Your subscription is inactive.");
      }
      break;
    default:
      EXPECT_THROW(std::rethrow_exception(denial), TelegramLoginRequired);
  }
}

using CS = ContainersSupported;
// Answers that refuse access or deny the service, such as 401, 403, 404 and the telegram 409, drop
// the snapshot. Answers that only fail, such as an unreadable 200, another 409 or a 5xx, keep it.
// Only 502, 503 and 504 mark the service unreachable; a plain 500 does not. In the failing rows
// CS::yes is the state left by the first fetch.
INSTANTIATE_TEST_SUITE_P(
    Answers, FetchStatusTest,
    ::testing::Values(
        FetchCase{"ok", 200, snapshotDoc().dump(), CS::yes, false, true, 0},
        FetchCase{"invalid", 200, R"({"containerId":"c"})", CS::yes, false, true, 0},
        FetchCase{"not json", 200, "<html>", CS::yes, false, true, 0},
        FetchCase{"not found", 404, "", CS::no, false, false, 0},
        FetchCase{"shadow", 200, R"({"shadow":true})", CS::no, false, false, 0},
        FetchCase{"inactive", 403, R"({"detail":"inactive"})", CS::yes, false, false, 1},
        FetchCase{"forbidden", 403, R"({"detail":"other"})", CS::yes, false, false, 0},
        FetchCase{"unauthorized", 401, "", CS::yes, false, false, 0},
        FetchCase{"telegram", 409, R"({"detail":"telegram_login_required"})", CS::yes, false, false,
                  2},
        FetchCase{"conflict", 409, R"({"detail":"other"})", CS::yes, false, true, 0},
        FetchCase{"bad gateway", 502, "", CS::yes, true, true, 0},
        FetchCase{"unavailable", 503, "", CS::yes, true, true, 0},
        FetchCase{"gateway timeout", 504, "", CS::yes, true, true, 0},
        FetchCase{"server error", 500, "", CS::yes, false, true, 0}),
    [](const auto& info) {
      // GoogleTest does not accept spaces in the name of a parameterized test, so "bad gateway"
      // becomes bad_gateway.
      std::string n = info.param.name;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST_F(ContainersTest, TransportFailureMarksServiceUnreachable) {
  auto auth = signedIn(5);
  auto c = make();
  on(kContainer, {test::Outcome::fail(net::HttpErrorKind::connectTimeout)});
  run(c->setNetwork(auth, link(kLink)));
  // A failed connection is no denial, so the result is null and the failure shows only in
  // serviceUnreachable.
  EXPECT_EQ(run(c->getSnapshot(auth)), nullptr);
  EXPECT_TRUE(c->serviceUnreachable());
  // No answer has ever come, so support stays unknown; taking the failure for a no would hide the
  // feature after one bad connection.
  EXPECT_EQ(c->supported(), ContainersSupported::unknown);
}

TEST_F(ContainersTest, CountryStoredAndTakenWithinSixHours) {
  auto auth = signedIn(5);
  auto c = make();
  json doc = snapshotDoc();
  doc["networkCountry"] = "DE";
  on(kContainer, {reply(200, doc.dump())});
  run(c->setNetwork(auth, link(kLink)));
  run(c->getSnapshot(auth));
  // The country is stored per account and network, with its time in a second key beside it.
  const std::string key = "vesk_route_containers_country_5_" + *c->networkKey();
  EXPECT_EQ(c->networkCountry(), "DE");
  EXPECT_EQ(prefs_.getString(key), "DE");
  EXPECT_EQ(prefs_.getInt(key + "_time"), clock_.wallMs());

  // The distance counts in both directions, so a time ahead of the clock, as after the clock was
  // set back, is treated like an old one. The cases put the limit between 5 and 7 hours.
  const std::pair<int64_t, bool> ages[] = {{5 * 3600000LL, true},
                                           {7 * 3600000LL, false},
                                           {-5 * 3600000LL, true},
                                           {-7 * 3600000LL, false}};
  for (const auto& [age, taken] : ages) {
    prefs_.setInt(key + "_time", clock_.wallMs() - age);
    // A new client has nothing in memory, so its country can come only from the store.
    auto fresh = make();
    run(fresh->setNetwork(auth, link(kLink)));
    EXPECT_EQ(fresh->networkCountry().has_value(), taken) << age;
  }
}

TEST_F(ContainersTest, SingleFlightAndNetworkChangeDropsTheFetch) {
  auto auth = signedIn(5);
  auto c = make();
  run(c->setNetwork(auth, link(kLink)));
  // The answer takes 1000 ms, which leaves time for a second call while the first is still in
  // flight.
  on(kContainer, {test::Outcome::ok(snapshotDoc().dump(), 1000)});
  auto first = launch(c->getSnapshot(auth));
  auto second = launch(c->getSnapshot(auth));
  clock_.advance(1000);
  ASSERT_TRUE(first.isCompleted());
  ASSERT_TRUE(second.isCompleted());
  // The second call joined the first fetch and ended with it; no request of its own was made.
  EXPECT_EQ(sent(kContainer).size(), 1u);

  // A network change cancels the fetch in flight; its answer never lands.
  script_.clear();
  on(kContainer, {test::Outcome::hung()});
  // The snapshot just fetched is fresh, so only a forced call goes out to the network.
  auto late = launch(c->getSnapshot(auth, true));
  EXPECT_EQ(adapter_->hanging, 1);
  run(c->setNetwork(auth, link("fedcba9876543210fedcba98")));
  // The change ends the request itself and does not merely ignore its answer, and the waiting
  // caller is released with null.
  EXPECT_EQ(adapter_->hanging, 0);
  ASSERT_TRUE(late.isCompleted());
  EXPECT_EQ(*late.peek(), nullptr);
  EXPECT_EQ(c->snapshot(), nullptr);
  // A fetch cancelled by the client says nothing about the service, so it must not count as a
  // failed connection.
  EXPECT_FALSE(c->serviceUnreachable());

  // A slow answer that arrives after the change is dropped as well.
  script_.clear();
  on(kContainer, {test::Outcome::ok(snapshotDoc().dump(), 500)});
  auto slow = launch(c->getSnapshot(auth));
  // The change comes at 100 ms and the answer would be due at 500 ms. The later step of 1000 ms
  // passes that time, so an answer still on its way would have shown up.
  clock_.advance(100);
  run(c->setNetwork(auth, link(kLink)));
  clock_.advance(1000);
  EXPECT_TRUE(slow.isCompleted());
  // Back on the first network: its snapshot comes from the memory cache.
  ASSERT_NE(c->snapshot(), nullptr);
  EXPECT_TRUE(c->snapshot()->fresh());
}

TEST_F(ContainersTest, AccountChangeEmptiesTheCacheAndSupport) {
  auto c = ready(signedIn(5));
  // Going to another network and back within the account keeps both the cached snapshot and the
  // support state; this is the contrast to the account change below.
  run(c->setNetwork(signedIn(5), link("fedcba9876543210fedcba98")));
  run(c->setNetwork(signedIn(5), link(kLink)));
  EXPECT_TRUE(c->snapshot() && c->snapshot()->fresh());
  EXPECT_EQ(c->supported(), ContainersSupported::yes);

  // The link is the same and only the account differs. Nothing learned for account 5 may be shown
  // to account 6.
  run(c->setNetwork(signedIn(6), link(kLink)));
  EXPECT_EQ(c->snapshot(), nullptr);
  EXPECT_EQ(c->supported(), ContainersSupported::unknown);
  // Unknown support is not the same as unavailable: the new account still gets its chance to ask.
  EXPECT_FALSE(c->unavailableFor(signedIn(6)));
}

TEST_F(ContainersTest, RestoredSnapshotIsNeverFreshAndAgesOut) {
  auto auth = signedIn(5);
  auto first = ready(auth);
  const std::string key = "vesk_route_containers_snapshot_5_" + *first->networkKey();
  auto stored = json::parse(*prefs_.getString(key));
  // The stored copy is written with validUntil 0, so a restored snapshot is usable but stale and
  // the next getSnapshot fetches again. Its age is judged by cachedAt instead.
  EXPECT_EQ(stored["validUntil"], 0);
  EXPECT_EQ(stored["cachedAt"], clock_.wallMs());
  EXPECT_EQ(stored["routes"].size(), 2u);

  auto restored = make();
  run(restored->setNetwork(auth, link(kLink)));
  ASSERT_NE(restored->snapshot(), nullptr);
  EXPECT_FALSE(restored->snapshot()->fresh());
  EXPECT_EQ(restored->snapshot()->containerId(), "c-1");

  // Exactly 30 days is still kept and one millisecond more is not. A copy from the future is
  // refused even at 1 ms, unlike the stored country, which allows some hours.
  const std::pair<int64_t, bool> ages[] = {
      {30LL * 86400000, true}, {30LL * 86400000 + 1, false}, {-1, false}};
  for (const auto& [age, kept] : ages) {
    stored["cachedAt"] = clock_.wallMs() - age;
    prefs_.setString(key, stored.dump());
    // The snapshot is read from the store when a network is set, so each age needs a client with
    // an empty memory.
    auto again = make();
    run(again->setNetwork(auth, link(kLink)));
    EXPECT_EQ(again->snapshot() != nullptr, kept) << age;
  }
}

TEST_F(ContainersTest, SnapshotWithoutConfirmedRoutesIsNotStored) {
  auto auth = signedIn(5);
  auto c = ready(auth);
  const std::string key = "vesk_route_containers_snapshot_5_" + *c->networkKey();
  ASSERT_TRUE(prefs_.contains(key));
  json doc = snapshotDoc();
  // The only route left is a starter one, so there is nothing confirmed worth restoring later.
  doc["routes"] = json::array({test::route(test::kR1, test::kG1, "starter")});
  script_.clear();
  on(kContainer, {reply(200, doc.dump())});
  run(c->getSnapshot(auth, true));
  // The older stored copy is removed too, not left in place, while the new snapshot still serves
  // from memory.
  EXPECT_FALSE(prefs_.contains(key));
  EXPECT_EQ(c->snapshot()->routes().size(), 1u);
}

TEST_F(ContainersTest, MemoryAndStoreKeepFortyEightNetworks) {
  auto auth = signedIn(5);
  auto c = make();
  on(kContainer, {reply(200, snapshotDoc().dump())});
  // Writes the number over the end of a 24 digit id, so 7 and 49 give links of equal length that
  // differ only in their last digits.
  auto linkOf = [](int i) {
    std::string id = "000000000000000000000000";
    std::string digits = std::to_string(i);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return link(id);
  };
  // One network more than the limit of 48, each with a snapshot of its own.
  for (int i = 1; i <= 49; ++i) {
    run(c->setNetwork(auth, linkOf(i)));
    run(c->getSnapshot(auth));
  }
  EXPECT_EQ(prefs_.keysWithPrefix("vesk_route_containers_snapshot_5_").size(), 48u);
  // The first network left memory and one stored record made room; the second is still cached.
  run(c->setNetwork(auth, linkOf(2)));
  ASSERT_NE(c->snapshot(), nullptr);
  // Being fresh proves that it came from memory, since a snapshot restored from the store never
  // is.
  EXPECT_TRUE(c->snapshot()->fresh());
  run(c->setNetwork(auth, linkOf(1)));
  // Either outcome is right: no snapshot at all, or a stale one from the store. The test does not
  // fix which stored record gave way, only that network 1 is no longer in memory.
  EXPECT_TRUE(c->snapshot() == nullptr || !c->snapshot()->fresh());
}

TEST_F(ContainersTest, ManualSelectionIsStoredAndRestored) {
  auto auth = signedIn(5);
  auto c = ready(auth);
  auto routes = c->snapshot()->advancedRoutes();
  ASSERT_EQ(routes.size(), 2u);
  // Until something is chosen by hand, the first advanced route is the selection.
  EXPECT_EQ(c->advancedSelection(), routes[0]);
  // The generation and revision say which network and which snapshot the choice was made on, so a
  // choice made on an outdated screen can be turned down.
  run(c->select(routes[1], c->generation(), test::kRev));
  EXPECT_EQ(c->manualSelection(), routes[1]);
  // The choice is stored as route id, slash, group id, under the container's id and not the
  // network key, so networks that share a container share the choice.
  EXPECT_EQ(prefs_.getString("vesk_route_containers_5_container_c-1"), test::kR2 + "/" + test::kG2);

  // Another revision or generation changes nothing.
  run(c->select(routes[0], c->generation(), "bbbbbbbbbbbbbbbbbbbbbbbb"));
  run(c->select(routes[0], c->generation() + 1, test::kRev));
  EXPECT_EQ(c->manualSelection(), routes[1]);

  auto restored = make();
  run(restored->setNetwork(auth, link(kLink)));
  EXPECT_EQ(restored->advancedSelection()->routeId(), test::kR2);

  // The legacy key serves when the container key is absent.
  prefs_.remove("vesk_route_containers_5_container_c-1");
  // The older form of the key ends in the network key instead of a container id.
  prefs_.setString("vesk_route_containers_5_" + *c->networkKey(), test::kR1 + "/" + test::kG1);
  auto legacy = make();
  run(legacy->setNetwork(auth, link(kLink)));
  EXPECT_EQ(legacy->manualSelection()->routeId(), test::kR1);
  // The next snapshot writes it under the container key.
  run(legacy->getSnapshot(auth));
  EXPECT_EQ(prefs_.getString("vesk_route_containers_5_container_c-1"), test::kR1 + "/" + test::kG1);
}

TEST_F(ContainersTest, SelectionKeysKeepFortyEight) {
  auto auth = signedIn(5);
  auto c = ready(auth);
  for (int i = 0; i < 48; ++i) {
    // With these 48 the limit is already reached before the real choice is stored.
    prefs_.setString("vesk_route_containers_5_container_old-" + std::to_string(100 + i), "x/y");
  }
  run(c->select(c->snapshot()->advancedRoutes()[0], c->generation(), test::kRev));
  auto keys = prefs_.keysWithPrefix("vesk_route_containers_5_");
  EXPECT_EQ(keys.size(), 48u);
  // The new key would be number 49, so the first one in key order is removed, which is old-100.
  EXPECT_FALSE(prefs_.contains("vesk_route_containers_5_container_old-100"));
  EXPECT_TRUE(prefs_.contains("vesk_route_containers_5_container_c-1"));

  // A key already stored makes no room, even for a key that comes first.
  prefs_.remove("vesk_route_containers_5_container_old-101");
  // This brings the count back to 48, and the key sorts before all the container keys, so it would
  // be the first to go if room were made. Saving over the existing c-1 must not cost it its place.
  prefs_.setString("vesk_route_containers_5_a", "x/y");
  run(c->select(c->snapshot()->advancedRoutes()[1], c->generation(), test::kRev));
  EXPECT_EQ(prefs_.keysWithPrefix("vesk_route_containers_5_").size(), 48u);
  EXPECT_TRUE(prefs_.contains("vesk_route_containers_5_a"));
}

TEST_F(ContainersTest, DisposeEndsEverything) {
  auto auth = signedIn(5);
  auto c = make();
  run(c->setNetwork(auth, link(kLink)));
  on(kContainer, {test::Outcome::hung()});
  auto pending = launch(c->getSnapshot(auth));
  // A request that would never be answered is ended by dispose, so its caller does not wait
  // forever.
  c->dispose();
  EXPECT_TRUE(pending.isCompleted());
  EXPECT_TRUE(c->disposed());
  // Taken after dispose, so that only notifications from the later calls would count.
  const int before = notified_;
  run(c->setNetwork(auth, link("fedcba9876543210fedcba98")));
  // The generation is still the 1 of the first network: a disposed client accepts calls but no
  // longer changes state or fetches.
  EXPECT_EQ(c->generation(), 1u);
  EXPECT_EQ(run(c->getSnapshot(auth)), nullptr);
  EXPECT_EQ(notified_, before);
}

}  // namespace
}  // namespace vesk
