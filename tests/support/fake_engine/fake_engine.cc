// A fake engine for the VPN controller's tests. It follows a script, one command per line, from
// the file named by VESK_FAKE_ENGINE_SCRIPT, and logs what it reads to VESK_FAKE_ENGINE_LOG:
//   read             one line of input ("line <text>", or "eof")
//   drain            every line until the end of input, then "eof"
//   out <text>       writes the text and a line feed
//   raw <hex>        writes the bytes as given
//   wait-usr1 <ms>   waits for SIGUSR1, at most ms
//   ignore-term      ignores the terminate signal from now on
//   park             waits until a signal ends it
//   exit <n>         ends with status n (the end of the script ends with 0)
// The log starts with "pid <n>".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

FILE* logFile = nullptr;

void note(const std::string& text) {
  if (!logFile) return;
  std::fprintf(logFile, "%s\n", text.c_str());
  std::fflush(logFile);
}

// One line of standard input without its line feed; false at the end of input.
bool readLine(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
  }
}

void writeAll(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::exit(3);
    at += static_cast<size_t>(n);
  }
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);

  if (const char* path = std::getenv("VESK_FAKE_ENGINE_LOG")) logFile = std::fopen(path, "a");
  note("pid " + std::to_string(getpid()));
  const char* scriptPath = std::getenv("VESK_FAKE_ENGINE_SCRIPT");
  if (!scriptPath) return 2;
  std::ifstream script(scriptPath);
  std::string command;
  while (std::getline(script, command)) {
    const size_t space = command.find(' ');
    const std::string verb = command.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : command.substr(space + 1);
    std::string line;
    if (verb == "read") {
      note(readLine(line) ? "line " + line : "eof");
    } else if (verb == "drain") {
      while (readLine(line)) note("line " + line);
      note("eof");
    } else if (verb == "out") {
      writeAll(arg + "\n");
    } else if (verb == "raw") {
      writeAll(fromHex(arg));
    } else if (verb == "wait-usr1") {
      const long ms = std::atol(arg.c_str());
      timespec limit{ms / 1000, (ms % 1000) * 1000000};
      note(sigtimedwait(&usr1, nullptr, &limit) == SIGUSR1 ? "usr1" : "no usr1");
    } else if (verb == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (verb == "park") {
      for (;;) pause();
    } else if (verb == "exit") {
      return std::atoi(arg.c_str());
    }
  }
  return 0;
}
