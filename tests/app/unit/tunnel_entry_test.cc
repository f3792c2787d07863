/*
 * Checks how tunnel entries are read from JSON, singly and as a versioned document, and how a list
 * of them becomes the configuration text of the service tunnel. entry() supplies a valid object,
 * and the tests change one thing in it at a time, so a refusal can be put down to that change.
 * Reading gives an empty optional for bad input, and the last test compares the generated text
 * byte for byte.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/net/tunnel_entry.h"
#include "vesk/deployment.h"

namespace vesk {
namespace {

using nlohmann::json;

json entry(std::string name = "msk1") {
  return {{"name", name},
          {"host", "203.0.113.5"},
          {"port", 2053},
          {"sni", "edge.example.org"},
          {"pbk", "Tq7mLsR2vKe9BnWx4HcJd8FgZp3YaUoE6iN1rVtQw0M"},
          {"sid", "9c3b5a18"},
          {"uuid", "5e0a2c41-d7f3-4a18-8c6e-92f1b0d4e357"}};
}

// Each row replaces one field of a valid entry. The types are strict: 2053.0 and "2053" are
// refused although both read as a valid port. The huge port is the largest unsigned 64-bit number,
// which would turn into -1 if it were read as signed. An empty sid is allowed, but a missing sid
// key is not.
TEST(TunnelEntry, FieldRules) {
  struct Case {
    const char* what;
    const char* key;
    json value;
    bool valid;
  };
  const Case cases[] = {
      {"plain entry", "name", "msk1", true},
      {"name upper case", "name", "MSK1", false},
      {"name 17 chars", "name", "abcdefghijklmnopq", false},
      {"name empty", "name", "", false},
      {"host loopback v4", "host", "127.0.0.2", false},
      {"host loopback v6", "host", "::1", false},
      {"host link-local v4", "host", "169.254.1.1", false},
      {"host link-local v6", "host", "fe80::1", false},
      {"host name not address", "host", "server.example.org", false},
      {"host v6", "host", "2001:db8::5", true},
      {"sni without dot", "sni", "localhost", false},
      {"sni upper", "sni", "Edge.example.org", false},
      {"pbk 42 chars", "pbk", "Tq7mLsR2vKe9BnWx4HcJd8FgZp3YaUoE6iN1rVtQw0", false},
      {"sid empty", "sid", "", true},
      {"sid upper hex", "sid", "9C3B", false},
      {"sid odd digits", "sid", "9c3", false},
      {"sid 18 digits", "sid", "0123456789abcdef01", false},
      {"uuid upper", "uuid", "5E0A2C41-d7f3-4a18-8c6e-92f1b0d4e357", false},
      {"port zero", "port", 0, false},
      {"port 65536", "port", 65536, false},
      {"port float", "port", 2053.0, false},
      {"port text", "port", "2053", false},
      {"port huge", "port", 18446744073709551615ull, false},
  };
  for (const auto& c : cases) {
    json j = entry();
    j[c.key] = c.value;
    EXPECT_EQ(TunnelEntry::fromJson(j).has_value(), c.valid) << c.what;
  }
  EXPECT_FALSE(TunnelEntry::fromJson(json::array()).has_value());
  json missing = entry();
  missing.erase("sid");
  EXPECT_FALSE(TunnelEntry::fromJson(missing).has_value());
}

// nlohmann::json sorts its keys, so the object from entry() starts with host. The expected text
// starts with name, so the order has to come from toJson and not from the input.
TEST(TunnelEntry, JsonRoundTripKeepsKeyOrder) {
  auto e = TunnelEntry::fromJson(entry());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->toJson().dump(),
            R"({"name":"msk1","host":"203.0.113.5","port":2053,"sni":"edge.example.org",)"
            R"("pbk":"Tq7mLsR2vKe9BnWx4HcJd8FgZp3YaUoE6iN1rVtQw0M","sid":"9c3b5a18",)"
            R"("uuid":"5e0a2c41-d7f3-4a18-8c6e-92f1b0d4e357"})");
}

// A document is taken whole or not at all: one bad entry refuses the good one beside it. The
// version must be the number 1, not the text "1", and the list may be neither empty nor nine long.
TEST(TunnelEntry, DocumentRules) {
  auto doc = [](json entries, json v = 1) { return json{{"v", v}, {"entries", entries}}; };
  json nine = json::array();
  // The names e0 to e8 differ, so the refusal comes from the number of entries and not from a
  // repeated name.
  for (int i = 0; i < 9; ++i) nine.push_back(entry("e" + std::to_string(i)));
  json bad = entry("b");
  bad["host"] = "127.0.0.1";
  EXPECT_TRUE(tunnelEntriesFrom(doc(json::array({entry("a"), entry("b")}))));
  EXPECT_FALSE(tunnelEntriesFrom(doc(json::array({entry("a")}), "1")));
  EXPECT_FALSE(tunnelEntriesFrom(doc(json::array({entry("a")}), 2)));
  EXPECT_FALSE(tunnelEntriesFrom(doc(json::array())));
  EXPECT_FALSE(tunnelEntriesFrom(doc(nine)));
  EXPECT_FALSE(tunnelEntriesFrom(doc(json::array({entry("a"), entry("a")}))));
  EXPECT_FALSE(tunnelEntriesFrom(doc(json::array({entry("a"), bad}))));
  // z before a shows that the entries keep the document's order and are not sorted by name.
  auto order = tunnelEntriesFrom(doc(json::array({entry("z"), entry("a")})));
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)[0].name, "z");
}

TEST(TunnelEntry, BuiltinEntriesShareTheUserId) {
  const auto& b = builtinTunnelEntries();
  // The size is asserted first because the lines below index the list directly.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].name, "msk1");
  EXPECT_EQ(b[1].name, "pol2");
  EXPECT_EQ(b[2].name, "ams1");
  for (const auto& e : b) EXPECT_EQ(e.uuid, deployment::kTunnelUserId);
}

// Entries and ports are paired by position: a listens on 40001 and b on 40002. Each inbound may
// reach just the two deployment hosts on port 443, through the outbound of its own entry. Rules
// are tried from the top, so the one that sends the rest to drop has to come last; placed first,
// it would swallow all the traffic.
TEST(ServiceTunnelConfig, TwoEntriesExactBytes) {
  auto a = *TunnelEntry::fromJson(entry("a"));
  auto b = *TunnelEntry::fromJson(entry("b"));
  // An empty sid must still appear, as "shortId":"", and not be left out.
  b.sid = "";
  std::string api(deployment::kApiHost), dl(deployment::kDownloadHost);
  auto out = [](const std::string& n, const std::string& sid) {
    return R"({"tag":"out-)" + n +
           R"(","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.5","port":2053,)"
           R"("users":[{"id":"5e0a2c41-d7f3-4a18-8c6e-92f1b0d4e357","encryption":"none",)"
           R"("flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":)"
           R"("reality","realitySettings":{"serverName":"edge.example.org","fingerprint":)"
           R"("chrome","publicKey":"Tq7mLsR2vKe9BnWx4HcJd8FgZp3YaUoE6iN1rVtQw0M","shortId":")" +
           sid + R"("}}})";
  };
  auto rule = [&](const std::string& n) {
    return R"({"type":"field","inboundTag":["in-)" + n + R"("],"domain":["full:)" + api +
           R"(","full:)" + dl + R"("],"port":"443","outboundTag":"out-)" + n + R"("})";
  };
  std::string expected =
      R"({"log":{"loglevel":"none"},"inbounds":[)"
      R"({"tag":"in-a","listen":"127.0.0.1","port":40001,"protocol":"http","settings":{}},)"
      R"({"tag":"in-b","listen":"127.0.0.1","port":40002,"protocol":"http","settings":{}}],)"
      R"("outbounds":[)" +
      out("a", "9c3b5a18") + "," + out("b", "") +
      R"(,{"tag":"drop","protocol":"blackhole"}],"routing":{"domainStrategy":"AsIs","rules":[)" +
      rule("a") + "," + rule("b") +
      R"(,{"type":"field","inboundTag":["in-a","in-b"],"outboundTag":"drop"}]}})";
  // The comparison is of text, not of parsed JSON, so a change in key order or spacing fails here
  // too.
  EXPECT_EQ(serviceTunnelConfig({a, b}, {40001, 40002}), expected);
}

}  // namespace
}  // namespace vesk
