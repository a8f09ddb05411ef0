// Runs the built runfold binary for the acceptance tests: fork and exec with
// an argument vector (no shell), standard output and error captured in
// files, a time limit after which the child is killed (a hang is a test
// failure, not a stuck suite), and an optional file-size limit that makes
// writes past it fail with EFBIG (SIGXFSZ is ignored in the child), our
// stand-in for a full disk where no small file system can be mounted, and an
// optional memory limit: the child is killed once its resident set's peak
// passes it (a run that grows without bound is a test failure, not a machine
// brought to its knees).
#pragma once

#include <string>
#include <vector>

namespace runfold_acceptance {

struct RunOptions {
  int timeoutSeconds = 120;
  long long fileSizeLimit = -1;  // bytes; -1 leaves the limit alone
  long long memoryLimit = -1;    // bytes of peak resident memory; -1 watches nothing
};

struct RunResult {
  int status = -1;       // exit status; -1 when the child did not exit normally
  int signal = 0;        // terminating signal, 0 when it exited
  bool timedOut = false;
  bool memoryExceeded = false;  // killed for passing RunOptions::memoryLimit
  long long peakMemory = 0;     // highest peak resident memory seen while it ran (bytes)
  std::string out;
  std::string err;
};

// $RUNFOLD_BINARY_DIR/.../runfold
std::string RunfoldBinary();

// Runs runfold with args; scratchDir receives stdout.txt and stderr.txt.
RunResult RunRunfold(const std::vector<std::string>& args, const std::string& scratchDir,
                     const RunOptions& options = RunOptions());

// Runs any program (path, args) the same way; used for gzip and seqkit.
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& scratchDir,
                     const RunOptions& options = RunOptions());

// The first directory of PATH holding an executable `name`, or empty.
std::string FindProgram(const std::string& name);

}  // namespace runfold_acceptance
