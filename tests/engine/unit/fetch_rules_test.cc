/*
 * Pins three rules around fetching a profile: how the lease end is read from header text, which
 * capability list a request announces, and when a server's TLS state is accepted. Each test calls
 * the rule directly with values built in place, so no connection is made. Certificates come from a
 * test CA and are passed as DER bytes inside a hand-filled TlsState.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/fetch.h"
#include "engine/https_call.h"
#include "support/test_pki.h"

namespace vesk::engine {
namespace {

// There are three outcomes, not two: a lease, an error, or neither. Blank text and "expire=0" give
// neither, so an empty error does not prove that a lease exists. The largest accepted value is
// 253402300799; one more is invalid, as is a number too large for 64 bits.
TEST(ExpiryHeader, ReadsTheExpirePartOrSaysWhyNot) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> lease;
    std::string error;
  };
  const Case cases[] = {
      {"upload=1; download=2; total=3; expire=1700000000", 1700000000, ""},
      {"expire = 42 ;upload=1", 42, ""},
      {"expire=0", std::nullopt, ""},
      {"expire=abc", std::nullopt, "invalid lease"},
      {"expire=-5", std::nullopt, "invalid lease"},
      {"expire=253402300799", 253402300799, ""},
      {"expire=253402300800", std::nullopt, "invalid lease"},
      {"expire=99999999999999999999", std::nullopt, "invalid lease"},
      {"expire=", std::nullopt, "invalid lease"},
      {"expire", std::nullopt, "invalid lease"},
      {"upload=1; download=2", std::nullopt, "missing expiry"},
      {"", std::nullopt, ""},
      {"  \t ", std::nullopt, ""},
      // The first "expire" part decides.
      {"expire=10; expire=x", 10, ""},
      {"Expire=10", std::nullopt, "missing expiry"},
  };
  for (const auto& c : cases) {
    LeaseRead read = expiryHeader(c.text);
    EXPECT_EQ(read.leaseEnd, c.lease) << c.text;
    EXPECT_EQ(read.error, c.error) << c.text;
  }
}

TEST(Capabilities, OneValuePerKindOfRequest) {
  ProfileRequest r;
  EXPECT_EQ(capabilities(r), "route-info-v1");
  r.adaptive = true;
  EXPECT_EQ(capabilities(r), "awg31-v1, ss-v1, route-info-v1, load-v1");
  // A container ticket picks a different list instead of extending the previous one: load-v1
  // disappears and container-load-v1 takes its role. The strings are compared whole, so the order
  // of entries counts too.
  r.containerTicket = "a.b.c";
  EXPECT_EQ(capabilities(r),
            "containers-v1, route-info-v1, ss-v1, sticky-auto-v1, awg31-v1, container-load-v1");
  r.adaptive = false;
  EXPECT_EQ(capabilities(r), "containers-v1, route-info-v1, ss-v1, sticky-auto-v1");
}

TEST(VerifyDoviOrigin, AFrontMustNameItsOriginInAVerifiedCertificate) {
  vesk::testing::TestCa ca;
  TlsSettings tls;
  tls.frontOrigins = {{"front-a.engine.test", "origin-a.engine.test"}};
  auto der = [&ca](std::vector<std::string> names) {
    return ca.issue({.commonName = names.front(), .dnsNames = names}).certDer();
  };
  const auto marked = der({"front-a.engine.test", "origin-a.engine.test"});
  const auto unmarked = der({"front-a.engine.test"});
  // The wildcard would cover origin-a.engine.test in ordinary host name matching, but here the
  // origin must be listed literally.
  const auto wildcard = der({"front-a.engine.test", "*.engine.test"});
  struct Case {
    const char* name;
    TlsState state;
    bool accepted;
  };
  // The last row passes with no certificate and no verified chain because its name is not a key in
  // frontOrigins; the marker is demanded of listed fronts only.
  const Case cases[] = {
      {"marked front", {"front-a.engine.test", {marked}, true}, true},
      {"server name in another case", {"FRONT-A.engine.test", {marked}, true}, true},
      {"front without the marker", {"front-a.engine.test", {unmarked}, true}, false},
      {"a wildcard is no marker", {"front-a.engine.test", {wildcard}, true}, false},
      {"no verified chain", {"front-a.engine.test", {marked}, false}, false},
      {"no certificate", {"front-a.engine.test", {}, true}, false},
      {"not a front", {"api.engine.test", {}, false}, true},
  };
  for (const auto& c : cases) {
    // The function returns text that is empty on acceptance, so empty() is the verdict.
    EXPECT_EQ(verifyDoviOrigin(c.state, tls).empty(), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace vesk::engine
