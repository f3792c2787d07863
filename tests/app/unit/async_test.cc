/*
 * Checks the async building blocks on a clock that moves when a test calls advance, so delays take
 * no real time and the order of events is exact. Tests launch a task, step the clock and then peek
 * at the result, which returns the value or rethrows the task's exception. The slow work is a
 * sleep followed by a value, which timeouts and joined runs are measured against. The last test
 * routes GLib's log through a process-wide writer into a local list, and compares what failed
 * tasks wrote there.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/async/completer.h"
#include "core/async/single_flight.h"
#include "core/async/time.h"

namespace vesk {
namespace {

// The log entry is written after the sleep, so it proves that the work ran to its end even when
// its awaiter gave up earlier. Pass null where that does not matter.
Task<int> slowValue(Scheduler& s, int64_t ms, int v, std::vector<std::string>* log) {
  co_await sleep(s, ms);
  if (log) log->push_back("finished " + std::to_string(v));
  co_return v;
}

TEST(AsyncCore, VirtualTimeFiresTimersInTimeThenCreationOrder) {
  VirtualScheduler s;
  std::vector<int> order;
  s.after(30, [&] { order.push_back(3); });
  s.after(10, [&] { order.push_back(1); });
  s.after(10, [&] { order.push_back(2); });
  TimerId gone = s.after(20, [&] { order.push_back(99); });
  s.cancel(gone);
  // One millisecond short of the first timers. The next step lands exactly on 30, so a timer due
  // at the target time must fire too.
  s.advance(9);
  EXPECT_TRUE(order.empty());
  s.advance(21);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.nowMs(), 30);
}

TEST(AsyncCore, TimerAddedWhileFiringRunsWhenDueInSameAdvance) {
  VirtualScheduler s;
  std::vector<int64_t> at;
  // The inner delay counts from the moment the outer timer fires, so it is due at 5 + 5 = 10. This
  // needs the clock to show 5 during the callback, not the target of 20.
  s.after(5, [&] { s.after(5, [&] { at.push_back(s.nowMs()); }); });
  s.advance(20);
  EXPECT_EQ(at, (std::vector<int64_t>{10}));
}

TEST(AsyncCore, TaskChainsValuesAndExceptions) {
  VirtualScheduler s;
  auto outer = [](Scheduler& s) -> Task<int> {
    int a = co_await slowValue(s, 5, 2, nullptr);
    int b = co_await slowValue(s, 5, 3, nullptr);
    co_return a* b;
  };
  auto r = launch(outer(s));
  EXPECT_FALSE(r.isCompleted());
  s.advance(10);
  ASSERT_TRUE(r.isCompleted());
  EXPECT_EQ(*r.peek(), 6);

  auto throwing = []() -> Task<int> {
    // The unreachable co_return below makes this lambda a coroutine. Without it the throw would
    // leave the call itself, before launch had a task to hold the failure.
    throw std::runtime_error("boom");
    co_return 0;
  };
  auto failed = launch(throwing());
  EXPECT_THROW(failed.peek(), std::runtime_error);
}

TEST(AsyncCore, TimeoutAbandonsAndDropsTheLateResult) {
  VirtualScheduler s;
  std::vector<std::string> log;
  auto r = launch(withTimeout(s, 100, slowValue(s, 500, 7, &log)));
  s.advance(100);
  ASSERT_TRUE(r.isCompleted());
  EXPECT_FALSE(r.peek()->has_value());
  // The work still ends on its own, and nobody applies its value.
  s.advance(400);
  EXPECT_EQ(log, (std::vector<std::string>{"finished 7"}));
  EXPECT_FALSE(r.peek()->has_value());

  auto inTime = launch(withTimeout(s, 100, slowValue(s, 50, 8, nullptr)));
  s.advance(50);
  ASSERT_TRUE(inTime.isCompleted());
  // The first star reads the optional that the timeout wraps around the result, the second its
  // value.
  EXPECT_EQ(**inTime.peek(), 8);
  EXPECT_EQ(s.pendingCount(), 0u);  // the guard timer is gone
}

TEST(AsyncCore, SleepEndsEarlyOnCancel) {
  VirtualScheduler s;
  CancelSource src;
  auto r = launch(sleep(s, 1000, src.token()));
  s.advance(10);
  src.cancel();
  ASSERT_TRUE(r.isCompleted());
  // False tells a sleep that was cut short, and it arrives without moving the clock on to 1000.
  EXPECT_FALSE(*r.peek());
  EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(AsyncCore, SingleFlightJoinsTheRunInFlight) {
  VirtualScheduler s;
  SingleFlight<int> flight;
  int starts = 0;
  // A plain function that returns a task, so the counter rises when the flight calls it. The value
  // names the run: 41 for the first, 42 for the second.
  auto start = [&]() -> Task<int> {
    ++starts;
    return slowValue(s, 100, 40 + starts, nullptr);
  };
  auto a = launch(flight.run(start));
  s.advance(50);
  auto b = launch(flight.run(start));
  EXPECT_TRUE(flight.inFlight());
  // The second caller joined at 50 and still finishes at 100, with the first run's value.
  s.advance(50);
  ASSERT_TRUE(a.isCompleted() && b.isCompleted());
  EXPECT_EQ(*a.peek(), 41);
  EXPECT_EQ(*b.peek(), 41);
  EXPECT_EQ(starts, 1);
  // Once done, the next caller starts a fresh run.
  auto c = launch(flight.run(start));
  s.advance(100);
  EXPECT_EQ(*c.peek(), 42);
}

TEST(AsyncCore, GenerationOutdatesOlderWork) {
  Generation g;
  uint64_t seen = g.value();
  EXPECT_TRUE(g.isCurrent(seen));
  g.bump();
  EXPECT_FALSE(g.isCurrent(seen));
}

// Lines written under the app's log domain while a test listens; everything else goes on to
// GLib's own writer. GLib takes one writer per process, so it is installed once.
std::vector<std::pair<GLogLevelFlags, std::string>>* listening = nullptr;

// A negative length marks a NUL-terminated value; otherwise the length is the byte count and no
// terminator may be assumed. Other fields are skipped before their values are read, since they
// need not hold text.
GLogWriterOutput listen(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string domain, message;
  for (gsize i = 0; i < count; ++i) {
    const std::string key = fields[i].key;
    if (key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
    std::string value = fields[i].length < 0
                            ? static_cast<const char*>(fields[i].value)
                            : std::string(static_cast<const char*>(fields[i].value),
                                          static_cast<size_t>(fields[i].length));
    (key == "MESSAGE" ? message : domain) = std::move(value);
  }
  if (listening && domain == "vesk-app") {
    listening->emplace_back(level, message);
    return G_LOG_WRITER_HANDLED;
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

Task<void> failing(Scheduler& s, std::exception_ptr failure) {
  co_await sleep(s, 5);
  std::rethrow_exception(failure);
}

TEST(AsyncCore, AFailureLeavesALogLineNamingTheOperationWithoutTheFailureText) {
  // A function-local static runs its initializer once per process, so repeating the test does not
  // set the writer again.
  static const bool installed = [] {
    g_log_set_writer_func(listen, nullptr, nullptr);
    return true;
  }();
  ASSERT_TRUE(installed);
  std::vector<std::pair<GLogLevelFlags, std::string>> lines;
  listening = &lines;
  VirtualScheduler s;
  spawn(failing(s, std::make_exception_ptr(std::runtime_error("code 123456 for token abc"))),
        "reading the stored thing");
  // Both tasks sleep 5 ms, and timers due together fire in creation order, which fixes the first
  // two lines.
  spawn(failing(s, std::make_exception_ptr(TimeoutError())), "waiting for the answer");
  EXPECT_TRUE(lines.empty()) << "nothing is written before the tasks fail";
  s.advance(5);
  // A failure caught in place, and one kept for later, name theirs too.
  try {
    throw std::logic_error("secret 987654");
  } catch (...) {
    diag::caught("checking the thing");
  }
  diag::caught("finishing the thing",
               std::make_exception_ptr(std::runtime_error("token xyz 555555")));
  // Cleared before the assertions that can leave the test early, so the pointer cannot outlive the
  // local list.
  listening = nullptr;

  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].first, G_LOG_LEVEL_WARNING);
  EXPECT_NE(lines[0].second.find("reading the stored thing"), std::string::npos) << lines[0].second;
  EXPECT_NE(lines[0].second.find("std::runtime_error"), std::string::npos) << lines[0].second;
  EXPECT_EQ(lines[1].first, G_LOG_LEVEL_DEBUG);
  EXPECT_NE(lines[1].second.find("waiting for the answer"), std::string::npos) << lines[1].second;
  EXPECT_NE(lines[1].second.find("Timed out"), std::string::npos) << lines[1].second;
  EXPECT_NE(lines[2].second.find("checking the thing"), std::string::npos) << lines[2].second;
  EXPECT_NE(lines[2].second.find("std::logic_error"), std::string::npos) << lines[2].second;
  EXPECT_NE(lines[3].second.find("finishing the thing"), std::string::npos) << lines[3].second;
  for (const auto& [level, text] : lines) {
    for (const char* secret : {"123456", "abc", "987654", "xyz", "555555"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vesk
