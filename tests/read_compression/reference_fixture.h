// A small reference built inside the test: a generated FASTA of two records
// (about 1.2 Mb, a short N run, a 22-mer repeated 45 times), packed with the
// FASTA packer into a temporary folder, loaded unpacked and indexed into a
// table of 2^19 cells.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "read_compression/src/far.h"
#include "read_compression/src/globalContext.h"
#include "read_compression/src/index.h"
#include "tests/read_compression/test_util.h"

namespace read_compression::test {

constexpr uint64_t kFixtureTableCells = uint64_t{1} << 19;
constexpr int kRepeatCount = 45;

inline uint64_t kmerValue(const std::string& s, size_t at, int k = 22) {
  uint64_t v = 0;
  for (int i = 0; i < k; ++i) v = v * 4 + kBaseCode.code[static_cast<uint8_t>(s[at + i])];
  return v;
}

// The first random 22-mer (from `seed`) that the index samples.
inline std::string sampledKmer(uint32_t seed) {
  std::mt19937 rng(seed);
  for (;;) {
    std::string s;
    for (int i = 0; i < 22; ++i) s += "ACGT"[rng() % 4];
    if ((hash1(kmerValue(s, 0)) & kIndexSamplingMask) == 0) return s;
  }
}

inline std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

struct ReferenceFixture {
  TempDir dir;
  std::string bases;  // the concatenated FASTA bases as packed (N as T)
  std::string repeated;
  std::unique_ptr<refBin> ref;
  std::unique_ptr<indexRef> index;

  ReferenceFixture() {
    globalContext::kmer_size = 22;
    std::mt19937 rng(20240607);
    std::string record1 = randomBases(rng, 700000);
    record1.replace(300000, 30, std::string(30, 'N'));
    std::string record2 = randomBases(rng, 500000);
    repeated = sampledKmer(7);
    for (int r = 0; r < kRepeatCount; ++r) record2.replace(1000 + r * 5000, 22, repeated);
    std::string fasta = ">chrA test\n";
    for (size_t i = 0; i < record1.size(); i += 60) fasta += record1.substr(i, 60) + "\n";
    fasta += ">chrB\n";
    for (size_t i = 0; i < record2.size(); i += 70) fasta += record2.substr(i, 70) + "\n";
    writeFile(dir.file("ref.fa"), fasta);
    bases = record1 + record2;
    for (char& c : bases) {
      if (c == 'N') c = 'T';
    }
    while (bases.size() % 4 != 0) bases += 'A';
    FAreader packer(dir.file("ref.fa"), true, dir.file("refbin"));
    EXPECT_TRUE(packer.ok());
    ref = std::make_unique<refBin>(dir.file("refbin"));
    EXPECT_EQ(ref->loadBin(true), refBin::kLoaded);
    index = std::make_unique<indexRef>(ref.get());
    EXPECT_TRUE(index->processRefBin(kFixtureTableCells, false));
  }
};

}  // namespace read_compression::test
