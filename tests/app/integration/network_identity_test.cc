// The network readers against fixture trees of /proc and /sys, with the stand-in nmcli as a
// real child process.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/hash.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "features/android_auto/adaptive/network_identity.h"
#include "features/android_auto/adaptive/quality_io.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

const std::string kNmcli = std::string(VESK_TEST_BINARY_DIR) + "/tests/support/bin/nmcli";
const std::string kUuid = "7d3e5f0a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

const std::string kV4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Builds one row of /proc/net/route in the column order of the header above. An all-zero
// destination makes it a default route, and flags 0003 mark it as up and using a gateway. The
// metric is decimal here: v4("eth0", kGw, 100) gives eth0, 00000000, 0102A8C0, 0003, 0, 0, 100 and
// then the mask and the rest, separated by tabs.
std::string v4(const std::string& iface, const std::string& gateway, int metric,
               const std::string& flags = "0003", const std::string& dest = "00000000") {
  return iface + "\t" + dest + "\t" + gateway + "\t" + flags + "\t0\t0\t" + std::to_string(metric) +
         "\t00000000\t0\t0\t0\n";
}

// Builds one default-route row of /proc/net/ipv6_route. This file has no header, puts the
// interface name last and writes its numbers in hex, so metric "0000000a" means 10. The metric is
// passed as text so that a case controls the exact digits.
std::string v6(const std::string& iface, const std::string& nextHop, const std::string& metric,
               const std::string& flags = "00000003") {
  return "00000000000000000000000000000000 00 00000000000000000000000000000000 00 " + nextHop +
         " " + metric + " 00000001 00000000 " + flags + " " + iface + "\n";
}

enum class Nmcli { absent, ok, fails, hangs, notUtf8 };

// Becomes a folder under sys/class/net. A wireless one also gets a "wireless" folder inside, which
// is what makes the reader report wifi.
struct Interface {
  std::string name;
  bool wireless = false;
};

// One fixture tree with the answer expected from each reader. An identity is interface/gateway,
// followed by /uuid when nmcli supplied one, for example "eth0/0102A8C0". It is kept as plain text
// here and hashed only in expect(), so a failing case shows readable input.
struct Case {
  std::string name;
  std::string route;  // /proc/net/route after its header line
  // Without a value no file is written at all, which is a different case from an empty file.
  std::optional<std::string> ipv6;
  std::vector<Interface> interfaces;
  Nmcli nmcli;
  // Identity text and transport of the network each reader names; empty: the fallback value.
  std::string linkIdentity, linkTransport;
  // Expected from containerLink(). These differ from the two fields above where a tunnel is
  // present: link() then gives the fallback, while this reader still names the network underneath.
  std::string containerIdentity, containerTransport;
};

// The pid > 0 check matters because kill() with 0 addresses the whole process group. An ended
// child that has not been reaped still counts as alive, so a caller waiting for false must keep
// turning the main loop.
bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

class NetworkIdentityFixture : public ::testing::Test {
 protected:
  // The pid in the name keeps test processes running in parallel apart. Anything left under the
  // same name by an earlier process is removed first, since a stale route file would change the
  // result.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk-net-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc/net");
    fs::create_directories(root_ / "sys/class/net");
    record_ = root_ / "nmcli-args";
  }
  // The variables belong to the whole process and are inherited by each child, so they are cleared
  // before the next test.
  void TearDown() override {
    unsetenv("VESK_STANDIN_NMCLI");
    unsetenv("VESK_STANDIN_NMCLI_RECORD");
    fs::remove_all(root_);
  }

  // Replaces any earlier content. The stream closes on return, so a reader started afterwards sees
  // the whole text.
  void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  // Writes only what the case names on top of the empty folders from SetUp, so it is meant to be
  // called once for each test. The IPv4 file always gets its header, even when the case has no
  // IPv4 routes.
  void lay(const Case& c) {
    write(root_ / "proc/net/route", kV4Header + c.route);
    if (c.ipv6) write(root_ / "proc/net/ipv6_route", *c.ipv6);
    for (const auto& i : c.interfaces) {
      fs::create_directories(root_ / "sys/class/net" / i.name);
      if (i.wireless) fs::create_directories(root_ / "sys/class/net" / i.name / "wireless");
    }
    switch (c.nmcli) {
      case Nmcli::absent:
        unsetenv("VESK_STANDIN_NMCLI");
        break;
      case Nmcli::ok:
        unsetenv("VESK_STANDIN_NMCLI");
        break;
      case Nmcli::fails:
        setenv("VESK_STANDIN_NMCLI", "exit=8", 1);
        break;
      case Nmcli::hangs:
        setenv("VESK_STANDIN_NMCLI", "hang", 1);
        break;
      case Nmcli::notUtf8:
        setenv("VESK_STANDIN_NMCLI", "not-utf8", 1);
        break;
    }
    // Set in every mode, because both the argument check and the hang check depend on the record
    // file.
    setenv("VESK_STANDIN_NMCLI_RECORD", record_.c_str(), 1);
  }

  // Runs one reader; a hanging nmcli is killed when the virtual clock reaches 1 s.
  QualityLink read(const Case& c, bool beneathTunnels) {
    // A test may call read() twice. A record left by the first run would make startedNmcli()
    // return the pid of a process that has already ended.
    fs::remove(record_);
    NetworkPaths paths;
    paths.root = root_.string();
    // For absent, the path leads to a file that does not exist, which the reader accepts by
    // leaving the uuid out. A file that exists but cannot be started is a different case, tested
    // further down.
    paths.nmcli = c.nmcli == Nmcli::absent ? (root_ / "no-nmcli").string() : kNmcli;
    paths.scheduler = &clock_;
    QualityIo io({paths});
    auto done = launch(beneathTunnels ? io.containerLink() : io.link());
    // The second condition covers a reader that finished without waiting for nmcli; startedNmcli()
    // would then loop for ever, since it has no limit of its own.
    if (c.nmcli == Nmcli::hangs && !done.isCompleted()) {
      // Waiting for the pid first makes sure the process is really running before the clock moves,
      // so the limit is tested against a live child.
      int pid = startedNmcli();
      // The limit is 1000 ms, so the clock stops one short of it and then takes the last step: 999
      // must leave the reader waiting, and 999 + 1 must end it.
      clock_.advance(999);
      // Handles what is already ready without blocking, so a completion that came too early would
      // show in the next check.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      EXPECT_FALSE(done.isCompleted()) << "nmcli was given up before 1 s";
      EXPECT_TRUE(alive(pid));
      clock_.advance(1);
      // No loop turn comes between the step and this check, so reaching the limit must complete
      // the read by itself, without waiting for the killed process to be reaped.
      EXPECT_TRUE(done.isCompleted()) << "nmcli still waited for after 1 s";
      while (alive(pid)) g_main_context_iteration(nullptr, TRUE);
    }
    while (!done.isCompleted()) g_main_context_iteration(nullptr, TRUE);
    // peek() throws if the read failed, so an unexpected error ends the test here instead of
    // giving an empty link.
    return *done.peek();
  }

  // Waits until the stand-in nmcli has recorded its arguments and its process id.
  int startedNmcli() {
    for (;;) {
      std::ifstream in(record_);
      std::string all((std::istreambuf_iterator<char>(in)), {});
      // The record may be seen half written. Requiring a line feed at the end keeps a pid such as
      // 12345 from being read as 123; the 4 skips the length of "pid ".
      if (auto at = all.find("pid "); at != std::string::npos && all.back() == '\n') {
        return std::atoi(all.c_str() + at + 4);
      }
      // A growing file wakes no GLib source, so this polls without blocking and sleeps 1 ms
      // between looks.
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
  }

  std::vector<std::string> recordedArgs() {
    std::ifstream in(record_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("pid ")) out.push_back(line);
    }
    return out;
  }

  // An empty identity means the whole result must equal the fallback, and the other arguments are
  // then ignored. Otherwise the interface name must appear both as adapter and as interface.
  void expect(const QualityLink& got, const std::string& identity, const std::string& transport,
              const std::string& iface) {
    if (identity.empty()) {
      EXPECT_EQ(got, QualityLink::fallback());
      return;
    }
    EXPECT_EQ(got.adapter, iface);
    EXPECT_EQ(got.interface, iface);
    EXPECT_EQ(got.transport, transport);
    // The link id is derived from the full identity text, so a changed gateway, interface or
    // connection uuid gives a different id.
    EXPECT_EQ(got.linkId, qualityId(identity)) << "identity " << identity;
    EXPECT_TRUE(got.usable);
  }

  fs::path root_;
  fs::path record_;
  VirtualScheduler clock_;
};

const std::string kGw = "0102A8C0";
// Built from kUuid, which must stay above it: strings at namespace scope in one file are
// initialised in the order they are defined.
const std::string kUuidPart = "/" + kUuid;

// Adds the table parameter to the shared fixture. The single-case tests below use the fixture
// directly, as they need no table.
class NetworkIdentityTest : public NetworkIdentityFixture,
                            public ::testing::WithParamInterface<Case> {};

// Lays the tree once and runs both readers on it, so any difference between the two results comes
// from how they treat tunnels.
TEST_P(NetworkIdentityTest, NamesTheNetworkOfTheDefaultRoute) {
  const Case& c = GetParam();
  lay(c);
  // Takes the part before the first slash, "eth0" from "eth0/0102A8C0". An empty identity gives an
  // empty name, which expect() does not look at.
  auto iface = [](const std::string& identity) { return identity.substr(0, identity.find('/')); };
  expect(read(c, false), c.linkIdentity, c.linkTransport, iface(c.linkIdentity));
  expect(read(c, true), c.containerIdentity, c.containerTransport, iface(c.containerIdentity));
}

// Each case gives its name, IPv4 rows, IPv6 rows, interfaces and nmcli mode, then identity and
// transport for link() and for containerLink(). The lowest metric wins whatever the row order:
// eth0 at 100 beats wlan0 at 600 though it is listed second. In the IPv6 case eth0 at 9 beats eth1
// at 0a, which is 10. A tunnel interface sends link() to the fallback even with no route of its
// own. In the bad-number case eth4, whose metric "x12" is no number, still wins over 100.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, NetworkIdentityTest,
    ::testing::Values(Case{"LowestMetricWins",
                           v4("wlan0", "0101A8C0", 600) + v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"lo"}, {"wlan0", true}, {"eth0"}},
                           Nmcli::absent,
                           "eth0/0102A8C0",
                           "ethernet",
                           "eth0/0102A8C0",
                           "ethernet"},
                      Case{"EqualMetricsKeepTableOrder",
                           v4("eth1", "0A00000A", 100) + v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}, {"eth1"}},
                           Nmcli::absent,
                           "eth1/0A00000A",
                           "ethernet",
                           "eth1/0A00000A",
                           "ethernet"},
                      Case{"WireguardBesideEthernet",
                           v4("wg0", "00000000", 50) + v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}, {"wg0"}},
                           Nmcli::absent,
                           "",
                           "",
                           "eth0/0102A8C0",
                           "ethernet"},
                      Case{"TailscaleInterfaceAnyCase",
                           v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}, {"Tailscale0"}},
                           Nmcli::absent,
                           "",
                           "",
                           "eth0/0102A8C0",
                           "ethernet"},
                      Case{"TapInterfaceBeside",
                           v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}, {"tap0"}},
                           Nmcli::absent,
                           "",
                           "",
                           "eth0/0102A8C0",
                           "ethernet"},
                      Case{"PppWithItsDefaultRoute",
                           v4("ppp0", "00000000", 10) + v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}, {"ppp0"}},
                           Nmcli::absent,
                           "",
                           "",
                           "eth0/0102A8C0",
                           "ethernet"},
                      Case{"VpnNamedInterfaceBeside",
                           v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}, {"vpn1"}},
                           Nmcli::absent,
                           "",
                           "",
                           "eth0/0102A8C0",
                           "ethernet"},
                      Case{"OwnAdapterWithItsDefaultRoute",
                           v4("vesksarn0", "00000000", 0) + v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}, {"vesksarn0"}},
                           Nmcli::absent,
                           "",
                           "",
                           "eth0/0102A8C0",
                           "ethernet"},
                      Case{"RouteDownOrNotDefaultIgnored",
                           v4("eth1", "0A00000A", 1, "0002") +
                               v4("eth2", "0A00000A", 1, "0003", "0000A8C0") + v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}, {"eth1"}, {"eth2"}},
                           Nmcli::absent,
                           "eth0/0102A8C0",
                           "ethernet",
                           "eth0/0102A8C0",
                           "ethernet"},
                      Case{"ShortRowsAndBadNumbers",
                           "eth3\t00000000\t0A00000A\t0003\n" + v4("eth1", "0A00000A", 5, "zz") +
                               v4("eth0", kGw, 100) +
                               "eth4\t00000000\t0B00000B\t0003\t0\t0\tx12\t0\t0\t0\t0\n",
                           std::nullopt,
                           {{"eth0"}, {"eth1"}, {"eth4"}},
                           Nmcli::absent,
                           "eth4/0B00000B",
                           "ethernet",
                           "eth4/0B00000B",
                           "ethernet"},
                      Case{"Ipv6OnlyRejectIgnored",
                           "",
                           v6("eth0", "fe800000000000000000000000000009", "00000010", "00000201") +
                               v6("lo", "00000000000000000000000000000000", "00000000") +
                               v6("enp3s0", "fe800000000000000000000000000001", "00000400"),
                           {{"lo"}, {"eth0"}, {"enp3s0"}},
                           Nmcli::absent,
                           "enp3s0/fe800000000000000000000000000001",
                           "ethernet",
                           "enp3s0/fe800000000000000000000000000001",
                           "ethernet"},
                      Case{"Ipv6HexMetricBeneathTunnel",
                           "",
                           v6("tun0", "00000000000000000000000000000000", "00000001") +
                               v6("eth1", "fe80000000000000000000000000000b", "0000000a") +
                               v6("eth0", "fe80000000000000000000000000000a", "00000009"),
                           {{"eth0"}, {"eth1"}, {"tun0"}},
                           Nmcli::absent,
                           "",
                           "",
                           "eth0/fe80000000000000000000000000000a",
                           "ethernet"},
                      Case{"NoDefaultRouteNoIpv6File",
                           v4("eth0", kGw, 100, "0003", "0000A8C0"),
                           std::nullopt,
                           {{"eth0"}},
                           Nmcli::ok,
                           "",
                           "",
                           "",
                           ""},
                      Case{"NameOf33Characters",
                           v4(std::string(33, 'e'), kGw, 100),
                           std::nullopt,
                           {{std::string(33, 'e')}},
                           Nmcli::absent,
                           "",
                           "",
                           "",
                           ""},
                      Case{"NameOf32Characters",
                           v4(std::string(32, 'e'), kGw, 100),
                           std::nullopt,
                           {{std::string(32, 'e')}},
                           Nmcli::absent,
                           std::string(32, 'e') + "/0102A8C0",
                           "ethernet",
                           std::string(32, 'e') + "/0102A8C0",
                           "ethernet"},
                      Case{"WifiWithWirelessFolder",
                           v4("wlp2s0", kGw, 600),
                           std::nullopt,
                           {{"wlp2s0", true}},
                           Nmcli::absent,
                           "wlp2s0/0102A8C0",
                           "wifi",
                           "wlp2s0/0102A8C0",
                           "wifi"},
                      Case{"CellularWwan",
                           v4("wwan0", kGw, 700),
                           std::nullopt,
                           {{"wwan0"}},
                           Nmcli::absent,
                           "wwan0/0102A8C0",
                           "cellular",
                           "wwan0/0102A8C0",
                           "cellular"},
                      Case{"CellularRmnet",
                           v4("rmnet_data0", kGw, 700),
                           std::nullopt,
                           {{"rmnet_data0"}},
                           Nmcli::absent,
                           "rmnet_data0/0102A8C0",
                           "cellular",
                           "rmnet_data0/0102A8C0",
                           "cellular"},
                      Case{"CellularPrefixCaseCounts",
                           v4("WWAN0", kGw, 700),
                           std::nullopt,
                           {{"WWAN0"}},
                           Nmcli::absent,
                           "WWAN0/0102A8C0",
                           "ethernet",
                           "WWAN0/0102A8C0",
                           "ethernet"},
                      Case{"EthernetWithoutWireless",
                           v4("enp3s0", kGw, 100),
                           std::nullopt,
                           {{"enp3s0"}},
                           Nmcli::absent,
                           "enp3s0/0102A8C0",
                           "ethernet",
                           "enp3s0/0102A8C0",
                           "ethernet"},
                      Case{"NmcliConnectionId",
                           v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}},
                           Nmcli::ok,
                           "eth0/0102A8C0" + kUuidPart,
                           "ethernet",
                           "eth0/0102A8C0" + kUuidPart,
                           "ethernet"},
                      Case{"NmcliFails",
                           v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}},
                           Nmcli::fails,
                           "eth0/0102A8C0",
                           "ethernet",
                           "eth0/0102A8C0",
                           "ethernet"},
                      Case{"NmcliHangsKilledAfterOneSecond",
                           v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}},
                           Nmcli::hangs,
                           "eth0/0102A8C0",
                           "ethernet",
                           "eth0/0102A8C0",
                           "ethernet"},
                      Case{"NmcliNotUtf8",
                           v4("eth0", kGw, 100),
                           std::nullopt,
                           {{"eth0"}},
                           Nmcli::notUtf8,
                           "eth0/0102A8C0",
                           "ethernet",
                           "eth0/0102A8C0",
                           "ethernet"}),
    [](const auto& info) { return info.param.name; });

using NetworkIdentityCallTest = NetworkIdentityFixture;

TEST_F(NetworkIdentityCallTest, NmcliIsAskedForTheInterfaceConnectionUuid) {
  // The expected values stay empty because only the recorded arguments are checked here.
  Case c{"", v4("eth0", kGw, 100), std::nullopt, {{"eth0"}}, Nmcli::ok, "", "", "", ""};
  lay(c);
  read(c, false);
  EXPECT_EQ(recordedArgs(),
            (std::vector<std::string>{"-g", "GENERAL.CON-UUID", "device", "show", "eth0"}));
}

// Calls no lay(), so proc/net exists but holds no route file. That is an error, whereas a missing
// ipv6_route file just means no IPv6 routes, as the table cases without one show.
TEST_F(NetworkIdentityCallTest, MissingRouteFileFailsTheRead) {
  NetworkPaths paths;
  paths.root = root_.string();
  paths.nmcli = (root_ / "no-nmcli").string();
  QualityIo io({paths});
  auto done = launch(io.link());
  // The read must have ended inside launch(), as the loop is not turned here. The error is kept in
  // the task and thrown when peek() asks for the result.
  ASSERT_TRUE(done.isCompleted());
  EXPECT_THROW(done.peek(), std::runtime_error);
}

// An nmcli path with nothing there is tolerated, but a file that is there and will not start must
// surface as an error. The file is written without the execute permission, so the spawn itself
// fails.
TEST_F(NetworkIdentityCallTest, NmcliThatCannotStartFailsTheRead) {
  Case c{"", v4("eth0", kGw, 100), std::nullopt, {{"eth0"}}, Nmcli::absent, "", "", "", ""};
  lay(c);
  write(root_ / "nmcli", "not a program");  // exists, not executable
  NetworkPaths paths;
  paths.root = root_.string();
  paths.nmcli = (root_ / "nmcli").string();
  QualityIo io({paths});
  auto done = launch(io.link());
  ASSERT_TRUE(done.isCompleted());
  EXPECT_ANY_THROW(done.peek());
}

// An epoch joins transport, link id, interface name and usable flag with slashes. Missing parts
// stay empty, so the fallback, which has only a transport and false, gives "other///false". The
// defaults are pinned because the fixture replaces the nmcli path and relies on the 1000 ms limit.
TEST(QualityLinkTest, FallbackEpochAndDefaults) {
  EXPECT_EQ(QualityLink::fallback().epoch(), "other///false");
  EXPECT_FALSE(QualityLink::fallback().adapter.has_value());
  QualityLink eth{"eth0", "ethernet", "0123456789abcdef01234567", "eth0", true};
  EXPECT_EQ(eth.epoch(), "ethernet/0123456789abcdef01234567/eth0/true");
  EXPECT_EQ(NetworkPaths{}.nmcli, "/usr/bin/nmcli");
  EXPECT_EQ(NetworkPaths{}.nmcliLimitMs, 1000);
}

// A session needs both the account id and the access token, which only the authenticated state
// supplies. The other three states tried here, including a saved session that could not be loaded,
// must give no session.
TEST(QualityLinkTest, SessionOnlyForSignedInState) {
  AuthAuthenticated in;
  in.account.accountId = 42;
  in.accessToken = "tok";
  EXPECT_EQ(qualitySessionFrom(AuthState{in}), (QualitySession{42, "tok"}));
  EXPECT_EQ(qualitySessionFrom(AuthState{AuthUnauthenticated{}}), std::nullopt);
  EXPECT_EQ(qualitySessionFrom(AuthState{AuthInitial{}}), std::nullopt);
  EXPECT_EQ(qualitySessionFrom(AuthState{SavedSessionUnavailable{}}), std::nullopt);
}

}  // namespace
}  // namespace vesk
