/*
 * Checks the device description on files the tests write themselves, so the real system's release
 * files and machine id play no part. Text goes into a temporary directory, a collector reads it
 * into a payload, and toJson turns that into the ordered, length-limited JSON. The install id
 * takes another path: it lives in the preferences and so outlasts a single collector.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/async/completer.h"
#include "core/device/device_info.h"
#include "core/platform/memory_prefs.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name are both in the path, so tests running in parallel
    // processes do not write over each other's files.
    dir_ = fs::temp_directory_path() /
           ("vesk-device-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    paths_ = {(dir_ / "os-release").string(), (dir_ / "lsb-release").string(),
              (dir_ / "machine-id").string()};
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Builds a new collector for each call, so files changed between two calls are read afresh and
  // only prefs_ carries anything over.
  DeviceInfoPayload collect() {
    DeviceInfoCollector c(prefs_, paths_);
    auto r = launch(c.collect());
    return *r.peek();  // reads files only: it is done at once
  }

  fs::path dir_;
  DeviceInfoCollector::Paths paths_;
  MemoryPrefs prefs_;
};

TEST_F(DeviceInfoTest, PayloadFromOsReleaseWithKeyOrderAndLimits) {
  write(paths_.osRelease,
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION=\"12 (bookworm)\"\n");
  // The blanks and the newline around the id must be trimmed before hashing: the expected model
  // below is computed from the bare 32 digits.
  write(paths_.machineId, "  0123456789abcdef0123456789abcdef\n");
  auto p = collect();
  auto j = p.toJson();
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison fixes their order as well as their
  // names.
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "os_version", "device_model", "app_version",
                                            "install_id", "name"}));
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["os_version"], "Debian GNU/Linux");  // "Debian GNU/Linux 12 (bookworm)" cut to 16
  // The pretty name is 30 characters long, and the limit of 32 leaves room for just the blank and
  // the bracket of the suffix.
  EXPECT_EQ(j["name"], "Debian GNU/Linux 12 (bookworm) (");
  // Never the raw machine id: a stable keyed hash of the same length.
  std::string model = j["device_model"];
  EXPECT_EQ(model.size(), 32u);
  EXPECT_NE(model, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(model, DeviceInfoCollector::deviceModelFor("0123456789abcdef0123456789abcdef"));
  for (char c : model) EXPECT_TRUE(g_ascii_isxdigit(c) && !g_ascii_isupper(c));
}

TEST_F(DeviceInfoTest, FallbacksWithoutSystemFiles) {
  // SetUp makes the directory but no files, so these values are the built-in fallbacks.
  auto p = collect();
  EXPECT_EQ(p.osVersion, "Linux");
  EXPECT_EQ(p.name, "Linux (Linux)");
  EXPECT_FALSE(p.toJson().contains("device_model"));

  write(paths_.lsbRelease, "LSB_VERSION=2.0\nDISTRIB_DESCRIPTION=\"Some Distro 9\"\n");
  auto lsb = collect();
  EXPECT_EQ(lsb.osVersion, "Linux 2.0");
  EXPECT_EQ(lsb.name, "Some Distro 9 (Linux)");
}

// The LSB file fills in each key that os-release lacks, not only a missing os-release.
TEST_F(DeviceInfoTest, LsbReleaseStandsInKeyByKey) {
  struct Case {
    const char* osRelease;  // nullptr: no such file
    const char* lsbRelease;
    const char* osVersion;
    const char* name;
  };
  // Row three shows that os-release wins where both files have a key. The last row shows that NAME
  // feeds the version text only: without a pretty name or an LSB description the name stays
  // "Linux".
  const Case cases[] = {
      {"NAME=Arch\nPRETTY_NAME=\"Arch Linux\"\n", "LSB_VERSION=1.4\n", "Arch 1.4",
       "Arch Linux (Linux)"},
      {"NAME=Arch\n", "LSB_VERSION=1.4\nDISTRIB_DESCRIPTION=\"Arch Rolling\"\n", "Arch 1.4",
       "Arch Rolling (Linux)"},
      {"NAME=Deb\nVERSION=12\nPRETTY_NAME=Deb12\n", "LSB_VERSION=9\nDISTRIB_DESCRIPTION=Other\n",
       "Deb 12", "Deb12 (Linux)"},
      {nullptr, "LSB_VERSION=2.0\nDISTRIB_DESCRIPTION=\"Some Distro 9\"\n", "Linux 2.0",
       "Some Distro 9 (Linux)"},
      {"NAME=Arch\n", nullptr, "Arch", "Linux (Linux)"},
  };
  for (const Case& c : cases) {
    // Clears the previous row's files, or a nullptr row would still find them; removing a file
    // that does not exist is no error here.
    fs::remove(paths_.osRelease);
    fs::remove(paths_.lsbRelease);
    if (c.osRelease) write(paths_.osRelease, c.osRelease);
    if (c.lsbRelease) write(paths_.lsbRelease, c.lsbRelease);
    auto p = collect();
    EXPECT_EQ(p.osVersion, c.osVersion) << (c.osRelease ? c.osRelease : "(none)");
    EXPECT_EQ(p.name, c.name) << (c.osRelease ? c.osRelease : "(none)");
  }
}

TEST_F(DeviceInfoTest, InstallIdIsCreatedOnceAndKept) {
  // The two collectors share nothing but prefs_, so equal ids mean the second one read what the
  // first had stored.
  auto first = collect();
  auto second = collect();
  EXPECT_EQ(first.installId, second.installId);
  EXPECT_EQ(prefs_.getString("app_install_id"), first.installId);
  EXPECT_TRUE(g_uuid_string_is_valid(first.installId.c_str()));
}

TEST(DeviceInfoClip, CutsByCodePoints) {
  // Counts are in code points, not bytes: the six Cyrillic letters take 12 bytes, and the emoji
  // below is one code point of four bytes.
  EXPECT_EQ(clipText("Привет, мир", 6), "Привет");
  EXPECT_EQ(clipText("ab😀cd", 3), "ab😀");
  EXPECT_EQ(clipText("short", 16), "short");
  DeviceInfoPayload p;
  p.appVersion = "1.12.0+123";  // ten characters
  // The payload field keeps the full text; toJson cuts it to eight characters.
  EXPECT_EQ(p.toJson()["app_version"], "1.12.0+1");
}

}  // namespace
}  // namespace vesk
