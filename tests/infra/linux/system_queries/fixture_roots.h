// A scratch /proc, /sys and /dev for one test: files are written under the
// temporary directory and the queries are pointed at it until destruction.
#pragma once

#include <filesystem>
#include <string>

#include "infra/linux/system_roots.h"
#include "support/test_support.h"

class FixtureRoots {
 public:
  FixtureRoots() {
    infra::SetSystemRootsForTesting(m_dir.file("proc"), m_dir.file("sys"), m_dir.file("dev"));
  }
  ~FixtureRoots() { infra::ResetSystemRootsForTesting(); }
  FixtureRoots(const FixtureRoots&) = delete;
  FixtureRoots& operator=(const FixtureRoots&) = delete;

  // Writes content at root-relative path, e.g. "proc/meminfo".
  void Write(const std::string& relative, const std::string& content) {
    const std::string path = m_dir.file(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    runfold_test::WriteFile(path, content);
  }
  void Remove(const std::string& relative) { std::filesystem::remove(m_dir.file(relative)); }

 private:
  runfold_test::TempDir m_dir;
};
