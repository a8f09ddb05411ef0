// Small helpers for tests: a scratch directory removed at the end of the
// test, and whole-file read/write.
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

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

}  // namespace runfold_test
