// The packed reference ("refbin": all FASTA bases concatenated, two bits
// each, first base in the top bits, codes A 0 C 1 G 2 T 3, N as T, other
// bytes as A; no header), its FASTA packer and its loader.
//
// FAreader packs a FASTA file (plain or gzip) into a refbin file at the
// given path (default "refbin" in the working directory); ok() tells
// whether that worked ("Error reading fasta file %s\n" was printed when
// the input could not be opened; the dictionary job ends the process).
//
// refBin loads a refbin either memory-mapped (packed) or unpacked to one
// upper-case letter per base, computes its identity (XXH64 of the file's
// bytes, seed 0) and hands out windows of reference bases. After loading
// it is read-only and may be shared by any number of threads; window()
// writes only into the caller's scratch buffer.
#pragma once

#include <cstdint>
#include <string>

#include "read_compression/src/common_types.h"

namespace read_compression {

// Base to 2-bit code: A/a 0, C/c 1, G/g 2, T/t 3, N/n 3, anything else 0.
struct BaseCodeTable {
  uint8_t code[256];
  constexpr BaseCodeTable() : code() {
    const char letters[] = "AaCcGgTtNn";
    const uint8_t values[] = {0, 0, 1, 1, 2, 2, 3, 3, 3, 3};
    for (int i = 0; i < 10; ++i) code[static_cast<uint8_t>(letters[i])] = values[i];
  }
};
inline constexpr BaseCodeTable kBaseCode{};

// Default name of the packed reference file.
constexpr const char* kRefbinName = "refbin";
// Unpacking at load time is spread over this many threads.
constexpr int kUnpackThreads = 8;

class FAreader {
 public:
  FAreader(const std::string& fastaPath, bool pack, const std::string& outputPath = kRefbinName);
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] uint64_t baseCount() const { return bases_; }

 private:
  bool ok_ = false;
  uint64_t bases_ = 0;
};

// Writes four letters per packed byte of [packed, packed + size) to `out`
// (4 x size bytes), spread over kUnpackThreads threads.
void unpackReference(const uint8_t* packed, uint64_t size, char* out);

// The library-wide copy of the reference that an initialised library shares
// with all its jobs: the packed bytes (null once released) and/or the
// unpacked letters, and the identity computed when they were read.
struct SharedReference {
  const uint8_t* packed = nullptr;
  uint64_t packedSize = 0;
  const char* letters = nullptr;
  uint64_t letterCount = 0;
  uint64_t identity = 0;
};

class refBin {
 public:
  enum LoadResult : int { kLoaded = 0, kNotFound = 1, kMapFailed = 2 };

  explicit refBin(const std::string& path);
  ~refBin();
  refBin(const refBin&) = delete;
  refBin& operator=(const refBin&) = delete;

  // 0 loaded, 1 file not found along the search path, 2 mapping failed.
  [[nodiscard]] int loadBin(bool unpack);
  // Library mode: borrows the shared copy (unpacked letters when `unpack`
  // and they exist, else the packed bytes); nothing is copied or freed.
  // False when the shared copy lacks the form asked for.
  [[nodiscard]] bool loadShared(const SharedReference& shared, bool unpack);

  // Number of bases: 4 x file size.
  [[nodiscard]] uint64_t length() const { return fileSize * 4; }
  // Pointer to up to n letters starting at reference position p, and in
  // `available` how many are there (n or fewer at the end). Uses `scratch`
  // for the packed form. p must be below length().
  [[nodiscard]] const char* window(uint64_t p, uint64_t n, buffer_t& scratch, uint64_t& available) const;

  std::string path;
  buffer_t dna;
  bool unpacked = false;
  bool mapped = false;
  buffer_t packedBytes;
  char unpackTable[256][4];
  uint64_t fileSize = 0;
  uint64_t identity = 0;
};

}  // namespace read_compression
