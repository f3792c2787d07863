/*
 * Runs a test a second time in a child with mount and network namespaces of its own, and prepares
 * the file system that the child sees. The outer run calls rerunInPrivateNamespaces; the inner one
 * makes a ConnectRoad, then calls install() and, for more files, cover(). Inside, a missing
 * privilege or device ends the child with the skip status, which the outer run turns into a
 * result. The process helpers at the end read /proc to list what a process has started.
 */
#include "support/connect_road.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/netns.h"
#include "support/proc_stat.h"

namespace vesk::testing {

nlohmann::json standInProfile(const std::string& runtime, int statsIntervalMs) {
  using nlohmann::json;
  // The json library reads a list of string-keyed pairs as an object, so the extra braces around
  // the single rule are what make "rules" an array.
  return {{"outbounds",
           {{{"tag", "nl-1"}, {"protocol", "vless"}, {"settings", json::object()}},
            {{"tag", "standin-script"},
             {"protocol", "freedom"},
             {"settings", {{"statsIntervalMs", statsIntervalMs}}}}}},
          {"routing", {{"rules", {{{"type", "field"}, {"outboundTag", "nl-1"}}}}}},
          {"inbounds", json::array()},
          {"dns", {{"servers", {"1.1.1.1"}}}},
          {"meta", {{"veskRouteRevision", "aaaaaaaaaaaaaaaaaaaaaaaa"}, {"veskRuntime", runtime}}}};
}
namespace {

namespace fs = std::filesystem;

const char kInstallRoot[] = "/usr/lib/vesk-sarn";

// Reads errno, so it must come right after the call that failed.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// Must be called from a running test, whose name becomes the child's filter. The child runs the
// same test body, so that body has to check for the marker variable, or it would fork again.
NamespaceRun rerunInPrivateNamespaces(const std::string& marker, const std::string& scratchPrefix,
                                      std::chrono::seconds bound) {
  NamespaceRun run;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                             nullptr};
  // Everything the child needs is made before the fork: it only enters the namespaces and
  // runs this test again.
  const std::string entry = marker + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // After the fork the child leaves only by execve or _exit, so the parent's exit handlers and
    // copied output buffers are not run or flushed twice.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(kNamespaceSkipStatus);
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(127);
  }
  if (child < 0) return run;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  pollfd pfd{pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process ends, so poll waits with a limit: a bound of 60 s
  // gives 60000 ms. Without a pidfd the child counts as not ended.
  const bool ended = pidfd >= 0 && poll(&pfd, 1, static_cast<int>(bound.count() * 1000)) > 0;
  // Killed before waitpid, which would otherwise block on a hung child.
  if (!ended) kill(child, SIGKILL);
  if (pidfd >= 0) close(pidfd);
  int status = 0;
  waitpid(child, &status, 0);
  // The folder the child mounted its scratch on (gone with its namespace, but the empty folder
  // itself is on the host).
  std::error_code ignored;
  // The exec keeps the process id, so this is the name that the ConnectRoad constructor built from
  // getpid(), provided both got the same prefix: "road-" and process 4711 give "road-4711".
  fs::remove_all(fs::path(::testing::TempDir()) / (scratchPrefix + std::to_string(child)), ignored);
  // Checked first, because a child killed above also looks signalled.
  if (!ended) {
    run.result = NamespaceRun::Result::hung;
  } else if (WIFSIGNALED(status)) {
    run.result = NamespaceRun::Result::signalled;
    run.code = WTERMSIG(status);
  } else if (WEXITSTATUS(status) == kNamespaceSkipStatus) {
    run.result = NamespaceRun::Result::skipped;
  } else {
    // A failed execve arrives here as 127 and counts as a failure.
    run.code = WEXITSTATUS(status);
    run.result = run.code == 0 ? NamespaceRun::Result::passed : NamespaceRun::Result::failed;
  }
  return run;
}

// Ends the whole process, so it belongs in the child only. Callers rely on it not returning and go
// on as if their step had succeeded.
void skipInside(const std::string& why) {
  std::fprintf(stderr, "skipped: %s\n", why.c_str());
  std::fflush(stderr);
  std::exit(kNamespaceSkipStatus);
}

ConnectRoad::ConnectRoad(const std::string& scratchPrefix) {
  // A new mount namespace can still pass mounts on to the host where "/" is shared. Making the
  // tree private has to come before the other mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    skipInside(failed("private mounts"));
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) skipInside(failed("/dev/net/tun"));
  if (!bringUpLoopback()) skipInside("the loopback interface cannot be brought up");
  // Descendants whose parent ends are handed to this process, so they remain findable below it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  scratch_ = fs::path(::testing::TempDir()) / (scratchPrefix + std::to_string(getpid()));
  fs::create_directories(scratch_);
  if (mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    skipInside(failed("a scratch file system"));
  }
}

// Returns an empty string on success and the reason otherwise; only a refused overlay skips the
// test.
std::string ConnectRoad::install(const RoadPrograms& programs) {
  // overlayfs needs its upper and work folders on the same file system, here the scratch tmpfs.
  fs::create_directories(scratch_ / "upper");
  fs::create_directories(scratch_ / "work");
  // The install root appears under /usr/lib in this namespace only.
  const std::string layers = "lowerdir=/usr/lib,upperdir=" + (scratch_ / "upper").string() +
                             ",workdir=" + (scratch_ / "work").string();
  // From here on, writes below /usr/lib land in the upper folder, so the copies below must come
  // after this mount.
  if (mount("overlay", "/usr/lib", "overlay", 0, layers.c_str()) != 0) {
    skipInside(failed("an overlay on /usr/lib"));
  }
  const fs::path runtime = fs::path(kInstallRoot) / "runtime";
  std::error_code ec;
  fs::create_directories(runtime, ec);
  if (ec) return "install root: " + ec.message();
  fs::copy_file(programs.engine, runtime / "vesk-engine", fs::copy_options::overwrite_existing, ec);
  if (ec) return "engine: " + ec.message();
  fs::copy_file(programs.core, runtime / "xray", fs::copy_options::overwrite_existing, ec);
  if (ec) return "core: " + ec.message();
  // A bind mount needs an existing target, so pkexec must be present on the host.
  if (mount(programs.pkexec.c_str(), "/usr/bin/pkexec", nullptr, MS_BIND, nullptr) != 0) {
    return failed("/usr/bin/pkexec");
  }
  g_setenv("VESK_FAKE_PKEXEC_EXPECT", (runtime / "vesk-engine").c_str(), TRUE);
  return cover(programs.engineCaFile, ca_.certPem());
}

// Hides target behind a new file with the given content; the target itself is not written and must
// exist. The counter gives each call its own source file, since earlier ones are still mounted.
std::string ConnectRoad::cover(const fs::path& target, const std::string& content) {
  const fs::path file = scratch_ / ("covered-" + std::to_string(++covered_));
  {
    std::ofstream out(file, std::ios::binary);
    out << content;
    if (!out) return "cannot write " + file.string();
  }
  // Set explicitly so that the umask cannot keep processes of other users from reading the file.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return failed("cover " + target.string());
  }
  return {};
}

namespace {

// Children of `parent`, with their states ('Z' for a zombie).
std::vector<std::pair<pid_t, char>> childStates(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  for (pid_t pid : processIds()) {
    auto stat = processStat(pid);
    // A process may end between the listing and this read, and then has no stat.
    if (stat && stat->parent == parent) out.emplace_back(pid, stat->state);
  }
  return out;
}

}  // namespace

// Direct children only, zombies included, unlike descendantsOf.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& [pid, state] : childStates(parent)) out.push_back(pid);
  return out;
}

std::vector<pid_t> descendantsOf(pid_t root) {
  std::vector<pid_t> out;
  for (const auto& [pid, state] : childStates(root)) {
    if (state != 'Z') out.push_back(pid);
  }
  // The list grows while it is walked, which reaches each level in turn: if 10 started 11 and 11
  // started 12, the list for 10 is first 11, then 11 and 12. An index stays valid when push_back
  // moves the storage.
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, state] : childStates(out[i])) {
      if (state != 'Z') out.push_back(pid);
    }
  }
  return out;
}

// The kernel cuts this name to 15 characters. It is empty if the process is gone.
std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace vesk::testing
