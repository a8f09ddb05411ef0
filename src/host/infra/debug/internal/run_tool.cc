/*
 * Runs a diagnostics tool with its standard output sent to a file this process opens, and logs the
 * command line and any failure; JoinArgs builds the text used in those log lines.
 */
#include "infra/debug/internal/run_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/debug/internal/log.h"
#include "infra/linux/run_command.h"

namespace debug_internal {

// {"ps", "-ef"} gives "ps -ef"; an empty vector gives "".
std::string JoinArgs(const std::vector<std::string>& argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ' ';
    s += argv[i];
  }
  return s;
}

bool RunToolToFile(const std::vector<std::string>& argv, const std::string& file) {
  const std::string cmd = JoinArgs(argv) + " > " + file;
  LogInfo("Executing " + cmd);
  // The truncating open replaces any earlier output, and this descriptor is closed after
  // RunCommandToFd returns, whatever the result.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    LogInfo(cmd + " failed = error=" + std::strerror(errno));
    return false;
  }
  const infra::CommandResult r = infra::RunCommandToFd(argv, fd);
  close(fd);
  // A tool that never started reports its own errno; a started tool is judged by its exit status
  // alone.
  if (!r.started) {
    LogInfo(cmd + " failed = error=" + std::strerror(r.errno_value));
    return false;
  }
  if (r.exit_status != 0) {
    LogInfo(cmd + " failed with status " + std::to_string(r.exit_status));
    return false;
  }
  return true;
}

}  // namespace debug_internal
