/*
 * Turns a stored lease text into a connection profile, giving none at the first step that fails.
 * The text is decoded under size limits, then the document is held against the account and the
 * device claims of the access token, its validity window is checked, and one of its two profiles
 * is picked by network country. The same claims form the key a lease is filed under, so text, key
 * and document must agree on the device. Revocation counts and denials are process-wide tables
 * indexed by that key; a reader compares them before and after a wait.
 */
#include "features/android_auto/connection/mobile_lease.h"

#include <glib.h>
#include <zlib.h>

#include <map>
#include <set>

#include "common/json_read.h"
#include "features/android_auto/connection/route_directory.h"

namespace vesk {
namespace {

constexpr int64_t kEarlyIssueSeconds = 60;
constexpr int64_t kMaxSpanSeconds = 86400;
constexpr int64_t kRefreshSeconds = 120;
// A token is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxTokenBytes = 16384;

// Built on first use, whatever the order of static initialisation. Neither table has a lock, so
// calls must come from one thread.
std::map<std::string, int64_t>& revocations() {
  static std::map<std::string, int64_t> map;
  return map;
}
std::set<std::string>& deniedKeys() {
  static std::set<std::string> set;
  return set;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with its padding and nothing else (no white space, no other alphabet).
std::optional<std::string> decodeBase64(std::string_view text) {
  // g_base64_decode skips characters outside its alphabet instead of failing, so length and
  // alphabet are checked before it runs.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two '=' count as padding; in "A===" the third is met here and refuses the text.
  for (size_t i = 0; i + pad < text.size(); ++i) {
    if (!isBase64Char(text[i])) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string copy(text);
  gsize size = 0;
  guchar* bytes = g_base64_decode(copy.c_str(), &size);
  std::string out(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return out;
}

// base64url without padding (a JWT part): the padding is restored first.
std::optional<std::string> decodeBase64Url(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      // These belong to the standard alphabet or are padding, so the text was not unpadded
      // base64url.
      return std::nullopt;
    }
  }
  // One left-over character carries 6 bits, less than a byte, so no encoder produces it. Two left
  // over get "==", three get "=".
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s.push_back('=');
  return decodeBase64(s);
}

// A whole gzip stream, at most `limit` bytes once inflated.
std::optional<std::string> gunzip(const std::string& data, size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper and refuse raw or zlib data.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t produced = sizeof buffer - z.avail_out;
    // Tested before the append, so the output held never exceeds the limit, however strongly the
    // data was compressed.
    if (out.size() + produced > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(buffer, produced);
    if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
      rc = Z_BUF_ERROR;  // truncated stream
      break;
    }
  }
  // Bytes after the end of the gzip stream, a second gzip member included, refuse the whole text.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  // The loop above leaves by break, not return, so that the zlib state is released here on failure
  // too.
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

bool isProfileDocument(const nlohmann::ordered_json* doc) {
  if (!doc || !doc->is_object()) return false;
  const auto* outbounds = json::member(*doc, "outbounds");
  const auto* routing = json::member(*doc, "routing");
  return outbounds && outbounds->is_array() && !outbounds->empty() && routing &&
         routing->is_object();
}

}  // namespace

std::optional<DeviceClaims> MobileLease::device(const AuthAuthenticated& auth) {
  const std::string& token = auth.accessToken;
  if (token.size() > kMaxTokenBytes) return std::nullopt;
  const size_t first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = token.find('.', first + 1);
  // Exactly two dots are required. In "aa.bbbb.cc" they are at 2 and 7, so the payload is the 4
  // characters from 3.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return std::nullopt;
  }
  auto payload = decodeBase64Url(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto doc = json::parse(*payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Compared as text: account 42 needs "42". A missing "sub" equals no string and is refused as
  // well.
  if (json::readString(*doc, "sub") != std::to_string(auth.account.accountId)) return std::nullopt;
  auto id = json::readInt(*doc, "device_id");
  auto generation = json::readInt(*doc, "device_generation");
  if (!id || !generation) return std::nullopt;
  return DeviceClaims{*id, *generation};
}

// Account 7, device 12, generation 3 give "dovi_mobile_lease_7_12_3"; once the token carries
// generation 4, the lease under the old key is no longer found.
std::optional<std::string> MobileLease::key(const AuthAuthenticated& auth) {
  auto claims = device(auth);
  if (!claims) return std::nullopt;
  return "dovi_mobile_lease_" + std::to_string(auth.account.accountId) + "_" +
         std::to_string(claims->deviceId) + "_" + std::to_string(claims->generation);
}

int64_t MobileLease::version(const AuthAuthenticated& auth) {
  auto k = key(auth);
  return k ? versionOf(*k) : 0;
}

// Uses find, not the index operator, so that asking about a key adds no entry.
int64_t MobileLease::versionOf(const std::string& key) {
  auto it = revocations().find(key);
  return it == revocations().end() ? 0 : it->second;
}
bool MobileLease::denied(const std::string& key) { return deniedKeys().count(key) > 0; }
// The first call makes the count 1. A reader that noted 0 before its wait sees the difference and
// drops what it read.
void MobileLease::revoke(const std::string& key) { ++revocations()[key]; }
void MobileLease::deny(const std::string& key) { deniedKeys().insert(key); }
void MobileLease::resetForTest() {
  revocations().clear();
  deniedKeys().clear();
}

std::optional<nlohmann::ordered_json> MobileLease::decodeStored(std::string_view text) {
  if (text.size() > kMaxStoredChars) return std::nullopt;
  auto zipped = decodeBase64(text);
  if (!zipped) return std::nullopt;
  auto plain = gunzip(*zipped, kMaxInflatedBytes);
  if (!plain) return std::nullopt;
  // The strict reader refuses invalid UTF-8, a byte-order mark and too deep nesting.
  return json::parseOrdered(*plain);
}

std::optional<AutoProfile> MobileLease::select(const nlohmann::ordered_json& lease,
                                               const AuthAuthenticated& auth,
                                               const std::optional<std::string>& country,
                                               int64_t nowSeconds) {
  auto claims = device(auth);
  if (!claims || !lease.is_object()) return std::nullopt;
  // An absent field reads as none, which equals no number, so an incomplete lease is refused like
  // a foreign one.
  if (json::readInt(lease, "account") != auth.account.accountId ||
      json::readInt(lease, "device") != claims->deviceId ||
      json::readInt(lease, "generation") != claims->generation) {
    return std::nullopt;
  }
  auto issuedAt = json::readInt(lease, "issuedAt");
  auto expiresAt = json::readInt(lease, "expiresAt");
  if (!issuedAt || !expiresAt) return std::nullopt;
  // Compared as differences of clamped values, so no sum overflows.
  const int64_t now = std::clamp<int64_t>(nowSeconds, 0, int64_t{1} << 40);
  // Issued at 1000 and expiring at 4600, a lease is accepted from 940 to 4599. The span test comes
  // last: by then expiresAt is known to exceed a non-negative now, so the subtraction cannot
  // overflow.
  if (now + kEarlyIssueSeconds < *issuedAt || now >= *expiresAt || *issuedAt >= *expiresAt ||
      *expiresAt - kMaxSpanSeconds > *issuedAt) {
    return std::nullopt;
  }
  // An unknown or empty country counts as "RU". If the chosen kind is missing from the lease, the
  // other one is not tried.
  const std::string kind =
      (!country || country->empty() || *country == "RU") ? "domestic" : "ordinary";
  const nlohmann::ordered_json* document = json::member(lease, kind);
  if (!isProfileDocument(document)) return std::nullopt;

  nlohmann::ordered_json copy = *document;
  const nlohmann::ordered_json* meta = json::member(*document, "meta");
  nlohmann::ordered_json newMeta =
      meta && meta->is_object() ? *meta : nlohmann::ordered_json::object();
  newMeta["veskMobileLease"] = kind;
  copy["meta"] = newMeta;

  AutoProfile::Fields f;
  f.profile = json::dump(copy);
  f.expiresAt = *expiresAt;
  f.refreshIntervalSeconds = kRefreshSeconds;
  // The directory takes the unordered JSON type, hence the way through text.
  f.routeDirectory = RouteDirectory::fromMeta(nlohmann::json::parse(json::dump(newMeta)));
  return AutoProfile(std::move(f));
}

}  // namespace vesk
