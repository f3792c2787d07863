// The catalog decoder, the host rule and the profile's measurable routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hash.h"
#include "features/android_auto/adaptive/quality_catalog.h"
#include "features/android_auto/adaptive/quality_route.h"

namespace vesk {
namespace {

using Json = nlohmann::json;

// A test host has to lie below one of these domains; two entries let the tests show that either
// one is enough.
const std::vector<std::string> kDomains = {"test.vesk.example", "q.vesk.example"};
// These constants sit exactly on the accepted lengths: 32 characters for the ticket, 32 lower-case
// hex digits for the network and 24 for a route.
const std::string kTicket = "AbCdEfGhIjKlMnOpQrStUvWxYz012_-9";
const std::string kNetwork = "0123456789abcdef0123456789abcdef";
const std::string kRoute = "0123456789abcdef01234567";

// routes takes any JSON, so a test can also build a node whose routes are not an array.
Json node(const std::string& id, const std::string& host, Json routes = Json::array({kRoute})) {
  return {{"id", id}, {"host", host}, {"routes", routes}};
}

// Null hints leave the key out altogether, so most tests also show that a catalog decodes without
// hints.
Json catalog(Json nodes, Json hints = nullptr) {
  Json c = {{"ticket", kTicket}, {"network", kNetwork}, {"nodes", nodes}};
  if (!hints.is_null()) c["hints"] = hints;
  return c;
}

TEST(QualityCatalogTest, DecodesAValidCatalog) {
  // Of the four routes, the upper-case one and the number 7 are dropped and the repeat folds into
  // the set, leaving one. Of the three hints, the bare 3 is skipped, while {"node": 1} survives as
  // "1/null": the number becomes text and the missing tech reads as null.
  auto c = QualityCatalog::decode(
      catalog(Json::array({node("edge-a", "n1.test.vesk.example",
                                Json::array({kRoute, "ABCDEF0123456789abcdef01", 7, kRoute}))}),
              Json::array({{{"node", "edge-a"}, {"tech", "vless"}}, 3, {{"node", 1}}})),
      kDomains);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ticket, kTicket);
  EXPECT_EQ(c->network, kNetwork);
  ASSERT_EQ(c->nodes.size(), 1u);
  EXPECT_EQ(c->nodes[0].routes, std::set<std::string>{kRoute});  // upper-case hex dropped
  EXPECT_EQ(c->hints, (std::vector<std::string>{"edge-a/vless", "1/null"}));
}

TEST(QualityCatalogTest, RejectsBrokenHeadFields) {
  Json nodes = Json::array({node("a", "n.test.vesk.example")});
  // Each entry breaks one thing. substr(1) gives a ticket of 31 characters; adding "!" restores
  // the length of 32 but brings in a character that is not allowed. The last entry has a sound
  // head but no node that passes the host rule.
  std::vector<Json> bad = {
      Json::array(),
      {{"ticket", kTicket.substr(1)}, {"network", kNetwork}, {"nodes", nodes}},
      {{"ticket", kTicket.substr(1) + "!"}, {"network", kNetwork}, {"nodes", nodes}},
      {{"ticket", kTicket}, {"network", "0123456789ABCDEF0123456789ABCDEF"}, {"nodes", nodes}},
      {{"ticket", kTicket}, {"network", kNetwork}, {"nodes", Json::object()}},
      {{"ticket", kTicket}, {"network", kNetwork}},
      catalog(Json::array({node("a", "n.other.example")})),  // no valid node
  };
  for (const auto& value : bad)
    EXPECT_EQ(QualityCatalog::decode(value, kDomains), std::nullopt) << value;
}

TEST(QualityCatalogTest, AtMost512Nodes) {
  // The limit counts entries before the bad ones are dropped: 511 bad nodes and one good one make
  // 512 and decode to a single node. The 513th entry refuses the whole catalog instead of being
  // cut off.
  Json nodes = Json::array();
  for (int i = 0; i < 511; ++i) nodes.push_back(node("x", "bad host"));
  nodes.push_back(node("good", "n.test.vesk.example"));
  auto c = QualityCatalog::decode(catalog(nodes), kDomains);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nodes.size(), 1u);
  nodes.push_back(node("good2", "n.test.vesk.example"));
  EXPECT_EQ(QualityCatalog::decode(catalog(nodes), kDomains), std::nullopt);
}

TEST(QualityCatalogTest, HintsBeyondTheSixtyFourthIgnored) {
  Json hints = Json::array();
  // Indexes 0 to 63 fill the 64 places, so the last hint kept is n63. Unlike surplus nodes,
  // surplus hints do not refuse the catalog.
  for (int i = 0; i < 70; ++i)
    hints.push_back({{"node", "n" + std::to_string(i)}, {"tech", "vless"}});
  auto c = QualityCatalog::decode(catalog(Json::array({node("a", "n.test.vesk.example")}), hints),
                                  kDomains);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->hints.size(), 64u);
  EXPECT_EQ(c->hints.back(), "n63/vless");
}

TEST(QualityCatalogTest, NodeRules) {
  struct Case {
    Json node;
    bool kept;
  };
  // An id may have up to 40 characters and no upper-case letters. Routes must be present and be an
  // array, but the array may be empty.
  std::vector<Case> cases = {
      {node("edge-1", "a.test.vesk.example"), true},
      {node("edge-1", "a.b-c.q.vesk.example"), true},
      {node(std::string(40, 'a'), "a.test.vesk.example"), true},
      {node(std::string(41, 'a'), "a.test.vesk.example"), false},
      {node("Edge", "a.test.vesk.example"), false},
      {node("edge", "a.test.vesk.example", "x"), false},
      {{{"id", "edge"}, {"host", "a.test.vesk.example"}}, false},
      {node("edge", "a.test.vesk.example", Json::array()), true},
  };
  for (const auto& c : cases) {
    // A sound second node goes along with each case, because a catalog without one valid node is
    // refused whole. A dropped node then shows as a count of 1 instead of a failed decode.
    auto got = QualityCatalog::decode(
        catalog(Json::array({c.node, node("other", "z.test.vesk.example")})), kDomains);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->nodes.size(), c.kept ? 2u : 1u) << c.node;
  }
}

TEST(QualityCatalogTest, HostRuleIsAnchoredByLabels) {
  struct Case {
    std::string host;
    bool ok;
  };
  // A label may have 63 characters, the DNS limit, and 64 fail. Upper case, underscores, empty
  // labels and a trailing dot are refused rather than normalized.
  std::vector<Case> cases = {
      {"a.test.vesk.example", true},
      {"a.b.test.vesk.example", true},
      {std::string(63, 'a') + ".test.vesk.example", true},
      {std::string(64, 'a') + ".test.vesk.example", false},
      {"test.vesk.example", false},      // no label of its own
      {"eviltest.vesk.example", false},  // a suffix, not a label boundary
      {"a.test.vesk.example.evil.com", false},
      {"a..test.vesk.example", false},
      {".test.vesk.example", false},
      {"A.test.vesk.example", false},
      {"a_b.test.vesk.example", false},
      {"a.test.vesk.example.", false},
      {"a.q.vesk.example", true},
      {"a.test.vesk.examplex", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isServiceTestHost(c.host, kDomains), c.ok) << c.host;
}

// --- Profile routes.

std::string profile(Json outbounds) { return Json{{"outbounds", outbounds}}.dump(); }

// The port is a plain int so that values outside the valid range can be written too. A null stream
// leaves streamSettings out.
Json vless(const std::string& tag, const std::string& host, int port, Json stream = nullptr) {
  Json o = {{"tag", tag},
            {"protocol", "vless"},
            {"settings", {{"vnext", Json::array({{{"address", host}, {"port", port}}})}}}};
  if (!stream.is_null()) o["streamSettings"] = stream;
  return o;
}

TEST(QualityRouteTest, ReadsEachTechnology) {
  // The first id hashes "technology|host|port|network" with the host and network in lower case;
  // the second hashes the host alone. Without a usable network the last part stays empty, as in
  // "hysteria2|h.example|8443|". For veskawg the first endpoint line counts, whatever its case and
  // padding, and the brackets around the IPv6 address are removed.
  Json outbounds = Json::array({
      vless("v", "Edge.Example.COM", 443, {{"network", "TCP"}}),
      {{"tag", "h"},
       {"protocol", "hysteria"},
       {"settings", {{"address", "h.example"}, {"port", 8443}}}},
      {{"tag", "s"},
       {"protocol", "shadowsocks"},
       {"settings", {{"servers", Json::array({{{"address", "s.example"}, {"port", 8388}}})}}},
       {"streamSettings", "not an object"}},
      {{"tag", "w"},
       {"protocol", "veskawg"},
       {"settings",
        {{"profile",
          "[Interface]\nPrivateKey = x\r\n[Peer]\n  endpoint =  [2001:DB8::1]:51820  \nEndpoint = "
          "b:1\n"}}}},
  });
  auto routes = QualityRoute::parse(profile(outbounds));
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0], (QualityRoute{"v", "vless", qualityId("vless|edge.example.com|443|tcp"),
                                     qualityId("edge.example.com")}));
  EXPECT_EQ(routes[1], (QualityRoute{"h", "hysteria2", qualityId("hysteria2|h.example|8443|"),
                                     qualityId("h.example")}));
  EXPECT_EQ(routes[2], (QualityRoute{"s", "shadowsocks", qualityId("shadowsocks|s.example|8388|"),
                                     qualityId("s.example")}));
  EXPECT_EQ(routes[3], (QualityRoute{"w", "awg31", qualityId("awg31|2001:db8::1|51820|"),
                                     qualityId("2001:db8::1")}));
}

TEST(QualityRouteTest, SkipsWhatIsNotMeasurable) {
  // Two servers in one outbound leave no single address to measure, so the outbound is skipped.
  Json twoVnext = vless("two", "a.example", 443);
  twoVnext["settings"]["vnext"].push_back({{"address", "b.example"}, {"port", 443}});
  // Each entry fails on its own: the tag "last-probe" is skipped although its server is fine,
  // ports 0 and 65536 lie just outside 1 to 65535, and a port given as text is not converted. The
  // long endpoint port does not even fit 64 bits, and the last endpoint has text after its port.
  Json outbounds = Json::array({
      twoVnext,
      vless("last-probe", "a.example", 443),
      vless("", "a.example", 443),
      vless("port0", "a.example", 0),
      vless("port65536", "a.example", 65536),
      vless("nohost", "", 443),
      {{"tag", "f"}, {"protocol", "freedom"}, {"settings", Json::object()}},
      {{"tag", "nosettings"}, {"protocol", "vless"}},
      {{"tag", "port-text"},
       {"protocol", "hysteria"},
       {"settings", {{"address", "h"}, {"port", "443"}}}},
      {{"tag", "w"},
       {"protocol", "veskawg"},
       {"settings", {{"profile", "Endpoint = a.example:99999999999999999999"}}}},
      {{"tag", "w2"},
       {"protocol", "veskawg"},
       {"settings", {{"profile", "Endpoint = a.example:51820 x"}}}},
      "not an object",
  });
  EXPECT_TRUE(QualityRoute::parse(profile(outbounds)).empty());
}

TEST(QualityRouteTest, SameRouteTwiceKeepsTheFirstTag) {
  // The host is lower-cased before comparing, so "second" repeats "first" and is dropped. "ws" has
  // the same host and port but another network, which makes it a route of its own.
  auto routes = QualityRoute::parse(
      profile(Json::array({vless("first", "a.example", 443), vless("second", "A.EXAMPLE", 443),
                           vless("ws", "a.example", 443, {{"network", "ws"}})})));
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].tag, "first");
  EXPECT_EQ(routes[1].tag, "ws");
}

TEST(QualityRouteTest, NonObjectProfileFailsNoOutboundsIsEmpty) {
  EXPECT_THROW(QualityRoute::parse("[]"), std::invalid_argument);
  // The JSON library's own parse error is not a std::invalid_argument, so parse() has to translate
  // it for callers that catch this type.
  EXPECT_THROW(QualityRoute::parse("{"), std::invalid_argument);
  // Outbounds of the wrong type count as no outbounds; only a profile that is not an object
  // throws.
  EXPECT_TRUE(QualityRoute::parse(R"({"outbounds":{}})").empty());
  EXPECT_TRUE(QualityRoute::parse("{}").empty());
}

}  // namespace
}  // namespace vesk
