/*
 * Drives runSession on its own thread against scripted fetches, scripted core starts and a virtual
 * clock, and compares the lines it writes. A request leads to a fetch, the fetched configuration
 * to a core start, and the core's frames to traffic lines. Results are scripted before the request
 * that uses them, and the tests wait on output lines or call counters between steps, so the order
 * of events holds without sleeping. Rig keeps the shared fakes alive until the loop has been
 * joined.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fakes.h"
#include "engine/request_reader.h"
#include "engine/run_loop.h"

namespace vesk::engine {
namespace {

using testing::CaptureWriter;
using testing::FakeCores;
using testing::FakeFetch;
using testing::Gate;
using testing::StartScript;
using testing::VirtualClock;

constexpr std::int64_t kNowMs = 1'700'000'000'000;
// Leases count in seconds while the clock, frame times and fetch deadlines count in milliseconds,
// so a lease is multiplied by 1000 before it is compared with them.
constexpr std::int64_t kNowSec = kNowMs / 1000;
constexpr std::int64_t kLease = kNowSec + 3600;

const std::string kRevA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRevB = "bbbbbbbbbbbbbbbbbbbbbbbb";
// The runtime id decides whether a new configuration needs a new core: with the same id the
// running core stays, with the other one a second start follows.
const std::string kRuntime1 = "111111111111111111111111";
const std::string kRuntime2 = "222222222222222222222222";

// The inbounds are fixed, so two configurations with one runtime id differ only in revision and
// outbound tag, which the loop accepts without a restart.
std::string config(const std::string& runtime, const std::string& revision,
                   const std::string& outbound = "proxy") {
  return R"({"inbounds":[{"tag":"tun"}],"meta":{"veskRouteRevision":")" + revision +
         R"(","veskRuntime":")" + runtime + R"("},"outbounds":[{"tag":")" + outbound + R"("}]})";
}

// An empty error marks success. The default lease ends one hour after the clock's starting time.
FetchResult ok(std::string configuration, std::optional<std::int64_t> lease = kLease) {
  return {std::move(configuration), lease, {}};
}
FetchResult failed(std::string error) { return {{}, std::nullopt, std::move(error)}; }

// Expected lines carry no line feed, since the captured lines are compared without it.
const char* kConnected = R"({"state":"connected"})";
const char* kDisconnected = R"({"state":"disconnected"})";
std::string err(const std::string& reason) {
  return R"({"reason":")" + reason + R"(","state":"error"})";
}

ProfileRequest request(const std::string& token = "a.b.c") {
  ProfileRequest r;
  r.token = token;
  return r;
}

// These values come back in the expected traffic lines: 10 and 20 as byte counts, 5 as nativeTime,
// and the hourly row as hour 0 with rx 1 and tx 2. readAtMs is not written; it decides whether the
// frame is too old.
TrafficFrame frame(std::int64_t readAtMs, const std::string& revision) {
  TrafficFrame f;
  f.epoch = "run1";
  f.rxBytes = 10;
  f.txBytes = 20;
  f.routeRevision = revision;
  f.nativeTime = 5;
  f.hourly.push_back({"", 0, 1, 2});
  f.readAtMs = readAtMs;
  return f;
}

// The loop on a thread of its own, fed through its request queue.
struct Rig {
  Cancellation run;
  VirtualClock clock{kNowMs};
  CaptureWriter out;
  FakeCores cores;
  FakeFetch fetch;
  Mailbox<ProfileRequest> requests;
  // Calls into fetch, so fetch has to stay declared above it.
  Fetcher fetcher = fetch.fetcher();
  // Declared last, so the members that the thread uses exist before it and are destroyed after it.
  std::thread loop;

  // With failAfter 1 the first line is captured and the next write fails; without a value writing
  // goes on.
  explicit Rig(std::optional<std::size_t> failAfter = std::nullopt) : out(failAfter) {}
  // The thread works on the members through this, so the Rig must outlive the loop.
  void start() {
    loop = std::thread([this] { runSession(run, requests, out, fetcher, cores, clock); });
  }
  // An unread request is replaced by the next one. A script that wants both fetched has to wait
  // for an effect of the first before it sends again.
  void send(ProfileRequest r = request()) { requests.put(std::move(r)); }
  // Blocks until runSession returns, so the script must already have brought the run to an end.
  // After the join no writer is left and the captured lines are complete.
  std::vector<std::string> finish() {
    loop.join();
    return out.lines();
  }
  // Covers a test that leaves before finish(). Destroying a joinable std::thread would terminate
  // the whole program, so the run is cancelled first and then joined.
  ~Rig() {
    if (loop.joinable()) {
      run.cancel();
      loop.join();
    }
  }
};

struct Scenario {
  const char* name;
  // Runs on the test's thread while the loop is already going.
  std::function<void(Rig&)> script;
  std::vector<std::string> lines;
};

// Each expected list ends with the disconnected line, and an error line before it tells why the
// run stopped. Scripts without a cancel rely on the loop ending by itself, and finish() would hang
// if it did not.
TEST(RunLoop, EveryWayOutWritesItsLines) {
  const auto a = config(kRuntime1, kRevA);
  const auto b = config(kRuntime2, kRevB);
  const Scenario scenarios[] = {
      {"end of input before any request", [](Rig& r) { r.run.cancel(); }, {kDisconnected}},
      {"invalid request line",
       [](Rig& r) { r.run.cancel(std::string(kInvalidRequestCause)); },
       {err("request"), kDisconnected}},
      {"fetch failed without a core",
       [](Rig& r) {
         // With no core running there is nothing to keep, so a failed fetch ends the run. In the
         // next row the same kind of failure is only reported, because a core is up.
         r.fetch.script(failed("service unavailable"));
         r.send();
       },
       {err("profile"), kDisconnected}},
      {"fetch failed while running, then traffic goes on",
       [&](Rig& r) {
         r.fetch.script(ok(a));
         r.fetch.script(failed("route selection changed"));
         r.send();
         // The second request must wait for the connected line, or it could replace the first in
         // the mailbox and use up the wrong fetch result.
         r.out.await(1);
         r.send();
         r.out.await(2);
         r.cores.core(0)->frames().put(frame(kNowMs, kRevA));
         // Cancelling before the traffic line is out could end the loop with the frame still
         // unread.
         r.out.await(3);
         r.run.cancel();
       },
       {kConnected, err("profile"),
        R"({"state":"traffic","stats":{"nativeTime":5,"hourly":[{"tag":"","hour":0,"rx":1,"tx":2}],)"
        R"("epoch":"run1","routeRevision":")" +
            kRevA + R"(","rxBytes":10,"txBytes":20,"routes":[]}})",
        kDisconnected}},
      {"access denied while running",
       [&](Rig& r) {
         r.fetch.script(ok(a));
         // This error ends the run even though a core is running; the script has no cancel.
         r.fetch.script(failed("access denied"));
         r.send();
         r.out.await(1);
         r.send();
       },
       {kConnected, err("profile"), kDisconnected}},
      {"fetch returned after the current lease end",
       [&](Rig& r) {
         auto gate = std::make_shared<Gate>();
         r.fetch.script(ok(a));
         r.fetch.script(ok(b, kLease + 3600), gate);
         r.send();
         r.out.await(1);
         r.send();
         // The second fetch is now held at its gate, so the clock can pass the first lease while
         // it is under way. The result brings a lease one hour longer, yet it comes too late: the
         // run ends without a second connected line.
         r.fetch.calls().await(2);
         r.clock.advance(3600 * 1000);
         gate->open();
       },
       {kConnected, kDisconnected}},
      {"new lease already over",
       [&](Rig& r) {
         // A lease that ends exactly at the current second already counts as over.
         r.fetch.script(ok(a, kNowSec));
         r.send();
       },
       {err("expired"), kDisconnected}},
      {"start failed, previous configuration restarted",
       [&](Rig& r) {
         r.fetch.script(ok(a));
         r.fetch.script(ok(b));
         // One script is used per start: the first start succeeds and the second fails with
         // core_dns. The third start, back to the first configuration, has no script and succeeds.
         r.cores.script({});
         r.cores.script({"core_dns", false, nullptr});
         r.send();
         r.out.await(1);
         r.send();
         r.out.await(2);
         // The restart writes no line of its own, so the test waits for the third start call. The
         // failed start leaves no core behind, which makes the restored one core(1).
         r.cores.calls().await(3);
         // Frames of the restored core still carry the first revision, unchanged.
         r.cores.core(1)->frames().put(frame(kNowMs, kRevA));
         r.out.await(3);
         r.run.cancel();
       },
       {kConnected, err("core_dns"),
        R"({"state":"traffic","stats":{"nativeTime":5,"hourly":[{"tag":"","hour":0,"rx":1,"tx":2}],)"
        R"("epoch":"run1","routeRevision":")" +
            kRevA + R"(","rxBytes":10,"txBytes":20,"routes":[]}})",
        kDisconnected}},
      {"start failed without a previous configuration",
       [&](Rig& r) {
         r.fetch.script(ok(a));
         r.cores.script({"core_tun", false, nullptr});
         r.send();
       },
       {err("core_tun"), kDisconnected}},
      {"start failed and the restart failed too",
       [&](Rig& r) {
         r.fetch.script(ok(a));
         r.fetch.script(ok(b));
         r.cores.script({});
         r.cores.script({"core_port", false, nullptr});
         // Even the restart fails here, but only the first failure, core_port, is written.
         r.cores.script({"core_exit", false, nullptr});
         r.send();
         r.out.await(1);
         r.send();
       },
       {kConnected, err("core_port"), kDisconnected}},
      {"start failed after the previous lease ended",
       [&](Rig& r) {
         auto gate = std::make_shared<Gate>();
         r.fetch.script(ok(a));
         r.fetch.script(ok(b, kLease + 7200));
         r.cores.script({});
         r.cores.script({"adapter_timeout", false, gate});
         r.send();
         r.out.await(1);
         r.send();
         // entered() counts the start that is still held at the gate. Once the clock has moved by
         // an hour the first lease is over, so after the failure the old configuration may not be
         // restarted and the run ends.
         r.cores.entered().await(2);
         r.clock.advance(3600 * 1000);
         gate->open();
       },
       {kConnected, err("adapter_timeout"), kDisconnected}},
      {"start failed with no class",
       [&](Rig& r) {
         r.fetch.script(ok(a));
         // A failure without a class is written as core_start.
         r.cores.script({"", false, nullptr});
         r.send();
       },
       {err("core_start"), kDisconnected}},
      {"start cut off by the end of input",
       [&](Rig& r) {
         r.fetch.script(ok(a));
         // Nobody opens this gate; the cancel is what ends the waiting start.
         r.cores.script({"", true, std::make_shared<Gate>()});
         r.send();
         r.cores.entered().await(1);
         r.run.cancel();
       },
       {err("core_start"), kDisconnected}},
      {"core ended by itself",
       [&](Rig& r) {
         r.fetch.script(ok(a));
         r.send();
         r.out.await(1);
         r.cores.core(0)->endByItself();
       },
       {kConnected, err("core_stopped"), kDisconnected}},
      {"lease end reached",
       [&](Rig& r) {
         r.fetch.script(ok(a));
         r.send();
         r.out.await(1);
         // Lands exactly on the lease end. This is a normal end, so no error line precedes
         // disconnected.
         r.clock.advance(3600 * 1000);
       },
       {kConnected, kDisconnected}},
      {"interrupt while running",
       [&](Rig& r) {
         r.fetch.script(ok(a));
         r.send();
         r.out.await(1);
         r.run.cancel();
       },
       {kConnected, kDisconnected}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Rig rig;
    rig.start();
    s.script(rig);
    EXPECT_EQ(rig.finish(), s.lines);
    // Every core that was started has been stopped on the way out.
    for (std::size_t i = 0; i < rig.cores.coreCount(); ++i)
      EXPECT_TRUE(rig.cores.core(i)->ended().raised()) << "core " << i;
  }
}

TEST(RunLoop, RestoresThePreviousConfigurationAfterAFailedStart) {
  Rig rig;
  const auto a = config(kRuntime1, kRevA);
  const auto b = config(kRuntime2, kRevB);
  rig.fetch.script(ok(a));
  rig.fetch.script(ok(b));
  rig.cores.script({});
  rig.cores.script({"core_route", false, nullptr});
  rig.start();
  rig.send();
  rig.out.await(1);
  rig.send();
  // No output marks the restart, so cancelling without this wait could end the run before it
  // happens.
  rig.cores.calls().await(3);
  rig.run.cancel();
  rig.finish();
  // The third entry is the first configuration again, byte for byte.
  EXPECT_EQ(rig.cores.started(), (std::vector<std::string>{a, b, a}));
  EXPECT_EQ(rig.cores.core(0)->stops(), 1);
}

TEST(RunLoop, NewestRequestWinsWhileAFetchRuns) {
  Rig rig;
  auto gate = std::make_shared<Gate>();
  rig.fetch.script(ok(config(kRuntime1, kRevA)), gate);
  rig.fetch.script(ok(config(kRuntime1, kRevA)));
  rig.start();
  rig.send(request("a.b.first"));
  // Once the fetch has been called, the first request has left the mailbox. The three sent next
  // share the single slot, so only the fourth is still there when the gate opens.
  rig.fetch.calls().await(1);
  rig.send(request("a.b.second"));
  rig.send(request("a.b.third"));
  rig.send(request("a.b.fourth"));
  gate->open();
  rig.out.await(2);
  rig.run.cancel();
  rig.finish();
  auto seen = rig.fetch.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].token, "a.b.first");
  EXPECT_EQ(seen[1].token, "a.b.fourth");
}

TEST(RunLoop, SameRuntimeKeepsTheCoreAndRelabelsItsFrames) {
  Rig rig;
  // Same runtime id, inbounds and flags; another revision and outbounds.
  rig.fetch.script(ok(config(kRuntime1, kRevA, "one")));
  // The longer lease keeps the two apart, so the deadline check at the end can tell which of them
  // limited the second fetch.
  rig.fetch.script(ok(config(kRuntime1, kRevB, "two"), kLease + 60));
  rig.start();
  rig.send();
  rig.out.await(1);
  rig.send();
  rig.out.await(2);
  TrafficFrame f = frame(kNowMs, kRevA);
  // These parts, like nativeTime and hourly, belong to the replaced revision. The written line
  // must drop them and keep only the totals, under the new revision.
  f.lastRx["one"] = 3;
  f.routeEvents.push_back({"one", "first_data", 1, 1});
  LoadEvent e;
  e.id = "00000000-0000-4000-8000-000000000000";
  f.loadEvents.push_back(e);
  rig.cores.core(0)->frames().put(f);
  auto lines = rig.out.await(3);
  rig.run.cancel();
  rig.finish();
  EXPECT_EQ(rig.cores.coreCount(), 1u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], kConnected);
  EXPECT_EQ(lines[2], R"({"state":"traffic","stats":{"epoch":"run1","routeRevision":")" + kRevB +
                          R"(","rxBytes":10,"txBytes":20,"routes":[]}})");
  // The fetch after the first is limited by the lease then in force.
  EXPECT_EQ(rig.fetch.deadlines()[1], kLease * 1000);
}

// Puts a frame and returns once the loop has taken it, so whatever the loop writes for it comes
// before what it writes for any later frame.
void handOver(VirtualClock& clock, Core& core, TrafficFrame f) {
  for (;;) {
    // Has to be read before the put. A wait counted above it then began later, so the loop has had
    // its chance to see the frame.
    const int waits = clock.waits();
    core.frames().put(f);
    clock.awaitWaitsAbove(waits);
    // An empty mailbox proves that the loop took the frame. Otherwise the frame is taken back and
    // offered again.
    std::optional<TrafficFrame> untaken = core.frames().take();
    if (!untaken) return;
    // The loop went back to waiting before it saw the frame: offer it again.
    f = std::move(*untaken);
  }
}

TEST(RunLoop, DropsFramesThreeSecondsOld) {
  Rig rig;
  rig.fetch.script(ok(config(kRuntime1, kRevA)));
  rig.start();
  rig.send();
  rig.out.await(1);
  auto core = rig.cores.core(0);
  // Ages count on the loop's clock, which stands still here.
  TrafficFrame old = frame(kNowMs - 3000, kRevA);
  old.epoch = "old";
  // A plain put could be overwritten by the fresh frame while unread, and the test would pass
  // without the old frame ever being judged. At an age of 3000 ms it is dropped, at 2999 ms it
  // would be written.
  handOver(rig.clock, *core, old);
  TrafficFrame fresh = frame(kNowMs - 2999, kRevA);
  fresh.epoch = "fresh";
  core->frames().put(fresh);
  auto lines = rig.out.await(2);
  rig.run.cancel();
  lines = rig.finish();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find(R"("epoch":"fresh")"), std::string::npos) << lines[1];
}

TEST(RunLoop, FarLeaseEndDoesNotFireAtOnce) {
  Rig rig;
  // In 64-bit nanoseconds this lease end would overflow, about 2.5e20 against a top of 9.2e18, and
  // could then look long past.
  rig.fetch.script(ok(config(kRuntime1, kRevA), 253402300799));
  rig.start();
  rig.send();
  rig.out.await(1);
  rig.clock.advance(365LL * 24 * 3600 * 1000);
  // Stamped with the moved clock, since a frame stamped with kNowMs would be a year old and
  // dropped.
  rig.cores.core(0)->frames().put(frame(rig.clock.nowMs(), kRevA));
  auto lines = rig.out.await(2);
  EXPECT_EQ(lines.size(), 2u);
  rig.run.cancel();
  rig.finish();
}

// The connected line uses up the one write that succeeds. The traffic line then fails, which ends
// the run without a cancel and without a disconnected line, and the core is still stopped once.
TEST(RunLoop, OutputGoneEndsTheRunAndStopsTheCore) {
  Rig rig(/*failAfter=*/1);
  rig.fetch.script(ok(config(kRuntime1, kRevA)));
  rig.start();
  rig.send();
  rig.out.await(1);
  rig.cores.core(0)->frames().put(frame(kNowMs, kRevA));
  auto lines = rig.finish();
  EXPECT_EQ(lines, std::vector<std::string>{kConnected});
  EXPECT_EQ(rig.cores.core(0)->stops(), 1);
}

}  // namespace
}  // namespace vesk::engine
