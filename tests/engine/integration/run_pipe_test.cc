/*
 * Runs the engine's loop on a thread of its own, fed through a real pipe, with a fake fetch, fake
 * cores and a virtual clock behind it. A test writes request lines, waits for the first state
 * line, ends the run by a bad line, the end of input or a cancellation, and then checks the output
 * and the stops of the core. The last test sends real signals to this process and relies on their
 * being blocked in every thread.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "engine/engine_fakes.h"
#include "engine/run_loop.h"
#include "engine/signals.h"

namespace vesk::engine {
namespace {

using testing::CaptureWriter;
using testing::FakeCores;
using testing::FakeFetch;
using testing::VirtualClock;

constexpr std::int64_t kNowMs = 1'700'000'000'000;

// runWithFetcher over a real pipe: the reader task, the line framing and the loop together.
struct PipeRig {
  Cancellation run;
  VirtualClock clock{kNowMs};
  CaptureWriter out;
  FakeCores cores;
  FakeFetch fetch;
  Fetcher fetcher = fetch.fetcher();
  int fds[2] = {-1, -1};
  std::thread loop;

  PipeRig() {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The scripted result must be in place before the thread starts. Its time is 1,700,000,060
    // seconds, one minute past the clock's start.
    fetch.script({R"({"meta":{}})", kNowMs / 1000 + 60, {}});
    loop = std::thread([this] { runWithFetcher(run, fds[0], out, fetcher, cores, clock); });
  }
  void write(const std::string& s) {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void closeInput() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  // The join comes first, so the returned lines are the whole output of the run.
  std::vector<std::string> finish() {
    loop.join();
    return out.lines();
  }
  // A test that ends without finish() leaves the loop running, so it is cancelled and joined
  // before its pipe is closed.
  ~PipeRig() {
    if (loop.joinable()) {
      run.cancel();
      loop.join();
    }
    if (fds[1] >= 0) ::close(fds[1]);
    ::close(fds[0]);
  }
};

TEST(RunOverPipe, InvalidLineWhileConnectedStopsTheCore) {
  PipeRig rig;
  rig.write("{\"token\":\"a.b.c\"}\n");
  rig.out.await(1);
  // Two JSON values on one line make the request invalid.
  rig.write("{\"token\":\"a.b.c\"} {}\n");
  EXPECT_EQ(rig.finish(), (std::vector<std::string>{R"({"state":"connected"})",
                                                    R"({"reason":"request","state":"error"})",
                                                    R"({"state":"disconnected"})"}));
  EXPECT_EQ(rig.cores.core(0)->stops(), 1);
}

TEST(RunOverPipe, EndOfInputStopsTheCore) {
  PipeRig rig;
  rig.write("{\"token\":\"a.b.c\"}\r\n");
  rig.out.await(1);
  rig.closeInput();
  EXPECT_EQ(rig.finish(),
            (std::vector<std::string>{R"({"state":"connected"})", R"({"state":"disconnected"})"}));
  EXPECT_EQ(rig.cores.core(0)->stops(), 1);
}

TEST(RunOverPipe, InterruptReleasesAReaderThatWaitsForInput) {
  PipeRig rig;
  rig.write("{\"token\":\"a.b.c\"}\n");
  rig.out.await(1);
  // The write end stays open, so only the cancellation can end the read.
  rig.run.cancel();  // what the first ending signal does
  EXPECT_EQ(rig.finish().back(), R"({"state":"disconnected"})");
  EXPECT_EQ(rig.cores.core(0)->stops(), 1);
}

TEST(SignalWatcher, FirstSignalEndsTheRunLaterOnesAreTheBackstop) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<char, int>> seen;
  auto record = [&](char kind, int signo) {
    std::lock_guard lock(m);
    seen.emplace_back(kind, signo);
    cv.notify_all();
  };
  SignalWatcher watcher(
      {SIGINT, SIGTERM, SIGHUP}, [&](int s) { record('f', s); }, [&](int s) { record('l', s); });
  ASSERT_TRUE(watcher.watching());
  auto awaitCount = [&](std::size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, testing::kHangGuard, [&] { return seen.size() >= n; });
  };
  kill(getpid(), SIGTERM);
  // Sending the second signal only after the first was recorded fixes their order.
  awaitCount(1);
  kill(getpid(), SIGHUP);
  awaitCount(2);
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::pair<char, int>>{{'f', SIGTERM}, {'l', SIGHUP}}));
}

}  // namespace
}  // namespace vesk::engine
