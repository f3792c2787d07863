// Container traffic watch: first data, throughput, stalls and failed checks, frame by frame.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "features/android_auto/connection/container_traffic.h"

namespace vesk {
namespace {

using nlohmann::json;
using FirstData = ContainerTraffic::FirstData;

// connection() expects this revision and frame() sends it by default. A frame carrying another one
// is ignored.
const std::string kRev = "0123456789abcdef01234567";
const std::string kRouteDe = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRouteNl = "bbbbbbbbbbbbbbbbbbbbbbbb";

// Maps row tags to route ids, which is why the tests send "de-1" and expect kRouteDe back. The
// selected route is given by id too, not by tag, and without one needsHealthCheck answers false.
ContainerTraffic::Connection connection(std::optional<std::string> selected = std::nullopt) {
  return {kRev, {{"de-1", kRouteDe}, {"nl-1", kRouteNl}}, std::move(selected)};
}

json row(const std::string& tag, int64_t rx, int64_t tx) {
  return {{"tag", tag}, {"rxBytes", rx}, {"txBytes", tx}};
}

// The totals at the top stay 0 while the rows grow, so the expected results rest on the rows
// alone.
json frame(const std::string& epoch, int64_t sampledMs, std::vector<json> routes,
           const std::string& revision = kRev) {
  return {{"epoch", epoch}, {"routeRevision", revision},  {"sampledMs", sampledMs}, {"rxBytes", 0},
          {"txBytes", 0},   {"routes", std::move(routes)}};
}

struct Step {
  const char* what;
  json frame;
  std::optional<FirstData> expected;
};

// All steps go to the same watch, so each answer depends on the baselines and the once-only report
// left by the steps before it. Reordering steps changes what they test.
void run(ContainerTraffic& watch, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(watch.observe(&step.frame, connection()), step.expected);
  }
}

// Counts are taken against the first frame, 1000 received and 100 sent. 5095 is 4095 more, one
// short; 5096 reaches 4096 but 100 sent is no growth; 101 sent meets both conditions. No
// throughput comes with the report, since 4096 bytes are far below the 131072 it needs.
TEST(ContainerTraffic, FirstDataNeeds4096ReceivedAndSomethingSent) {
  ContainerTraffic watch(0);
  run(watch, {
                 {"first frame of the run is the baseline",
                  frame("e", 1000, {row("de-1", 1000, 100)}), std::nullopt},
                 {"4095 received", frame("e", 1500, {row("de-1", 5095, 200)}), std::nullopt},
                 {"4096 received, nothing more sent", frame("e", 2000, {row("de-1", 5096, 100)}),
                  std::nullopt},
                 {"4096 received and sent", frame("e", 2100, {row("de-1", 5096, 101)}),
                  FirstData{std::nullopt, kRouteDe}},
                 {"reported once", frame("e", 3000, {row("de-1", 900000, 900)}), std::nullopt},
             });
}

TEST(ContainerTraffic, ThroughputNeeds131072BytesOver500Ms) {
  struct Case {
    int64_t received;
    int64_t elapsedMs;
    std::optional<int64_t> bps;
  };
  // Bits per second are received * 8 * 1000 / elapsedMs: 131072 bytes in 500 ms give 2097152. One
  // byte or one millisecond less leaves the throughput empty. The last case would come to
  // 16000000000000000 and is capped at 10000000000.
  const std::vector<Case> cases = {
      {200000, 1000, 1600000},    {100000, 10000, std::nullopt},        {200000, 400, std::nullopt},
      {131072, 500, 2097152},     {131071, 500, std::nullopt},          {131072, 499, std::nullopt},
      {1000000, 3, std::nullopt}, {1000000000000000, 500, 10000000000},  // clamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + " bytes in " + std::to_string(c.elapsedMs) + " ms");
    ContainerTraffic watch(0);
    // Sent bytes grow from 10 to 11 and each case receives more than 4096, so first data is
    // reported every time and only its throughput differs.
    json first = frame("e", 7000, {row("de-1", 10, 10)});
    json next = frame("e", 7000 + c.elapsedMs, {row("de-1", 10 + c.received, 11)});
    EXPECT_EQ(watch.observe(&first, connection()), std::nullopt);
    EXPECT_EQ(watch.observe(&next, connection()), (FirstData{c.bps, kRouteDe}));
  }
}

TEST(ContainerTraffic, BaselinesFollowTheEngineRun) {
  ContainerTraffic watch(0);
  // In the last step both rows qualify: nl-1 counts 4096 from zero, and de-1 counts 9096 - 5000 =
  // 4096 from the e2 baseline. The row listed first decides the reported route.
  run(watch, {
                 {"baseline", frame("e1", 0, {row("de-1", 0, 0)}), std::nullopt},
                 {"not yet", frame("e1", 100, {row("de-1", 3000, 5)}), std::nullopt},
                 {"new run: its counters so far do not count",
                  frame("e2", 0, {row("de-1", 5000, 10)}), std::nullopt},
                 {"a tag new in the run counts from zero; rows after the first hit are passed over",
                  frame("e2", 600, {row("nl-1", 4096, 1), row("de-1", 9096, 11)}),
                  FirstData{std::nullopt, kRouteNl}},
             });

  // Repeats the run change without the nl-1 row, to show that de-1 does reach the limit by itself.
  ContainerTraffic again(0);
  run(again, {
                 {"baseline", frame("e1", 0, {row("de-1", 0, 0)}), std::nullopt},
                 {"new run", frame("e2", 0, {row("de-1", 5000, 10)}), std::nullopt},
                 {"counts from the new run's baseline", frame("e2", 900, {row("de-1", 9096, 11)}),
                  FirstData{std::nullopt, kRouteDe}},
             });
}

TEST(ContainerTraffic, IgnoresFramesAndRowsOfOtherRoutes) {
  ContainerTraffic watch(0);
  // A row that is not an object, one with an unknown tag and one with a negative count are skipped
  // singly; the valid last row still sets the de-1 baseline to 0.
  json bad = {json("text"), row("other", 0, 0),
              json{{"tag", "de-1"}, {"rxBytes", -1}, {"txBytes", 0}}, row("de-1", 0, 0)};
  // The final step also proves that the ignored frames left no trace. Had one of them used up the
  // single report or started a new run, the 8192 bytes would not be reported here.
  run(watch,
      {
          {"baseline amid bad rows", frame("e", 0, bad), std::nullopt},
          {"unknown tag never reported", frame("e", 900, {row("other", 900000, 900)}),
           std::nullopt},
          {"other route revision",
           frame("e", 900, {row("de-1", 900000, 900)}, "ffffffffffffffffffffffff"), std::nullopt},
          {"routes not a list",
           json{{"epoch", "e"}, {"routeRevision", kRev}, {"routes", json::object()}}, std::nullopt},
          {"empty epoch", frame("", 900, {row("de-1", 900000, 900)}), std::nullopt},
          {"then a good frame", frame("e", 900, {row("de-1", 8192, 1)}),
           FirstData{std::nullopt, kRouteDe}},
      });
  EXPECT_EQ(watch.observe(nullptr, connection()), std::nullopt);
}

TEST(ContainerTraffic, ReportMayBeRetriedTwice) {
  ContainerTraffic watch(0);
  json first = frame("e", 0, {row("de-1", 0, 0)});
  json data = frame("e", 100, {row("de-1", 5000, 5)});
  const std::optional<FirstData> report = FirstData{std::nullopt, kRouteDe};
  watch.observe(&first, connection());
  EXPECT_EQ(watch.observe(&data, connection()), report);
  // Reopens the report without moving the baseline, so the same frame counts its 5000 bytes again.
  // The third call has no effect, which limits the reports to three in all.
  watch.retryReport();
  EXPECT_EQ(watch.observe(&data, connection()), report);
  watch.retryReport();
  EXPECT_EQ(watch.observe(&data, connection()), report);
  watch.retryReport();
  EXPECT_EQ(watch.observe(&data, connection()), std::nullopt);
}

TEST(ContainerTraffic, ManualRouteStallOfSixtySecondsNeedsACheck) {
  ContainerTraffic watch(0);
  auto manual = connection(kRouteNl);
  struct Check {
    const char* what;
    int64_t nowMs;
    json frame;
    bool expected;
  };
  // Time comes from nowMs; sampledMs stays 0 throughout. The check at 60000 starts a new minute
  // from 400 sent, so 119999 is 1 ms early. At 120000 the time is up but sent is still 400, and
  // that minute stays open until 450 is seen at 125000.
  const std::vector<Check> checks = {
      {"baseline", 0, frame("e", 0, {row("de-1", 0, 0), row("nl-1", 500, 100)}), false},
      {"30 s sending", 30000, frame("e", 0, {row("nl-1", 500, 200)}), false},
      {"59 s sending", 59000, frame("e", 0, {row("nl-1", 500, 300)}), false},
      {"60 s sending", 60000, frame("e", 0, {row("nl-1", 500, 400)}), true},
      {"next minute not yet over", 119999, frame("e", 0, {row("nl-1", 500, 500)}), false},
      {"a minute on but nothing more sent", 120000, frame("e", 0, {row("nl-1", 500, 400)}), false},
      {"a minute on with more sent", 125000, frame("e", 0, {row("nl-1", 500, 450)}), true},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(watch.needsHealthCheck(&c.frame, manual, c.nowMs), c.expected);
  }
  // The first failure in a row is not enough to fail the route. It stays counted until the
  // received byte below clears it.
  EXPECT_FALSE(watch.failedHealthCheck(false));

  // Bytes received reset the watch and the failed count.
  json received = frame("e", 0, {row("nl-1", 501, 450)});
  // One byte more, 501 against 500, restarts the minute at 126000 and clears the earlier failure,
  // so two new ones are needed again.
  EXPECT_FALSE(watch.needsHealthCheck(&received, manual, 126000));
  EXPECT_FALSE(watch.failedHealthCheck(false));
  EXPECT_TRUE(watch.failedHealthCheck(false));

  json stalled = frame("e", 0, {row("nl-1", 501, 999)});
  // The rejected calls from here on must not disturb the watch. The matching frame at the same
  // time still asks for a check, as 999 sent is above 450 and far more than a minute has passed
  // since 126000.
  EXPECT_FALSE(watch.needsHealthCheck(&stalled, connection(), 999999)) << "no manual route";
  json otherRevision = frame("e", 0, {row("nl-1", 501, 999)}, "ffffffffffffffffffffffff");
  EXPECT_FALSE(watch.needsHealthCheck(&otherRevision, manual, 999999));
  json otherRow = frame("e", 0, {row("de-1", 501, 999)});
  EXPECT_FALSE(watch.needsHealthCheck(&otherRow, manual, 999999));
  EXPECT_FALSE(watch.needsHealthCheck(nullptr, manual, 999999));
  EXPECT_TRUE(watch.needsHealthCheck(&stalled, manual, 999999));
  json newRun = frame("e2", 0, {row("nl-1", 501, 1999)});
  EXPECT_FALSE(watch.needsHealthCheck(&newRun, manual, 9999999)) << "a new run starts over";
}

TEST(ContainerTraffic, TwoFailedChecksInARowFailTheRoute) {
  struct Case {
    std::vector<bool> passed;
    std::vector<bool> expected;
  };
  // A pass sets the count back to zero, so failures on both sides of it do not add up. The count
  // is not cleared on reaching two: a third failure in a row reports again.
  const std::vector<Case> cases = {
      {{true, false, false}, {false, false, true}},
      {{false, true, false}, {false, false, false}},
      {{false, false, false}, {false, true, true}},
  };
  for (const Case& c : cases) {
    ContainerTraffic watch(0);
    for (size_t i = 0; i < c.passed.size(); ++i) {
      EXPECT_EQ(watch.failedHealthCheck(c.passed[i]), c.expected[i]) << "check " << i;
    }
  }
}

}  // namespace
}  // namespace vesk
