// The engine child on the GLib loop, with a shell script in its place: real processes and pipes.

#include <glib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fake_engine_run.h"
#include "features/android_auto/connection/engine_process.h"

namespace vesk {
namespace {

TEST(EngineProcess, AProcessLeftHoldingTheOutputDoesNotHoldBackTheExit) {
  const std::filesystem::path pidFile = std::filesystem::path(::testing::TempDir()) /
                                        ("engine-process-left-" + std::to_string(getpid()));
  // The last line comes without its line feed: it still counts.
  const std::string script = "sleep 300 & echo $! > " + pidFile.string() +
                             "; printf '{\"state\":\"connected\"}\\n{\"state\":\"disconnected\"}'"
                             "; exit 3";
  auto proc = EngineProcess::spawn({"/bin/sh", "-c", script});
  std::vector<std::string> lines;
  bool failed = false;
  std::optional<int> status;
  proc->listen({.line = [&](std::string l) { lines.push_back(std::move(l)); },
                .outputFailed = [&] { failed = true; },
                .exited = [&](int s) { status = s; }});
  EXPECT_TRUE(test::pollLoopUntil([&] { return status.has_value(); }));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"({"state":"connected"})", R"({"state":"disconnected"})"}));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(proc->exited());

  std::ifstream in(pidFile);
  pid_t left = 0;
  in >> left;
  if (left > 0) kill(left, SIGKILL);
  std::filesystem::remove(pidFile);
}

}  // namespace
}  // namespace vesk
