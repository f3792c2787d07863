/*
 * Tests how hasOriginMarker decides whether a DER certificate lists a given origin among its
 * subject alternative names, and how frontOrigin pairs a front host with its origin. Real
 * certificates from a test CA cover naming rules and systematic damage; certificates assembled
 * byte by byte cover shapes a normal issuer would not produce. The answer is a plain bool, so
 * malformed input and an absent name look the same. The small builders nest: a name goes into a
 * SAN, that into an extension list, and that into a certificate shell, with tlv writing the
 * headers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/origin_marker.h"
#include "support/test_pki.h"
#include "vesk/deployment.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk::common::hasOriginMarker;
using vesk::testing::LeafSpec;
using vesk::testing::TestCa;

constexpr const char* kFront = "front-a.vesk.test";
constexpr const char* kOrigin = "origin-a.vesk.test";

// One CA for the whole file: key generation is the slow part.
TestCa& ca() {
  static TestCa instance;
  return instance;
}

// ---- real certificates ----

struct CertCase {
  std::string name;
  LeafSpec spec;
  bool expected;
  std::string origin = kOrigin;
  friend void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }
};

class OriginMarkerOnRealCertificate : public ::testing::TestWithParam<CertCase> {};

TEST_P(OriginMarkerOnRealCertificate, Decides) {
  const CertCase& c = GetParam();
  Bytes der = ca().issue(c.spec).certDer();
  EXPECT_EQ(hasOriginMarker(der, c.origin), c.expected);
}

// A match needs a whole DNS entry equal to the origin, ignoring case: a wildcard that would cover
// it, a longer name around it or a trailing dot does not count, and the common name is no
// fallback. With two SAN extensions the first alone decides, whichever way it goes.
// EmptyOriginNeverMatches puts an empty DNS name beside an empty origin, where plain equality
// would say yes.
INSTANTIATE_TEST_SUITE_P(
    Cases, OriginMarkerOnRealCertificate,
    ::testing::Values(
        CertCase{
            "FrontAndOriginInSan", {.commonName = kFront, .dnsNames = {kFront, kOrigin}}, true},
        CertCase{"OriginUpperCaseInSan",
                 {.commonName = kFront, .dnsNames = {kFront, "ORIGIN-A.Vesk.TEST"}},
                 true},
        CertCase{"OriginAskedInUpperCase",
                 {.commonName = kFront, .dnsNames = {kFront, kOrigin}},
                 true,
                 "Origin-A.VESK.test"},
        CertCase{"CriticalSan",
                 {.commonName = kFront, .dnsNames = {kOrigin}, .sanCritical = true},
                 true},
        CertCase{
            "WildcardOnly", {.commonName = kFront, .dnsNames = {kFront, "*.vesk.test"}}, false},
        CertCase{"OriginOnlyInCommonName", {.commonName = kOrigin, .dnsNames = {kFront}}, false},
        CertCase{"NoSanExtension", {.commonName = kOrigin, .withSan = false}, false},
        CertCase{"OriginOnlyInSecondSan",
                 {.commonName = kFront, .dnsNames = {kFront}, .secondSanDnsNames = {kOrigin}},
                 false},
        CertCase{"FirstSanDecidesOverSecond",
                 {.commonName = kFront, .dnsNames = {kOrigin}, .secondSanDnsNames = {kFront}},
                 true},
        CertCase{"IpAddressesBesideOrigin",
                 {.commonName = kFront, .dnsNames = {kOrigin}, .ipAddresses = {"127.0.0.1"}},
                 true},
        CertCase{
            "IpAddressesOnly", {.commonName = kFront, .ipAddresses = {"127.0.0.1", "::1"}}, false},
        CertCase{"OriginAsPrefix",
                 {.commonName = kFront, .dnsNames = {"origin-a.vesk.test.evil"}},
                 false},
        CertCase{
            "OriginAsSuffix", {.commonName = kFront, .dnsNames = {"xorigin-a.vesk.test"}}, false},
        CertCase{"OriginWithTrailingDot",
                 {.commonName = kFront, .dnsNames = {"origin-a.vesk.test."}},
                 false},
        CertCase{"EmptyOriginNeverMatches", {.commonName = kFront, .dnsNames = {""}}, false, ""}),
    [](const auto& info) { return info.param.name; });

// A certificate cut anywhere, or followed by anything, must give a plain "no", never a crash.
TEST(OriginMarker, TruncatedOrExtendedCertificateIsRefused) {
  Bytes der = ca().issue({.commonName = kFront, .dnsNames = {kFront, kOrigin}}).certDer();
  // Shows that the whole certificate passes, so the refusals below come from the damage.
  ASSERT_TRUE(hasOriginMarker(der, kOrigin));
  for (std::size_t n = 0; n < der.size(); ++n) {
    Bytes cut(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_FALSE(hasOriginMarker(cut, kOrigin)) << "cut at " << n;
  }
  for (std::uint8_t extra : {0x00, 0x30}) {
    Bytes longer = der;
    longer.push_back(extra);
    EXPECT_FALSE(hasOriginMarker(longer, kOrigin));
  }
  Bytes twice = der;
  // Copies from der, not from twice itself, whose iterators the growing insert could invalidate.
  twice.insert(twice.end(), der.begin(), der.end());
  EXPECT_FALSE(hasOriginMarker(twice, kOrigin));
}

// Every single-byte change (length bytes included) must be read safely; the answer may be
// either way where the change leaves a well-formed certificate.
TEST(OriginMarker, CorruptedBytesAreReadSafely) {
  Bytes der = ca().issue({.commonName = kFront, .dnsNames = {kOrigin}}).certDer();
  for (std::size_t i = 0; i < der.size(); ++i) {
    // As a length byte, 0x7F is the longest short form, 0x80 is the indefinite form, 0x84
    // announces four length bytes and 0xFF claims 127 of them.
    for (std::uint8_t value : {0x00, 0x7F, 0x80, 0x84, 0xFF}) {
      Bytes bad = der;
      bad[i] = value;
      (void)hasOriginMarker(bad, kOrigin);
    }
  }
}

// ---- hand-made DER ----

Bytes lengthBytes(std::size_t n, int longFormBytes) {
  // Short form: one byte holds the length itself, which works up to 127. A non-zero longFormBytes
  // skips this, so a test can ask for a longer encoding than needed.
  if (longFormBytes == 0 && n < 0x80) return {static_cast<std::uint8_t>(n)};
  int count = longFormBytes;
  if (count == 0) {
    // Counts the bytes n needs. n is at least 0x80 here, so count cannot stay 0, which would write
    // 0x80, the indefinite form.
    for (std::size_t v = n; v; v >>= 8) ++count;
  }
  Bytes out{static_cast<std::uint8_t>(0x80 + count)};
  // Most significant byte first: 300 is 0x012C and gives 82 01 2C, and 20 with four length bytes
  // gives 84 00 00 00 14. A count too small for n would drop its high bytes, so callers must ask
  // for enough.
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return out;
}

// tag, length (long form with `longFormBytes` bytes when non-zero), content.
Bytes tlv(std::uint8_t tag, const Bytes& content, int longFormBytes = 0) {
  Bytes out{tag};
  Bytes len = lengthBytes(content.size(), longFormBytes);
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSanOid = tlv(0x06, {0x55, 0x1D, 0x11});
const Bytes kOtherOid = tlv(0x06, {0x55, 0x1D, 0x13});  // basicConstraints
const Bytes kCritical = tlv(0x01, {0xFF});

// 0x82 is the context tag for a DNS entry in a SAN; the table below also uses 0x86 for a URI and
// 0x87 for an IP address.
Bytes dns(std::string_view name) { return tlv(0x82, text(name)); }
Bytes names(std::initializer_list<Bytes> list) { return tlv(0x30, cat(list)); }
// The value is wrapped in an OCTET STRING, so a reader has to open that and parse DER again inside
// it.
Bytes san(const Bytes& generalNames) { return tlv(0x30, cat({kSanOid, tlv(0x04, generalNames)})); }
Bytes otherExtension() { return tlv(0x30, cat({kOtherOid, tlv(0x04, tlv(0x30, {}))})); }
Bytes extensions(std::initializer_list<Bytes> list) { return tlv(0xA3, tlv(0x30, cat(list))); }

// A certificate shell around the given to-be-signed content.
Bytes certificate(const Bytes& tbsContent) {
  // Only a version and a serial number come before the given content. Issuer, validity and key are
  // left out, so an expected yes also shows that the reader does not need them.
  Bytes tbs = tlv(0x30, cat({tlv(0xA0, tlv(0x02, {0x02})), tlv(0x02, {0x01}), tbsContent}));
  return tlv(0x30, cat({tbs, tlv(0x30, tlv(0x06, {0x2A})), tlv(0x03, {0x00})}));
}

struct DerCase {
  std::string name;
  Bytes der;
  bool expected;
  friend void PrintTo(const DerCase& c, std::ostream* os) { *os << c.name; }
};

class OriginMarkerOnHandMadeDer : public ::testing::TestWithParam<DerCase> {};

TEST_P(OriginMarkerOnHandMadeDer, Decides) {
  EXPECT_EQ(hasOriginMarker(GetParam().der, kOrigin), GetParam().expected);
}

// 55 bytes in all: 0x30, the length 53, then 53 bytes of content. The cases that rewrite byte 1 or
// skip a two-byte header need the length to stay below 128, in the short form.
const Bytes kGood = certificate(extensions({san(names({dns(kOrigin)}))}));

Bytes withByte(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

// List elements that are not a SEQUENCE are stepped over, like the empty 0x04 in
// OtherExtensionsSkipped, but an empty SEQUENCE before the SAN refuses the whole certificate. A
// matching name does not rescue a damaged list: MalformedNameList has the origin first, then an
// entry claiming five bytes with one left. FiveByteOuterLength encodes the right length, 53, yet
// is refused for using five length bytes. LongFormLengthsEverywhere must still pass, with padded
// lengths and no version field.
INSTANTIATE_TEST_SUITE_P(
    Cases, OriginMarkerOnHandMadeDer,
    ::testing::Values(
        DerCase{"Minimal", kGood, true},
        DerCase{
            "OtherExtensionsSkipped",
            certificate(extensions({otherExtension(), tlv(0x04, {}), san(names({dns(kOrigin)}))})),
            true},
        DerCase{"CriticalFlagBeforeValue",
                certificate(extensions({tlv(0x30, cat({kSanOid, kCritical,
                                                       tlv(0x04, names({dns(kOrigin)}))}))})),
                true},
        DerCase{"OriginAmongOtherNames",
                certificate(extensions({san(names({tlv(0x87, {127, 0, 0, 1}), dns(kFront),
                                                   dns(kOrigin)}))})),
                true},
        DerCase{"OriginAsUriName",
                certificate(extensions({san(names({tlv(0x86, text(kOrigin))}))})), false},
        DerCase{
            "LongFormLengthsEverywhere",
            tlv(0x30,
                cat({tlv(0x30,
                         cat({tlv(0x02, {0x01}),
                              tlv(0xA3,
                                  tlv(0x30,
                                      tlv(0x30,
                                          cat({tlv(0x06, {0x55, 0x1D, 0x11}, 1),
                                               tlv(0x04, tlv(0x30, tlv(0x82, text(kOrigin), 4), 2),
                                                   3)}),
                                          2),
                                      1),
                                  4)}),
                         2),
                     tlv(0x30, {}, 1)}),
                3),
            true},
        DerCase{"TrailingByteAfterCertificate", cat({kGood, Bytes{0x00}}), false},
        DerCase{"TwoCertificates", cat({kGood, kGood}), false},
        DerCase{"OuterNotSequence", withByte(kGood, 0, 0x31), false},
        DerCase{"IndefiniteOuterLength",
                cat({Bytes{0x30, 0x80}, Bytes(kGood.begin() + 2, kGood.end())}), false},
        DerCase{"FiveByteOuterLength",
                cat({Bytes{0x30, 0x85, 0, 0, 0, 0, static_cast<std::uint8_t>(kGood.size() - 2)},
                     Bytes(kGood.begin() + 2, kGood.end())}),
                false},
        DerCase{"OuterLengthTooLong", withByte(kGood, 1, static_cast<std::uint8_t>(kGood[1] + 1)),
                false},
        DerCase{"NoExtensions", certificate({}), false},
        DerCase{"TwoExtensionWrappers",
                certificate(cat({extensions({san(names({dns(kOrigin)}))}),
                                 extensions({otherExtension()})})),
                false},
        DerCase{"WrapperHoldsTwoLists",
                certificate(tlv(0xA3, cat({tlv(0x30, san(names({dns(kOrigin)}))), tlv(0x30, {})}))),
                false},
        DerCase{"EmptyExtensionBeforeSan",
                certificate(extensions({tlv(0x30, {}), san(names({dns(kOrigin)}))})), false},
        DerCase{"SanWithoutValue", certificate(extensions({tlv(0x30, kSanOid)})), false},
        DerCase{
            "SanValueNotOctetString",
            certificate(extensions({tlv(0x30, cat({kSanOid, tlv(0x03, names({dns(kOrigin)}))}))})),
            false},
        DerCase{"SanValueWithTrailingBytes",
                certificate(extensions({tlv(
                    0x30,
                    cat({kSanOid, tlv(0x04, cat({names({dns(kOrigin)}), Bytes{0x05, 0x00}}))}))})),
                false},
        DerCase{
            "MalformedNameList",
            certificate(extensions({san(tlv(0x30, cat({dns(kOrigin), Bytes{0x82, 0x05, 'x'}})))})),
            false},
        DerCase{"FirstSanWithoutOriginDecides",
                certificate(extensions({san(names({dns(kFront)})), san(names({dns(kOrigin)}))})),
                false},
        DerCase{"SanOidWithExtraByte",
                certificate(extensions({tlv(0x30, cat({tlv(0x06, {0x55, 0x1D, 0x11, 0x01}),
                                                       tlv(0x04, names({dns(kOrigin)}))}))})),
                false},
        DerCase{"Empty", {}, false}, DerCase{"OneByte", {0x30}, false}),
    [](const auto& info) { return info.param.name; });

// ---- pairing of fronts and origins ----

std::string upper(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, whatever the locale: 'a' is 97, and 97 - 32 is 65, 'A'.
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return out;
}

TEST(FrontOrigin, PairsEachFrontWithItsOriginOnly) {
  using namespace vesk::deployment;
  using vesk::common::frontOrigin;
  using vesk::common::isRegionalFront;
  EXPECT_EQ(frontOrigin(kFrontAHost), kFrontAOrigin);
  EXPECT_EQ(frontOrigin(kFrontBHost), kFrontBOrigin);
  // Case is ignored in the host asked for, while the origin comes back as configured.
  EXPECT_EQ(frontOrigin(upper(kFrontBHost)), kFrontBOrigin);
  EXPECT_TRUE(isRegionalFront(upper(kFrontAHost)));
  // An origin is not a front itself, and a trailing dot or an added leading letter makes another
  // name. The empty host must not match either, and the two functions must agree.
  for (std::string host :
       {std::string(kApiHost), std::string(kFrontAOrigin), std::string(kFrontBOrigin),
        std::string(kFrontAHost) + ".", "x" + std::string(kFrontAHost), std::string()}) {
    EXPECT_FALSE(frontOrigin(host).has_value()) << host;
    EXPECT_FALSE(isRegionalFront(host)) << host;
  }
}

}  // namespace
