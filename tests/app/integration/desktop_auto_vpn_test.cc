// The desktop VPN controller against a fake engine program started through a fake pkexec: real
// child processes and pipes on the GLib loop, the controller's time limits on a virtual clock.

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fake_engine_run.h"
#include "core/async/completer.h"
#include "core/async/scheduler.h"
#include "core/async/time.h"
#include "features/android_auto/connection/desktop_auto_vpn.h"
#include "features/android_auto/connection/engine_process.h"
#include "features/android_auto/connection/vpn_errors.h"

namespace vesk {
namespace {

using test::kFakeEngine;
using test::kFakePkexec;
const std::string kToken = "aaa.bbb.ccc";
// A script step for the fake engine: what follows "out " is the line it writes to the controller.
// In the scripts below, "read" takes one request line and logs it, and "drain" reads on and logs
// "eof" when its input is closed.
const std::string kConnected = R"(out {"state":"connected"})";

// What a start ended with, as one comparable text.
std::string outcome(const Completer<std::monostate>& done) {
  // Asked first so that a start still running has a text of its own. After that peek() rethrows
  // the stored failure, and the "code " and "text " prefixes keep the two VPN error types apart
  // even if their texts were equal.
  if (!done.isCompleted()) return "pending";
  try {
    done.peek();
    return "ok";
  } catch (const VpnPlatformError& e) {
    return "code " + e.code();
  } catch (const VpnStateError& e) {
    return std::string("text ") + e.what();
  } catch (const TimeoutError&) {
    return "timeout";
  } catch (const EngineStartFailure&) {
    return "start failure";
  } catch (...) {
    return "other";
  }
}

AutoProfile profile(std::string text = R"({"outbounds":[{}]})") {
  AutoProfile::Fields f;
  f.profile = std::move(text);
  // A fixed expiry makes two profiles built from the same text equal, which the test of an
  // unchanged profile relies on.
  f.expiresAt = 2000000000;
  return AutoProfile(std::move(f));
}

// Each test writes a script for the fake engine, builds a controller with vpn(), and drives it
// through launch() and the loop. Processes and pipes are real and need polling, while the
// controller's time limits move only with clock_. What the engine saw is checked through the log
// it leaves.
class DesktopAutoVpnTest : public ::testing::Test, protected test::FakeEngineRun {
 protected:
  void SetUp() override {
    // GoogleTest still runs TearDown after a skip here, which is one reason TearDown must cope
    // with a missing controller.
    if (access(kFakeEngine.c_str(), X_OK) != 0) GTEST_SKIP() << "no fake engine built";
    begin("vpn");
  }

  void TearDown() override {
    // Also empty when a test has reset the controller itself, so calling TearDown by hand and then
    // again at the end of the test does no harm.
    if (vpn_) {
      auto stopped = launch(vpn_->stop());
      test::pollLoopUntil([&] {
        // Each turn moves virtual time on by a second, so an engine that ignores the end of input
        // runs into the stop's 12-second limit after a few turns instead of blocking the teardown.
        clock_.advance(1000);
        return stopped.isCompleted();
      });
    }
    // Nothing outlives the test, even an engine that ignored the terminate signal.
    killEngines();
  }

  bool logged(const std::string& entry) const {
    for (const auto& l : log())
      if (l == entry) return true;
    return false;
  }

  // Builds a new controller and replaces the earlier one, so a test with several cases calls it
  // once for each. The script has to be in place before start() spawns the engine.
  DesktopAutoVpn& vpn(std::string pkexec = kFakePkexec) {
    DesktopAutoVpn::Ports ports;
    // The gate is awaited before signedIn_ is looked at, so a test can act while the token is
    // still being read. A throw here stands for a user without a session.
    ports.token = [this]() -> Task<std::string> {
      if (tokenGate_) co_await *tokenGate_;
      if (!signedIn_) throw VpnStateError("No active session");
      co_return kToken;
    };
    // pkexec is captured by value, because the parameter is gone by the time the controller spawns
    // the engine.
    ports.startEngine = [pkexec] { return EngineProcess::spawn({pkexec, kFakeEngine}); };
    ports.scheduler = &clock_;
    vpn_ = std::make_unique<DesktopAutoVpn>(std::move(ports));
    return *vpn_;
  }

  // Starts and waits until the start has ended.
  std::string startAndSettle(const AutoProfile& p) {
    auto done = launch(vpn_->start(p));
    EXPECT_TRUE(test::pollLoopUntil([&] { return done.isCompleted(); }));
    return outcome(done);
  }

  // Declared before vpn_, which holds a pointer to it, so the clock outlives the controller.
  VirtualScheduler clock_;
  std::unique_ptr<DesktopAutoVpn> vpn_;
  bool signedIn_ = true;
  std::optional<Signal> tokenGate_;
};

TEST_F(DesktopAutoVpnTest, EngineAnswersBecomeTheStartsOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string outcome;
  };
  const std::string request = "read";
  // A reason becomes an "engine_" code only when it is well formed: lower-case letters and
  // underscores pass, 24 characters are accepted and 25 are not; otherwise a general text is used.
  // Exits 126 and 127 mean refused permission, other exits, 0 included, a tunnel failure. In the
  // raw bytes c3 opens a two-byte UTF-8 sequence that 28 can't continue. An error already reported
  // wins over the "disconnected" or the exit after it.
  const Case cases[] = {
      {"engine reason",
       {request, R"(out {"reason":"core_dns","state":"error"})", "drain"},
       "code engine_core_dns"},
      {"reason with a capital",
       {request, R"(out {"reason":"Core_dns","state":"error"})", "drain"},
       "text Tunnel request failed"},
      {"reason with a hyphen",
       {request, R"(out {"reason":"core-dns","state":"error"})", "drain"},
       "text Tunnel request failed"},
      {"reason of 25 letters",
       {request, R"(out {"reason":"abcdefghijklmnopqrstuvwxy","state":"error"})", "drain"},
       "text Tunnel request failed"},
      {"reason of 24 letters",
       {request, R"(out {"reason":"abcdefghijklmnopqrstuvwx","state":"error"})", "drain"},
       "code engine_abcdefghijklmnopqrstuvwx"},
      {"reason not a text",
       {request, R"(out {"reason":7,"state":"error"})", "drain"},
       "text Tunnel request failed"},
      {"prompt refused", {"exit 126"}, "code permission"},
      {"not authorised", {"exit 127"}, "code permission"},
      {"engine failed", {request, "exit 1"}, "code tunnel"},
      {"engine ended without a word", {request, "exit 0"}, "code tunnel"},
      {"not JSON", {request, "out hello", "drain"}, "text Invalid tunnel response"},
      {"JSON but no object", {request, "out [1]", "drain"}, "text Invalid tunnel response"},
      {"invalid UTF-8", {request, "raw c3280a", "drain"}, "text Tunnel response unavailable"},
      {"engine stopped",
       {request, R"(out {"state":"disconnected"})", "exit 0"},
       "text Tunnel stopped"},
      {"error, disconnected, exit 0",
       {request, R"(out {"reason":"core_dns","state":"error"})", R"(out {"state":"disconnected"})",
        "exit 0"},
       "code engine_core_dns"},
      // Read to the end before the exit counts: the line just before it is not lost.
      {"error just before a failed exit",
       {request, R"(out {"reason":"adapter_busy","state":"error"})", "exit 1"},
       "code engine_adapter_busy"},
  };
  for (const auto& c : cases) {
    script(c.script);
    vpn();
    EXPECT_EQ(startAndSettle(profile()), c.outcome) << c.name;
    EXPECT_EQ(vpn_->currentStatus(), AutoStatus::disconnected) << c.name;
    // Stopping after a failed start must still complete, also when the engine has already gone.
    auto stopped = launch(vpn_->stop());
    EXPECT_TRUE(test::pollLoopUntil([&] { return stopped.isCompleted(); })) << c.name;
    vpn_.reset();
    // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
    // nobody has waited for still counts as existing, so this also shows that it was reaped.
    for (int pid : pids())
      EXPECT_TRUE(test::pollLoopUntil([pid] { return kill(pid, 0) != 0; })) << c.name;
    // The next case would otherwise find this engine's entries in its own log.
    std::filesystem::remove(logPath());
  }
}

TEST_F(DesktopAutoVpnTest, ARefusedPromptOfPkexecItselfIsPermission) {
  script({"read", kConnected, "drain"});
  // Makes the fake pkexec itself exit with 126. The script would connect if the engine ran, so a
  // permission failure can only come from pkexec.
  g_setenv("VESK_FAKE_PKEXEC_REFUSE", "126", TRUE);
  vpn();
  EXPECT_EQ(startAndSettle(profile()), "code permission");
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::disconnected);
  EXPECT_TRUE(pids().empty());  // the engine never ran
}

// A program that can't be spawned is a different failure from a refused prompt, and the status
// must not be left at connecting.
TEST_F(DesktopAutoVpnTest, AMissingPkexecFailsTheStart) {
  script({"read"});
  vpn("/nonexistent/pkexec");
  EXPECT_EQ(startAndSettle(profile()), "start failure");
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::disconnected);
}

TEST_F(DesktopAutoVpnTest, TheRequestLineBytes) {
  script({"read", kConnected, "drain"});
  vpn();
  AutoProfile::Fields f;
  f.profile = R"({"outbounds":[{}]})";
  f.preferredRoute = "0123456789abcdef01234567";
  // The keys are given out of order on purpose of the check below: nlohmann::json sorts them, so
  // "revision" comes first here but after "networkContext" in the line sent.
  f.loadHints = {nlohmann::json::parse(
      R"({"revision":"aaaaaaaaaaaaaaaaaaaaaaaa","networkContext":"bbbbbbbbbbbbbbbbbbbbbbbb",)"
      R"("routeId":"cccccccccccccccccccccccc","until":1700000000,"bps":5000,"direction":"up"})")};
  f.loadProbeHints = {nlohmann::json::parse(
      R"({"fromId":"cccccccccccccccccccccccc","routeId":"dddddddddddddddddddddddd",)"
      R"("revision":"aaaaaaaaaaaaaaaaaaaaaaaa","until":1700000000,"direction":"down",)"
      R"("network":"wifi"})")};
  EXPECT_EQ(startAndSettle(AutoProfile(f)), "ok");
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::connected);
  // The stop closes the engine's input, which produces the "eof" that ends the expected log.
  auto stopped = launch(vpn_->stop());
  ASSERT_TRUE(test::pollLoopUntil([&] { return stopped.isCompleted(); }));
  // The outer keys keep a fixed order, token first, while those inside the hints are alphabetical.
  // The profile text itself isn't part of the line.
  const std::vector<std::string> expected = {
      R"(line {"token":"aaa.bbb.ccc","adaptive":true,"preferredRoute":"0123456789abcdef01234567",)"
      R"("loadHints":[{"bps":5000,"direction":"up","networkContext":"bbbbbbbbbbbbbbbbbbbbbbbb",)"
      R"("revision":"aaaaaaaaaaaaaaaaaaaaaaaa","routeId":"cccccccccccccccccccccccc",)"
      R"("until":1700000000}],"loadProbeHints":[{"direction":"down",)"
      R"("fromId":"cccccccccccccccccccccccc","network":"wifi",)"
      R"("revision":"aaaaaaaaaaaaaaaaaaaaaaaa","routeId":"dddddddddddddddddddddddd",)"
      R"("until":1700000000}]})",
      "eof"};
  EXPECT_EQ(log(), expected);

  // requestLine can be checked without an engine. The ticket sits between token and adaptive, and
  // the newline at the end is what closes the request for a reader that goes line by line.
  AutoProfile::Fields ticketed;
  ticketed.profile = "{}";
  ticketed.containerTicket = "ttt.uuu.vvv";
  EXPECT_EQ(DesktopAutoVpn::requestLine("aaa.bbb.ccc", AutoProfile(ticketed)),
            "{\"token\":\"aaa.bbb.ccc\",\"containerTicket\":\"ttt.uuu.vvv\",\"adaptive\":true}\n");
  // Route, ticket and hints that aren't set are left out altogether, not sent as null or empty.
  EXPECT_EQ(DesktopAutoVpn::requestLine("aaa.bbb.ccc", profile()),
            "{\"token\":\"aaa.bbb.ccc\",\"adaptive\":true}\n");
}

TEST_F(DesktopAutoVpnTest, TheSameProfileWhileConnectedWritesNothingAndAChangedOneMoves) {
  // The second "read" waits for the changed profile. Had the unchanged start written a line, that
  // line would take its place and the log would come out longer than three entries.
  script({"read", kConnected, "read", kConnected, "drain"});
  vpn();
  ASSERT_EQ(startAndSettle(profile()), "ok");
  // Same text, route and expiry: done at once, nothing written.
  auto same = launch(vpn_->start(profile()));
  EXPECT_TRUE(same.isCompleted());
  // A changed text goes to the engine, and its "connected" settles the move.
  EXPECT_EQ(startAndSettle(profile(R"({"outbounds":[{"tag":"b"}]})")), "ok");
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::connected);
  auto stopped = launch(vpn_->stop());
  ASSERT_TRUE(test::pollLoopUntil([&] { return stopped.isCompleted(); }));
  EXPECT_EQ(log().size(), 3u);  // two lines and the end of input
  EXPECT_EQ(log().back(), "eof");
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::disconnected);
}

// The error answers the move, not the connection: the caller gets the failure while the status
// stays connected. No "eof" in the log shows that the engine's input was left open.
TEST_F(DesktopAutoVpnTest, AFailedMoveKeepsTheEngineRunning) {
  script({"read", kConnected, "read", R"(out {"state":"error","reason":"bad_route"})", "drain"});
  vpn();
  ASSERT_EQ(startAndSettle(profile()), "ok");
  EXPECT_EQ(startAndSettle(profile(R"({"outbounds":[{"tag":"b"}]})")), "code engine_bad_route");
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::connected);
  EXPECT_FALSE(logged("eof"));
}

// The newest frame survives a move within the runtime; a move to another runtime drops it.
TEST_F(DesktopAutoVpnTest, AMoveToAnotherRuntimeDropsTheOldFrame) {
  const std::string first =
      R"({"outbounds":[{}],"meta":{"veskRuntime":"0123456789abcdef01234567"}})";
  const std::pair<std::string, bool> moves[] = {
      {R"({"outbounds":[{"tag":"b"}],"meta":{"veskRuntime":"0123456789abcdef01234567"}})", true},
      {R"({"outbounds":[{"tag":"b"}],"meta":{"veskRuntime":"fedcba9876543210fedcba98"}})", false},
  };
  for (const auto& [moved, frameKept] : moves) {
    SCOPED_TRACE(moved);
    // The traffic frame is written before "connected", so the controller has it by the time the
    // start settles.
    script({"read", R"(out {"state":"traffic","stats":{"epoch":"e1"}})", kConnected, "read",
            kConnected, "drain"});
    vpn();
    ASSERT_EQ(startAndSettle(profile(first)), "ok");
    ASSERT_EQ(startAndSettle(profile(moved)), "ok");
    auto stats = launch(vpn_->connectionStats());
    // With the frame dropped, the call waits up to 1250 ms for a new one, and only this advance
    // can end that wait. With the frame kept it must complete without any time passing.
    if (!frameKept) clock_.advance(1250);
    ASSERT_TRUE(test::pollLoopUntil([&] { return stats.isCompleted(); }));
    EXPECT_EQ(stats.peek()->has_value(), frameKept);
    // Ends this engine before the next pass. Resetting the controller afterwards keeps the
    // fixture's own TearDown from stopping it again.
    TearDown();
    vpn_.reset();
    std::filesystem::remove(logPath());
  }
}

TEST_F(DesktopAutoVpnTest, OnlyIfConnectedWhileDisconnectedDoesNothing) {
  script({"read"});
  vpn();
  auto done = launch(vpn_->start(profile(), /*onlyIfConnected=*/true));
  // Read without a turn of the loop, so the call must finish at once. The missing log file shows
  // that no engine was started.
  EXPECT_EQ(outcome(done), "ok");
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::disconnected);
  EXPECT_FALSE(std::filesystem::exists(logPath()));
}

TEST_F(DesktopAutoVpnTest, AStopWhilePendingCancelsAndTheEngineSeesTheEndOfInput) {
  script({"read", "drain"});
  vpn();
  auto started = launch(vpn_->start(profile()));
  // A log entry means that the request line has arrived, so the stop below meets a start that is
  // only waiting for the answer.
  ASSERT_TRUE(test::pollLoopUntil([&] { return !log().empty(); }));
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::connecting);
  auto stopped = launch(vpn_->stop());
  // The start is cancelled within the call to stop(), before the loop turns again, while the stop
  // itself stays open until the engine has exited. In between, the status is disconnecting.
  EXPECT_EQ(outcome(started), "text Connection cancelled");
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::disconnecting);
  ASSERT_TRUE(test::pollLoopUntil([&] { return stopped.isCompleted(); }));
  EXPECT_EQ(outcome(stopped), "ok");
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::disconnected);
  EXPECT_EQ(log().back(), "eof");
}

TEST_F(DesktopAutoVpnTest, AStopWhileTheTokenIsReadEndsTheStartAsCancelled) {
  script({"drain"});
  // Set before the start, so the controller is held inside the token port when the stop comes.
  tokenGate_ = Signal();
  vpn();
  auto started = launch(vpn_->start(profile()));
  auto stopped = launch(vpn_->stop());
  // The token arrives after the stop. It must then be thrown away: a request line written now
  // would ask a cancelled engine to connect.
  tokenGate_->complete({});
  ASSERT_TRUE(test::pollLoopUntil([&] { return started.isCompleted() && stopped.isCompleted(); }));
  EXPECT_EQ(outcome(started), "text Connection cancelled");
  ASSERT_TRUE(test::pollLoopUntil([&] { return logged("eof"); }));
  EXPECT_EQ(log(), std::vector<std::string>{"eof"});  // no request line was written
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::disconnected);
}

// The token port's own message reaches the caller unchanged. The lone "eof" shows that the engine
// had been started, got no request and was ended by closing its input.
TEST_F(DesktopAutoVpnTest, NoSessionFailsTheStartAndEndsTheEngine) {
  script({"drain"});
  signedIn_ = false;
  vpn();
  EXPECT_EQ(startAndSettle(profile()), "text No active session");
  EXPECT_EQ(vpn_->currentStatus(), AutoStatus::disconnected);
  EXPECT_EQ(log(), std::vector<std::string>{"eof"});
}

TEST_F(DesktopAutoVpnTest, NoAnswerWithin90SecondsStopsTheEngine) {
  script({"read", "drain"});
  vpn();
  auto started = launch(vpn_->start(profile()));
  ASSERT_TRUE(test::pollLoopUntil([&] { return !log().empty(); }));
  // The limit is 90000 ms: at 89999 the start is still pending, and the last millisecond ends it.
  clock_.advance(89999);
  EXPECT_FALSE(started.isCompleted());
  clock_.advance(1);
  ASSERT_TRUE(test::pollLoopUntil([&] { return started.isCompleted(); }));
  EXPECT_EQ(outcome(started), "timeout");
  ASSERT_TRUE(test::pollLoopUntil([&] { return logged("eof"); }));
  // Polled, because the engine is a real process and its exit takes turns of the loop, not virtual
  // time.
  ASSERT_TRUE(
      test::pollLoopUntil([&] { return vpn_->currentStatus() == AutoStatus::disconnected; }));
}

TEST_F(DesktopAutoVpnTest, AnEngineThatStaysIsSignalled12SecondsAfterTheStopRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool endsBySignal;
  };
  // "park" keeps the engine running after it has seen the end of input, so closing the pipe isn't
  // enough and the 12000 ms limit has to act.
  const Case cases[] = {
      {"ends on the signal", {"read", kConnected, "drain", "park"}, true},
      // As root the engine may refuse the signal: the stop still ends without a failure.
      {"ignores the signal", {"read", kConnected, "ignore-term", "drain", "park"}, false},
  };
  for (const auto& c : cases) {
    script(c.script);
    vpn();
    ASSERT_EQ(startAndSettle(profile()), "ok") << c.name;
    auto stopped = launch(vpn_->stop());
    ASSERT_TRUE(test::pollLoopUntil([&] { return logged("eof"); })) << c.name;
    // Time starts to move only after "eof" was logged, so the engine has had its chance to leave
    // by itself. At 11999 ms the stop is still waiting.
    clock_.advance(11999);
    EXPECT_FALSE(stopped.isCompleted()) << c.name;
    clock_.advance(1);
    ASSERT_TRUE(test::pollLoopUntil([&] { return stopped.isCompleted(); })) << c.name;
    EXPECT_EQ(outcome(stopped), "ok") << c.name;
    EXPECT_EQ(vpn_->currentStatus(), AutoStatus::disconnected) << c.name;
    const int pid = pids().front();
    if (c.endsBySignal) {
      EXPECT_TRUE(test::pollLoopUntil([pid] { return kill(pid, 0) != 0; })) << c.name;
    } else {
      // The process is still there, yet the stop has ended as "ok": the controller gives up
      // waiting for an engine it can't end.
      EXPECT_EQ(kill(pid, 0), 0) << c.name;
    }
    // With the controller gone, the TearDown below only kills the engine that may still be parked.
    vpn_.reset();
    TearDown();
    std::filesystem::remove(logPath());
  }
}

TEST_F(DesktopAutoVpnTest, ALongRequestLineDoesNotHoldTheLoop) {
  // The engine holds back from reading until SIGUSR1 arrives, so the request line has to wait in
  // the pipe.
  script({"wait-usr1 20000", "read", kConnected, "drain"});
  vpn();
  AutoProfile::Fields f;
  f.profile = "{}";
  // Longer than the 65536 bytes a Linux pipe holds by default, so the line can't be written in one
  // go; a blocking write would freeze the loop here.
  f.containerTicket = std::string(80000, 't');
  auto started = launch(vpn_->start(AutoProfile(f)));
  // The loop is free while the engine does not read: the test gets here at all.
  ASSERT_TRUE(test::pollLoopUntil([&] { return !pids().empty(); }));
  EXPECT_TRUE(log().empty());
  // Lets the engine read at last, so the rest of the line can follow and the start can settle.
  kill(pids().front(), SIGUSR1);
  ASSERT_TRUE(test::pollLoopUntil([&] { return started.isCompleted(); }));
  EXPECT_EQ(outcome(started), "ok");
  ASSERT_EQ(log().size(), 2u);
  EXPECT_EQ(log()[0], "usr1");
  // Around the 80000 characters of the ticket the JSON takes 60 more: 43 for the token field,
  // ticket key and ticket quotes, 17 for the comma, adaptive field and closing brace. The newline
  // isn't logged.
  EXPECT_EQ(log()[1].size(), std::string("line ").size() + 80060);
}

TEST_F(DesktopAutoVpnTest, TrafficFramesAreHandedOutOnceAndOnlyFresh) {
  // The last "read" keeps the engine alive with nothing more to say, so no fresh frame can arrive
  // for the second call.
  script({"read", kConnected, R"(out {"state":"traffic","stats":{"epoch":"e1"}})",
          R"(out {"state":"traffic","stats":[1]})", "read", "drain"});
  vpn();
  ASSERT_EQ(startAndSettle(profile()), "ok");
  auto first = launch(vpn_->connectionStats());
  // The frame was written after "connected", so it may still be on its way when the start settles;
  // the call then waits for it.
  ASSERT_TRUE(test::pollLoopUntil([&] { return first.isCompleted(); }));
  ASSERT_TRUE(first.peek()->has_value());
  EXPECT_EQ((**first.peek())["epoch"], "e1");
  // The same frame is not handed out again (the non-object one is ignored): wait 1250 ms.
  auto second = launch(vpn_->connectionStats());
  // The wait runs on the virtual clock: 1249 ms leave it pending, and the 1250th ends it with an
  // empty value, not an error.
  clock_.advance(1249);
  EXPECT_FALSE(second.isCompleted());
  clock_.advance(1);
  ASSERT_TRUE(second.isCompleted());
  EXPECT_FALSE(second.peek()->has_value());
}

TEST_F(DesktopAutoVpnTest, AFrameThreeSecondsOldIsNotHandedOut) {
  // The frame comes before "connected", so it is in place once the start has settled.
  script({"read", R"(out {"state":"traffic","stats":{"epoch":"e1"}})", kConnected, "drain"});
  vpn();
  ASSERT_EQ(startAndSettle(profile()), "ok");
  // At exactly 3000 ms the frame is already too old. The call then behaves as if there were none
  // and waits its 1250 ms before giving an empty value.
  clock_.advance(3000);
  auto stale = launch(vpn_->connectionStats());
  EXPECT_FALSE(stale.isCompleted());
  clock_.advance(1250);
  ASSERT_TRUE(stale.isCompleted());
  EXPECT_FALSE(stale.peek()->has_value());
}

}  // namespace
}  // namespace vesk
