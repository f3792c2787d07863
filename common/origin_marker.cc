/*
 * Decides whether a certificate names a given origin host, and holds the table that pairs fronts
 * with origins. The check goes down the DER one level at a time: the certificate, its first part,
 * the extension list, then the extensions in order until the subjectAltName identifier turns up,
 * where sanListsHost compares the DNS names. Each level hands a view of its content to the next,
 * so the caller's bytes must stay alive during the call. A level that does not parse ends the walk
 * with false.
 */
#include "common/origin_marker.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/der.h"
#include "vesk/deployment.h"

namespace vesk::common {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kExtensionsWrapper = 0xA3;  // [3] EXPLICIT in TBSCertificate
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kDnsName = 0x82;  // [2] IMPLICIT IA5String in GeneralName
constexpr std::array<std::uint8_t, 3> kSubjectAltNameOid = {0x55, 0x1D, 0x11};  // 2.5.29.17

char lowerAscii(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(static_cast<unsigned char>(x)) ==
                  lowerAscii(static_cast<unsigned char>(y));
         });
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<der::Element> singleWithTag(std::span<const std::uint8_t> bytes, std::uint8_t tag) {
  auto element = der::single(bytes);
  if (!element || element->tag != tag) return std::nullopt;
  return element;
}

// The decision of the first subjectAltName extension, whose parts are already read.
bool sanListsHost(const std::vector<der::Element>& parts, std::string_view host) {
  // A criticality flag may stand between the identifier and the value: the value is last.
  const der::Element& value = parts.back();
  // The octet string wraps a DER value of its own, so its content is read again from the top as
  // one sequence of names.
  if (value.tag != kOctetString) return false;
  auto generalNames = singleWithTag(value.content, kSequence);
  if (!generalNames) return false;
  auto names = der::elements(generalNames->content);
  // One malformed name refuses the whole list, even when a matching name stands before it.
  if (!names) return false;
  return std::any_of(names->begin(), names->end(), [&](const der::Element& name) {
    return name.tag == kDnsName && equalsIgnoringAsciiCase(asText(name.content), host);
  });
}

}  // namespace

bool hasOriginMarker(std::span<const std::uint8_t> certificateDer, std::string_view originHost) {
  // An empty host would match an empty dNSName.
  if (originHost.empty()) return false;

  auto certificate = singleWithTag(certificateDer, kSequence);
  if (!certificate) return false;
  auto certificateParts = der::elements(certificate->content);
  if (!certificateParts || certificateParts->empty() ||
      certificateParts->front().tag != kSequence) {
    return false;
  }
  auto tbsParts = der::elements(certificateParts->front().content);
  if (!tbsParts) return false;

  const der::Element* wrapper = nullptr;
  // Found by tag, not by position: optional fields before the extensions shift their place from
  // one certificate to another.
  for (const auto& part : *tbsParts) {
    if (part.tag != kExtensionsWrapper) continue;
    if (wrapper) return false;  // two extension lists: ambiguous, refuse
    wrapper = &part;
  }
  if (!wrapper) return false;
  auto extensions = singleWithTag(wrapper->content, kSequence);
  if (!extensions) return false;
  auto extensionList = der::elements(extensions->content);
  if (!extensionList) return false;

  for (const auto& extension : *extensionList) {
    if (extension.tag != kSequence) continue;
    auto parts = der::elements(extension.content);
    // An unreadable extension ahead of the subjectAltName refuses the certificate; those behind it
    // are not opened, because the loop has returned by then.
    if (!parts || parts->empty()) return false;
    const der::Element& oid = parts->front();
    if (oid.tag != kObjectId || !std::equal(oid.content.begin(), oid.content.end(),
                                            kSubjectAltNameOid.begin(), kSubjectAltNameOid.end())) {
      continue;
    }
    // The first subjectAltName extension decides; a second one is never consulted.
    return sanListsHost(*parts, originHost);
  }
  return false;
}

std::optional<std::string_view> frontOrigin(std::string_view host) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kPairs = {{
      {deployment::kFrontAHost, deployment::kFrontAOrigin},
      {deployment::kFrontBHost, deployment::kFrontBOrigin},
  }};
  for (const auto& [front, origin] : kPairs) {
    // The view points at the host constant, not at the argument, so it may outlive the caller's
    // string.
    if (equalsIgnoringAsciiCase(front, host)) return origin;
  }
  return std::nullopt;
}

bool isRegionalFront(std::string_view host) { return frontOrigin(host).has_value(); }

}  // namespace vesk::common
