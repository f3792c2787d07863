// The release manifest: any answer gives an update or none without an exception or a crash, and
// an update it gives names this platform's package with a well-formed digest and size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "features/update/update_manifest.h"
#include "fuzz/fuzz_input.h"

namespace {

using vesk::update::UpdateFile;

constexpr std::string_view kPlatforms[] = {"linux", "linux_rpm", "windows", "macos",
                                           "android", "ios",       "",        "linux_store"};
constexpr std::string_view kLocalVersions[] = {"0.0", "1.2.3", "99999.0.0.0", "x"};
constexpr std::string_view kLocalBuilds[] = {"1", "", "-5", "junk"};

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void checkFile(const UpdateFile& file, std::string_view platform) {
  auto expected = vesk::update::packageNameFor(platform);
  if (!expected || file.name != *expected) std::abort();
  if (!lowerHex64(file.sha256)) std::abort();
  if (file.size < 1 || file.size > 1073741824) std::abort();
}

void checkOrder(std::string_view a, std::string_view b) {
  if (vesk::update::compareVersions(a, b) != -vesk::update::compareVersions(b, a)) std::abort();
  if (vesk::update::compareVersions(a, a) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = vesk::fuzz::text(data, size);
  // The raw bytes as two version texts, split at the first new line.
  auto cut = text.find('\n');
  auto first = text.substr(0, cut);
  auto second = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  checkOrder(first, second);
  (void)vesk::update::isReleaseVersion(first);

  auto doc = vesk::json::parse(text);
  if (!doc) return 0;
  (void)vesk::update::acceptManifest(*doc);
  const auto sites = vesk::update::UpdateSites::deployed();
  for (auto platform : kPlatforms) {
    // The document read as the "files" object itself.
    if (auto file = UpdateFile::from(*doc, platform)) checkFile(*file, platform);
    for (auto version : kLocalVersions) {
      for (auto build : kLocalBuilds) {
        auto update = vesk::update::updateFrom(*doc, build, platform, version, sites);
        if (!update) continue;
        auto name = vesk::update::packageNameFor(platform);
        if (!name) std::abort();
        auto remote = vesk::json::readString(*doc, "version");
        if (!remote || update->version != *remote) std::abort();
        if (update->url != sites.packageUrl(*name)) std::abort();
        if (update->platform != std::string(platform)) std::abort();
        if (update->file) checkFile(*update->file, platform);
        checkOrder(update->version, version);
      }
    }
  }
  return 0;
}
