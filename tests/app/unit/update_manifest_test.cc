// The manifest rules: version comparison, the newer-release decision, the file entry, which
// manifests are accepted and which update one gives this machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "features/update/update_downloader.h"
#include "features/update/update_manifest.h"

namespace vesk::update {
namespace {

using nlohmann::json;

// Sixty-four lower-case hex digits, the length of a SHA-256 digest, so a row that uses it can only
// fail on another field.
const std::string kSha(64, 'a');
// One base ends in a slash and the other does not, yet the addresses expected below have a single
// slash at each join.
const UpdateSites kSites{"https://download.vesk.test/dovi/", "https://mirror.vesk.test/releases"};

TEST(CompareVersions, Table) {
  struct Row {
    const char* a;
    const char* b;
    int expected;
  };
  // Pieces compare as numbers, so 1.10 is above 1.9, where text order would say the reverse. A
  // missing, empty or unreadable piece counts as 0: "2.x" equals 2.0, "1..2" equals 1.0.2, and in
  // "1.2+7" the second piece is "2+7", which makes it 1.0 and so below 1.2. The twenty-digit
  // number does not fit and also becomes 0 instead of wrapping or throwing.
  const Row rows[] = {
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"1.0", "1.0.0", 0},
      {"2.x", "2.0", 0},
      {"2.x", "2.1", -1},
      {"1.2.3", "1.2.3", 0},
      {"1.2.3.1", "1.2.3", 1},
      {"", "0", 0},
      {"10", "9.9.9", 1},
      {"1..2", "1.0.2", 0},
      {"01.2", "1.2", 0},
      {"1.2", "1.2+7", 1},
      {"99999999999999999999", "0", 0},
  };
  for (const Row& r : rows) {
    // The result must be exactly -1, 0 or 1. Returning the difference of the pieces would fail on
    // "1.2" against "1.2+7", which would give 2.
    EXPECT_EQ(compareVersions(r.a, r.b), r.expected) << r.a << " vs " << r.b;
  }
}

TEST(NewerRelease, Table) {
  struct Row {
    const char* name;
    const char* remote;
    json build;  // null: absent
    const char* local;
    const char* localBuild;
    bool expected;
  };
  // The version decides first and the build is looked at only when the versions are equal, so
  // build 999 cannot lift 2.4.0 over 2.4.1. A remote build may be an integer or numeric text, but
  // 12.0 is refused although it exceeds 11. A local build that is not a number acts as a large
  // one: 12 does not beat it, while 2000000000 does.
  const Row rows[] = {
      {"higher version", "2.5.0", nullptr, "2.4.9", "99", true},
      {"lower version despite a higher build", "2.4.0", 999, "2.4.1", "1", false},
      {"same version, integer build above", "2.4.0", 12, "2.4.0", "11", true},
      {"same version, text build above", "2.4.0", "12", "2.4.0", "11", true},
      {"same version, same build", "2.4.0", 12, "2.4.0", "12", false},
      {"same version, text build equal", "2.4.0", "12", "2.4.0", "12", false},
      {"local build not a number", "2.4.0", 12, "2.4.0", "dev", false},
      {"local build not a number, huge remote build", "2.4.0", 2000000000, "2.4.0", "x", true},
      {"remote build absent", "2.4.0", nullptr, "2.4.0", "0", false},
      {"remote build unreadable text", "2.4.0", "abc", "2.4.0", "0", false},
      {"remote build a fraction", "2.4.0", 12.0, "2.4.0", "11", false},
      {"1.0 equals 1.0.0", "1.0", 5, "1.0.0", "4", true},
  };
  for (const Row& r : rows) {
    // A null in the row becomes a null pointer, which is how the function is told that the
    // manifest has no build.
    const json* build = r.build.is_null() ? nullptr : &r.build;
    EXPECT_EQ(newerRelease(r.remote, build, r.local, r.localBuild), r.expected) << r.name;
  }
}

TEST(ReleaseVersion, Table) {
  // Two to four numeric pieces are allowed.
  for (const char* ok : {"1.0", "2.4.0", "1.2.3.4", "10.20.30"}) {
    EXPECT_TRUE(isReleaseVersion(ok)) << ok;
  }
  // This check is stricter than compareVersions, which reads "" as 0 and "1..2" as 1.0.2. The
  // trailing newline must not slip past an end-of-text match, and the last entry holds
  // Arabic-Indic digits, so a digit here means ASCII 0 to 9.
  for (const char* bad :
       {"1", "1.2.3.4.5", "1.2.", ".1.2", "1.2a", "1.2\n", " 1.2", "v1.2", "", "1..2", "١.٢"}) {
    EXPECT_FALSE(isReleaseVersion(bad)) << bad;
  }
}

TEST(PackageNames, EveryPlatformKey) {
  EXPECT_EQ(packageNameFor("android"), "Vesk-Dovi.apk");
  EXPECT_EQ(packageNameFor("windows"), "Vesk-Dovi-Windows-x64.exe");
  EXPECT_EQ(packageNameFor("linux"), "Vesk-Dovi_amd64.deb");
  EXPECT_EQ(packageNameFor("linux_rpm"), "Vesk-Dovi.x86_64.rpm");
  EXPECT_EQ(packageNameFor("macos"), "Vesk-Dovi-macOS.dmg");
  // A platform without a downloadable package gives no value, not an empty name that could be
  // joined onto an address.
  EXPECT_EQ(packageNameFor("ios"), std::nullopt);
}

TEST(UpdateFileFrom, Table) {
  // The parameters are json rather than string and integer so that rows can pass a value of the
  // wrong type, such as a size given as text.
  auto entry = [](json name, json sha, json size) {
    return json{{"linux", {{"name", name}, {"sha256", sha}, {"size", size}}}};
  };
  struct Row {
    const char* name;
    json files;
    bool valid;
  };
  // The size must be a JSON integer from 1 to 1073741824 (1024 * 1024 * 1024), both ends included.
  // The digest must be 64 lower-case hex digits. The name must equal the platform's package name
  // exactly, which also shuts out a path in front of it. Wrongly shaped input, even an array in
  // place of the object, gives no value and does not throw.
  const Row rows[] = {
      {"valid", entry("Vesk-Dovi_amd64.deb", kSha, 1024), true},
      {"largest size", entry("Vesk-Dovi_amd64.deb", kSha, 1073741824), true},
      {"size one too large", entry("Vesk-Dovi_amd64.deb", kSha, 1073741825), false},
      {"size zero", entry("Vesk-Dovi_amd64.deb", kSha, 0), false},
      {"size as text", entry("Vesk-Dovi_amd64.deb", kSha, "1024"), false},
      {"size as fraction", entry("Vesk-Dovi_amd64.deb", kSha, 1024.0), false},
      {"upper-case sha", entry("Vesk-Dovi_amd64.deb", std::string(64, 'A'), 1024), false},
      {"short sha", entry("Vesk-Dovi_amd64.deb", std::string(63, 'a'), 1024), false},
      {"other name", entry("Vesk-Dovi.x86_64.rpm", kSha, 1024), false},
      {"path in name", entry("../Vesk-Dovi_amd64.deb", kSha, 1024), false},
      {"no entry", json{{"windows", json::object()}}, false},
      {"entry not an object", json{{"linux", "Vesk-Dovi_amd64.deb"}}, false},
      {"files not an object", json::array(), false},
  };
  for (const Row& r : rows) {
    auto file = UpdateFile::from(r.files, "linux");
    EXPECT_EQ(file.has_value(), r.valid) << r.name;
  }
  auto file = UpdateFile::from(entry("Vesk-Dovi_amd64.deb", kSha, 1024), "linux");
  ASSERT_TRUE(file);
  // The table only looks at whether a value came back; this checks the fields. The extra
  // parentheses stop the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(*file, (UpdateFile{"Vesk-Dovi_amd64.deb", kSha, 1024}));
}

TEST(AcceptManifest, Table) {
  struct Row {
    const char* name;
    json value;
    bool accepted;
  };
  // There are two ways in: a valid version with a non-null platform entry, or a store entry with
  // its own valid version and store address. The platform entry's type does not matter, as true
  // and "x" both pass, and "files" does not count as a platform. A store address must match
  // through the end of the host name; comparing only the leading characters would let a longer
  // host that starts the same way pass.
  const Row rows[] = {
      {"version and a linux entry", {{"version", "2.4.0"}, {"linux", true}}, true},
      {"version and a macos entry", {{"version", "2.4.0"}, {"macos", "x"}}, true},
      {"only null platform entries", {{"version", "2.4.0"}, {"linux", nullptr}}, false},
      {"no platform entry", {{"version", "2.4.0"}, {"files", json::object()}}, false},
      {"version with one piece", {{"version", "2"}, {"linux", true}}, false},
      {"version not text", {{"version", 2.4}, {"linux", true}}, false},
      {"store entry alone",
       {{"ios_store", {{"version", "2.4.0"}, {"url", "https://apps.apple.com/app/id1"}}}},
       true},
      {"play store entry",
       {{"android_store",
         {{"version", "2.4.0"}, {"url", "https://play.google.com/store/apps/details?id=x"}}}},
       true},
      {"store entry with another address",
       {{"ios_store", {{"version", "2.4.0"}, {"url", "https://example.test/app"}}}},
       false},
      {"App Store address followed by more host name",
       {{"ios_store", {{"version", "2.4.0"}, {"url", "https://apps.apple.com.example.test/app"}}}},
       false},
      {"Google Play address followed by more host name",
       {{"android_store",
         {{"version", "2.4.0"}, {"url", "https://play.google.com.example.test/store"}}}},
       false},
      {"store entry with a bad version",
       {{"ios_store", {{"version", "latest"}, {"url", "https://apps.apple.com/x"}}}},
       false},
      {"not an object", json::array({"2.4.0"}), false},
      {"empty object", json::object(), false},
  };
  for (const Row& r : rows) EXPECT_EQ(acceptManifest(r.value), r.accepted) << r.name;
}

TEST(UpdateFrom, Table) {
  // The sizes differ so that a mix-up between the two Linux packages would show.
  const json files = {
      {"linux", {{"name", "Vesk-Dovi_amd64.deb"}, {"sha256", kSha}, {"size", 2048}}},
      {"linux_rpm", {{"name", "Vesk-Dovi.x86_64.rpm"}, {"sha256", kSha}, {"size", 4096}}},
  };
  const json manifest = {
      {"version", "2.5.0"}, {"build", 40}, {"linux", true}, {"linux_rpm", true}, {"files", files}};

  // The local version 2.4.0 is below 2.5.0, so the builds 30 and 40 play no part here.
  auto deb = updateFrom(manifest, "30", "linux", "2.4.0", kSites);
  ASSERT_TRUE(deb);
  EXPECT_EQ(*deb, (AppUpdate{"2.5.0", "https://download.vesk.test/dovi/Vesk-Dovi_amd64.deb",
                             UpdateFile{"Vesk-Dovi_amd64.deb", kSha, 2048}, "linux"}));
  auto rpm = updateFrom(manifest, "30", "linux_rpm", "2.4.0", kSites);
  ASSERT_TRUE(rpm);
  EXPECT_EQ(rpm->url, "https://download.vesk.test/dovi/Vesk-Dovi.x86_64.rpm");
  EXPECT_EQ(rpm->file->size, 4096);

  // Not newer, no entry for the platform, or an entry that is null: no update.
  EXPECT_FALSE(updateFrom(manifest, "40", "linux", "2.5.0", kSites));
  // Each case changes its own copy, so one missing or null entry is the sole difference from the
  // manifest that passed above.
  json noRpm = manifest;
  noRpm.erase("linux_rpm");
  EXPECT_FALSE(updateFrom(noRpm, "30", "linux_rpm", "2.4.0", kSites));
  json nullDeb = manifest;
  nullDeb["linux"] = nullptr;
  EXPECT_FALSE(updateFrom(nullDeb, "30", "linux", "2.4.0", kSites));
  EXPECT_FALSE(updateFrom(manifest, "30", "ios", "2.4.0", kSites));

  // A file entry that does not pass gives an update without a file.
  json badFile = manifest;
  // One byte over the limit drops the file but keeps the update, so callers must check the file
  // before using it.
  badFile["files"]["linux"]["size"] = 1073741825;
  auto unverified = updateFrom(badFile, "30", "linux", "2.4.0", kSites);
  ASSERT_TRUE(unverified);
  EXPECT_FALSE(unverified->file);
  EXPECT_EQ(unverified->platform, "linux");

  // Only the desktop packages carry a file entry.
  json mac = manifest;
  mac["macos"] = true;
  // The digest and size follow the rules that the linux entry passes and the name is the macOS
  // package name, so the missing file below comes from the platform, not from a bad entry.
  mac["files"]["macos"] = {{"name", "Vesk-Dovi-macOS.dmg"}, {"sha256", kSha}, {"size", 1}};
  auto dmg = updateFrom(mac, "30", "macos", "2.4.0", kSites);
  ASSERT_TRUE(dmg);
  EXPECT_FALSE(dmg->file);
}

TEST(UpdateSites, Addresses) {
  EXPECT_EQ(kSites.manifestUrl(), "https://download.vesk.test/dovi/version.json");
  EXPECT_EQ(kSites.mirrorManifestUrl(),
            "https://mirror.vesk.test/releases/latest/download/version.json");
  // The "v" is added when the address is built; the version passed in has none, and
  // isReleaseVersion would refuse it with one.
  EXPECT_EQ(kSites.mirrorPackageUrl("2.5.0", "Vesk-Dovi_amd64.deb"),
            "https://mirror.vesk.test/releases/download/v2.5.0/Vesk-Dovi_amd64.deb");
  // A search from position 0 backwards can only match at the very start, so 0 means the address
  // begins with https.
  EXPECT_EQ(UpdateSites::deployed().folder.rfind("https://", 0), 0u);
  EXPECT_TRUE(UpdateSites::deployed().folder.ends_with("/dovi/"));
}

TEST(LinuxPackageFormat, Table) {
  // mkdtemp writes the unique name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char pattern[] = "/tmp/vesk-package-format-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(pattern);
  struct Row {
    const char* content;  // null: no file
    const char* expected;
  };
  // Surrounding whitespace is dropped, then the text must be exactly lower-case "rpm". Anything
  // else, including a missing file, falls back to "deb".
  const Row rows[] = {
      {"rpm\n", "rpm"}, {"rpm", "rpm"}, {"  rpm \t\n", "rpm"}, {"deb\n", "deb"},
      {"RPM", "deb"},   {"", "deb"},    {"rpm rpm", "deb"},    {nullptr, "deb"},
  };
  for (const Row& r : rows) {
    const auto path = dir / "package-format";
    // Clears the previous row's file, without which the null row would read old content. Removing
    // a missing file is not an error.
    std::filesystem::remove(path);
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read.
    if (r.content) std::ofstream(path) << r.content;
    EXPECT_EQ(linuxPackageFormat(path.string()), r.expected) << (r.content ? r.content : "none");
  }
  // A folder under that name cannot be read as a file.
  std::filesystem::remove(dir / "package-format");
  // On Linux a folder can be opened for reading and fail only at the read, so a successful open
  // proves nothing.
  std::filesystem::create_directory(dir / "package-format");
  EXPECT_EQ(linuxPackageFormat((dir / "package-format").string()), "deb");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(packageFormatPath(), "/usr/lib/vesk-sarn/package-format");
}

TEST(UpdateCacheDir, Table) {
  // An absolute first path wins. Null, empty or relative ones fall back to .cache under the home
  // folder, and without a home there is no folder at all.
  EXPECT_EQ(updateCacheDir("/c", "/home/u"), std::filesystem::path("/c/vesk-dovi/updates"));
  EXPECT_EQ(updateCacheDir(nullptr, "/home/u"),
            std::filesystem::path("/home/u/.cache/vesk-dovi/updates"));
  EXPECT_EQ(updateCacheDir("", "/home/u"),
            std::filesystem::path("/home/u/.cache/vesk-dovi/updates"));
  EXPECT_EQ(updateCacheDir("relative", "/home/u"),
            std::filesystem::path("/home/u/.cache/vesk-dovi/updates"));
  EXPECT_EQ(updateCacheDir(nullptr, nullptr), std::nullopt);
  EXPECT_EQ(updateCacheDir(nullptr, ""), std::nullopt);
}

}  // namespace
}  // namespace vesk::update
