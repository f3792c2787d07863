/*
 * Checks the JSON helpers at two levels: what counts as a document, and what a typed read of one
 * member returns. The readers give nullopt both for a missing member and for one of another type,
 * so callers cannot tell the two apart. One table runs through parse and parseOrdered to keep them
 * in step.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/hash.h"
#include "common/json_read.h"

namespace vesk {
namespace {

TEST(JsonRead, WrongTypesReadAsAbsent) {
  // big is 2^63, one past INT64_MAX, and must not wrap to a negative; neg is -2^63, the lowest
  // value that still fits. A number written 1.0 or 1e3 is no integer here, though its value is
  // whole.
  auto doc = json::parse(
      R"({"i":1,"f":1.0,"e":1e3,"big":9223372036854775808,"neg":-9223372036854775808,"s":"x","b":true})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::readInt(*doc, "i"), 1);
  EXPECT_EQ(json::readInt(*doc, "f"), std::nullopt);
  EXPECT_EQ(json::readInt(*doc, "e"), std::nullopt);
  EXPECT_EQ(json::readInt(*doc, "big"), std::nullopt);
  EXPECT_EQ(json::readInt(*doc, "neg"), INT64_MIN);
  EXPECT_EQ(json::readInt(*doc, "s"), std::nullopt);
  EXPECT_EQ(json::readString(*doc, "s"), "x");
  EXPECT_EQ(json::readString(*doc, "i"), std::nullopt);
  EXPECT_EQ(json::readBool(*doc, "b"), true);
  EXPECT_EQ(json::readBool(*doc, "missing"), std::nullopt);
  EXPECT_EQ(json::member(nlohmann::json::array(), "x"), nullptr);
}

TEST(JsonRead, ParseTakesExactlyOneValue) {
  EXPECT_TRUE(json::parse("{} \n"));
  EXPECT_TRUE(json::parse("null"));
  EXPECT_FALSE(json::parse("{}{}"));
  EXPECT_FALSE(json::parse(""));
  // 0xFF never occurs in UTF-8, so the string is refused.
  EXPECT_FALSE(json::parse("\"\xff\""));
  // Sorted keys would put a first, and a lost fraction would turn 1.0 into 1.
  EXPECT_EQ(json::dump(*json::parseOrdered(R"({"b":1,"a":1.0})")), R"({"b":1,"a":1.0})");
}

std::string nested(int depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"a":)";
  return s + "1" + std::string(depth, '}');
}

TEST(JsonRead, RefusesWhatIsNotOneValueAlone) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The s suffix keeps the bytes after an embedded NUL; a plain literal would be cut there, and
  // the first case would look like a complete object. The depth limit counts arrays and objects
  // together: 32 arrays around 32 objects make 64 levels and pass, 65 do not.
  const Case cases[] = {
      {"data after a NUL byte", "{\"token\":\"a.b.c\"}\0{\"anything"s, false},
      {"NUL byte at the end", "{}\0"s, false},
      {"NUL byte inside a string", "\"a\0b\""s, false},
      {"escaped NUL inside a string", R"("a\u0000b")", true},
      {"leading byte-order mark", "\xEF\xBB\xBF{}", false},
      {"byte-order mark inside a string", "\"\xEF\xBB\xBF\"", true},
      {"64 levels of arrays", nested(64), true},
      {"65 levels of arrays", nested(65), false},
      {"65 levels of objects", nestedObjects(65), false},
      {"64 levels mixed", nested(32, nestedObjects(32)), true},
      {"100000 levels of arrays", nested(100000), false},
      {"brackets inside strings do not count", "[\"" + std::string(100, '[') + "\\\"[\"]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse(c.text).has_value(), c.accepted) << c.name;
    EXPECT_EQ(json::parseOrdered(c.text).has_value(), c.accepted) << c.name;
  }
}

TEST(Hash, Sha256AndQualityId) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(qualityId("abc"), "ba7816bf8f01cfea414140de");
}

}  // namespace
}  // namespace vesk
