// Shared pieces of the file engines' tests: random contents, a run log in a
// scratch directory whose lines the tests can count, and a way to run a
// statement expecting one of the program's exceptions with an exact text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "infra/util/vardex_exception.h"
#include "infra/util/vardex_run_log.h"
#include "support/test_support.h"
#include "vardex_api/file_io/file_scanner.h"
#include "vardex_api/file_io/vardex_options.h"

namespace file_io_testing {

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct Chunk {
  uint64_t bytes;
  bool last;
};

// Reads through a file engine until it reports the end; returns the bytes and
// records each buffer's size and last flag. Every buffer goes back through
// ReplaceBuffer.
inline std::string ReadAll(FileScanner& engine, std::vector<Chunk>* chunks = nullptr) {
  std::string out;
  for (;;) {
    u8* buf = nullptr;
    bool last = false;
    const int64_t n = engine.Read(&buf, last, 0);
    if (chunks) chunks->push_back({static_cast<uint64_t>(n), last});
    if (n > 0) {
      out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      engine.ReplaceBuffer(buf);
    }
    if (last || n == 0) break;
  }
  return out;
}

// Sets the native output switch (VardexOptions::linuxnative_asio_output) for
// its scope: 1 native services, 0 bridge.
class ScopedOutputMode {
 public:
  explicit ScopedOutputMode(int value) : m_old(VardexOptions::linuxnative_asio_output.exchange(value)) {}
  ~ScopedOutputMode() { VardexOptions::linuxnative_asio_output = m_old; }
  ScopedOutputMode(const ScopedOutputMode&) = delete;
  ScopedOutputMode& operator=(const ScopedOutputMode&) = delete;

 private:
  int m_old;
};

// The run log of the test program, in a directory of its own. Set up once
// per process, before anything logs.
inline const std::string& TestRunLogPath() {
  static runfold_test::TempDir* dir = new runfold_test::TempDir();
  static const std::string path = [] {
    VardexRunLog::setLogDir(dir->path());
    VardexRunLog::Instance()->enableLogging();
    return VardexRunLog::Instance()->logFilePath();
  }();
  return path;
}

inline size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// Occurrences of what in the run log so far.
inline size_t RunLogCount(const std::string& what) {
  return CountOccurrences(runfold_test::ReadFile(TestRunLogPath()), what);
}

}  // namespace file_io_testing

// Expects statement to raise E whose text after the location ("... -- ")
// equals expected.
#define EXPECT_VARDEX_THROW(statement, E, expected)                \
  do {                                                             \
    try {                                                          \
      statement;                                                   \
      ADD_FAILURE() << "no exception from " #statement;            \
    } catch (const E& e_) {                                        \
      EXPECT_EQ(std::string(e_.whatmsg()), std::string(expected)); \
    }                                                              \
  } while (0)
