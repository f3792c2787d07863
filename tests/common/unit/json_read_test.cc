#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/json_read.h"

namespace vesk {
namespace {

TEST(JsonRead, WrongTypesReadAsAbsent) {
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
  EXPECT_FALSE(json::parse("\"\xff\""));
  EXPECT_EQ(json::dump(*json::parseOrdered(R"({"b":1,"a":1.0})")), R"({"b":1,"a":1.0})");
}

TEST(Hash, Sha256AndQualityId) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(qualityId("abc"), "ba7816bf8f01cfea414140de");
}

}  // namespace
}  // namespace vesk
