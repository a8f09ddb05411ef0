// The reference the compressed-file fuzz target decodes against: fixed
// random bases (so the seeds in corpus/ozx_file/, made against the same
// bases, keep their reference identity), packed into a refbin file.
#pragma once

#include <fstream>
#include <random>
#include <string>

#include "read_compression/src/far.h"

namespace ozx_fuzz {

constexpr uint32_t kReferenceSeed = 4242;
constexpr size_t kReferenceBases = 120000;
constexpr size_t kFastaLine = 60;

inline std::string referenceBases() {
  std::mt19937 rng(kReferenceSeed);
  std::string s(kReferenceBases, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Writes "<dir>/ref.fa" and packs it into "<dir>/refbin"; returns the
// refbin path, or "" when packing failed.
inline std::string writeReference(const std::string& dir) {
  const std::string bases = referenceBases();
  std::ofstream fa(dir + "/ref.fa");
  fa << ">fuzz\n";
  for (size_t i = 0; i < bases.size(); i += kFastaLine) fa << bases.substr(i, kFastaLine) << "\n";
  fa.close();
  read_compression::FAreader packer(dir + "/ref.fa", true, dir + "/refbin");
  return packer.ok() ? dir + "/refbin" : std::string();
}

}  // namespace ozx_fuzz
