// Small helpers for tests: a scratch directory removed at the end of the
// test, whole-file read/write, and an environment variable set for a scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace runfold_test {

// Creates a fresh directory under $TMPDIR (or /tmp); removes it with all its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string m_path;
};

// The Python interpreter the test servers run on, by its real path (the
// one "python3" in PATH resolved to when the project was configured).
const char* PythonInterpreter();

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// What a body run by RunWithMemoryLimit gave back.
struct LimitedRun {
  bool returned = false;  // the body returned (result holds what it gave)
  std::string result;
  std::string stopped;  // otherwise why not: killed, out of memory, time out
};

// Runs body in a forked child process whose data memory may grow by at most
// maxGrowthBytes (setrlimit RLIMIT_DATA; allocations beyond fail) and that
// may run for at most budget before it is killed, so that a case that could
// grow without limit fails instead of taking the machine's memory. Only the
// calling thread exists in the child: body must not wait for threads started
// before, and its test assertions do not reach the parent (it reports
// through its result).
// The defaults fit a load of the 64 MiB whole-load limit, its copies and what
// the sanitizers keep besides.
LimitedRun RunWithMemoryLimit(const std::function<std::string()>& body,
                              uint64_t maxGrowthBytes = uint64_t{1} << 30,
                              std::chrono::milliseconds budget = std::chrono::seconds(45));
// Runs the steps in turn in one such child, each with its standard output
// captured. Gives, per step, "true" or "false" (what it answered) and its
// output; none, with the reason reported as a test failure, when the child
// did not come back.
std::vector<std::string> StepsWithMemoryLimit(const std::vector<std::function<bool()>>& steps);

// Sets (or, with a null value, unsets) an environment variable for one scope
// and puts the old state back at its end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::string m_old;
  bool m_had = false;
};

}  // namespace runfold_test
