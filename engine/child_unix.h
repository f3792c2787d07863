// A child program started the way a root process must start one: a vfork-style clone that
// binds the child's life to the starting thread (parent-death signal), puts it in a process
// group of its own (so whatever it starts is stopped with it), gives it default signal
// dispositions and an empty signal mask, closes every descriptor but its three streams, and
// hands back a pidfd. Signals go to the group only while the child is not yet reaped: until
// then its pid, and with it the group's id, cannot be anyone else's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::engine {

struct ChildSpec {
  std::string program;            // absolute path, also argv[0]
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // the whole environment
  std::string workDir;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
};

class ChildProcess {
 public:
  // The started child, or nullptr with the reason in *error. The caller keeps its ends of the
  // streams; the child's ends may be closed once this returns.
  static std::unique_ptr<ChildProcess> start(const ChildSpec& spec, std::string* error);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // Signals the child's whole process group. False when the child has already been reaped or
  // the signal could not be sent.
  bool signalGroup(int signo);
  // Blocks until the child ends, kills what is left of its group, and reaps it; gives the wait
  // status. Call from one thread.
  int wait();
  bool reaped() const { return reaped_.load(); }

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  pid_t pid_;
  int pidfd_;
  std::mutex reapMutex_;  // a group signal and the reaping never overlap
  std::atomic<bool> reaped_{false};
  int status_ = 0;
};

}  // namespace vesk::engine
