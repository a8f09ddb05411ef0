// Shared pieces of the gzip writer's tests: record contents, concurrent
// producers and the check of every output file.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gzip_members.h"
#include "support/random_bytes.h"
#include "support/test_support.h"
#include "vardex_api/multifile_compress_and_write.h"

namespace writer_test {

constexpr int kMaxInt = 2147483647;

// FASTQ-like text with some binary stretches, so that members range from
// well compressible to incompressible.
inline std::string Record(std::mt19937& rng, size_t size) {
  std::string r(size, 'A');
  static const char kLetters[] = "ACGTN#,:F\n@+";
  for (char& c : r) c = kLetters[rng() % 12];
  if (size > 100 && rng() % 4 == 0) {
    const std::string noise = runfold_test::RandomBytes(size / 2, rng());
    r.replace(0, noise.size(), noise);
  }
  return r;
}

struct Expectation {
  std::vector<std::string> paths;
  std::vector<std::string> content;
};

// Checks every file: the members inflate to the bytes put, in order; every
// member but the last holds exactly one full uncompressed buffer.
inline void ExpectFiles(const Expectation& e, const std::vector<uint64_t>& bufferSize, bool runGzip) {
  for (size_t f = 0; f < e.paths.size(); ++f) {
    const std::string file = runfold_test::ReadFile(e.paths[f]);
    const gzip_test::Members m = gzip_test::SplitMembers(file);
    ASSERT_TRUE(m.ok) << e.paths[f];
    ASSERT_EQ(m.Joined(), e.content[f]) << e.paths[f];
    const uint64_t size = bufferSize[f];
    const size_t members = e.content[f].empty() ? 1 : (e.content[f].size() + size - 1) / size;
    ASSERT_EQ(m.contents.size(), members) << e.paths[f];
    for (size_t i = 0; i + 1 < m.contents.size(); ++i) ASSERT_EQ(m.contents[i].size(), size) << e.paths[f];
    if (e.content[f].empty()) {
      EXPECT_EQ(file.size(), 20u);
    }
    if (runGzip && f < 3) {
      EXPECT_EQ(gzip_test::GzipTest(e.paths[f]), 0) << e.paths[f];
    }
  }
}

// Producers own disjoint sets of files (calls for one file never overlap)
// and put random-size records in random file order.
inline void PutFromThreads(MultifileCompressAndWrite& w, const std::vector<int>& handles, Expectation& e, int producers,
                    int recordsPerFile, size_t maxRecord) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      std::mt19937 rng(1234 + p);
      std::vector<size_t> mine;
      for (size_t f = static_cast<size_t>(p); f < handles.size(); f += static_cast<size_t>(producers)) {
        mine.push_back(f);
      }
      if (mine.empty()) return;
      for (size_t i = 0; i < mine.size() * static_cast<size_t>(recordsPerFile); ++i) {
        const size_t f = mine[rng() % mine.size()];
        if (f == 1 && handles.size() > 2) continue;  // file 1 stays empty
        const std::string r = Record(rng, rng() % (maxRecord + 1));
        e.content[f] += r;
        w.put(handles[f], reinterpret_cast<const uint8_t*>(r.data()), r.size());
      }
    });
  }
  for (auto& t : threads) t.join();
}

inline Expectation Paths(const runfold_test::TempDir& dir, int n, const std::string& stem) {
  Expectation e;
  for (int i = 0; i < n; ++i) e.paths.push_back(dir.file(stem + std::to_string(i) + ".fastq.gz"));
  e.content.resize(static_cast<size_t>(n));
  return e;
}

}  // namespace writer_test
