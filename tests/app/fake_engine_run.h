// The fake engine for one test, run through the fake pkexec as a real child process: a scratch
// folder for its script and its log, handed to it through the environment it reads, and the
// pids it logged, so that no engine outlives the test.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vesk::test {

inline const std::string kFakePrograms = std::string(VESK_TEST_BINARY_DIR) + "/test-programs";
inline const std::string kFakePkexec = kFakePrograms + "/fake-pkexec";
inline const std::string kFakeEngine = kFakePrograms + "/fake-engine";

// Iterates the main loop until done() or until 20 s pass (nothing may hang the suite). It polls,
// because some conditions (a process gone) wake no source of the loop.
inline bool pollLoopUntil(const std::function<bool()>& done) {
  const gint64 guard = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > guard) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(1000);
  }
  return true;
}

class FakeEngineRun {
 public:
  ~FakeEngineRun() { end(); }

  // Makes the current test's folder (named after `prefix`, the pid and the test) and points
  // the fake engine at it.
  void begin(const std::string& prefix) {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           (prefix + "-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    g_setenv("VESK_FAKE_ENGINE_SCRIPT", (dir_ / "script").c_str(), TRUE);
    g_setenv("VESK_FAKE_ENGINE_LOG", (dir_ / "log").c_str(), TRUE);
    g_unsetenv("VESK_FAKE_PKEXEC_REFUSE");
    g_unsetenv("VESK_FAKE_PKEXEC_EXPECT");
  }

  // Kills every engine it logged, even one that ignored the terminate signal.
  void killEngines() const {
    if (dir_.empty()) return;
    for (int pid : pids()) {
      kill(pid, SIGKILL);
      pollLoopUntil([pid] { return kill(pid, 0) != 0; });
    }
  }

  // Kills the engines and removes the folder.
  void end() {
    killEngines();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  void script(const std::vector<std::string>& commands) const {
    std::ofstream out(dir_ / "script");
    for (const auto& c : commands) out << c << "\n";
  }

  const std::filesystem::path& folder() const { return dir_; }
  std::filesystem::path logPath() const { return dir_ / "log"; }

  // What the engine logged, its pid lines left out.
  std::vector<std::string> log() const { return lines(false); }

  std::vector<int> pids() const {
    std::vector<int> out;
    for (const auto& l : lines(true)) out.push_back(std::stoi(l.substr(4)));
    return out;
  }

 private:
  std::vector<std::string> lines(bool pidLines) const {
    std::ifstream in(dir_ / "log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
      if ((l.rfind("pid ", 0) == 0) == pidLines) out.push_back(l);
    }
    return out;
  }

  std::filesystem::path dir_;
};

}  // namespace vesk::test
