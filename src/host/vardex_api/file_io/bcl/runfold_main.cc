// Entry of the runfold executable.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  // Only a first argument of --version is recognised; anything else, including no arguments,
  // prints the usage line and returns 0.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("runfold %s\n", RUNFOLD_SOFTWARE_VERSION);
    return 0;
  }
  std::printf("Usage: runfold --bcl-input-directory <dir> --output-directory <dir> [options]\n");
  return 0;
}
