// OzxLibCompressor: compresses a list of finished FASTQ files (or pairs of
// read-1 and read-2 files) into compressed read files, or decompresses a
// list of compressed files back to FASTQ, several files at once with one
// library handle each.
//
// Run() initialises the read compression library with the reference data
// of the given folder, runs `parallelFiles` worker threads that take files
// in list order, cleans the library and reports its totals through the run
// log (and on standard output). It returns 0 when every file went through
// (files skipped because they already are, or are not, compressed count as
// done) and 2 when any failed; a failed file is named in the run log and on
// standard error, the others go on. Since Run() owns the library-wide state
// while it runs, no other job of the library may run in the process then.
//
// Outputs: next to each input, or in the output folder when one is given;
// a pair is written as the common start of the two names (a trailing "_"
// dropped) followed by ".fastq." and the suffix. Existing outputs are
// overwritten only with `force`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Settings of one compressor run.
struct OzxLibCompressorOptions {
  std::string refDir;     // reference data; empty keeps the library's names
  std::string outputDir;  // empty: next to the input
  bool force = false;
  uint32_t parallelFiles = 1;
  uint32_t threadsPerFile = 1;
  std::string suffix = "ozx";
  bool decompress = false;
};

class OzxLibCompressor {
 public:
  OzxLibCompressor(const OzxLibCompressorOptions& options, const std::vector<std::string>& list1,
                   const std::vector<std::string>& list2);
  OzxLibCompressor(const OzxLibCompressor&) = delete;
  OzxLibCompressor& operator=(const OzxLibCompressor&) = delete;

  // 0: every file done or skipped; 2: at least one failed.
  [[nodiscard]] int Run();
  // Output base name of a pair: the common leading part of the two names,
  // without a trailing "_" (unless that is all), "default_name" when empty.
  [[nodiscard]] static std::string getCommonBasePrefix(const std::string& a, const std::string& b);
  // The totals line of a compression ("Compressed N files and ...").
  [[nodiscard]] std::string totalsLine() const;
  [[nodiscard]] bool isPaired() const { return paired; }

 private:
  static void* thread_compressor_ozxlib_task(void* self);
  void ThreadTask();
  [[nodiscard]] int compressOne(size_t i, const std::string& input);
  [[nodiscard]] int decompressOne(size_t i, const std::string& input);
  [[nodiscard]] std::string outputFolderFor(const std::string& input) const;

  OzxLibCompressorOptions opts;
  std::vector<std::string> fastqList1;
  std::vector<std::string> fastqList2;
  std::vector<int32_t> fileResult;
  std::vector<uint64_t> fileInputBytes;
  std::vector<uint64_t> fileOutputBytes;
  std::vector<uint64_t> fileBases;
  std::vector<uint64_t> fileWasCompressed;
  bool paired = false;
  std::atomic<uint64_t> nextFile{0};
  double inputMiB = 0;
  double outputMiB = 0;
  uint64_t totalBases = 0;
  uint32_t compressedCount = 0;
  uint32_t decompressedCount = 0;
};
