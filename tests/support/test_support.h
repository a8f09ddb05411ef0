// Small helpers for tests: a scratch directory removed at the end of the
// test, whole-file read/write, and an environment variable set for a scope.
#pragma once

#include <string>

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
