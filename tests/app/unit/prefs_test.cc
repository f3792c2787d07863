/*
 * Checks the preference stores at two levels. Typed tests run the same rules against the memory
 * store and the file store; further tests then drive the file store over real files in a temporary
 * folder. A restart is played by building a second store on the same path, because the file is
 * read in the constructor, so a file or a log catcher must be in place before the store is made.
 * Some tests change process-wide state, such as a resource limit, environment variables or the
 * app-wide store, and put it back before they end.
 */
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/app_prefs.h"
#include "core/platform/file_prefs.h"
#include "core/platform/memory_prefs.h"
#include "support/fifo_watchdog.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char* p = g_dir_make_tmp("vesk-prefs-XXXXXX", nullptr);
    path_ = p;
    g_free(p);
  }
  // Takes the error_code overload because a destructor must not throw; a folder that cannot be
  // removed is simply left.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the bytes unchanged. A missing file gives an empty string, just as an empty one does.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content. The stream is a temporary, so it is flushed and closed before the
// function returns. The folder must already exist, since a stream does not create one.
void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The semantics both stores share, run once per store.
struct MemoryStore {
  std::unique_ptr<JsonPrefs> make() { return std::make_unique<MemoryPrefs>(); }
};
// The vesk-dovi folder is not created here, so the first write of the store has to make it.
struct FileStore {
  TempDir dir;
  std::unique_ptr<JsonPrefs> make() {
    return std::make_unique<FilePrefs>(dir.path() + "/vesk-dovi/preferences.json");
  }
};

// The source is built anew for each test, so every test starts with an empty store of its own.
template <class S>
class PrefsSemantics : public ::testing::Test {
 protected:
  S source_;
};
using Stores = ::testing::Types<MemoryStore, FileStore>;
TYPED_TEST_SUITE(PrefsSemantics, Stores);

// The base class depends on the type parameter, so source_ is reached through this; the bare name
// would not be looked up there.
TYPED_TEST(PrefsSemantics, ValueReadUnderAnotherTypeIsAbsent) {
  auto p = this->source_.make();
  ASSERT_TRUE(p->setBool("b", true));
  ASSERT_TRUE(p->setInt("i", 2));
  ASSERT_TRUE(p->setDouble("d", 2.0));
  ASSERT_TRUE(p->setString("s", "2"));
  ASSERT_TRUE(p->setStringList("l", {"x", "y"}));

  EXPECT_EQ(p->getBool("b"), true);
  EXPECT_EQ(p->getInt("i"), 2);
  EXPECT_EQ(p->getDouble("d"), 2.0);
  EXPECT_EQ(p->getString("s"), "2");
  EXPECT_EQ(p->getStringList("l"), (std::vector<std::string>{"x", "y"}));

  // Each key under every other type: no conversions, an int is not a double and back.
  for (const char* key : {"b", "i", "d", "s", "l"}) {
    std::string k = key;
    SCOPED_TRACE(k);
    if (k != "b") {
      EXPECT_FALSE(p->getBool(k));
    }
    if (k != "i") {
      EXPECT_FALSE(p->getInt(k));
    }
    if (k != "d") {
      EXPECT_FALSE(p->getDouble(k));
    }
    if (k != "s") {
      EXPECT_FALSE(p->getString(k));
    }
    if (k != "l") {
      EXPECT_FALSE(p->getStringList(k));
    }
    // A key read under the wrong type still exists: only the typed getter calls it absent.
    EXPECT_TRUE(p->contains(k));
  }
  EXPECT_FALSE(p->contains("missing"));
  EXPECT_FALSE(p->getString("missing"));
}

TYPED_TEST(PrefsSemantics, KeysKeepTheOrderOfTheirFirstWrite) {
  auto p = this->source_.make();
  ASSERT_TRUE(p->setInt("app_a", 1));
  ASSERT_TRUE(p->setInt("other", 2));
  ASSERT_TRUE(p->setInt("app_c", 3));
  ASSERT_TRUE(p->setInt("app_a", 4));  // rewriting keeps the place
  EXPECT_EQ(p->keysWithPrefix("app_"), (std::vector<std::string>{"app_a", "app_c"}));
  // An empty prefix matches every key, which makes this the way to list the whole store.
  EXPECT_EQ(p->keysWithPrefix(""), (std::vector<std::string>{"app_a", "other", "app_c"}));

  ASSERT_TRUE(p->remove("app_a"));
  ASSERT_TRUE(p->setInt("app_a", 5));  // a removed key comes back last
  EXPECT_EQ(p->keysWithPrefix("app_"), (std::vector<std::string>{"app_c", "app_a"}));
  EXPECT_TRUE(p->keysWithPrefix("zzz").empty());
  // Removing a key that is not there counts as success, since the wanted state already holds.
  EXPECT_TRUE(p->remove("never-there"));
}

TYPED_TEST(PrefsSemantics, RefusedWritesChangeNothing) {
  auto p = this->source_.make();
  ASSERT_TRUE(p->setString("s", "kept"));
  ASSERT_TRUE(p->setDouble("d", 1.5));

  // failNextWrites refuses one write and then wears off, while setWritesFail below holds until it
  // is switched off again.
  p->failNextWrites();
  EXPECT_FALSE(p->setString("s", "lost"));
  EXPECT_TRUE(p->setString("s2", "next write works again"));

  p->setWritesFail(true);
  EXPECT_FALSE(p->remove("s"));
  EXPECT_FALSE(p->setInt("new", 1));
  p->setWritesFail(false);

  // Values that JSON cannot hold faithfully are refused, not mangled.
  EXPECT_FALSE(p->setDouble("d", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(p->setDouble("d", std::numeric_limits<double>::infinity()));
  // The byte FF never occurs in UTF-8, and C3 starts a two-byte character whose second byte is
  // missing here.
  EXPECT_FALSE(p->setString("s", std::string("bad \xff utf-8")));
  // One bad element refuses the whole list; the good one is not stored alone, so the key stays
  // absent.
  EXPECT_FALSE(p->setStringList("l", {"ok", std::string("\xc3")}));

  EXPECT_EQ(p->getString("s"), "kept");
  EXPECT_EQ(p->getDouble("d"), 1.5);
  EXPECT_FALSE(p->contains("new"));
  EXPECT_FALSE(p->contains("l"));
}

// The app's warnings written while it lives.
class Warnings {
 public:
  // GLib takes a plain function pointer, so the lambda captures nothing and gets this object
  // through the user data argument.
  Warnings()
      : handler_(g_log_set_handler(
            "vesk-app", G_LOG_LEVEL_WARNING,
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
              static_cast<Warnings*>(self)->lines.emplace_back(message);
            },
            this)) {}
  // Runs before the lines are destroyed, so GLib cannot call the handler with a dead object.
  ~Warnings() { g_log_remove_handler("vesk-app", handler_); }
  // GLib holds the address of this object, and a copy would remove the same handler a second time.
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;
  size_t starting(std::string_view prefix) const {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  }
  std::vector<std::string> lines;

 private:
  // Declared after the lines, so they are constructed before the handler is installed and can
  // receive a message at once.
  guint handler_;
};

// The folder does not exist at the start. Tests that plant a file create it first; the others
// leave that to the store.
class FilePrefsTest : public ::testing::Test {
 protected:
  std::string folder() const { return dir_.path() + "/vesk-dovi"; }
  std::string file() const { return folder() + "/preferences.json"; }
  // Sorted because a directory is listed in no fixed order. Hidden names are listed too, so a
  // leftover temporary file would show up.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_;
};

TEST_F(FilePrefsTest, ValuesTypesAndOrderSurviveARestart) {
  {
    FilePrefs p(file());
    // A whole double must come back as a double, so the file has to tell 3.0 from the integer 3.
    ASSERT_TRUE(p.setDouble("whole", 3.0));
    ASSERT_TRUE(p.setInt("big", INT64_MIN));
    // A double cannot hold INT64_MAX exactly and would round it to 2^63, so this value shows that
    // integers do not pass through one.
    ASSERT_TRUE(p.setInt("max", INT64_MAX));
    ASSERT_TRUE(p.setString("text", "Привет \"quoted\"\n"));
    ASSERT_TRUE(p.setStringList("empty", {}));
    ASSERT_TRUE(p.setBool("flag", false));
  }
  FilePrefs again(file());
  EXPECT_FALSE(again.startedFromUnreadableFile());
  EXPECT_EQ(again.getDouble("whole"), 3.0);
  EXPECT_FALSE(again.getInt("whole"));
  EXPECT_EQ(again.getInt("big"), INT64_MIN);
  EXPECT_EQ(again.getInt("max"), INT64_MAX);
  EXPECT_EQ(again.getString("text"), "Привет \"quoted\"\n");
  EXPECT_EQ(again.getStringList("empty"), std::vector<std::string>{});
  EXPECT_EQ(again.getBool("flag"), false);
  EXPECT_EQ(again.keysWithPrefix(""),
            (std::vector<std::string>{"whole", "big", "max", "text", "empty", "flag"}));
}

TEST_F(FilePrefsTest, FileIsPrivateAndNoTemporaryFileStays) {
  FilePrefs p(file());
  ASSERT_TRUE(p.setString("k", "v"));
  // The second write replaces an existing file, so the mode and the leftovers are checked after a
  // replacement as well as a first creation.
  ASSERT_TRUE(p.setString("k", "w"));
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"preferences.json"});
}

TEST_F(FilePrefsTest, ReadsOnlyStrictTypesFromTheFile) {
  fs::create_directories(folder());
  spit(file(), R"({"huge": 18446744073709551615, "neg": -5, "float": 1e3,
                  "mixed": ["a", 1], "null": null, "obj": {"x": 1}})");
  FilePrefs p(file());
  // The number is 2^64 - 1. It is not turned into a rounded double either, so both numeric getters
  // call it absent.
  EXPECT_FALSE(p.getInt("huge"));  // beyond int64
  EXPECT_FALSE(p.getDouble("huge"));
  EXPECT_EQ(p.getInt("neg"), -5);
  EXPECT_EQ(p.getDouble("float"), 1000.0);
  EXPECT_FALSE(p.getInt("float"));
  EXPECT_FALSE(p.getStringList("mixed"));
  // A null is a stored value of no supported type: the key is there, but no getter returns it.
  EXPECT_TRUE(p.contains("null"));
  EXPECT_FALSE(p.getString("null"));
  EXPECT_FALSE(p.getString("obj"));
  // Keys of other shapes are kept through later writes.
  ASSERT_TRUE(p.setBool("new", true));
  // Six keys came from the planted file and one was added. A save writes the whole file, so
  // anything the store could not type would be lost if it were not carried along.
  EXPECT_EQ(FilePrefs(file()).keysWithPrefix("").size(), 7u);
}

TEST_F(FilePrefsTest, FailedDiskWriteLeavesThePreviousFileWhole) {
  FilePrefs p(file());
  ASSERT_TRUE(p.setString("token_flag", "old"));
  const std::string before = slurp(file());

  // A file-size limit makes the write of the temporary file fail half-way, as a full disk
  // would.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit tight = saved;
  // The limit leaves 8 bytes more than the present file, far too few for the 4096 characters
  // below. Only the soft limit is lowered, so it can be raised again without special rights.
  tight.rlim_cur = before.size() + 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  bool written = p.setString("big", std::string(4096, 'x'));
  // Restored before any check runs, because the limit covers every file this process writes, test
  // reports included.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(written);
  // The value is taken back in memory too, so what the store answers still matches the file on
  // disk.
  EXPECT_FALSE(p.contains("big"));
  EXPECT_EQ(slurp(file()), before);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"preferences.json"});
  EXPECT_TRUE(p.setString("big", "fits now"));
}

TEST_F(FilePrefsTest, UnreadableFileIsKeptAsideBeforeTheFirstWrite) {
  using namespace std::string_literals;
  // Only one complete JSON object in valid UTF-8 is accepted. The list holds a cut-off object,
  // other root values, bad bytes, an empty file and stray bytes before or after. The s suffix
  // keeps the bytes after the NUL, where a plain literal would end.
  const std::vector<std::string> broken = {"{\"a\": 1,",
                                           "[1, 2]",
                                           "\"text\"",
                                           "\xff\xfe{}",
                                           "",
                                           "{}\0{\"a\": 1}"s,  // anything after a NUL byte
                                           "\xEF\xBB\xBF{}",   // a byte-order mark
                                           std::string(65, '[') + std::string(65, ']')};
  for (const auto& content : broken) {
    SCOPED_TRACE(content);
    fs::remove_all(folder());
    fs::create_directories(folder());
    spit(file(), content);

    // Created before the store, since the warning is written while the constructor reads the file.
    Warnings warnings;
    FilePrefs p(file());
    EXPECT_TRUE(p.startedFromUnreadableFile());
    EXPECT_TRUE(p.keysWithPrefix("").empty());
    EXPECT_EQ(slurp(file()), content);  // reading alone changes nothing
    // Not silent: one warning that the file could not be read and is kept aside.
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_NE(warnings.lines[0].find("could not be read"), std::string::npos) << warnings.lines[0];
    EXPECT_NE(warnings.lines[0].find("kept aside"), std::string::npos) << warnings.lines[0];

    // The first save moves the broken file aside and only then writes a new one. From then on the
    // store counts as started from a good file, so a later save moves nothing.
    ASSERT_TRUE(p.setBool("fresh", true));
    EXPECT_FALSE(p.startedFromUnreadableFile());
    EXPECT_EQ(slurp(file() + ".corrupt"), content);
    EXPECT_EQ(FilePrefs(file()).getBool("fresh"), true);
    EXPECT_EQ(warnings.lines.size(), 1u) << "a good file and a save say nothing";
  }
  // Nor does a first start without any file.
  fs::remove_all(folder());
  Warnings warnings;
  FilePrefs fresh(file());
  EXPECT_FALSE(fresh.startedFromUnreadableFile());
  EXPECT_TRUE(warnings.lines.empty());
}

TEST_F(FilePrefsTest, UnreadableFileIsNeverReplacedWhenItCannotBeKept) {
  fs::create_directories(folder());
  spit(file(), "not json");
  // Something that rename cannot replace stands where each copy would go.
  for (const char* aside : {".corrupt", ".corrupt.1", ".corrupt.2"})
    fs::create_directories(file() + aside + "/inside");
  Warnings warnings;
  FilePrefs p(file());
  // A regular file cannot be renamed over a directory, nor a directory over one that is not empty,
  // so no copy can be made. The save is then refused, because going on would destroy the only copy
  // of the old content.
  EXPECT_FALSE(p.setInt("k", 1));
  EXPECT_FALSE(p.setInt("k", 2));
  EXPECT_FALSE(p.contains("k"));
  EXPECT_EQ(slurp(file()), "not json");
  EXPECT_EQ(warnings.starting("Preferences not saved"), 1u);  // said once, not at every save
}

TEST_F(FilePrefsTest, EachUnreadableFileIsKeptAndOnlyTheNewestThree) {
  fs::create_directories(folder());
  for (const char* broken : {"first {", "second {", "third {", "fourth {"}) {
    // Overwrites the good file left by the round before, so each new store starts from a broken
    // one again.
    spit(file(), broken);
    FilePrefs p(file());
    ASSERT_TRUE(p.setBool("fresh", true)) << broken;
  }
  // Each new copy takes the plain name and pushes the older ones down by one. After four rounds
  // the fourth, third and second remain, and the first has dropped off the end.
  EXPECT_EQ(slurp(file() + ".corrupt"), "fourth {");
  EXPECT_EQ(slurp(file() + ".corrupt.1"), "third {");
  EXPECT_EQ(slurp(file() + ".corrupt.2"), "second {");
  EXPECT_EQ(folderEntries(),
            (std::vector<std::string>{"preferences.json", "preferences.json.corrupt",
                                      "preferences.json.corrupt.1", "preferences.json.corrupt.2"}));
}

TEST_F(FilePrefsTest, DirectoryInPlaceOfTheFileIsMovedAsideBesideAnEarlierCopy) {
  fs::create_directories(file() + "/inside");
  spit(file() + ".corrupt", "earlier");
  FilePrefs p(file());
  EXPECT_TRUE(p.startedFromUnreadableFile());
  ASSERT_TRUE(p.setInt("k", 1));
  EXPECT_EQ(FilePrefs(file()).getInt("k"), 1);
  // The whole directory is moved with its content, while the earlier copy made room by moving to
  // the next name.
  EXPECT_TRUE(fs::is_directory(file() + ".corrupt/inside"));
  EXPECT_EQ(slurp(file() + ".corrupt.1"), "earlier");
}

// The file is read at start on the main loop: what is no plain file of a sane size there is
// taken as unreadable at once (kept aside at the first save, as a broken file is), and a
// pipe with no writer is never waited on.
TEST_F(FilePrefsTest, APipeADirectoryOrAHugeFileIsUnreadableWithoutWaiting) {
  // 16 MiB of JSON and one byte more.
  const std::string huge = R"({"k":")" + std::string((16u << 20) - 7, 'x') + R"("})";
  ASSERT_EQ(huge.size(), (16u << 20) + 1);
  // The type is what must later stand under the aside name, which shows that the thing itself was
  // moved and not copied or replaced.
  struct Row {
    const char* name;
    std::function<void(const std::string&)> put;
    mode_t type;
  };
  const Row rows[] = {
      {"pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       S_IFIFO},
      {"directory", [](const std::string& path) { fs::create_directories(path + "/inside"); },
       S_IFDIR},
      {"huge file", [&](const std::string& path) { spit(path, huge); }, S_IFREG},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    row.put(file());

    Warnings warnings;
    // Has to be running before the constructor opens the pipe; without it, a store that waited for
    // a writer would hang the whole test run instead of failing this check.
    vesk::testing::FifoWatchdog rescue(file(), std::chrono::seconds(5));
    FilePrefs p(file());
    EXPECT_FALSE(rescue.finish()) << "the start waited on the file";
    EXPECT_TRUE(p.startedFromUnreadableFile());
    EXPECT_TRUE(p.keysWithPrefix("").empty());
    EXPECT_EQ(warnings.starting("Preferences file could not be read"), 1u);

    ASSERT_TRUE(p.setBool("fresh", true));
    struct stat st {};
    // lstat looks at the name without opening it. Reading the moved pipe to compare its content
    // would wait for a writer.
    ASSERT_EQ(::lstat((file() + ".corrupt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, row.type);
    EXPECT_EQ(FilePrefs(file()).getBool("fresh"), true);
  }
}

// A preferences file that is a link (to a dotfiles folder, say) is read through it; a save
// puts a file of its own in place of the link and leaves the target alone.
TEST_F(FilePrefsTest, ALinkedFileIsReadThroughTheLink) {
  fs::create_directories(folder());
  const std::string target = dir_.path() + "/elsewhere.json";
  spit(target, R"({"k":"linked"})");
  fs::create_symlink(target, file());
  FilePrefs p(file());
  EXPECT_FALSE(p.startedFromUnreadableFile());
  EXPECT_EQ(p.getString("k"), "linked");
  ASSERT_TRUE(p.setString("k", "saved"));
  // The save renames a finished file over the name. A rename replaces the link itself and does not
  // follow it, so the target keeps its old text.
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(FilePrefs(file()).getString("k"), "saved");
  EXPECT_EQ(slurp(target), R"({"k":"linked"})");
}

TEST_F(FilePrefsTest, TemporariesOfAnUnfinishedWriteAreRemovedAtStart) {
  fs::create_directories(folder());
  spit(file(), R"({"k":"kept"})");
  // A write killed half-way, and names that are no temporaries of this file.
  for (const char* name : {"preferences.json.Ab3dE9", "preferences.json.zzzzzz"})
    spit(folder() + "/" + name, R"({"k":"hal)");
  // A temporary is the file name, a dot and exactly six letters or digits. These miss by another
  // base name, by five or seven characters, or by a hyphen or underscore among the six.
  const std::vector<std::string> others = {"other.json.Ab3dE9",        "preferences.json.Ab3dE",
                                           "preferences.json.Ab3dE9x", "preferences.json.corrupt",
                                           "preferences.json.tmp-12",  "preferences.json.a-b_c9"};
  for (const auto& name : others) spit(folder() + "/" + name, "x");
  // The name fits the pattern, but it is a directory, so the clean-up must leave it.
  fs::create_directories(folder() + "/preferences.json.QQQQQQ");

  FilePrefs p(file());
  EXPECT_EQ(p.getString("k"), "kept");
  std::vector<std::string> expected = others;
  expected.push_back("preferences.json");
  expected.push_back("preferences.json.QQQQQQ");
  // Sorted the same way as folderEntries, or the comparison would depend on the order of the list
  // above.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folderEntries(), expected);
}

TEST_F(FilePrefsTest, DefaultPathFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because a later setenv may make the pointer from getenv invalid.
  std::string keep = saved ? saved : "";
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(FilePrefs::defaultPath(), "/cfg/vesk-dovi/preferences.json");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the path falls back to
  // .config under HOME.
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(FilePrefs::defaultPath(), "/home/u/.config/vesk-dovi/preferences.json");
  setenv("HOME", home.c_str(), 1);
  // Unset and empty are different states, so a variable that was not there is removed again
  // instead of being set to an empty string.
  if (saved)
    setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST(AppPrefs, TestsCanPutTheirOwnStoreInPlace) {
  MemoryPrefs mine;
  overrideAppPrefs(&mine);
  EXPECT_TRUE(appPrefs().setInt("k", 7));
  EXPECT_EQ(mine.getInt("k"), 7);
  // The override is a plain pointer to a local object, so it must be cleared before that object
  // goes out of scope.
  overrideAppPrefs(nullptr);
  // The cast brings both sides to the same base type, so the comparison is between two addresses
  // of that type.
  EXPECT_NE(&appPrefs(), static_cast<Prefs*>(&mine));
}

}  // namespace
}  // namespace vesk
