// `cmake --install` into a staging folder lays out the launcher, the app library, the
// engine and the files around them where the programs and pkexec look for them.
#include "vesk/deployment.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv (no shell) with extra environment entries; waits for it to end.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar** env = g_get_environ();
  for (const auto& e : extraEnv) {
    const auto eq = e.find('=');
    env = g_environ_setenv(env, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  RunResult result;
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait = 0;
  GError* error = nullptr;
  if (g_spawn_sync(nullptr, args.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                   &wait, &error)) {
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    result.out = out ? out : "";
    result.err = err ? err : "";
  } else {
    result.err = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(env);
  return result;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InstallLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vesk-install-XXXXXX";
    ASSERT_NE(g_mkdtemp(tmpl), nullptr);
    stage_ = new fs::path(tmpl);
    install_ = new RunResult(run({"cmake", "--install", VESK_TEST_BINARY_DIR, "--prefix", "/usr"},
                                 {"DESTDIR=" + stage_->string()}));
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(*stage_, ignored);
    delete stage_;
    delete install_;
  }
  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->out << install_->err; }

  static fs::path root() {
    return *stage_ / fs::path(vesk::deployment::kInstallRoot).relative_path();
  }
  static fs::path usr() { return *stage_ / "usr"; }

  static inline fs::path* stage_ = nullptr;
  static inline RunResult* install_ = nullptr;
};

TEST_F(InstallLayout, ProgramsLandUnderTheInstallRoot) {
  ASSERT_EQ(fs::path(vesk::deployment::kInstallRoot), fs::path("/usr/lib/vesk-sarn"))
      << "this check assumes the default install root";
  struct Expected {
    const char* path;
    bool executable;
  };
  const Expected files[] = {
      {"vesk-sarn", true},
      {"lib/libvesk-app.so", false},
      {"runtime/vesk-engine", true},
      {"package-format", false},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    const auto path = root() / file.path;
    ASSERT_TRUE(fs::is_regular_file(path));
    const bool exec = (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
    EXPECT_EQ(exec, file.executable);
  }
  EXPECT_EQ(readFile(root() / "package-format"), "deb\n");
}

TEST_F(InstallLayout, CommandLinkReachesTheLauncher) {
  const auto link = usr() / "bin/vesk-sarn";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::read_symlink(link).is_absolute()) << "a staged or relocated tree keeps working";
  EXPECT_EQ(fs::canonical(link), fs::canonical(root() / "vesk-sarn"));

  // Started through the link, the launcher still finds the app library beside its real file.
  if (g_getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  const auto help = run({link.string(), "--help"}, {"DBUS_SESSION_BUS_ADDRESS=disabled:"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Usage"), std::string::npos) << help.out;
}

TEST_F(InstallLayout, DesktopEntryStartsTheLauncher) {
  const std::string id(vesk::deployment::kAppId);
  const auto path = usr() / "share/applications" / (id + ".desktop");
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  ASSERT_TRUE(g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error))
      << (error ? error->message : "");
  auto get = [&](const char* key) {
    gchar* value = g_key_file_get_string(file, "Desktop Entry", key, nullptr);
    std::string text = value ? value : "<missing>";
    g_free(value);
    return text;
  };
  EXPECT_EQ(get("Type"), "Application");
  EXPECT_EQ(get("Name"), "Vesk Dovi");
  EXPECT_EQ(get("Exec"), std::string(vesk::deployment::kInstallRoot) + "/vesk-sarn");
  EXPECT_EQ(get("Icon"), id);
  EXPECT_EQ(get("StartupWMClass"), id);
  g_key_file_free(file);
}

TEST_F(InstallLayout, PolkitActionAllowsOnlyTheEngineAfterAdminAuth) {
  const std::string id(vesk::deployment::kAppId);
  const auto path = usr() / "share/polkit-1/actions" / (id + ".engine.policy");
  ASSERT_TRUE(fs::is_regular_file(path));
  gchar* python = g_find_program_in_path("python3");
  if (python == nullptr) GTEST_SKIP() << "python3 is needed to parse the XML";
  // A real XML parser: a malformed file fails here as it would in polkit.
  const char* script = R"(import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == 'policyconfig', root.tag
actions = root.findall('action')
print(len(actions))
for a in actions:
    print(a.get('id'))
    for k in ('allow_any', 'allow_inactive', 'allow_active'):
        print(a.findtext('defaults/' + k))
    print(';'.join(n.get('key') + '=' + n.text for n in a.findall('annotate')))
)";
  const auto parsed = run({python, "-c", script, path.string()});
  g_free(python);
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  const std::string expected =
      "1\n" + id + ".engine\nno\nno\nauth_admin_keep\n" +
      "org.freedesktop.policykit.exec.path=" + std::string(vesk::deployment::kInstallRoot) +
      "/runtime/vesk-engine\n";
  EXPECT_EQ(parsed.out, expected);
}

}  // namespace
