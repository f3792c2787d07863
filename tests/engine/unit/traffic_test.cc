/*
 * Checks how a core's statistics text becomes a TrafficFrame and how such a frame is written back
 * as JSON. Table rows decode a text and compare the outcome: some faults drop the whole frame,
 * others remove one part, one row or a group of members. The ScanTraffic tests sit a step earlier,
 * where output is cut into lines, lines starting with "@vesk-stats " are decoded and stamped with
 * revision and time, and the newest frame stays in a Mailbox. Expected texts are compared exactly,
 * so the order of keys counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_read.h"
#include "engine/engine_fakes.h"
#include "engine/traffic.h"
#include "support/engine_load_frame.h"

namespace vesk::engine {
namespace {

constexpr std::int64_t kNowMs = 1'700'000'000'000;
const std::string kRev = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Decodes and encodes in one step. "dropped" is not JSON, so it can't be confused with a written
// frame.
std::string dumpFrame(std::string_view json) {
  auto f = decodeFrame(json);
  return f ? vesk::json::dump(encodeFrame(*f)) : "dropped";
}

// extra follows the last member and so needs a leading comma. The encoder writes optional parts
// ahead of epoch, so the output order differs from this input.
std::string base(const std::string& extra = "") {
  return R"({"epoch":"e1","rxBytes":1,"txBytes":2,"routes":[])" + extra + "}";
}

// Each sample is taken at 1, which fits a sampledMs of 5 and lies after a sampledMs of 0.
std::string samples(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + R"({"atMs":1,"rxBytes":1,"txBytes":1})";
  return out + "]";
}

// A missing, negative or non-integer byte count costs the whole frame, and 1.0 is not an integer
// here. A routes entry that is not an object does the same, unlike an object with bad members,
// which only loses its own row.
TEST(TrafficFrames, DropsLinesThatBreakTheFrameRules) {
  struct Case {
    const char* name;
    std::string json;
    bool kept;
  };
  const Case cases[] = {
      {"minimal", base(), true},
      {"routes missing", R"({"epoch":"e1","rxBytes":1,"txBytes":2})", false},
      {"routes null", R"({"epoch":"e1","rxBytes":1,"txBytes":2,"routes":null})", false},
      {"rx missing", R"({"epoch":"e1","txBytes":2,"routes":[]})", false},
      {"rx negative", R"({"epoch":"e1","rxBytes":-1,"txBytes":2,"routes":[]})", false},
      {"rx not an integer", R"({"epoch":"e1","rxBytes":1.0,"txBytes":2,"routes":[]})", false},
      {"epoch not a tag", R"({"epoch":"e 1","rxBytes":1,"txBytes":2,"routes":[]})", false},
      {"row of wrong type", R"({"epoch":"e1","rxBytes":1,"txBytes":2,"routes":[1]})", false},
      {"sampledMs not an integer", base(R"(,"sampledMs":"1")"), false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dumpFrame(c.json) != "dropped", c.kept) << c.name;
}

// Gives the items without brackets, so that they can stand inside an array that the caller opens.
std::string repeated(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

TEST(TrafficFrames, ListLimitsHoldAtTheirBoundary) {
  const std::string row = R"({"tag":"t","tech":"vless","rxBytes":1,"txBytes":1})";
  const std::string head = R"({"epoch":"e1","rxBytes":1,"txBytes":2,"routes":[)";
  // One row too many drops the frame as a whole, whereas the limits further down cost only the
  // native part.
  EXPECT_NE(dumpFrame(head + repeated(row, 512) + "]}"), "dropped");
  EXPECT_EQ(dumpFrame(head + repeated(row, 513) + "]}"), "dropped");

  // The native part stays whole up to its limits and goes as a whole one item beyond them.
  auto native = [](const std::string& member, const std::string& value) {
    // nativeTime has to be there, because without it the native part is dropped whatever the list
    // length.
    return base(R"(,"nativeTime":10,")" + member + "\":" + value);
  };
  // The keys t0, t1 and so on are distinct on purpose: equal keys in a JSON object would count as
  // one entry and the limit would not be reached. The value 1 stays below nativeTime, so no entry
  // is filtered out for its time.
  auto lastRx = [](int n) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + ("\"t" + std::to_string(i) + "\":1");
    return out + "}";
  };
  const std::string hour = R"({"tag":"","hour":1,"rx":1,"tx":1})";
  const std::string event = R"({"phase":"first_data","at":1,"seq":1})";
  struct Case {
    const char* name;
    std::string json;
    bool nativeKept;
  };
  const Case cases[] = {
      {"2048 hourly rows", native("hourly", "[" + repeated(hour, 2048) + "]"), true},
      {"2049 hourly rows", native("hourly", "[" + repeated(hour, 2049) + "]"), false},
      {"256 lastRx entries", native("lastRx", lastRx(256)), true},
      {"257 lastRx entries", native("lastRx", lastRx(257)), false},
      {"128 route events", native("routeEvents", "[" + repeated(event, 128) + "]"), true},
      {"129 route events", native("routeEvents", "[" + repeated(event, 129) + "]"), false},
  };
  for (const auto& c : cases) {
    auto f = decodeFrame(c.json);
    // The frame itself has to survive in each row, also where its native part goes.
    ASSERT_TRUE(f) << c.name;
    // nativeTime stands for the whole native part, since it is removed together with the lists.
    EXPECT_EQ(f->nativeTime.has_value(), c.nativeKept) << c.name;
  }
}

TEST(TrafficFrames, RemovesPartsThatDoNotHold) {
  struct Case {
    const char* name;
    std::string json;
    std::string written;
  };
  // What is left of base() when every optional part is gone, apart from the opening brace.
  const std::string tail = R"("epoch":"e1","rxBytes":1,"txBytes":2,"routes":[]})";
  // History holds at most 61 samples; one more, or a sample later than sampledMs, removes
  // sampledMs as well. In the native part, with nativeTime 10, a lastRx time of 10 stays and 11
  // goes, and keys come out sorted, a before z. A negative hour or an unknown phase removes that
  // row, and a missing hourly tag is written as empty. Among the routes, "wireguard" is not an
  // accepted tech and row c lacks its byte counts, so only b remains.
  const Case cases[] = {
      {"62 history samples", base(R"(,"sampledMs":5,"history":)" + samples(62)), "{" + tail},
      {"61 history samples", base(R"(,"sampledMs":5,"history":)" + samples(61)),
       R"({"sampledMs":5,"history":)" + samples(61) + "," + tail},
      {"sample after sampledMs", base(R"(,"sampledMs":0,"history":)" + samples(1)), "{" + tail},
      {"no nativeTime drops the native part",
       base(R"(,"lastRx":{"a":1},"hourly":[{"tag":"a","hour":1,"rx":1,"tx":1}],)"
            R"("routeEvents":[{"phase":"first_data","at":1,"seq":1}])"),
       "{" + tail},
      {"native part filtered",
       base(R"(,"nativeTime":10,"lastRx":{"z":1,"a":10,"late":11,"bad tag":1},)"
            R"("hourly":[{"hour":1,"rx":1,"tx":1},{"tag":"x","hour":-1,"rx":1,"tx":1}],)"
            R"("routeEvents":[{"phase":"route_selected","at":1,"seq":2},)"
            R"({"tag":"x","phase":"unknown","at":1,"seq":2}])"),
       R"({"nativeTime":10,"lastRx":{"a":10,"z":1},"hourly":[{"tag":"","hour":1,"rx":1,"tx":1}],)"
       R"("routeEvents":[{"phase":"route_selected","at":1,"seq":2}],)" +
           tail},
      {"route rows filtered",
       R"({"routes":[{"tag":"a","tech":"wireguard","rxBytes":1,"txBytes":1},)"
       R"({"tag":"b","tech":"veskawg","rxBytes":1,"txBytes":1},{"tag":"c","tech":"vless"}],)"
       R"("txBytes":2,"rxBytes":1,"epoch":"e1","unknown":true})",
       R"({"epoch":"e1","rxBytes":1,"txBytes":2,"routes":[{"tag":"b","tech":"veskawg",)"
       R"("rxBytes":1,"txBytes":1}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumpFrame(c.json), c.written) << c.name;
}

// Without extra this is valid for "failed" but not for "kept", which needs a confirmed value.
// extra starts with a comma.
std::string loadEvent(const std::string& outcome, const std::string& extra) {
  return R"({"id":")" + kUuid + R"(","at":5,"route":"r1","tech":"vless","passive_bps":100,)" +
         R"("outcome":")" + outcome + R"(","direction":"up","network":"wifi")" + extra + "}";
}

// from must occur in the event, or replace throws. An empty to removes a member, and from then has
// to include the comma after it.
std::string withMember(std::string event, const std::string& from, const std::string& to) {
  event.replace(event.find(from), from.size(), to);
  return event;
}

// The outcome decides which members are needed. "kept" needs a confirmed value and may have an
// alternative. "switched" is refused when its alternative has no bps. "failed" passes with neither
// member, or with both even if the alternative lacks bps, but not with a confirmed value alone.
// The alternative must name another route than the event's own.
TEST(TrafficFrames, LoadEventRules) {
  const std::string altBps = R"(,"alternative":{"route":"r2","tech":"awg31","bps":7})";
  const std::string altNoBps = R"(,"alternative":{"route":"r2","tech":"awg31"})";
  const std::string confirmed = R"(,"confirmed_before_bps":9)";
  struct Case {
    const char* name;
    std::string event;
    bool valid;
  };
  const Case cases[] = {
      {"kept, confirmed", loadEvent("kept", confirmed), true},
      {"kept, confirmed, alternative with bps", loadEvent("kept", confirmed + altBps), true},
      {"kept without confirmed", loadEvent("kept", ""), false},
      {"switched", loadEvent("switched", confirmed + altBps), true},
      {"switched without bps", loadEvent("switched", confirmed + altNoBps), false},
      {"failed, nothing", loadEvent("failed", ""), true},
      {"failed, confirmed, alternative without bps", loadEvent("failed", confirmed + altNoBps),
       true},
      {"failed, confirmed, no alternative", loadEvent("failed", confirmed), false},
      {"alternative on the same route",
       loadEvent("switched", confirmed + R"(,"alternative":{"route":"r1","tech":"vless","bps":1})"),
       false},
      {"confirmed 0", loadEvent("kept", R"(,"confirmed_before_bps":0)"), false},
      {"at 0", withMember(loadEvent("failed", ""), R"("at":5)", R"("at":0)"), false},
      {"at 1", withMember(loadEvent("failed", ""), R"("at":5)", R"("at":1)"), true},
      {"passive_bps 0",
       withMember(loadEvent("failed", ""), R"("passive_bps":100)", R"("passive_bps":0)"), true},
      {"passive_bps missing", withMember(loadEvent("failed", ""), R"("passive_bps":100,)", ""),
       false},
      {"network context upper case", loadEvent("failed", R"(,"networkContext":"ABC")"), false},
  };
  for (const auto& c : cases) {
    // An event that breaks a rule is left out of the result without an error, so the size is 1 or
    // 0.
    auto events = readLoadEvents(nlohmann::json::parse("[" + c.event + "]"));
    EXPECT_EQ(events.size(), c.valid ? 1u : 0u) << c.name;
  }

  // The last 24 of 30: an invalid one before them changes nothing, one among them is dropped
  // without replacement.
  std::string list = "[";
  // The last 24 of 30 are indexes 6 to 29. The invalid event at 3 lies before them, so 24 come
  // back.
  for (int i = 0; i < 30; ++i) {
    std::string e = i == 3 ? loadEvent("kept", "") : loadEvent("failed", "");
    list += (i ? "," : "") + e;
  }
  EXPECT_EQ(readLoadEvents(nlohmann::json::parse(list + "]")).size(), 24u);
  list = "[";
  // Index 20 is inside the window, and event 5 is not pulled in to fill the gap, which leaves 23.
  for (int i = 0; i < 30; ++i)
    list += std::string(i ? "," : "") + loadEvent(i == 20 ? "kept" : "failed", "");
  EXPECT_EQ(readLoadEvents(nlohmann::json::parse(list + "]")).size(), 23u);
  // An object in place of the array gives an empty list.
  EXPECT_TRUE(readLoadEvents(nlohmann::json::parse(R"({"a":1})")).empty());

  auto f =
      decodeFrame(base(R"(,"loadEvents":[)" + loadEvent("switched", confirmed + altBps) + "]"));
  ASSERT_TRUE(f);
  EXPECT_EQ(vesk::json::dump(encodeFrame(*f)),
            R"({"loadEvents":[{"id":")" + kUuid +
                R"(","at":5,"route":"r1","tech":"vless","passive_bps":100,)"
                R"("confirmed_before_bps":9,"alternative":{"route":"r2","tech":"awg31","bps":7},)"
                R"("outcome":"switched","direction":"up","network":"wifi"}],)"
                R"("epoch":"e1","rxBytes":1,"txBytes":2,"routes":[]})");
  // Without a confirmed value the member is still written, as null, while a missing alternative is
  // left out. The searched text shows both, since outcome follows the null directly.
  f = decodeFrame(base(R"(,"loadEvents":[)" + loadEvent("failed", "") + "]"));
  ASSERT_TRUE(f);
  EXPECT_NE(vesk::json::dump(encodeFrame(*f)).find(R"("confirmed_before_bps":null,"outcome")"),
            std::string::npos);
}

TEST(ScanTraffic, StampsFramesAndPassesOtherLines) {
  testing::VirtualClock clock(kNowMs);
  Mailbox<TrafficFrame> frames;
  std::vector<std::string> other;
  // The padding is white space after valid JSON, so this line can only fail on its length.
  std::string longLine = "@vesk-stats " + base() + std::string(131072, ' ') + "\n";
  // The overlong and the broken stats lines vanish without reaching the callback. "@vesk-stats"
  // with no space after it is not a stats line and is passed on. The last piece has no line feed,
  // so it neither replaces the "newest" frame nor shows up among the other lines.
  std::string input = "core starting\n" + longLine + "@vesk-stats " + base() + "\n" +
                      "@vesk-stats {broken\n" + "@vesk-stats" + "\n" + "@vesk-stats " +
                      R"({"epoch":"newest","rxBytes":1,"txBytes":2,"routes":[]})" + "\n" +
                      "@vesk-stats " + base() + " without a line feed";
  testing::ChunkReader reader(input, 1000);
  scanTraffic(
      reader, kRev, frames, [&](std::string_view l) { other.emplace_back(l); }, clock);
  // Passed lines keep their line feed.
  EXPECT_EQ(other, (std::vector<std::string>{"core starting\n", "@vesk-stats\n"}));
  auto f = frames.take();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->epoch, "newest");
  // The input names no revision; scanTraffic adds the one it was given, and the time of reading
  // comes from the clock.
  EXPECT_EQ(f->routeRevision, kRev);
  EXPECT_EQ(f->readAtMs, kNowMs);
  // The mailbox holds one frame, so the earlier valid one was replaced and nothing is left after
  // the first take.
  EXPECT_FALSE(frames.take());
}

TEST(ScanTraffic, ALineOf131072BytesWithItsLineFeedFitsAndOneByteMoreDoesNot) {
  // A frame line padded with an unknown member to an exact length, line feed included.
  auto line = [](const std::string& epoch, std::size_t length) {
    // length must cover head and tail, or the subtraction wraps. For line("first", 100) these are
    // 72 and 3 bytes, which leaves 25 for padding.
    std::string head = R"(@vesk-stats {"epoch":")" + epoch + R"(","rxBytes":1,"txBytes":2,)" +
                       R"("routes":[],"pad":")";
    std::string tail = "\"}\n";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* name;
    std::size_t length;
    bool kept;
  };
  for (const Case& c : {Case{"131072 bytes", 131072, true}, Case{"131073 bytes", 131073, false}}) {
    testing::VirtualClock clock(kNowMs);
    Mailbox<TrafficFrame> frames;
    // The short frame comes first as a marker. If the long line is dropped, "first" is still in
    // the mailbox, which shows that scanning worked and only the long line was lost.
    testing::ChunkReader reader(line("first", 100) + line("long", c.length), 1000);
    scanTraffic(reader, kRev, frames, nullptr, clock);
    auto f = frames.take();
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->epoch, c.kept ? "long" : "first") << c.name;
  }
}

// A revision in capitals, a meta of the wrong type and broken JSON all give an empty string, so a
// caller has no failure to handle.
TEST(ScanTraffic, ConfigRevision) {
  EXPECT_EQ(configRevision(R"({"meta":{"veskRouteRevision":")" + kRev + "\"}}"), kRev);
  EXPECT_EQ(configRevision(R"({"meta":{"veskRouteRevision":"AAAAAAAAAAAAAAAAAAAAAAAA"}})"), "");
  EXPECT_EQ(configRevision(R"({"meta":1})"), "");
  EXPECT_EQ(configRevision("{"), "");
}

TEST(EncodeFrame, WritesTheLoadFrameTheAppIsTestedWith) {
  // The app's load learning tests read this text; a change of the engine's writing shows here.
  auto f = decodeFrame(vesk::test::kEngineLoadFrame);
  ASSERT_TRUE(f);
  // scanTraffic sets the revision on the frames it reads. decodeFrame is called alone here, so the
  // test has to set it before encoding.
  f->routeRevision = "aaaaaaaaaaaaaaaaaaaaaaaa";
  EXPECT_EQ(vesk::json::dump(encodeFrame(*f)), vesk::test::kEngineLoadFrame);
}

}  // namespace
}  // namespace vesk::engine
