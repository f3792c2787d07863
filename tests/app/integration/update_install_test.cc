// The installer with the real programs: in a mount namespace of the test's own, a fake
// pkexec is mounted over /usr/bin/pkexec; it runs the update program's stand-in in place of
// the real one. The exit comes on virtual time.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/hash.h"
#include "core/async/block_on.h"
#include "core/async/scheduler.h"
#include "features/update/update_installer.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;

// The build supplies the folder as a macro; the two programs named below have to be built before
// these tests can run.
const std::string kPrograms = std::string(VESK_TEST_BINARY_DIR) + "/test-programs";
const std::string kFakePkexec = kPrograms + "/vesk_update_pkexec";
const std::string kStandIn = kPrograms + "/vesk_stand_in_update";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/vesk-update-install-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    updates_ = dir_ / "cache" / "vesk-dovi" / "updates";
    fs::create_directories(updates_);
    ::chmod(updates_.c_str(), 0700);
    package_ = updates_ / "eeeeeeeeeeeeeeee-Vesk-Dovi_amd64.deb";
    bytes_ = std::string(70'000, 'k');
    std::ofstream(package_, std::ios::binary) << bytes_;
    ::chmod(package_.c_str(), 0600);
    // The size has to equal the length of bytes_, and the checksum is taken from the same bytes.
    file_ = UpdateFile{"Vesk-Dovi_amd64.deb", sha256Hex(bytes_), 70'000};

    // Opened before unshare(), because afterwards this path names the new namespace and there
    // would be no way back for TearDown().
    homeNs_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (homeNs_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "no mount namespace here";
    }
    moved_ = true;
    // The mounts are made private first, so the bind mount over pkexec does not spread to the rest
    // of the system. Reversing the two could replace pkexec outside the test.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(kFakePkexec.c_str(), "/usr/bin/pkexec", nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot mount over /usr/bin/pkexec here";
    }
    ::setenv("VESK_FAKE_PKEXEC_LOG", (dir_ / "pkexec.log").c_str(), 1);
    ::setenv("VESK_FAKE_PKEXEC_PROGRAM", "/usr/lib/vesk-sarn/runtime/vesk-update", 1);
    ::setenv("VESK_FAKE_PKEXEC_RUN", kStandIn.c_str(), 1);
    ::setenv("VESK_STAND_IN_UPDATE_LOG", (dir_ / "update.log").c_str(), 1);
  }

  void TearDown() override {
    // The environment belongs to the whole process, so the names that single tests set are cleared
    // here as well. TearDown() also runs after a skip in SetUp(), and unsetting a missing name
    // does no harm.
    for (const char* name :
         {"VESK_FAKE_PKEXEC_LOG", "VESK_FAKE_PKEXEC_PROGRAM", "VESK_FAKE_PKEXEC_RUN",
          "VESK_FAKE_PKEXEC_EXIT", "VESK_STAND_IN_UPDATE_LOG", "VESK_STAND_IN_UPDATE_EXIT"}) {
      ::unsetenv(name);
    }
    // Going back needs the descriptor, so it is closed after this. The fake pkexec's mount stays
    // behind in the namespace being left.
    if (moved_) ::setns(homeNs_, CLONE_NEWNS);
    if (homeNs_ >= 0) ::close(homeNs_);
    fs::remove_all(dir_);
  }

  // The installer with the real programs, relaunching `launcher`, ending on virtual time.
  LinuxUpdateInstaller installer(std::string launcher = "/usr/lib/vesk-sarn/vesk-sarn",
                                 bool realRelaunch = false) {
    LinuxUpdateInstaller::Ports ports;
    // The exit waits on this clock, so it happens when a test advances it and no real time passes.
    ports.scheduler = &clock_;
    ports.updatesDir = updates_;
    ports.launcher = std::move(launcher);
    // With realRelaunch the port keeps its default and a real process is started. Otherwise the
    // command line is recorded and reported as started.
    if (!realRelaunch) {
      ports.startDetached = [this](const std::vector<std::string>& argv) {
        relaunches_.push_back(argv);
        return true;
      };
    }
    ports.exitApp = [this] { ++exits_; };
    return LinuxUpdateInstaller(std::move(ports));
  }

  InstallResult install(LinuxUpdateInstaller installer) {
    // The installer is a parameter by value, so it lives until blockOn() has the result.
    return blockOn(installer.install({package_, file_}));
  }

  std::string pkexecLog() const { return readAll(dir_ / "pkexec.log"); }
  std::string updateLog() const { return readAll(dir_ / "update.log"); }

  VirtualScheduler clock_;
  fs::path dir_;
  fs::path updates_;
  fs::path package_;
  std::string bytes_;
  UpdateFile file_;
  int homeNs_ = -1;
  bool moved_ = false;
  std::vector<std::vector<std::string>> relaunches_;
  int exits_ = 0;
};

TEST_F(UpdateInstallTest, ExitStatusTable) {
  struct Row {
    const char* name;
    const char* pkexecExit;  // null: pkexec runs the program
    const char* programExit;
    InstallResult result;
    bool programRan;
  };
  const Row rows[] = {
      {"installed", nullptr, "0", InstallResult::started, true},
      {"the program failed", nullptr, "1", InstallResult::failed, true},
      {"the prompt was dismissed", "126", nullptr, InstallResult::cancelled, false},
      {"not authorised", "127", nullptr, InstallResult::cancelled, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Both logs go before each row. A program that does not run then leaves no file, which reads
    // as an empty string.
    fs::remove(dir_ / "pkexec.log");
    fs::remove(dir_ / "update.log");
    relaunches_.clear();
    exits_ = 0;
    // The variable has to be removed for a null entry, since a value such as "126" would otherwise
    // last into later rows.
    if (r.pkexecExit) {
      ::setenv("VESK_FAKE_PKEXEC_EXIT", r.pkexecExit, 1);
    } else {
      ::unsetenv("VESK_FAKE_PKEXEC_EXIT");
    }
    ::setenv("VESK_STAND_IN_UPDATE_EXIT", r.programExit ? r.programExit : "0", 1);

    EXPECT_EQ(install(installer()), r.result);

    // Exactly two arguments reach pkexec: the update program and the package's path.
    EXPECT_EQ(pkexecLog(),
              "/usr/lib/vesk-sarn/runtime/vesk-update\n" + package_.string() + "\n--\n");
    EXPECT_EQ(updateLog(), r.programRan ? package_.string() + "\n" : "");
    const bool started = r.result == InstallResult::started;
    EXPECT_EQ(relaunches_.size(), started ? 1u : 0u);
    // Stopping at 299 and then adding 1 pins the exit to exactly 300 on the clock. After a failed
    // or cancelled install the same wait must bring no exit.
    clock_.advance(299);
    EXPECT_EQ(exits_, 0);
    clock_.advance(1);
    EXPECT_EQ(exits_, started ? 1 : 0);
  }
}

TEST_F(UpdateInstallTest, TheRelaunchShellAndTheExit) {
  EXPECT_EQ(install(installer()), InstallResult::started);
  // With sh -c, the first argument after the script becomes $0. The launcher's path thus stays out
  // of the script text and needs no quoting of its own, and exec replaces the shell with it.
  EXPECT_EQ(relaunches_,
            (std::vector<std::vector<std::string>>{
                {"/bin/sh", "-c", "sleep 2; exec \"$0\"", "/usr/lib/vesk-sarn/vesk-sarn"}}));
  clock_.advance(299);
  EXPECT_EQ(exits_, 0);
  clock_.advance(1);
  EXPECT_EQ(exits_, 1);
}

TEST_F(UpdateInstallTest, ARefusedPackageNeverReachesPkexec) {
  struct Row {
    const char* name;
    std::function<void()> spoil;
  };
  const fs::path elsewhere = dir_ / "elsewhere.deb";
  // Each row leaves a single thing wrong. The link leads to a copy with the right bytes, so the
  // checksum could not tell; the rewritten file keeps its 70,000 bytes, so the size could not
  // tell.
  const Row rows[] = {
      {"swapped for a link to a verified copy",
       [&] {
         fs::copy_file(package_, elsewhere);
         fs::remove(package_);
         fs::create_symlink(elsewhere, package_);
       }},
      {"changed after the check",
       [&] { std::ofstream(package_, std::ios::binary) << std::string(70'000, 'z'); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(elsewhere);
    // After the first row the package is a link, and writing without removing it would go through
    // to the other path.
    fs::remove(package_);
    std::ofstream(package_, std::ios::binary) << bytes_;
    ::chmod(package_.c_str(), 0600);
    r.spoil();

    EXPECT_EQ(install(installer()), InstallResult::failed);
    // The log is not cleared between rows, so a pkexec run in either one would show here.
    EXPECT_EQ(pkexecLog(), "");
  }
}

// The relaunch for real: the detached shell waits its 2 s and then becomes the launcher it was
// given, here a script that says so through a pipe the test reads.
TEST_F(UpdateInstallTest, TheDetachedShellBecomesTheLauncher) {
  const fs::path fifo = dir_ / "relaunched";
  const fs::path launcher = dir_ / "launcher.sh";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script reports its argument count, so "relaunched 0" shows that the shell passed the
  // launcher no arguments.
  std::ofstream(launcher) << "#!/bin/sh\necho \"relaunched $#\" > '" << fifo.string() << "'\n";
  ::chmod(launcher.c_str(), 0700);
  // The read end is opened before the install so that the script's write finds a reader. Without
  // O_NONBLOCK this open would wait for a writer that does not exist yet.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  EXPECT_EQ(install(installer(launcher.string(), /*realRelaunch=*/true)), InstallResult::started);

  pollfd pfd{reader, POLLIN, 0};
  // The limit of 20 s leaves ample room over the shell's 2 s sleep, yet ends the test if the
  // launcher does not start.
  ASSERT_EQ(::poll(&pfd, 1, 20'000), 1);
  char buffer[64] = {0};
  ssize_t n = ::read(reader, buffer, sizeof buffer - 1);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "relaunched 0\n");
}

}  // namespace
}  // namespace vesk::update
