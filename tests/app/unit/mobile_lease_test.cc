// The offline lease: where it is looked for, the stored text's decoding with its limits, the
// lease's time window and account checks, the profile kind per network country.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "app/route_containers_fixture.h"
#include "features/android_auto/connection/mobile_lease.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::link;
using test::signedIn;

// Compresses in one pass. Adding 16 to the window bits makes zlib write a gzip header and trailer
// instead of its own format. The buffer has deflateBound plus 64 bytes, so a single deflate with
// Z_FINISH has room for everything, and total_out then gives the real size.
std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// GLib returns a newly allocated string that the caller owns, so it is copied and then released
// with g_free.
std::string base64(const std::string& bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b);
  g_free(b);
  return out;
}

// Builds the stored form: JSON, then gzip, then base64. Decoding has to undo these in reverse, and
// the limit tests break one layer at a time.
std::string stored(const json& lease) { return base64(gzip(lease.dump())); }

// The tag appears both as the outbound and as the route's key, so a test can tell from the result
// which of the two profiles was picked.
json profileDoc(const std::string& tag) {
  return {
      {"outbounds", {{{"tag", tag}}}},
      {"routing", json::object()},
      {"meta", {{"veskRouteRevision", test::kRev}, {"veskRoutes", {{tag, {{"country", "DE"}}}}}}}};
}

// In seconds, like the lease's times; the test clock counts milliseconds, hence the factor 1000
// where it is set.
constexpr int64_t kNow = 1700000000;

// The defaults form a valid lease, issued a minute ago and ending in an hour, so each test changes
// just the field it is about.
json lease(int64_t issuedAt = kNow - 60, int64_t expiresAt = kNow + 3600) {
  return {{"account", 5},
          {"device", 7},
          {"generation", 3},
          {"issuedAt", issuedAt},
          {"expiresAt", expiresAt},
          {"domestic", profileDoc("home")},
          {"ordinary", profileDoc("away")}};
}

// Account 5, device 7 and generation 3, the same numbers as in the lease. A lookup finds the entry
// only if the session yields all three.
const std::string kKey = "dovi_mobile_lease_5_7_3";

class MobileLeaseTest : public test::RouteContainersTest {
 protected:
  // Denials and revocations are kept statically per key, and the tests share one key. Without the
  // reset, a denial in one test would hide the lease in the next.
  void TearDown() override { MobileLease::resetForTest(); }
  // The lease is written out and parsed again because select takes ordered_json, while the tests
  // build plain json. Time is fixed at kNow, so no clock is involved.
  std::optional<AutoProfile> select(const json& l, std::optional<std::string> country = {},
                                    const AuthAuthenticated& auth = signedIn(5)) {
    return MobileLease::select(nlohmann::ordered_json::parse(l.dump()), auth, country, kNow);
  }
};

// Three rules meet here: issue at most 60 s in the future, expiry strictly after now, and a span
// of at most 86400 s. The inverted case passes the first two and fails because it ends before it
// starts. With the extreme values the span does not fit in int64; a plain subtraction would
// overflow, and wrapping to -1 would look like a short span.
TEST_F(MobileLeaseTest, TimeWindow) {
  const std::tuple<const char*, int64_t, int64_t, bool> cases[] = {
      {"issued 59 s ahead", kNow + 59, kNow + 3600, true},
      {"issued 60 s ahead", kNow + 60, kNow + 3600, true},
      {"issued 61 s ahead", kNow + 61, kNow + 3600, false},
      {"span 86400 s", kNow - 100, kNow - 100 + 86400, true},
      {"span 86401 s", kNow - 100, kNow - 100 + 86401, false},
      {"expired now", kNow - 100, kNow, false},
      {"expires in 1 s", kNow - 100, kNow + 1, true},
      {"inverted", kNow + 10, kNow + 5, false},
      {"extreme values", INT64_MIN, INT64_MAX, false},
  };
  for (const auto& [name, issued, expires, ok] : cases) {
    EXPECT_EQ(select(lease(issued, expires)).has_value(), ok) << name;
  }
}

TEST_F(MobileLeaseTest, AccountDeviceAndKind) {
  // A missing or empty country counts as domestic, just like "RU"; "DE" selects the ordinary
  // profile.
  const std::tuple<std::optional<std::string>, std::string> kinds[] = {
      {std::nullopt, "domestic"}, {"", "domestic"}, {"RU", "domestic"}, {"DE", "ordinary"}};
  for (const auto& [country, kind] : kinds) {
    auto profile = select(lease(), country);
    ASSERT_TRUE(profile) << kind;
    auto doc = json::parse(profile->profile());
    EXPECT_EQ(doc["meta"]["veskMobileLease"], kind);
    EXPECT_EQ(doc["outbounds"][0]["tag"], kind == "domestic" ? "home" : "away");
    EXPECT_EQ(profile->refreshIntervalSeconds(), 120);
    EXPECT_EQ(profile->expiresAt(), kNow + 3600);
    EXPECT_EQ(profile->routeDirectory().revision, test::kRev);
    EXPECT_FALSE(profile->containerTicket());
    EXPECT_FALSE(profile->source());
  }
  // The lease must belong to this session: device 8 does not match the session's 7, and account 6
  // does not match the lease's 5.
  json other = lease();
  other["device"] = 8;
  EXPECT_FALSE(select(other));
  EXPECT_FALSE(select(lease(), {}, signedIn(6)));
  EXPECT_FALSE(select(lease(), {}, signedIn(5, false)));
  json noOutbounds = lease();
  // Only the selected profile is checked. An empty outbound list spoils the domestic one, while
  // the same lease still works for "DE".
  noOutbounds["domestic"]["outbounds"] = json::array();
  EXPECT_FALSE(select(noOutbounds));
  EXPECT_TRUE(select(noOutbounds, "DE"));
  json noRouting = lease();
  noRouting["ordinary"].erase("routing");
  EXPECT_FALSE(select(noRouting, "DE"));
  // Unlike outbounds and routing, meta may be absent; it is then created with nothing but the
  // marker for the chosen kind.
  json noMeta = lease();
  noMeta["domestic"].erase("meta");
  auto bare = select(noMeta);
  ASSERT_TRUE(bare);
  EXPECT_EQ(json::parse(bare->profile())["meta"], json({{"veskMobileLease", "domestic"}}));
}

// The claims are type-strict: sub must be a string equal to the account, device_id a number, and
// the generation present. The token must have exactly three dot-separated parts.
TEST_F(MobileLeaseTest, DeviceClaimsRules) {
  auto with = [](json claims) {
    AuthAuthenticated a = signedIn(5);
    a.accessToken = test::tokenWith(claims);
    return MobileLease::device(a);
  };
  EXPECT_EQ(with({{"sub", "5"}, {"device_id", 7}, {"device_generation", 3}}), (DeviceClaims{7, 3}));
  EXPECT_FALSE(with({{"sub", 5}, {"device_id", 7}, {"device_generation", 3}}));
  EXPECT_FALSE(with({{"sub", "6"}, {"device_id", 7}, {"device_generation", 3}}));
  EXPECT_FALSE(with({{"sub", "5"}, {"device_id", "7"}, {"device_generation", 3}}));
  EXPECT_FALSE(with({{"sub", "5"}, {"device_id", 7}}));
  AuthAuthenticated twoParts = signedIn(5);
  // Cutting at the last dot removes the third part and leaves the claims intact, so the refusal
  // comes from the part count alone.
  twoParts.accessToken = twoParts.accessToken.substr(0, twoParts.accessToken.rfind('.'));
  EXPECT_FALSE(MobileLease::device(twoParts));
  AuthAuthenticated fourParts = signedIn(5);
  fourParts.accessToken += ".x";
  EXPECT_FALSE(MobileLease::device(fourParts));
}

TEST_F(MobileLeaseTest, StoredTextLimits) {
  EXPECT_TRUE(MobileLease::decodeStored(stored(lease())));
  EXPECT_FALSE(MobileLease::decodeStored("not base64!"));
  EXPECT_FALSE(MobileLease::decodeStored(base64("plain, not gzip")));
  EXPECT_FALSE(MobileLease::decodeStored(base64(gzip("{not json"))));
  std::string whole = gzip(lease().dump());
  // The gzip trailer has 8 bytes, so dropping 6 leaves the compressed data whole but the checksum
  // and length incomplete. A decoder that stopped once it had all the text would wrongly accept
  // this.
  EXPECT_FALSE(MobileLease::decodeStored(base64(whole.substr(0, whole.size() - 6))));
  // A small text that inflates beyond the cap gives nothing.
  std::string bomb = "\"" + std::string(5 << 20, 'a') + "\"";
  std::string zipped = base64(gzip(bomb));
  // Makes sure the text is below the 350000-character limit, so that the refusal can only come
  // from the inflated size.
  ASSERT_LT(zipped.size(), 350000u);
  EXPECT_FALSE(MobileLease::decodeStored(zipped));
  // Just under the cap is fine.
  EXPECT_TRUE(
      MobileLease::decodeStored(base64(gzip("\"" + std::string((4 << 20) - 2, 'a') + "\""))));
  // 350001 characters are refused before decoding; padding keeps the text valid base64.
  std::string big = base64(std::string(262500, '\0'));
  // Base64 turns 3 bytes into 4 characters: 262500 / 3 * 4 = 350000, exactly at the limit, and the
  // added "=" goes one over.
  ASSERT_EQ(big.size(), 350000u);
  EXPECT_EQ(MobileLease::decodeStored(big + "="), std::nullopt);
}

TEST_F(MobileLeaseTest, OfflineLookupOnlyOnCellular) {
  auto auth = signedIn(5);
  // Moves the wall clock by the difference to kNow, which puts the lease inside its time window.
  clock_.shiftWall(kNow * 1000 - clock_.wallMs());
  keyring_.put(kKey, stored(lease()));

  auto wifi = make();
  run(wifi->setNetwork(auth, link("0123456789abcdef01234567", "wifi")));
  EXPECT_FALSE(run(wifi->offline(auth, true)));
  // Zero calls show that the network type is checked before the keyring is touched; the put above
  // does not count as a call.
  EXPECT_EQ(keyring_.calls().size(), 0u);

  auto cellular = make();
  run(cellular->setNetwork(auth, link("0123456789abcdef01234567", "cellular")));
  // Neither unreachable nor after a network error: no lookup.
  EXPECT_FALSE(run(cellular->offline(auth)));
  EXPECT_EQ(keyring_.calls().size(), 0u);
  auto profile = run(cellular->offline(auth, true));
  ASSERT_TRUE(profile);
  EXPECT_EQ(json::parse(profile->profile())["meta"]["veskMobileLease"], "domestic");

  // The blocked flag and a denial hide it.
  prefs_.setBool(kKey + "_blocked", true);
  EXPECT_FALSE(run(cellular->offline(auth, true)));
  // Removed before the denial, so the next refusal can only be due to the denial.
  prefs_.remove(kKey + "_blocked");
  MobileLease::deny(kKey);
  EXPECT_FALSE(run(cellular->offline(auth, true)));
}

TEST_F(MobileLeaseTest, RevocationDuringReadAndSlowStore) {
  auto auth = signedIn(5);
  clock_.shiftWall(kNow * 1000 - clock_.wallMs());
  keyring_.put(kKey, stored(lease()));
  auto c = make();
  run(c->setNetwork(auth, link("0123456789abcdef01234567", "cellular")));

  // Holding the store lets the revocation land after the read has begun and before its answer
  // arrives. The answer still holds a valid lease, so the result must be dropped afterwards.
  keyring_.hold();
  auto pending = launch(c->offline(auth, true));
  MobileLease::revoke(kKey);
  EXPECT_EQ(MobileLease::version(auth), 1);
  keyring_.release();
  // Lets the work that follows the store's answer finish before the result is looked at.
  clock_.runPending();
  ASSERT_TRUE(pending.isCompleted());
  EXPECT_FALSE(*pending.peek());

  // A store that does not answer within 2 s gives nothing.
  keyring_.hold();
  auto slow = launch(c->offline(auth, true));
  // Still waiting at 1999 ms and finished at 2000 ms, which pins the limit to the millisecond.
  clock_.advance(1999);
  EXPECT_FALSE(slow.isCompleted());
  clock_.advance(1);
  ASSERT_TRUE(slow.isCompleted());
  EXPECT_FALSE(*slow.peek());
  // Lets the abandoned read finish, so that it is not still waiting when the store is held again.
  keyring_.release();

  // A network change while the store reads drops the result.
  keyring_.hold();
  auto moved = launch(c->offline(auth, true));
  // Both networks are cellular and only the identifier differs, so a change of network counts even
  // when its type stays the same.
  run(c->setNetwork(auth, link("fedcba9876543210fedcba98", "cellular")));
  keyring_.release();
  clock_.runPending();
  ASSERT_TRUE(moved.isCompleted());
  EXPECT_FALSE(*moved.peek());
}

}  // namespace
}  // namespace vesk
