// Running a diagnostics tool into a file: the tool gets an argument vector
// (no shell), and the output file is opened by this process.
#pragma once

#include <string>
#include <vector>

namespace debug_internal {

// The arguments joined by single blanks, for log lines.
std::string JoinArgs(const std::vector<std::string>& argv);

// Opens (truncating) file, runs argv with its standard output there, and logs
// "Executing <cmd> > <file>" and, on failure, "<cmd> > <file> failed = error=
// <text>" or "... failed with status <n>". True when the tool ran and exited
// with status 0.
[[nodiscard]] bool RunToolToFile(const std::vector<std::string>& argv, const std::string& file);

}  // namespace debug_internal
