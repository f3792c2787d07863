// The service tunnel with the stand-in core and real HTTPS: two fake services play the
// service, one reached only through the core's entries and one reached directly, so each
// request shows which road it took.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/stored_names.h"
#include "core/async/block_on.h"
#include "core/async/completer.h"
#include "core/net/api_options.h"
#include "core/net/desktop_tunnel_engine.h"
#include "core/net/service_tunnel.h"
#include "core/platform/memory_prefs.h"
#include "support/fake_service.h"
#include "support/main_loop.h"
#include "vesk/deployment.h"

namespace stored = vesk::test::stored;

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::Reply;
using testing::TestCa;

// These tests pick a tunnel entry, route two hosts through it, fall back in both directions,
// restart or stop the core, and refresh the stored entry list. A test builds its tunnel with
// make(), in most cases brings it up with startActive(), and then counts which of the two services
// received a request. The core is a child process steered through environment variables, so these
// must be set before it starts. Its process id is kept in corePid_, so that TearDown() can wait
// for its end before the services and the directory go away.
const std::string kCore = std::string(VESK_TEST_BUNDLE_DIR) + "/runtime/xray";
const std::string kApi(deployment::kApiHost);
const std::string kDownload(deployment::kDownloadHost);

// Signal 0 delivers nothing and only asks whether the process exists. The pid > 0 test matters
// because kill(0, 0) addresses the caller's own process group and would succeed. A child that has
// exited but is not yet reaped still counts as alive.
bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// A minute is far beyond any wait here; a fault fails the test instead of hanging it.
template <class Pred>
void pumpUntil(Pred done) {
  EXPECT_TRUE(test::runUntil(done, 60)) << "the awaited event did not come within 60 s";
}

// All fields but name and host are copied from the first built-in entry, so a document made from
// these differs only in what the test varies.
nlohmann::json entryJson(const std::string& name, const std::string& host) {
  const auto& b = builtinTunnelEntries().front();
  return {{"name", name}, {"host", host}, {"port", 443},   {"sni", b.sni},
          {"pbk", b.pbk}, {"sid", b.sid}, {"uuid", b.uuid}};
}

class ServiceTunnelIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vesk-service-tunnel-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    // The tunnel's pid file is looked for in this directory by the stop test, so each test gets a
    // private one.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    unsetenv("VESK_STANDIN_TUNNEL");
    ca_.writeBundle(dir_ / "ca.pem");
    // Both services answer for the same hosts and paths, so a 200 alone does not tell the road;
    // the request counts do.
    for (FakeService* s : {&viaTunnel_, &direct_}) {
      s->addHost(kApi);
      s->addHost(kDownload);
      s->route("GET", "/v1/health", Reply{.status = 200, .body = "ok"});
      s->route("GET", "/v1/account", Reply{.status = 200, .body = "{}"});
      s->start();
    }
    const std::string target = "=127.0.0.1:" + std::to_string(viaTunnel_.port());
    setenv("VESK_STANDIN_CONNECT_TO",
           (kApi + ":443" + target + "," + kDownload + ":443" + target).c_str(), 1);
  }
  void TearDown() override {
    // The tunnel is stopped and its process gone before the services and the directory are
    // removed. A test that never called make() has no tunnel, and a corePid_ of 0 means there is
    // no process to wait for.
    if (tunnel_) blockOn(tunnel_->stop());
    if (corePid_ > 0) pumpUntil([&] { return !alive(corePid_); });
    tunnel_.reset();
    viaTunnel_.stop();
    direct_.stop();
    unsetenv("VESK_STANDIN_TUNNEL");
    unsetenv("VESK_STANDIN_CONNECT_TO");
    fs::remove_all(dir_);
  }

  // directReachable false: the direct road to the two hosts is blocked (a closed port).
  ServiceTunnel& make(bool directReachable = true, Scheduler* scheduler = nullptr) {
    ServiceTunnel::Deps deps;
    auto engine = std::make_unique<DesktopTunnelEngine>(kCore);
    // The pointer is taken before the move gives the engine to the tunnel. It is valid only as
    // long as that tunnel, so the next make() replaces both.
    engine_ = engine.get();
    deps.engine = std::move(engine);
    deps.prefs = &prefs_;
    deps.scheduler = scheduler;
    deps.transport.caFile = (dir_ / "ca.pem").string();
    const int port = directReachable ? direct_.port() : 1;
    deps.transport.connectTo = {{kApi, 443, "127.0.0.1", port},
                                {kDownload, 443, "127.0.0.1", port}};
    tunnel_ = std::make_unique<ServiceTunnel>(std::move(deps));
    return *tunnel_;
  }

  void startActive(ServiceTunnel& tunnel) {
    blockOn(tunnel.ensureStarted());
    ASSERT_GT(tunnel.activePort(), 0);
    corePid_ = engine_->pid();
  }

  int status(net::HttpClient& client, const std::string& url) {
    net::HttpRequest r;
    r.url = url;
    return blockOn(client.send(std::move(r))).status;
  }

  size_t count(const FakeService& s, const std::string& path) const {
    size_t n = 0;
    for (const auto& r : s.requests()) n += r.path == path;
    return n;
  }

  fs::path dir_;
  TestCa ca_;
  // Members are built in order of declaration, so ca_ has to stay above the two services that are
  // initialised from it.
  FakeService viaTunnel_{ca_};
  FakeService direct_{ca_};
  MemoryPrefs prefs_;
  DesktopTunnelEngine* engine_ = nullptr;
  std::unique_ptr<ServiceTunnel> tunnel_;
  int corePid_ = 0;
};

TEST_F(ServiceTunnelIntegrationTest, PicksAnEntryAndCarriesTheTwoHostsThroughItsPort) {
  ServiceTunnel& tunnel = make(/*directReachable=*/false);
  startActive(tunnel);
  ASSERT_TRUE(tunnel.activeName());
  EXPECT_GE(count(viaTunnel_, "/v1/health"), 1u);  // the health test went through the core
  EXPECT_EQ(viaTunnel_.requests().front().sni, kApi);

  // In this proxy notation the choices are tried from left to right. Only https to the two hosts
  // gets the port; plain http to the same host and https to a third host stay direct.
  const std::string proxied = "PROXY 127.0.0.1:" + std::to_string(tunnel.activePort()) + "; DIRECT";
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"https://" + kApi + "/v1/account", proxied},
      {"https://" + kDownload + "/linux/manifest.json", proxied},
      {"http://" + kApi + "/v1/account", "DIRECT"},
      {"https://" + std::string(deployment::kFrontAHost) + "/v1/version", "DIRECT"},
  };
  for (const auto& [u, rule] : rules) EXPECT_EQ(tunnel.findProxy(*net::Url::parse(u)), rule) << u;

  // The direct road is blocked, so only the tunnel can bring these back.
  auto client = tunnel.createHttpClient();
  EXPECT_EQ(status(*client, "https://" + kApi + "/v1/account"), 200);
  // No route is registered for this path, so the 404 is the fake service's own answer and still
  // proves that the request arrived.
  EXPECT_EQ(status(*client, "https://" + kDownload + "/linux/manifest.json"), 404);
  EXPECT_EQ(count(viaTunnel_, "/v1/account"), 1u);
  EXPECT_EQ(count(viaTunnel_, "/linux/manifest.json"), 1u);
  for (const auto& r : viaTunnel_.requests()) {
    if (r.path == "/linux/manifest.json") {
      EXPECT_EQ(r.sni, kDownload);
    }
  }
  EXPECT_EQ(direct_.requestCount(), 0u);
}

TEST_F(ServiceTunnelIntegrationTest, EntryRefusedByTheCoreIsPassedOverForTheNext) {
  const auto& builtin = builtinTunnelEntries();
  // With entries 0 and 2 refused, the expected pick is entry 1, which lies between them.
  setenv("VESK_STANDIN_TUNNEL",
         ("refuse=" + builtin[0].name + ",refuse=" + builtin[2].name).c_str(), 1);
  ServiceTunnel& tunnel = make();
  startActive(tunnel);
  EXPECT_EQ(tunnel.activeName(), builtinTunnelEntries()[1].name);
  EXPECT_EQ(direct_.requestCount(), 0u);  // health tests never fall back to direct
}

TEST_F(ServiceTunnelIntegrationTest, FailureThroughAnEntrySetsItAsideAndIsRepeatedDirectly) {
  // Only /v1/data is dropped; /v1/health still answers, so the entry passes its health test and
  // fails later, under a real request.
  viaTunnel_.route("GET", "/v1/data", Reply{.action = Reply::Action::drop});
  direct_.route("GET", "/v1/data", Reply{.status = 200, .body = "direct"});
  ServiceTunnel& tunnel = make();
  startActive(tunnel);
  const std::string first = *tunnel.activeName();

  auto client = tunnel.createHttpClient();
  client->addHandler(std::make_shared<TunnelFallbackInterceptor>(tunnel));
  net::HttpRequest r;
  r.url = "https://" + kApi + "/v1/data";
  auto response = blockOn(client->send(std::move(r)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "direct");
  EXPECT_EQ(count(viaTunnel_, "/v1/data"), 1u);
  EXPECT_EQ(count(direct_, "/v1/data"), 1u);

  // The next pick leaves the failed entry out.
  blockOn(tunnel.ensureStarted());
  ASSERT_TRUE(tunnel.activeName());
  EXPECT_NE(*tunnel.activeName(), first);
}

TEST_F(ServiceTunnelIntegrationTest, BlockedDirectRequestIsRepeatedThroughTheEntryOnceReady) {
  ServiceTunnel& tunnel = make(/*directReachable=*/false);
  auto client = tunnel.createHttpClient();
  client->addHandler(std::make_shared<TunnelFallbackInterceptor>(tunnel));
  net::HttpRequest r;
  r.method = "POST";
  r.body = "{}";
  r.url = "https://" + kApi + "/v1/account";
  // The 201 differs from the 200 that SetUp() gives the GET route, so it shows that the repeated
  // request was still a POST.
  viaTunnel_.route("POST", "/v1/account", Reply{.status = 201});
  // Nothing has started the tunnel here: the first attempt meets the closed port, and the send
  // completes only after an entry has come up.
  EXPECT_EQ(blockOn(client->send(std::move(r))).status, 201);
  EXPECT_GT(tunnel.activePort(), 0);
  // startActive() was not used, so the process id is recorded by hand for TearDown() to wait on.
  corePid_ = engine_->pid();
}

TEST_F(ServiceTunnelIntegrationTest, KilledCoreIsStartedAgainOnResume) {
  ServiceTunnel& tunnel = make(/*directReachable=*/false);
  startActive(tunnel);
  const int first = corePid_;
  kill(first, SIGKILL);
  // resume() leaves a working core alone, as the end of this test shows, so the engine must have
  // noticed the death first.
  pumpUntil([&] { return !engine_->running(); });

  blockOn(tunnel.resume());
  ASSERT_GT(tunnel.activePort(), 0);
  corePid_ = engine_->pid();
  EXPECT_NE(corePid_, first);
  auto client = tunnel.createHttpClient();
  EXPECT_EQ(status(*client, "https://" + kApi + "/v1/account"), 200);

  // A resume while the port answers changes nothing.
  blockOn(tunnel.resume());
  EXPECT_EQ(engine_->pid(), corePid_);
}

TEST_F(ServiceTunnelIntegrationTest, StopDuringAStartLeavesNoCore) {
  ServiceTunnel& tunnel = make();
  auto starting = launch(tunnel.ensureStarted());
  // Nothing here runs the loop between launch() and this read, so the core has to be spawned
  // before the start first waits.
  const int pid = engine_->pid();
  ASSERT_GT(pid, 0);  // the core was spawned and the start is in flight
  blockOn(tunnel.stop());
  // The interrupted start must also finish, not stay suspended after stop() has taken its core
  // away.
  pumpUntil([&] { return starting.isCompleted(); });
  pumpUntil([&] { return !alive(pid); });
  EXPECT_EQ(tunnel.activePort(), 0);
  EXPECT_EQ(engine_->pid(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "vesk-dovi-service-tunnel.pid"));
}

TEST_F(ServiceTunnelIntegrationTest, SuccessfulPickFetchesTheEntryListThroughTheEntry) {
  nlohmann::json doc = {
      {"v", 1},
      {"ttl", 7200},
      {"entries", {entryJson("alpha", "192.0.2.50"), entryJson("beta", "2001:db8::5")}}};
  const std::string body = doc.dump(1);
  viaTunnel_.route("GET", "/v1/app/tunnel", Reply{.status = 200, .body = body});
  ServiceTunnel& tunnel = make(/*directReachable=*/false);
  startActive(tunnel);
  // The list is fetched after the start has returned, so the test waits for the key before it
  // reads the value.
  pumpUntil([&] { return prefs_.contains(stored::kServiceTunnel); });
  auto stored = nlohmann::ordered_json::parse(*prefs_.getString(stored::kServiceTunnel));
  EXPECT_TRUE(stored["fetched"].is_number_integer());
  // Equality of ordered_json also compares the order of keys, so the stored document must keep the
  // order of the reply.
  EXPECT_EQ(stored["doc"], nlohmann::ordered_json::parse(body));
  auto request = viaTunnel_.requests().back();
  EXPECT_EQ(request.path, "/v1/app/tunnel");
  EXPECT_FALSE(request.header("Authorization"));

  // The running core keeps its entries; the next start uses the stored ones.
  const auto& builtin = builtinTunnelEntries();
  EXPECT_TRUE(std::any_of(builtin.begin(), builtin.end(),
                          [&](const TunnelEntry& e) { return e.name == tunnel.activeName(); }));
  blockOn(tunnel.stop());
  // startActive() below overwrites corePid_, and TearDown() waits only for the last one, so the
  // first core's end is awaited here.
  pumpUntil([&] { return !alive(corePid_); });
  // With beta refused, alpha is the only stored entry left, whatever the order of picking.
  setenv("VESK_STANDIN_TUNNEL", "refuse=beta", 1);
  startActive(tunnel);
  EXPECT_EQ(tunnel.activeName(), "alpha");
}

// Refresh through the direct road (no entry active), on a clock the test sets.
class EntryListRefreshTest : public ServiceTunnelIntegrationTest {
 protected:
  // Each call builds a new tunnel over the same prefs_, so what carries over between calls is the
  // stored list, not the tunnel's own state.
  bool refresh() { return blockOn(make(true, &clock_).refreshEntries()); }

  // Writes the same shape that a refresh leaves behind. A negative age puts the fetch time in the
  // future, and without a ttl the field is left out altogether.
  void store(int64_t fetchedAgoMs, std::optional<int64_t> ttl) {
    nlohmann::json doc = {{"v", 1}, {"entries", {entryJson("old", "192.0.2.7")}}};
    if (ttl) doc["ttl"] = *ttl;
    prefs_.setString(
        stored::kServiceTunnel,
        nlohmann::json({{"fetched", clock_.wallMs() - fetchedAgoMs}, {"doc", doc}}).dump());
  }

  // A derived member is destroyed before those of the base, but TearDown() has already reset the
  // tunnel that points to this clock.
  VirtualScheduler clock_;
};

TEST_F(EntryListRefreshTest, AcceptedAndRefusedDocuments) {
  auto entries = [](int n) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < n; ++i) list.push_back(entryJson("e" + std::to_string(i), "192.0.2.9"));
    return list;
  };
  auto docOf = [](nlohmann::json list, nlohmann::json v = 1) {
    return nlohmann::json({{"v", v}, {"entries", list}}).dump();
  };
  // Padded with blanks to a size; a "note" of two-byte characters counts as characters.
  auto padded = [&](size_t chars) {
    std::string s = docOf(entries(1));
    // The blanks go in before the closing brace, where JSON allows them. A 300-character document
    // padded to 16384 gets 16084 blanks; a target below the document's own length would wrap the
    // subtraction.
    s.insert(s.size() - 1, std::string(chars - s.size(), ' '));
    return s;
  };
  // The 10 in the loop is the length of the wrapping "note":"", text. With a 300-byte base, the
  // note grows to 24266 bytes, giving 24576 bytes in all but only 12443 characters, so a limit
  // counted in bytes would refuse it.
  std::string wide = docOf(entries(1));
  std::string note;
  while (wide.size() + note.size() + 10 < 16384 * 3 / 2) note += "\xC3\xA9";  // é
  wide.insert(1, "\"note\":\"" + note + "\",");

  // In this list and the next, the first entry stays valid, so the expected refusal shows that one
  // bad entry rejects the whole document. The shared host is no reason for it, since eight entries
  // with one host are accepted.
  nlohmann::json twins = entries(2);
  twins[1]["name"] = "e0";
  nlohmann::json loopback = entries(2);
  loopback[1]["host"] = "127.0.0.1";
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool stored;
  };
  // Limits are tried from both sides: eight entries pass and nine fail, 16384 characters pass and
  // 16385 fail. The 201 and 500 cases carry a valid one-entry body, so the status alone is the
  // reason for refusal.
  const std::vector<Case> cases = {
      {"eight entries", 200, docOf(entries(8)), true},
      {"16384 characters", 200, padded(16384), true},
      {"more bytes than characters", 200, wide, true},
      {"16385 characters", 200, padded(16385), false},
      {"v 2", 200, docOf(entries(1), 2), false},
      {"v as text", 200, docOf(entries(1), "1"), false},
      {"nine entries", 200, docOf(entries(9)), false},
      {"no entries", 200, docOf(entries(0)), false},
      {"two entries named alike", 200, docOf(twins), false},
      {"a loopback entry", 200, docOf(loopback), false},
      {"not JSON", 200, "{\"v\":1,", false},
      {"malformed UTF-8", 200, docOf(entries(1)).insert(1, "\"x\":\"\xC3\x28\","), false},
      {"status 201", 201, docOf(entries(1)), false},
      {"status 500", 500, docOf(entries(1)), false},
  };
  for (const auto& c : cases) {
    // A list stored by the case before would still be fresh and would keep this one from fetching.
    prefs_.remove(stored::kServiceTunnel);
    direct_.route("GET", "/v1/app/tunnel", Reply{.status = c.status, .body = c.body});
    EXPECT_EQ(refresh(), c.stored) << c.what;
    EXPECT_EQ(prefs_.contains(stored::kServiceTunnel), c.stored) << c.what;
    if (c.stored) {
      auto stored = nlohmann::json::parse(*prefs_.getString(stored::kServiceTunnel));
      EXPECT_EQ(stored["fetched"], clock_.wallMs()) << c.what;
      EXPECT_EQ(stored["doc"], nlohmann::json::parse(c.body)) << c.what;
    }
  }
  // The count runs over all cases, so it also shows that a refused document is not asked for
  // again.
  EXPECT_EQ(count(direct_, "/v1/app/tunnel"), cases.size());
}

TEST_F(EntryListRefreshTest, StoredListStaysFreshForItsClampedTtl) {
  direct_.route(
      "GET", "/v1/app/tunnel",
      Reply{
          .status = 200,
          .body = nlohmann::json({{"v", 1}, {"entries", {entryJson("new", "192.0.2.8")}}}).dump()});
  constexpr int64_t kHour = 3'600'000;
  struct Case {
    const char* what;
    int64_t ago;
    std::optional<int64_t> ttl;
    bool fetched;
  };
  // Ages are in milliseconds, ttl in seconds. A ttl of 600 is ten minutes but holds for 3,600,000
  // ms; 3,000,000 is over 34 days but holds for 604,800,000 ms. An age equal to the limit is
  // already stale, hence the pairs 1 ms apart.
  const std::vector<Case> cases = {
      {"ttl 600 is raised to an hour", kHour - 1, 600, false},
      {"ttl 600, two hours", 2 * kHour, 600, true},
      {"ttl 3000000 is cut to a week", 7 * 24 * kHour - 1, 3'000'000, false},
      {"ttl 3000000, a week", 7 * 24 * kHour, 3'000'000, true},
      {"no ttl, a day less 1 ms", 24 * kHour - 1, std::nullopt, false},
      {"no ttl, a day", 24 * kHour, std::nullopt, true},
      {"fetched in the future", -kHour, std::nullopt, true},
  };
  for (const auto& c : cases) {
    store(c.ago, c.ttl);
    // Requests add up from case to case, so each one is judged by the difference.
    const size_t before = count(direct_, "/v1/app/tunnel");
    EXPECT_EQ(refresh(), c.fetched) << c.what;
    EXPECT_EQ(count(direct_, "/v1/app/tunnel") - before, c.fetched ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace vesk
