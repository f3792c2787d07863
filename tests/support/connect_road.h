// The system side of the connect road, for tests that run it end to end: the test runs itself
// again in a private network and mount namespace, and there /usr/bin/pkexec is a small fake
// that checks its one argument and runs it, the install root holds the engine of the test
// build and the stand-in core, and the engine's built-in CA file is covered by the test's CA.
// Nothing of it reaches the host: the mounts and the network end with the namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_pki.h"

namespace vesk::testing {

// The auto profile both ends of the road are tested with: one VLESS route "nl-1" for the
// stand-in core, whose script writes a statistics line every `statsIntervalMs`.
nlohmann::json standInProfile(const std::string& runtime, int statsIntervalMs);

// The exit status of a namespace run that found namespaces, mounts or TUN not allowed.
inline constexpr int kNamespaceSkipStatus = 99;

struct NamespaceRun {
  enum class Result { passed, failed, skipped, signalled, hung, notStarted };
  Result result = Result::notStarted;
  // The exit status (failed) or the signal (signalled).
  int code = 0;
};

// Runs the current test again, alone, in a fresh network and mount namespace of a child
// process, with the environment variable `marker` set there; waits at most `bound` (a guard
// against a hang, never a measure of speed). The child's scratch folder named
// `scratchPrefix` and its pid (see ConnectRoad) is removed afterwards.
NamespaceRun rerunInPrivateNamespaces(const std::string& marker, const std::string& scratchPrefix,
                                      std::chrono::seconds bound);

// Inside the namespaces: ends the run with kNamespaceSkipStatus, saying why on stderr.
[[noreturn]] void skipInside(const std::string& why);

// What goes under the install root, from the build tree.
struct RoadPrograms {
  std::string engine;        // the engine's test build
  std::string core;          // the stand-in core
  std::string pkexec;        // the fake pkexec
  std::string engineCaFile;  // the CA file the engine's test build trusts
};

class ConnectRoad {
 public:
  // Makes the mounts of this namespace private, checks TUN, brings the loopback interface up,
  // becomes the subreaper of everything it starts and mounts a scratch folder (named
  // `scratchPrefix` and this process's id). Skips the run where any of it is not allowed.
  explicit ConnectRoad(const std::string& scratchPrefix);
  ConnectRoad(const ConnectRoad&) = delete;
  ConnectRoad& operator=(const ConnectRoad&) = delete;

  const std::filesystem::path& scratch() const { return scratch_; }
  const TestCa& ca() const { return ca_; }

  // Lays out /usr/lib/vesk-sarn/runtime (engine and core), binds the fake pkexec over
  // /usr/bin/pkexec and covers the engine's CA file with the test CA. The fake pkexec is told
  // the one program it may run. Gives an error text, empty on success.
  std::string install(const RoadPrograms& programs);

  // Covers the file `target` with one holding `content`, in this namespace only. Gives an
  // error text, empty on success.
  std::string cover(const std::filesystem::path& target, const std::string& content);

 private:
  std::filesystem::path scratch_;
  TestCa ca_;
  int covered_ = 0;
};

// Processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent);
// Every live process below `root` (children, their children, ...; zombies are ended).
std::vector<pid_t> descendantsOf(pid_t root);
// The process's short name (as in /proc/<pid>/comm), empty once it is gone.
std::string processName(pid_t pid);

}  // namespace vesk::testing
