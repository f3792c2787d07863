// The ending signals are blocked before any thread starts, so a signal sent to this process
// waits for the watcher under test instead of ending the test run; programs started from here
// inherit the mask, which keeps a signal sent before their start pending for them.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
