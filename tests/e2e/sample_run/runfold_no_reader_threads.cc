// The runfold program whose cycle readers cannot start, as when a job's
// thread or memory limit has been reached: every reader start fails the way
// a thread start without resources does. Everything else is the program's
// own entry, compiled here under another name.
#include <cerrno>
#include <system_error>

#include "vardex_api/file_io/io_file_reader.h"

#define main RunfoldProgramMain
#include "vardex_api/file_io/bcl/entry/runfold_main.cc"
#undef main

int main(int argc, char** argv) {
  IoFileReader::SetStartHookForTesting(
      [] { throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread"); });
  return RunfoldProgramMain(argc, argv);
}
