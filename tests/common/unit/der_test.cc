/*
 * Feeds short byte strings to the DER reader in vesk::der and pins down what it accepts, what it
 * reports and where it stops. The table drives elements(), which yields the whole list or one
 * error. Two more tests cover single(), which wants exactly one element, and Reader, which hands
 * elements out one at a time. Lengths need not use DER's shortest form here, and the tag is
 * compared as one raw byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/der.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk::der::Error;

struct ReadCase {
  std::string name;
  Bytes bytes;
  std::vector<std::uint8_t> tags;  // expected tags when reading succeeds
  std::vector<std::size_t> sizes;  // expected content sizes
  // When set, the case leaves tags and sizes empty and the test does not look at them.
  std::optional<Error> error{};    // expected failure instead
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class DerElements : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DerElements, ReadsOrFails) {
  const ReadCase& c = GetParam();
  Error error{};
  auto all = vesk::der::elements(c.bytes, &error);
  if (c.error) {
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(error, *c.error) << vesk::der::message(error);
    return;
  }
  ASSERT_TRUE(all.has_value()) << vesk::der::message(error);
  // Checked before the loop, which indexes tags and sizes by the element's position.
  ASSERT_EQ(all->size(), c.tags.size());
  for (std::size_t i = 0; i < all->size(); ++i) {
    EXPECT_EQ((*all)[i].tag, c.tags[i]) << i;
    EXPECT_EQ((*all)[i].content.size(), c.sizes[i]) << i;
  }
}

// In LongFormNonMinimalFourBytes 0x84 announces four length bytes, 0 0 0 1, so the content is the
// single byte 0xAA. HugeLengthDoesNotWrap claims 0xFFFFFFFF bytes with one left, where an end
// offset added up in 32 bits would wrap round and seem to fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DerElements,
    ::testing::Values(
        ReadCase{"Empty", {}, {}, {}, std::nullopt},
        ReadCase{"ShortForm", {0x04, 0x02, 0xAA, 0xBB, 0x05, 0x00}, {0x04, 0x05}, {2, 0}},
        ReadCase{"HighTagByteTakenWhole", {0x1F, 0x01, 0x00}, {0x1F}, {1}},
        ReadCase{"LongFormOneByte", {0x04, 0x81, 0x02, 0xAA, 0xBB}, {0x04}, {2}},
        ReadCase{"LongFormNonMinimalFourBytes", {0x04, 0x84, 0, 0, 0, 1, 0xAA}, {0x04}, {1}},
        ReadCase{"LongFormZero", {0x30, 0x82, 0x00, 0x00}, {0x30}, {0}},
        ReadCase{"OneByteLeft", {0x04}, {}, {}, Error::kTruncated},
        ReadCase{"OneByteAfterElement", {0x05, 0x00, 0x30}, {}, {}, Error::kTruncated},
        ReadCase{"IndefiniteLength", {0x30, 0x80, 0x00, 0x00}, {}, {}, Error::kInvalidLength},
        ReadCase{
            "FiveLengthBytes", {0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, {}, {}, Error::kInvalidLength},
        ReadCase{"LengthBytesCutOff", {0x04, 0x82, 0x01}, {}, {}, Error::kInvalidLength},
        ReadCase{"ContentCutOff", {0x04, 0x03, 0xAA, 0xBB}, {}, {}, Error::kInvalidExtent},
        ReadCase{"HugeLengthDoesNotWrap",
                 {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA},
                 {},
                 {},
                 Error::kInvalidExtent}),
    [](const auto& info) { return info.param.name; });

TEST(DerSingle, RefusesNoneSeveralOrTrailingBytes) {
  EXPECT_FALSE(vesk::der::single(Bytes{}));
  EXPECT_FALSE(vesk::der::single(Bytes{0x05, 0x00, 0x05, 0x00}));
  // One whole element and a stray zero byte.
  EXPECT_FALSE(vesk::der::single(Bytes{0x05, 0x00, 0x00}));
  auto one = vesk::der::single(Bytes{0x30, 0x02, 0x05, 0x00});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->tag, 0x30);
  EXPECT_EQ(one->content.size(), 2u);
}

TEST(DerReader, StopsForGoodAfterAFailure) {
  // The second element claims five content bytes but has one, so the reader returns 05 00 and then
  // fails; the third call must not resume at a later byte.
  Bytes bytes{0x05, 0x00, 0x04, 0x05, 0xAA};
  vesk::der::Reader reader(bytes);
  EXPECT_TRUE(reader.next());
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.error(), Error::kInvalidExtent);
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(vesk::der::message(Error::kTruncated), "Truncated DER");
  EXPECT_EQ(vesk::der::message(Error::kInvalidLength), "Invalid DER length");
  EXPECT_EQ(vesk::der::message(Error::kInvalidExtent), "Invalid DER extent");
}

}  // namespace
