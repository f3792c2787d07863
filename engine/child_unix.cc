#include "engine/child_unix.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vesk::engine {
namespace {

constexpr int kHighFd = 10;  // the child parks its stream ends here before placing them
constexpr std::size_t kStackBytes = 256 * 1024;

// Everything the child needs, prepared before the clone: the child shares our memory until it
// execs, so it may only call async-signal-safe functions and must not allocate.
struct Launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workDir = nullptr;
  int fds[3] = {-1, -1, -1};
  pid_t parent = 0;
  int error = 0;  // errno of the failed step, written by the child
};

[[noreturn]] void fail(Launch* launch) {
  launch->error = errno != 0 ? errno : EINVAL;
  _exit(127);
}

int childMain(void* arg) {
  auto* launch = static_cast<Launch*>(arg);
  // The root child must not outlive us; and if we died before the flag was set, stop here.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(launch);
  if (getppid() != launch->parent) fail(launch);
  // Stopping the child stops its group: nothing it starts may outlive it unseen.
  if (setpgid(0, 0) != 0) fail(launch);

  // Dispositions that we set (SIGPIPE ignored, handlers) are no business of the child.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    sigaction(s, &dfl, nullptr);
  }

  int parked[3];
  for (int i = 0; i < 3; ++i) {
    parked[i] = fcntl(launch->fds[i], F_DUPFD_CLOEXEC, kHighFd);
    if (parked[i] < 0) fail(launch);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(parked[i], i) < 0) fail(launch);
  }
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 16;
    for (int fd = 3; fd < max; ++fd) close(fd);
  }
  if (launch->workDir && chdir(launch->workDir) != 0) fail(launch);

  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(launch);
  execve(launch->program, launch->argv, launch->envp);
  fail(launch);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const ChildSpec& spec, std::string* error) {
  std::vector<std::string> argvText{spec.program};
  argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envText = spec.env;
  std::vector<char*> argv = pointers(argvText);
  std::vector<char*> envp = pointers(envText);

  Launch launch;
  launch.program = spec.program.c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  launch.workDir = spec.workDir.empty() ? nullptr : spec.workDir.c_str();
  launch.fds[0] = spec.stdinFd;
  launch.fds[1] = spec.stdoutFd;
  launch.fds[2] = spec.stderrFd;
  launch.parent = getpid();

  std::unique_ptr<char[]> stack(new char[kStackBytes]);
  // No handler of ours may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  pid_t pid = clone(childMain, stack.get() + kStackBytes,
                    CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &launch, &pidfd);
  int cloneErrno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  if (pid < 0) {
    if (error) *error = std::string("clone: ") + std::strerror(cloneErrno);
    return nullptr;
  }
  // With CLONE_VFORK we resume only once the child has exec'd or exited.
  if (launch.error != 0) {
    siginfo_t info;
    waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    close(pidfd);
    if (error) *error = std::strerror(launch.error);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pidfd));
}

ChildProcess::~ChildProcess() {
  if (!reaped_.load()) {
    signalGroup(SIGKILL);
    wait();
  }
  close(pidfd_);
}

bool ChildProcess::signalGroup(int signo) {
  std::lock_guard lock(reapMutex_);
  if (reaped_.load()) return false;
  return ::kill(-pid_, signo) == 0;
}

int ChildProcess::wait() {
  if (reaped_.load()) return status_;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // Seen ended but left unreaped, so its group's id stays ours for the kill below.
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  std::lock_guard lock(reapMutex_);
  // What the child left running in its group ends with it.
  ::kill(-pid_, SIGKILL);
  std::memset(&info, 0, sizeof info);
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0) {
    if (errno != EINTR) break;
  }
  if (info.si_code == CLD_EXITED) {
    status_ = W_EXITCODE(info.si_status, 0);
  } else {
    status_ = info.si_status & 0x7f;  // the terminating signal, as a wait status
  }
  reaped_.store(true);
  return status_;
}

}  // namespace vesk::engine
