/*
 * Picks one of three runs by comparing the whole argument list, so an extra, missing or reordered
 * argument leads to the usage line and exit code 2; otherwise the chosen run's result becomes the
 * exit code.
 */
#include <csignal>
#include <string_view>
#include <vector>

#include "io.h"
#include "runs.h"

int main(int argc, char** argv, char** envp) {
  // A reader that goes away must not kill us mid-line; writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  using Args = std::vector<std::string_view>;
  if (args == Args{"run", "-c", "stdin:"}) return vesk::standin::RunServiceTunnel();
  if (args == Args{"run", "-format", "json", "-config", "stdin:"}) {
    return vesk::standin::RunVpnTunnel(argc, argv, envp);
  }
  if (args == Args{"vesk-dovi-probe"}) return vesk::standin::RunProbe();
  vesk::standin::WriteLine(2,
                           "usage: xray run -c stdin: | run -format json -config stdin: | "
                           "vesk-dovi-probe");
  return 2;
}
