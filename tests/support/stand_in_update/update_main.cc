// The update program's stand-in: appends each argument as one line to the file named by
// VESK_STAND_IN_UPDATE_LOG and exits with VESK_STAND_IN_UPDATE_EXIT (default 0). The real
// program verifies and installs the package; the app only relies on the call and the status.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("VESK_STAND_IN_UPDATE_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fclose(f);
    }
  }
  const char* status = std::getenv("VESK_STAND_IN_UPDATE_EXIT");
  return status ? std::atoi(status) : 0;
}
