// SHA-256 against published vectors and lengths around the padding's one-or-two-block edge.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/hash.h"

namespace {

// One input with its expected digest in lower-case hex. The name doubles as the test's suffix, so
// it must be unique in the table and hold only letters, digits and underscores.
struct DigestCase {
  std::string name;
  std::string input;
  std::string hex;
  // GoogleTest calls this to show the parameter, so a failure names the case instead of dumping
  // the object's raw bytes.
  friend void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }
};

class Sha256 : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256, MatchesKnownDigest) { EXPECT_EQ(vesk::sha256Hex(GetParam().input), GetParam().hex); }

// Padding adds a 0x80 byte and an eight-byte length, nine bytes at least. So 55 characters fill
// one 64-byte block exactly, while 56 come to 65 and need a second; likewise 119 fill two blocks
// and 120 spill into a third. The binary case passes its length, 4, because a string built from
// the bare literal would end at its leading NUL and hash as empty.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256,
    ::testing::Values(
        DigestCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"two_blocks_448_bits",
                   "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{
            "three_blocks_896_bits",
            "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqk"
            "lmnopqrlmnopqrsmnopqrstnopqrstu",
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // The last length that pads within its block, the first that needs another, and the
        // lengths around a full block and around the second block's edge.
        DigestCase{"a_x55", std::string(55, 'a'),
                   "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        DigestCase{"a_x56", std::string(56, 'a'),
                   "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        DigestCase{"a_x57", std::string(57, 'a'),
                   "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
        DigestCase{"a_x63", std::string(63, 'a'),
                   "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        DigestCase{"a_x64", std::string(64, 'a'),
                   "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        DigestCase{"a_x65", std::string(65, 'a'),
                   "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        DigestCase{"a_x119", std::string(119, 'a'),
                   "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        DigestCase{"a_x120", std::string(120, 'a'),
                   "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        DigestCase{"a_x1000000", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // A NUL does not end the input, and bytes above 0x7f are not taken as negative.
        DigestCase{"binary", std::string("\x00\x80\xff\x7f", 4),
                   "f5e19f6c6bb54f19e47e8aae11bb829724e21dd48db79265a645ba4029f7e6c9"}),
    [](const auto& info) { return info.param.name; });

// The id is cut from the hex text, so 24 characters carry 12 of the digest's 32 bytes. The empty
// string has an id too, rather than being refused.
TEST(QualityId, IsTheDigestsFirst24HexCharacters) {
  EXPECT_EQ(vesk::qualityId("abc"), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(vesk::qualityId(""), "e3b0c44298fc1c149afbf4c8");
}

}  // namespace
