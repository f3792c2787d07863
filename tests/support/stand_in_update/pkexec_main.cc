// A pkexec for the update tests. It appends its arguments (one per line, then "--") to
// VESK_FAKE_PKEXEC_LOG. With VESK_FAKE_PKEXEC_EXIT set it ends with that status, as the real
// one does when the prompt is dismissed (126) or the user is not allowed (127). Otherwise it
// accepts exactly one program, VESK_FAKE_PKEXEC_PROGRAM, with one argument, and runs
// VESK_FAKE_PKEXEC_RUN in its place with that argument.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("VESK_FAKE_PKEXEC_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fprintf(f, "--\n");
      std::fclose(f);
    }
  }
  if (const char* status = std::getenv("VESK_FAKE_PKEXEC_EXIT")) return std::atoi(status);
  const char* program = std::getenv("VESK_FAKE_PKEXEC_PROGRAM");
  const char* run = std::getenv("VESK_FAKE_PKEXEC_RUN");
  if (!program || !run || argc != 3 || std::strcmp(argv[1], program) != 0) return 127;
  char* args[] = {const_cast<char*>(run), argv[2], nullptr};
  execv(run, args);
  return 127;
}
