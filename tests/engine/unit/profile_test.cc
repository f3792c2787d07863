/*
 * Covers how a profile becomes the configuration the core runs, and how two such configurations
 * are compared. forTunnelWithHints is held to exact output bytes and to a table of profiles it
 * must refuse. ipv6Off reads a temporary folder tree, while the builder takes its IPv6 choice as a
 * plain flag, so no case here depends on the host's own network settings. sameRuntimeConfig and
 * sameFingerprint are given pairs of small documents that differ in one respect at a time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/profile.h"

namespace vesk::engine {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kRev = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRuntime = "111111111111111111111111";
const std::string kRoute = "0123456789abcdef01234567";

// Holds parts that must vanish as well as parts that must stay: "stats" and "api" are absent from
// the golden text, and so is the second inbound with its sniffing of 1. The odd key order, "b"
// before "a", and the value 2.5 show whether outbounds are carried over unchanged.
const std::string kProfile =
    R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"b":1,"a":2.5}}],)"
    R"("routing":{"rules":[{"type":"field","outboundTag":"proxy"}],"domainStrategy":"AsIs"},)"
    R"("inbounds":[{"sniffing":{"enabled":true,"destOverride":["http","tls"]}},{"sniffing":1}],)"
    R"("dns":{"servers":[{"address":"9.9.9.9"},"1.1.1.1"],"queryStrategy":"UseIP"},)"
    R"("stats":{},"api":{"tag":"api"},"policy":{"levels":{"0":{"handshake":4}}},)"
    R"("observatory":{"subjectSelector":["proxy"]},"burstObservatory":{"pingConfig":{"interval":"1m"}},)"
    R"("meta":{"veskRouteRevision":")" +
    kRev + R"(","veskRuntime":")" + kRuntime +
    R"(","veskLoadQuality":false,"veskRoutes":{"proxy":{"routeId":")" + kRoute +
    R"(","tech":"vless"}}}})";

// Both parameters are pasted in as raw JSON arrays. Top-level keys come out sorted, but the copied
// sniffing and outbound objects keep their source order. The DNS rule goes ahead of the profile's
// own rules so that it matches first, while the DNS outbound is appended, leaving the profile's
// first outbound in first place. The rule lists both DNS addresses even with IPv6 off; only
// gateway and routing table change.
std::string golden(const std::string& gateway, const std::string& table) {
  return R"({"burstObservatory":{"pingConfig":{"interval":"1m"}},"dns":{"servers":[{"address":"9.9.9.9"},"1.1.1.1"],"queryStrategy":"UseIP"},)"
         R"("inbounds":[{"port":0,"protocol":"tun","settings":{"autoOutboundsInterface":"auto",)"
         R"("autoSystemDnsToGateway":true,"autoSystemRoutingTable":)" +
         table + R"(,"gateway":)" + gateway +
         R"(,"mtu":1500,"name":"vesksarn0"},)"
         R"("sniffing":{"enabled":true,"destOverride":["http","tls"]},"tag":"tun"}],)"
         R"("log":{"access":"none","loglevel":"warning"},)"
         R"("meta":{"veskLoadQuality":false,"veskRouteRevision":")" +
         kRev + R"(","veskRoutes":{"proxy":{"routeId":")" + kRoute +
         R"(","tech":"vless"}},"veskRuntime":")" + kRuntime +
         R"("},)"
         R"("observatory":{"subjectSelector":["proxy"]},)"
         R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"b":1,"a":2.5}},)"
         R"({"tag":"vesk-system-dns","protocol":"dns","settings":{}}],)"
         R"("policy":{"levels":{"0":{"handshake":4}}},)"
         R"("routing":{"domainStrategy":"AsIs","rules":[{"inboundTag":["tun"],)"
         R"("ip":["10.67.0.2","fd60:4:6b65::2"],"outboundTag":"vesk-system-dns","port":"53",)"
         R"("type":"field"},{"type":"field","outboundTag":"proxy"}]}})";
}

TEST(CoreConfiguration, GoldenBytesWithIpv6OnAndOff) {
  auto on = forTunnelWithHints(kProfile, "linux", {}, {}, {kNow, false});
  ASSERT_EQ(on.error, "");
  EXPECT_EQ(on.configuration, golden(R"(["10.67.0.1/30","fd60:4:6b65::1/126"])",
                                     R"(["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"])"));
  auto off = forTunnelWithHints(kProfile, "linux", {}, {}, {kNow, true});
  ASSERT_EQ(off.error, "");
  EXPECT_EQ(off.configuration, golden(R"(["10.67.0.1/30"])", R"(["0.0.0.0/1","128.0.0.0/1"])"));
  // The same input always gives the same bytes.
  EXPECT_EQ(forTunnelWithHints(kProfile, "linux", {}, {}, {kNow, false}).configuration,
            on.configuration);
}

TEST(CoreConfiguration, RejectsProfilesItCannotRun) {
  // These four pieces are valid together, so a body built from them fails only for the piece a
  // case leaves out or alters.
  const std::string outbounds = R"("outbounds":[{"tag":"p"}])";
  const std::string routing = R"("routing":{"rules":[]})";
  const std::string inbounds = R"("inbounds":[])";
  const std::string dns = R"("dns":{"servers":["::1"]})";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // A null section is not treated alike everywhere: null routing counts as missing, while null
  // inbounds is accepted as long as the key is present. A resolver must be a plain string holding
  // an IP address; servers given as objects do not count, even with a valid address inside.
  const Case cases[] = {
      {"not JSON", "{", "invalid profile"},
      {"null document", "null", "invalid profile"},
      {"no inbounds", "{" + outbounds + "," + routing + "," + dns + "}",
       "missing Auto configuration"},
      {"empty outbounds", R"({"outbounds":[],)" + routing + "," + inbounds + "," + dns + "}",
       "missing Auto configuration"},
      {"routing null", "{" + outbounds + R"(,"routing":null,)" + inbounds + "," + dns + "}",
       "missing Auto configuration"},
      {"no dns", "{" + outbounds + "," + routing + "," + inbounds + "}",
       "missing Auto configuration"},
      {"servers all objects",
       "{" + outbounds + "," + routing + "," + inbounds +
           R"(,"dns":{"servers":[{"address":"1.1.1.1"}]}})",
       "no resolver"},
      {"server not an address",
       "{" + outbounds + "," + routing + "," + inbounds + R"(,"dns":{"servers":["dns.example"]}})",
       "no resolver"},
      {"rules missing", "{" + outbounds + R"(,"routing":{},)" + inbounds + "," + dns + "}",
       "invalid routing rules"},
      {"rules not a list",
       "{" + outbounds + R"(,"routing":{"rules":{}},)" + inbounds + "," + dns + "}",
       "invalid routing rules"},
      {"inbounds null", "{" + outbounds + "," + routing + R"(,"inbounds":null,)" + dns + "}", ""},
  };
  for (const auto& c : cases) {
    auto r = forTunnelWithHints(c.body, "linux", {}, {}, {kNow, false});
    EXPECT_EQ(r.error, c.error) << c.name;
    // The configuration is empty exactly when an error is set, so a caller never gets a partial
    // result with an error.
    EXPECT_EQ(r.configuration.empty(), !c.error.empty()) << c.name;
  }
}

TEST(CoreConfiguration, EmptyInboundsGiveNoSniffingAndNoMetaWithoutRevision) {
  // The revision is in capitals and therefore not valid, which drops the whole meta block although
  // the runtime beside it is well formed. The outbound is a bare number, so entries of that list
  // are not checked.
  auto r = forTunnelWithHints(
      R"({"outbounds":[1],"routing":{"rules":[]},"inbounds":[],"dns":{"servers":["8.8.8.8"]},)"
      R"("meta":{"veskRouteRevision":"AAAAAAAAAAAAAAAAAAAAAAAA","veskRuntime":")" +
          kRuntime + R"("}})",
      "linux", {}, {}, {kNow, false});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.configuration.find("sniffing"), std::string::npos);
  EXPECT_EQ(r.configuration.find("meta"), std::string::npos);
}

class Ipv6Dir : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart, and the removal clears anything left by an
  // earlier run. The folder is deliberately not created, because the first check needs it to be
  // missing.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk-ipv6-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void put(const char* folder, const char* content) {
    std::filesystem::create_directories(dir_ / folder);
    // Opening the stream truncates, so a second put replaces the value. The temporary closes at
    // the end of the statement, which puts the content on disk before ipv6Off reads it.
    std::ofstream(dir_ / folder / "disable_ipv6") << content;
  }
  std::filesystem::path dir_;
};

// The steps build on each other, since files stay between checks. Either file is enough to turn
// IPv6 off: "all" at 0 with "default" at 1 gives true.
TEST_F(Ipv6Dir, ReadsAllThenDefault) {
  EXPECT_TRUE(ipv6Off(dir_)) << "no conf folder means no IPv6";
  std::filesystem::create_directories(dir_);
  EXPECT_FALSE(ipv6Off(dir_)) << "unreadable files are skipped";
  put("all", "0\n");
  put("default", " 1 \n");
  EXPECT_TRUE(ipv6Off(dir_));
  put("default", "0");
  EXPECT_FALSE(ipv6Off(dir_));
  put("all", "1\n");
  EXPECT_TRUE(ipv6Off(dir_));
  // "default" still holds 0, so this value alone decides: the trimmed content must be exactly 1,
  // not merely start with it.
  put("all", "11");
  EXPECT_FALSE(ipv6Off(dir_));
}

// Adds nothing but braces, so key order, spacing and number spelling in a case reach the
// comparison exactly as written.
std::string cfg(const std::string& body) { return "{" + body + "}"; }

// With the same valid veskRuntime on both sides, outbounds are ignored, but inbounds, load quality
// and hints must agree, and with load quality on the revision must too. Without one, the documents
// are compared by structure, where key order, revision and routes do not count.
TEST(SameRuntimeConfig, DecidesByFingerprintOrStructure) {
  const std::string rt = R"("veskRuntime":")" + kRuntime + "\"";
  const std::string rt2 = R"("veskRuntime":"222222222222222222222222")";
  const std::string revA = R"("veskRouteRevision":"aaaaaaaaaaaaaaaaaaaaaaaa")";
  const std::string revB = R"("veskRouteRevision":"bbbbbbbbbbbbbbbbbbbbbbbb")";
  const std::string in = R"("inbounds":[{"tag":"tun"}])";
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  };
  // Equal bytes are the same at once, but one trailing space removes that shortcut: "{" against "{
  // " is false because neither parses, and a meta that is a list also gives false. Numbers compare
  // by spelling, so 1 and 1.0 differ on both paths.
  const Case cases[] = {
      {"byte-equal", cfg(in), cfg(in), true},
      {"same runtime, other outbounds",
       cfg(in + R"(,"meta":{)" + rt + "," + revA + R"(},"outbounds":[1])"),
       cfg(in + R"(,"meta":{)" + rt + "," + revB + R"(},"outbounds":[2])"), true},
      {"other runtime", cfg(in + R"(,"meta":{)" + rt + "}"), cfg(in + R"(,"meta":{)" + rt2 + "}"),
       false},
      {"same runtime, other inbounds", cfg(in + R"(,"meta":{)" + rt + "}"),
       cfg(R"("inbounds":[],"meta":{)" + rt + "}"), false},
      {"same runtime, load quality differs",
       cfg(R"("meta":{)" + rt + R"(,"veskLoadQuality":true})"),
       cfg(R"("meta":{)" + rt + R"(,"veskLoadQuality":false})"), false},
      {"load quality on, revision differs",
       cfg(R"("meta":{)" + rt + "," + revA + R"(,"veskLoadQuality":true})"),
       cfg(R"("meta":{)" + rt + "," + revB + R"(,"veskLoadQuality":true})"), false},
      {"same runtime, hints differ", cfg(R"("meta":{)" + rt + R"(,"veskLoadHints":[{"bps":1}]})"),
       cfg(R"("meta":{)" + rt + R"(,"veskLoadHints":[{"bps":2}]})"), false},
      {"same runtime, 1 and 1.0 are different bytes",
       cfg(R"("meta":{)" + rt + R"(,"veskLoadProbeHints":[1]})"),
       cfg(R"("meta":{)" + rt + R"(,"veskLoadProbeHints":[1.0]})"), false},
      {"no runtime, other outbounds", cfg(R"("outbounds":[1])"), cfg(R"("outbounds":[2])"), false},
      {"no runtime, only revision and routes differ",
       cfg(R"("outbounds":[1],"meta":{)" + revA + R"(,"veskRoutes":{"a":1}})"),
       cfg(R"("meta":{)" + revB + R"(,"veskRoutes":{"b":2}},"outbounds":[1])"), true},
      {"no runtime, 1 and 1.0 differ", cfg(R"("mtu":1)"), cfg(R"("mtu":1.0)"), false},
      {"no runtime, extra key", cfg(R"("a":1)"), cfg(R"("a":1,"b":2)"), false},
      {"meta not an object", cfg(R"("meta":[])"), cfg(R"("meta":[])" + std::string(" ")), false},
      {"upper-case runtime is no runtime",
       cfg(R"("outbounds":[1],"meta":{"veskRuntime":"AAAAAAAAAAAAAAAAAAAAAAAA"})"),
       cfg(R"("outbounds":[2],"meta":{"veskRuntime":"AAAAAAAAAAAAAAAAAAAAAAAA"})"), false},
      {"undecodable", "{", "{ ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameRuntimeConfig(c.a, c.b), c.same) << c.name;

  // Even identical documents stay undecided without a veskRuntime, although sameRuntimeConfig
  // calls this same pair equal. A caller must look at decided before using the fingerprint's
  // answer.
  EXPECT_FALSE(sameFingerprint(cfg(in), cfg(in)).decided);
  EXPECT_TRUE(
      sameFingerprint(cfg(R"("meta":{)" + rt + "}"), cfg(R"("meta":{)" + rt + "}")).decided);
}

}  // namespace
}  // namespace vesk::engine
