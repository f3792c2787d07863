/*
 * Turns a parsed release manifest into an offer for one platform: is the release newer, and where
 * does its package lie. acceptManifest screens the JSON as a whole; updateFrom then finds the
 * platform's package in a fixed table, lets newerRelease compare version and build, and for three
 * desktop keys adds the checked hash and size from "files". updateFrom does not repeat
 * acceptManifest's check on the form of the version. The Linux platform key comes from a small
 * installed file that is read once per run.
 */
#include "features/update/update_manifest.h"

#include <array>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/text.h"
#include "vesk/deployment.h"

namespace vesk::update {
namespace {

using Json = nlohmann::json;

// Each key is both a platform key and a member name in the manifest. The file names must equal the
// "name" in the manifest's "files" entries, or UpdateFile::from rejects the entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPackages{{
    {"android", "Vesk-Dovi.apk"},
    {"windows", "Vesk-Dovi-Windows-x64.exe"},
    {"linux", "Vesk-Dovi_amd64.deb"},
    {"linux_rpm", "Vesk-Dovi.x86_64.rpm"},
    {"macos", "Vesk-Dovi-macOS.dmg"},
}};

// The store pages that a "*_store" entry may point at.
constexpr std::array<std::string_view, 2> kStorePrefixes{"https://apps.apple.com/",
                                                         "https://play.google.com/"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) { return trimAsciiSpace(s); }

// A decimal integer with an optional sign and white space around it, within 64 bits.
std::optional<int64_t> readDecimal(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    // Checked before multiplying, so the sum cannot wrap: the largest value let through,
    // 1844674407370955160, gives at most 18446744073709551609 with a last digit of 9, which still
    // fits in 64 bits.
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) {
    // The negative side reaches one further than the positive. For "-9223372036854775808" the
    // value is INT64_MAX + 1, and subtracting it from 0 while unsigned avoids a signed overflow.
    if (value > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - value);
  }
  if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The pieces are views into the text, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

bool isLowerHex64(std::string_view s) { return isLowerHex(s, 64); }

bool isStoreEntry(const Json& entry) {
  if (!entry.is_object()) return false;
  auto version = vesk::json::readString(entry, "version");
  auto url = vesk::json::readString(entry, "url");
  if (!version || !isReleaseVersion(*version) || !url) return false;
  for (auto prefix : kStorePrefixes) {
    if (url->starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// The folder ends in a slash and the mirror is used without one, because packageUrl appends the
// bare name while the mirror addresses begin their own part with a slash.
UpdateSites UpdateSites::deployed() {
  return {"https://" + std::string(deployment::kDownloadHost) + "/dovi/",
          std::string(deployment::kDownloadMirror)};
}

std::string UpdateSites::mirrorPackageUrl(std::string_view version, std::string_view name) const {
  return mirror + "/download/v" + std::string(version) + "/" + std::string(name);
}

// Pieces compare as numbers, not as text: "1.10" against "1.9" is equal at 1, then 10 beats 9 and
// the result is 1.
int compareVersions(std::string_view a, std::string_view b) {
  auto left = splitDots(a);
  auto right = splitDots(b);
  const size_t n = std::max(left.size(), right.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < left.size() ? readDecimal(left[i]).value_or(0) : 0;
    int64_t y = i < right.size() ? readDecimal(right[i]).value_or(0) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool isReleaseVersion(std::string_view text) {
  auto pieces = splitDots(text);
  if (pieces.size() < 2 || pieces.size() > 4) return false;
  for (auto piece : pieces) {
    if (piece.empty()) return false;
    for (char c : piece) {
      if (!isDigit(c)) return false;
    }
  }
  return true;
}

std::optional<std::string_view> packageNameFor(std::string_view platform) {
  for (const auto& [key, name] : kPackages) {
    if (key == platform) return name;
  }
  return std::nullopt;
}

std::optional<UpdateFile> UpdateFile::from(const Json& files, std::string_view platform) {
  auto expected = packageNameFor(platform);
  const Json* entry = vesk::json::member(files, platform);
  if (!expected || !entry || !entry->is_object()) return std::nullopt;
  auto name = vesk::json::readString(*entry, "name");
  auto sha = vesk::json::readString(*entry, "sha256");
  auto size = vesk::json::readInt(*entry, "size");
  if (!name || *name != *expected || !sha || !isLowerHex64(*sha) || !size || *size <= 0 ||
      *size > kMaxPackageSize) {
    return std::nullopt;
  }
  return UpdateFile{*name, *sha, *size};
}

bool newerRelease(std::string_view remoteVersion, const Json* remoteBuild,
                  std::string_view localVersion, std::string_view localBuild) {
  int c = compareVersions(remoteVersion, localVersion);
  if (c != 0) return c > 0;
  int64_t remote = 0;
  if (remoteBuild) {
    if (auto n = vesk::json::asInt(*remoteBuild)) {
      remote = *n;
    } else if (auto text = vesk::json::asString(*remoteBuild)) {
      remote = readDecimal(*text).value_or(0);
    }
  }
  // An unreadable local build becomes 1073741824, so at equal versions a remote build up to that
  // number is not offered. With remote 42, a local "41" gives true and a local "dev" gives false.
  const int64_t local = readDecimal(localBuild).value_or(kMaxPackageSize);
  return remote > local;
}

bool acceptManifest(const Json& value) {
  if (!value.is_object()) return false;
  auto version = vesk::json::readString(value, "version");
  if (version && isReleaseVersion(*version)) {
    for (const auto& [key, name] : kPackages) {
      const Json* entry = vesk::json::member(value, key);
      if (entry && !entry->is_null()) return true;
    }
  }
  // Store entries carry their own version, so a manifest without a usable top-level "version" can
  // still be accepted here.
  for (const auto& [key, entry] : value.items()) {
    if (key.ends_with("_store") && isStoreEntry(entry)) return true;
  }
  return false;
}

std::optional<AppUpdate> updateFrom(const Json& manifest, std::string_view build,
                                    std::string_view platform, std::string_view version,
                                    const UpdateSites& sites) {
  auto name = packageNameFor(platform);
  auto remoteVersion = vesk::json::readString(manifest, "version");
  const Json* entry = vesk::json::member(manifest, platform);
  if (!name || !remoteVersion || !entry || entry->is_null()) return std::nullopt;
  if (!newerRelease(*remoteVersion, vesk::json::member(manifest, "build"), version, build)) {
    return std::nullopt;
  }
  // The address uses the name from the table, not one from the manifest. An unusable "files" entry
  // leaves the file empty but still offers the update, which then can only be fetched by hand.
  AppUpdate update{*remoteVersion, sites.packageUrl(*name), std::nullopt, std::string(platform)};
  // Only the desktop packages come with a verified download.
  if (platform == "windows" || platform == "linux" || platform == "linux_rpm") {
    const Json* files = vesk::json::member(manifest, "files");
    update.file = files ? UpdateFile::from(*files, platform) : std::nullopt;
  }
  return update;
}

std::string packageFormatPath() {
  std::string path(deployment::kInstallRoot);
  path.append("/package-format");
  return path;
}

std::string linuxPackageFormat(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "deb";
  // The file holds one short word; more than this is not a package format.
  std::string text(64, '\0');
  // A file shorter than 64 bytes sets the stream's fail state, yet gcount still tells how much
  // arrived: "rpm" with a newline leaves 4 bytes, which trim to "rpm".
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return trim(text) == "rpm" ? "rpm" : "deb";
}

const std::string& platformKey() {
  static const std::string key = linuxPackageFormat() == "rpm" ? "linux_rpm" : "linux";
  return key;
}

}  // namespace vesk::update
