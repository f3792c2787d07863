// A stand-in for the privilege prompt: exactly one argument, an absolute program path, which
// it runs in its own place with no further arguments.
//   VESK_FAKE_PKEXEC_EXPECT  when set, the one argument must equal it
//   VESK_FAKE_PKEXEC_REFUSE  "126": the prompt was dismissed, nothing runs
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "fake pkexec: exactly one absolute program path expected\n");
    return 127;
  }
  if (const char* expect = std::getenv("VESK_FAKE_PKEXEC_EXPECT");
      expect && std::strcmp(expect, argv[1]) != 0) {
    std::fprintf(stderr, "fake pkexec: unexpected program %s\n", argv[1]);
    return 127;
  }
  if (const char* refuse = std::getenv("VESK_FAKE_PKEXEC_REFUSE");
      refuse && std::strcmp(refuse, "126") == 0) {
    return 126;
  }
  char* args[] = {argv[1], nullptr};
  execv(argv[1], args);
  return 127;
}
