// The release manifest ("version.json") and what it says about this machine: which package
// to fetch, whether it is newer than the running app, and where it lives.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::update {

// The verified-download entry of one platform: the package name, its SHA-256 and size.
struct UpdateFile {
  std::string name;
  std::string sha256;  // 64 lower-case hex characters
  int64_t size = 0;    // 1 to 1073741824

  // None unless files[platform] is an object whose "name" is the platform's package name,
  // "sha256" 64 lower-case hex characters and "size" an integer in 1..1073741824.
  static std::optional<UpdateFile> from(const nlohmann::json& files, std::string_view platform);

  bool operator==(const UpdateFile&) const = default;
};

struct AppUpdate {
  std::string version;
  std::string url;  // where the package can be fetched by hand
  std::optional<UpdateFile> file;
  std::optional<std::string> platform;  // "linux" or "linux_rpm" here

  bool operator==(const AppUpdate&) const = default;
};

// The largest package the app accepts.
inline constexpr int64_t kMaxPackageSize = 1073741824;

// Where releases are published: the download folder ("https://<download host>/dovi/") and
// the mirror's release page.
struct UpdateSites {
  std::string folder;
  std::string mirror;

  // The deployment's download host and mirror.
  static UpdateSites deployed();

  std::string manifestUrl() const { return folder + "version.json"; }
  std::string mirrorManifestUrl() const { return mirror + "/latest/download/version.json"; }
  std::string packageUrl(std::string_view name) const { return folder + std::string(name); }
  std::string mirrorPackageUrl(std::string_view version, std::string_view name) const;
};

// -1, 0 or 1. Dot-separated decimal pieces compared in order; an unreadable or missing piece
// counts 0 (so "2.x" equals "2.0" and "1.0" equals "1.0.0").
int compareVersions(std::string_view a, std::string_view b);

// Two to four dot-separated runs of ASCII digits, nothing else.
bool isReleaseVersion(std::string_view text);

// The package name of a platform key ("linux" -> "Vesk-Dovi_amd64.deb"), or none.
std::optional<std::string_view> packageNameFor(std::string_view platform);

// Whether the remote release is newer than the running one: by version, and for equal
// versions by build number (the remote build an integer or a text of one, else 0; the local
// build read as a decimal integer, else 1073741824, so an unreadable local build never
// loses).
bool newerRelease(std::string_view remoteVersion, const nlohmann::json* remoteBuild,
                  std::string_view localVersion, std::string_view localBuild);

// A manifest worth reading: an object with a release "version" and at least one platform
// entry that is not null, or a "*_store" entry with a release version and a store address.
bool acceptManifest(const nlohmann::json& value);

// The update that the manifest offers this platform, or none (no package for it, not newer).
std::optional<AppUpdate> updateFrom(const nlohmann::json& manifest, std::string_view build,
                                    std::string_view platform, std::string_view version,
                                    const UpdateSites& sites);

// The fixed file that the package installs beside the launcher.
std::string packageFormatPath();

// "rpm" when the file holds "rpm" (white space around it allowed), else "deb"; a file that
// cannot be read gives "deb".
std::string linuxPackageFormat(const std::string& path = packageFormatPath());

// "linux_rpm" or "linux", read from the package-format file at the first call and kept.
const std::string& platformKey();

}  // namespace vesk::update
