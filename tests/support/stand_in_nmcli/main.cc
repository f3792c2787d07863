// Answers `nmcli -g GENERAL.CON-UUID device show <interface>` as the test scripts it.
//
// VESK_STANDIN_NMCLI: switches, comma-separated: `exit=K` (exit status, after the answer),
//   `hang` (never answer or exit), `not-utf8` (answer bytes that are not UTF-8).
// VESK_STANDIN_NMCLI_ANSWER: the answer text (default: a connection UUID and a line feed).
// VESK_STANDIN_NMCLI_RECORD: a file that receives the arguments, one per line, and then
//   "pid " and this process's id.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(1, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::string record = env("VESK_STANDIN_NMCLI_RECORD"); !record.empty()) {
    if (FILE* f = std::fopen(record.c_str(), "w")) {
      for (const auto& a : args) std::fprintf(f, "%s\n", a.c_str());
      std::fprintf(f, "pid %d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
  if (args.size() != 5 || args[0] != "-g" || args[1] != "GENERAL.CON-UUID" || args[2] != "device" ||
      args[3] != "show") {
    std::fputs("Error: stand-in nmcli answers only '-g GENERAL.CON-UUID device show <if>'\n",
               stderr);
    return 2;
  }

  int exitCode = 0;
  bool hang = false;
  bool notUtf8 = false;
  std::string switches = env("VESK_STANDIN_NMCLI");
  size_t start = 0;
  while (start < switches.size()) {
    size_t end = switches.find(',', start);
    if (end == std::string::npos) end = switches.size();
    std::string item = switches.substr(start, end - start);
    if (item == "hang") {
      hang = true;
    } else if (item == "not-utf8") {
      notUtf8 = true;
    } else if (item.rfind("exit=", 0) == 0) {
      exitCode = std::atoi(item.c_str() + 5);
    } else if (!item.empty()) {
      std::fprintf(stderr, "stand-in nmcli: unknown switch %s\n", item.c_str());
      return 2;
    }
    start = end + 1;
  }
  if (hang) {
    // The caller kills us when its time limit passes.
    for (;;) pause();
  }
  // Some noise on standard error, which the caller must not read as the answer.
  std::fputs("stand-in nmcli\n", stderr);
  if (notUtf8) {
    writeAll("\xff\xfe\xfd\n");
  } else if (const char* answer = std::getenv("VESK_STANDIN_NMCLI_ANSWER")) {
    writeAll(answer);
  } else {
    writeAll("7d3e5f0a-1b2c-4d5e-8f90-a1b2c3d4e5f6\n");
  }
  return exitCode;
}
