/*
 * Checks how one request line becomes a ProfileRequest, how a stream of such lines is read, and
 * which exact text state lines have. The string helpers build JSON fragments that are valid by
 * default, so a table row can bend a single rule and leave the rest alone. ParseRequest tests call
 * the parser directly on one line. RequestReader tests push whole inputs through readRequests,
 * then look at what is left in the mailbox and at the cause with which the run was cancelled.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_fakes.h"
#include "engine/mailbox.h"
#include "engine/request.h"
#include "engine/request_reader.h"
#include "engine/state_line.h"

namespace vesk::engine {
namespace {

// The two ids must differ, since a probe hint whose fromId equals its routeId is refused. Lower
// case matters as well: the same length in capital letters fails as a preferred route.
const std::string kRoute = "0123456789abcdef01234567";
const std::string kRoute2 = "fedcba9876543210fedcba98";
const std::string kRev = "aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kNet = "bbbbbbbbbbbbbbbbbbbbbbbb";

// extra goes in unquoted just before the closing brace, so it has to start with a comma. bps is
// text rather than a number, which lets a row pass 1000.0 or a value past the top.
std::string hint(const std::string& extra = "", const std::string& bps = "1000") {
  return R"({"revision":")" + kRev + R"(","networkContext":")" + kNet + R"(","routeId":")" +
         kRoute + R"(","until":100,"bps":)" + bps + R"(,"direction":"up")" + extra + "}";
}

// The defaults give a valid probe from kRoute2 to kRoute; passing kRoute as from breaks the rule
// that the two ends differ.
std::string probe(const std::string& from = kRoute2, const std::string& network = "wifi") {
  return R"({"fromId":")" + from + R"(","routeId":")" + kRoute + R"(","revision":")" + kRev +
         R"(","until":100,"direction":"down","network":")" + network + R"("})";
}

// Works on its own copy of the item and swaps the number after "until". The item must contain
// exactly "until":100, otherwise find returns npos and replace throws std::out_of_range.
std::string untilAt(std::string item, const std::string& until) {
  const std::string from = R"("until":100)";
  item.replace(item.find(from), from.size(), R"("until":)" + until);
  return item;
}

// Repeats one identical item, so the limit tests also rely on duplicates being accepted: four
// equal hints pass and a fifth fails on the count alone.
std::string list(const std::string& item, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out + "]";
}

struct Case {
  const char* name;
  std::string line;
  bool valid;
};

// Limits are tested in pairs, the last accepted value and the first refused one. For the ticket,
// "x.y." takes 4 bytes, so 65532 more reach 65536 and one further byte is too many. A null hint
// list and an empty preferred route count as absent, which is why both pass without adaptive
// although a filled one does not.
TEST(ParseRequest, AcceptsOnlyLinesThatKeepEveryRule) {
  const std::string tok = R"("token":"aaa.bbb.ccc")";
  const Case cases[] = {
      {"minimal", "{" + tok + "}", true},
      {"white space after the object", "{" + tok + "} \t ", true},
      {"empty line", "", false},
      {"not an object", "[]", false},
      {"two objects", "{" + tok + "}{" + tok + "}", false},
      {"token missing", "{}", false},
      {"token null", R"({"token":null})", false},
      {"token two segments", R"({"token":"aaa.bbb"})", false},
      {"token empty segment", R"({"token":"aaa..ccc"})", false},
      {"token bad character", R"({"token":"aa+.bbb.ccc"})", false},
      {"token not text", R"({"token":1})", false},
      {"unknown key", "{" + tok + R"(,"adaptive":true,"mode":"x"})", false},
      {"adaptive not boolean", "{" + tok + R"(,"adaptive":1})", false},
      {"preferred route without adaptive", "{" + tok + R"(,"preferredRoute":")" + kRoute + "\"}",
       false},
      {"preferred route adaptive",
       "{" + tok + R"(,"adaptive":true,"preferredRoute":")" + kRoute + "\"}", true},
      {"empty preferred route", "{" + tok + R"(,"preferredRoute":""})", true},
      {"preferred route upper case",
       "{" + tok + R"(,"adaptive":true,"preferredRoute":")" + std::string(24, 'A') + "\"}", false},
      {"ticket", "{" + tok + R"(,"containerTicket":"x.y.z"})", true},
      {"ticket with preferred route",
       "{" + tok +
           R"(,"adaptive":true,"containerTicket":"x.y.z",)"
           R"("preferredRoute":")" +
           kRoute + "\"}",
       false},
      {"ticket bad pattern", "{" + tok + R"(,"containerTicket":"x.y"})", false},
      {"ticket at 65536 bytes",
       "{" + tok + R"(,"containerTicket":"x.y.)" + std::string(65532, 'z') + "\"}", true},
      {"ticket at 65537 bytes",
       "{" + tok + R"(,"containerTicket":"x.y.)" + std::string(65533, 'z') + "\"}", false},
      {"hints without adaptive", "{" + tok + R"(,"loadHints":[)" + hint() + "]}", false},
      {"four hints", "{" + tok + R"(,"adaptive":true,"loadHints":)" + list(hint(), 4) + "}", true},
      {"five hints", "{" + tok + R"(,"adaptive":true,"loadHints":)" + list(hint(), 5) + "}", false},
      {"32 probe hints",
       "{" + tok + R"(,"adaptive":true,"loadProbeHints":)" + list(probe(), 32) + "}", true},
      {"33 probe hints",
       "{" + tok + R"(,"adaptive":true,"loadProbeHints":)" + list(probe(), 33) + "}", false},
      {"hint bps 0", "{" + tok + R"(,"adaptive":true,"loadHints":[)" + hint("", "0") + "]}", false},
      {"hint bps 1", "{" + tok + R"(,"adaptive":true,"loadHints":[)" + hint("", "1") + "]}", true},
      {"hint until 0",
       "{" + tok + R"(,"adaptive":true,"loadHints":[)" + untilAt(hint(), "0") + "]}", false},
      {"hint until 1",
       "{" + tok + R"(,"adaptive":true,"loadHints":[)" + untilAt(hint(), "1") + "]}", true},
      {"probe until 0",
       "{" + tok + R"(,"adaptive":true,"loadProbeHints":[)" + untilAt(probe(), "0") + "]}", false},
      {"probe until 1",
       "{" + tok + R"(,"adaptive":true,"loadProbeHints":[)" + untilAt(probe(), "1") + "]}", true},
      {"hint bps at the top",
       "{" + tok + R"(,"adaptive":true,"loadHints":[)" + hint("", "100000000000") + "]}", true},
      {"hint bps above the top",
       "{" + tok + R"(,"adaptive":true,"loadHints":[)" + hint("", "100000000001") + "]}", false},
      {"hint bps not an integer",
       "{" + tok + R"(,"adaptive":true,"loadHints":[)" + hint("", "1000.0") + "]}", false},
      {"hint unknown key",
       "{" + tok + R"(,"adaptive":true,"loadHints":[)" + hint(R"(,"x":1)") + "]}", false},
      {"hints null", "{" + tok + R"(,"loadHints":null})", true},
      {"probe from equals route",
       "{" + tok + R"(,"adaptive":true,"loadProbeHints":[)" + probe(kRoute) + "]}", false},
      {"probe unknown network",
       "{" + tok + R"(,"adaptive":true,"loadProbeHints":[)" + probe(kRoute2, "satellite") + "]}",
       false},
      {"ticket hints without adaptive",
       "{" + tok + R"(,"containerTicket":"x.y.z","loadHints":[)" + hint() + "]}", false},
  };
  for (const auto& c : cases) {
    // Only acceptance is compared here, and EXPECT lets the remaining rows run after a mismatch.
    // The values read are checked in the next test.
    EXPECT_EQ(parseRequest(c.line).has_value(), c.valid) << c.name;
  }
}

TEST(ParseRequest, ReadsEveryField) {
  // adaptive has to be true, or the two hint lists would make the line invalid. A preferred route
  // can't join them, because it is refused beside a container ticket.
  auto r =
      parseRequest(R"({"adaptive":true,"token":"a.b.c","containerTicket":"t.u.v","loadHints":[)" +
                   hint() + R"(],"loadProbeHints":[)" + probe() + "]}");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->adaptive);
  EXPECT_EQ(r->token, "a.b.c");
  EXPECT_EQ(r->containerTicket, "t.u.v");
  // Stops the test before the indexing below if the list came back empty.
  ASSERT_EQ(r->loadHints.size(), 1u);
  EXPECT_EQ(r->loadHints[0].bps, 1000);
  EXPECT_EQ(r->loadHints[0].direction, "up");
  ASSERT_EQ(r->loadProbeHints.size(), 1u);
  EXPECT_EQ(r->loadProbeHints[0].fromId, kRoute2);
  EXPECT_EQ(r->loadProbeHints[0].network, "wifi");
}

// Feeds a whole input through the line framing and the reader task.
struct ReadOutcome {
  // Empty when no request was put into the mailbox.
  std::optional<ProfileRequest> last;
  bool cancelled;
  // Empty after a plain end of input; kInvalidRequestCause after a refused line or a read error.
  std::string cause;
};

// readRequests runs on the calling thread until the input is over or refused, so nothing is taken
// while it reads and take() sees just the newest request.
ReadOutcome readAll(const std::string& input, bool failAtEnd = false) {
  testing::ChunkReader reader(input, 4096, failAtEnd);
  Cancellation run;
  Mailbox<ProfileRequest> queue;
  readRequests(reader, run, queue);
  return {queue.take(), run.cancelled(), run.cause()};
}

// "a.b." is 4 bytes, so tokenOf(8192) adds 8188 letters. bytes must be above 4: at 4 the third
// segment is empty, and below it the unsigned subtraction wraps.
std::string tokenOf(std::size_t bytes) { return "a.b." + std::string(bytes - 4, 'c'); }

// The line limit leaves out the line feed: 81919 bytes pass and 81920 fail, with or without one at
// the end. The token limit of 8192 bytes applies separately, far below the line limit.
TEST(RequestReader, LimitsHoldThroughTheLineFraming) {
  const std::string invalid(kInvalidRequestCause);
  struct FrameCase {
    const char* name;
    std::string input;
    bool accepted;  // the request reached the queue
    std::string cause;
  };
  // The object is 17 bytes, so padded(81919) appends 81902 spaces. Trailing white space is valid
  // for the parser, so nothing but the length can decide these rows.
  auto padded = [](std::size_t bytes) {
    std::string line = R"({"token":"a.b.c"})";
    return line + std::string(bytes - line.size(), ' ');
  };
  const FrameCase cases[] = {
      {"token of 8192 bytes", R"({"token":")" + tokenOf(8192) + "\"}\n", true, ""},
      {"token of 8193 bytes", R"({"token":")" + tokenOf(8193) + "\"}\n", false, invalid},
      {"line of 81919 bytes", padded(81919) + "\n", true, ""},
      {"line of 81920 bytes", padded(81920) + "\n", false, invalid},
      {"last line of 81919 bytes without a line feed", padded(81919), true, ""},
      {"last line of 81920 bytes without a line feed", padded(81920), false, invalid},
      {"carriage return dropped", "{\"token\":\"a.b.c\"}\r\n", true, ""},
      {"empty line", "\n", false, invalid},
      {"key outside the record",
       R"({"token":"a.b.c","adaptive":true,"mode":1})"
       "\n",
       false, invalid},
      {"end of input before any request", "", false, ""},
  };
  for (const auto& c : cases) {
    ReadOutcome out = readAll(c.input);
    EXPECT_EQ(out.last.has_value(), c.accepted) << c.name;
    // The run is cancelled in every row, since a plain end of input cancels it too. The cause
    // alone tells a normal end from a refused line.
    EXPECT_TRUE(out.cancelled) << c.name;
    EXPECT_EQ(out.cause, c.cause) << c.name;
  }
}

// All three lines are read before anything is taken, so each put replaces the unread request
// before it. In the second half the request line is valid, and the read error after it still gives
// the invalid cause.
TEST(RequestReader, NewestUnreadRequestWinsAndAReadErrorIsInvalid) {
  ReadOutcome out =
      readAll("{\"token\":\"a.b.one\"}\n{\"token\":\"a.b.two\"}\n{\"token\":\"a.b.three\"}\n");
  ASSERT_TRUE(out.last);
  EXPECT_EQ(out.last->token, "a.b.three");
  EXPECT_EQ(out.cause, "");

  ReadOutcome failed = readAll("{\"token\":\"a.b.c\"}\n", /*failAtEnd=*/true);
  EXPECT_EQ(failed.cause, kInvalidRequestCause);
}

// Key order is part of the expected text: reason comes before state, and state before stats. A
// frame with only its epoch set still writes zero byte counts and an empty routes list, while its
// unset optional members are left out.
TEST(StateLines, KeyOrders) {
  EXPECT_EQ(stateLine("connected"), "{\"state\":\"connected\"}\n");
  EXPECT_EQ(errorLine("core_dns"), "{\"reason\":\"core_dns\",\"state\":\"error\"}\n");
  TrafficFrame f;
  f.epoch = "e1";
  EXPECT_EQ(trafficLine(f),
            "{\"state\":\"traffic\",\"stats\":{\"epoch\":\"e1\",\"rxBytes\":0,\"txBytes\":0,"
            "\"routes\":[]}}\n");
}

}  // namespace
}  // namespace vesk::engine
