#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <string>
#include <vector>

namespace {

const std::string kEngine = std::string(VESK_TEST_BUNDLE_DIR) + "/runtime/vesk-engine";

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal when killed
};

// Starts the engine with the given arguments, writes the input (and closes it unless told to
// keep it open until the engine ends), and collects everything it writes.
constexpr int kNoNamespace = 99;

Outcome runEngine(const std::vector<std::string>& args, const std::string& input,
                  int pendingSignal = 0, bool keepInputOpen = false, bool closeOutput = false,
                  bool isolate = false) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::vector<char*> argv{const_cast<char*>(kEngine.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Blocked (inherited) and sent to the process, so it stays pending across exec until the
    // engine takes it.
    if (pendingSignal) kill(getpid(), pendingSignal);
    // A valid request makes the released engine look for the service: keep that off the host's
    // network in a namespace of its own.
    if (isolate && unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (closeOutput) close(out[0]);
  // The engine ignores SIGPIPE; this process must not die of a closed input either.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    [[maybe_unused]] ssize_t n = write(in[1], input.data(), input.size());
  }
  if (!keepInputOpen) close(in[1]);
  Outcome o;
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
    close(fd);
  };
  if (!closeOutput) drain(out[0], o.out);
  drain(err[0], o.err);
  int status = 0;
  waitpid(pid, &status, 0);
  if (keepInputOpen) close(in[1]);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

const char* kDisconnected = "{\"state\":\"disconnected\"}\n";
const char* kRequestError = "{\"reason\":\"request\",\"state\":\"error\"}\n";

TEST(EngineProgram, AnyArgumentEndsWithStatusTwoAndNoOutput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"x"}, std::vector<std::string>{""},
        std::vector<std::string>{"run", "-v"}}) {
    Outcome o = runEngine(args, "{\"token\":\"a.b.c\"}\n");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST(EngineProgram, EveryRunEndsWithDisconnectedAndStatusZero) {
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {"end of input before any request", "", kDisconnected},
      {"key outside the record", "{\"token\":\"a.b.c\",\"adaptive\":true,\"mode\":\"x\"}\n",
       std::string(kRequestError) + kDisconnected},
      {"over-long line", std::string(81920, ' ') + "\n",
       std::string(kRequestError) + kDisconnected},
  };
  for (const auto& c : cases) {
    Outcome o = runEngine({}, c.input);
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, "") << c.name;
  }
}

TEST(EngineProgram, EndingSignalsEndTheRunLikeTheEndOfInput) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Outcome o = runEngine({}, "", sig, /*keepInputOpen=*/true);
    EXPECT_EQ(o.status, 0) << strsignal(sig);
    EXPECT_EQ(o.out, kDisconnected) << strsignal(sig);
  }
}

TEST(EngineProgram, OutputGoneIsNoCrash) {
  Outcome o = runEngine({}, "{\"token\":\"a.b.c\"}\n", 0, false, /*closeOutput=*/true,
                        /*isolate=*/true);
  if (o.status == kNoNamespace) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
}

}  // namespace
