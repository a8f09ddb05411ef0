// Running external tools without a shell.
//
// The program is started with posix_spawn from an argument vector (argv[0]
// is searched in PATH when it holds no "/"), so no path, name or other text
// can change what runs. Standard input is /dev/null, standard error is the
// caller's. The functions wait for the child and are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace infra {

struct CommandResult {
  bool started = false;  // false: the program could not be started (errno_value says why)
  int errno_value = 0;
  int exit_status = -1;  // the exit code, or -1 when the child did not exit normally
};

// Runs argv and collects at most max_output bytes of its standard output into
// *output (the rest is read and dropped, so the child never blocks).
CommandResult RunCommandCapture(const std::vector<std::string>& argv, std::string* output,
                                size_t max_output = 1 << 20);

// Runs argv with its standard output written to out_fd (a file the caller
// opened itself).
CommandResult RunCommandToFd(const std::vector<std::string>& argv, int out_fd);

}  // namespace infra
