// globalContext: the job context of one library handle. It carries the
// options and modes of the handle's one job, its file names, the sources and
// sinks the job reads and writes, the locks and flags that order block
// output and stop or abort the job, the range to extract through a block
// index, the job's results and statistics, and the running
// file-information record. Library-wide names and switches are static
// members (set up once per process before any job runs).
//
// Ownership: the context owns the sources and sinks it holds and deletes
// them when it is destroyed; it does not own `reference`, `progressBar` or
// `unmappedFile`. One context serves one job.
//
// Threads: the opening thread sets names, options and modes before workers
// start; workers only read them, except for the fields documented below
// (block order under blockOrderMutex, stop and abort flags under their
// mutexes, counters and totals through atomic read-modify-write only).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "read_compression/src/DataSink.h"
#include "read_compression/src/DataSource.h"
#include "read_compression/src/ProgressBar.h"
#include "read_compression/src/mirel_status.h"
#include "read_compression/src/ozx_format.h"

namespace read_compression {

class refBin;

// Atomic read-modify-write on plain integer fields that workers share (the
// file-information totals, the statistics counters).
template <typename T>
void atomicAdd(T& target, T value) {
  __atomic_fetch_add(&target, value, __ATOMIC_RELAXED);
}
template <typename T>
void atomicXor(T& target, T value) {
  __atomic_fetch_xor(&target, value, __ATOMIC_RELAXED);
}
template <typename T>
[[nodiscard]] T atomicLoad(const T& target) {
  return __atomic_load_n(&target, __ATOMIC_RELAXED);
}
// Sets target to value when it holds expected; true when it did.
template <typename T>
[[nodiscard]] bool atomicSetIf(T& target, T expected, T value) {
  return __atomic_compare_exchange_n(&target, &expected, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

// Statistics of a compression or checksum worker: 32 counters and a
// histogram of type-3 records by mismatch count (bin min(count, 10)).
struct commonStats {
  enum Counter : int {
    readsDone = 0,
    bestCostSum = 1,
    basesDone = 2,
    type3Reads = 4,
    type3Cost = 5,
    type3FewReads = 6,
    type3FewCost = 7,
    type3ManyReads = 8,
    type3ManyCost = 9,
    type0Reads = 10,
    type0Cost = 11,
    type2Reads = 12,
    type2Cost = 13,
    type1Reads = 14,
    type1Cost = 15,
    lengthListBytes = 16,
    lengthSectionBytes = 17,
    packedReads = 19,
    packedBytes = 20,
    readsWithN = 21,
    type4Reads = 23,
    type4Cost = 24,
    nListBits = 25,
    shortDeltas = 26,
    kmerLookups = 28,
    gaplessCompares = 29,
    exactChecks = 30,
    perfectShortcuts = 31,
    kCounterCount = 32,
  };
  static constexpr size_t kHistogramBins = 11;

  std::array<uint64_t, kCounterCount> counters{};
  std::vector<uint64_t> mismatchHistogram = std::vector<uint64_t>(kHistogramBins, 0);

  uint64_t& operator[](Counter c) { return counters[c]; }
  void clear();
  // Adds every counter and bin into `total` atomically (a worker's last act).
  void addInto(commonStats& total) const;
};

// Byte and time counters of a job, added atomically by its workers.
struct jobStatistics {
  uint64_t namePackingMs = 0;
  uint64_t qualityPackingMs = 0;
  uint64_t qualitySymbols = 0;
  uint64_t contentCheckMs = 0;
  uint64_t sequenceStreamBytes = 0;
  uint64_t sequenceCompressionMs = 0;
  uint64_t sequenceSectionBytes = 0;
  uint64_t quality1SectionBytes = 0;
  uint64_t quality2SectionBytes = 0;
  uint64_t qualitySectionBytes = 0;
  uint64_t nameSectionBytes = 0;
};

// One line of the block index side file; after loading, the second and third
// fields hold the cumulative offsets of the block's last byte.
struct index_entry_t {
  int64_t blockId = 0;
  int64_t compressedLength = 0;
  int64_t decompressedLength = 0;
};
[[nodiscard]] bool index_entry_t_compare(const index_entry_t& a, const index_entry_t& b);

// Suffix of the block index side file.
constexpr const char* kIndexSuffix = ".index";
// Side-file line that follows a block's line with XXH64 (seed 0, 16 hex
// digits) of the bytes the block added to output 1. Side files made before
// it lack it; readers that skip '#' lines read both kinds.
constexpr const char* kIndexBlockHashKey = "#BLOCK_XXH64:";

// One block of the span a range decompression reads, as the side file lists
// it: what the block read at that place must match.
struct rangeBlock_t {
  uint64_t blockId = 0;
  uint64_t storedLength = 0;
  uint64_t outputLength = 0;
  bool hashed = false;
  uint64_t outputHash = 0;
};

class globalContext {
 public:
  globalContext();
  ~globalContext();
  globalContext(const globalContext&) = delete;
  globalContext& operator=(const globalContext&) = delete;

  // snprintf into a new string.
  [[nodiscard]] static std::string string_format(const char* format);
  [[nodiscard]] static std::string string_format(const char* format, const std::string& arg);

  // Option check of a command-line front end.
  [[nodiscard]] mirel_return_status_t validateOptions();
  // Remembers the bar and starts it with the job's caption.
  [[nodiscard]] mirel_return_status_t initProgressBars(genericProgressBar* bar);

  // ---- job files ----
  // Path at which a reference-data file is readable along the search path,
  // or "" (exitIfMissing ends the process with status 1 instead).
  [[nodiscard]] static std::string findFile(const std::string& name, bool exitIfMissing, bool quiet);
  [[nodiscard]] mirel_return_status_t checkFileExistence(const std::string& path);
  [[nodiscard]] mirel_return_status_t openMirelFile(const std::string& name, const char* mode);
  [[nodiscard]] mirel_return_status_t openFastqSource();
  [[nodiscard]] mirel_return_status_t openDecompFiles_jit();
  // Writes the side file's trailer lines and closes the decompressed
  // outputs; an error status when a close or a write failed.
  [[nodiscard]] mirel_return_status_t closeDecompFile();
  [[nodiscard]] mirel_return_status_t loadMirelIndex();
  // Limits a decompressed output to the bytes rangeStart..rangeEnd (both
  // included) of the file's output; the blocks read start at rangeBlockStart.
  void applyRangeWindow(dataSink& sink) const;
  // The side file's lines for one block: its block line and its hash line.
  [[nodiscard]] static std::string indexLine(uint64_t blockId, uint64_t storedLength, uint64_t outputLength,
                                             uint64_t outputHash);

  // ---- names ----
  std::string inputPath;
  std::string inputPath2;
  std::string outputName;
  std::string outputName2;
  std::string currentMirelFile;
  std::string decompOutName1;
  std::string decompOutName2;
  std::string originalName1;
  std::string originalName2;
  std::string command;  // "makedict", "split", "keygen" or empty
  std::string bucketName;
  std::string outputDirectory;

  // ---- job modes ----
  bool decompressMode = false;
  bool testMode = false;
  bool noOutput = false;
  bool infoMode = false;
  bool originalNameMode = false;
  bool checksumMode = false;
  bool writeIndex = false;
  bool useIndex = false;

  // ---- input and output kinds ----
  bool stdinInput = false;
  bool bufferInput = false;
  bool stdoutOutput = false;
  bool bufferOutput = false;
  bool pairedInput = false;
  bool pairedOutput = false;
  bool interleavedOutput = false;
  bool filePaired = false;
  bool headerSeen GUARDED_BY(blockOrderMutex) = false;
  // The job's workers have all ended (with or without a first block), so a
  // caller waiting for the first header gives up.
  bool jobEnded GUARDED_BY(blockOrderMutex) = false;

  // ---- options ----
  int32_t nbThreads = 1;
  bool singleThread = false;
  uint64_t blockSize = 2097152;
  bool quiet = false;
  bool showProgress = true;
  bool warnSafemode = false;
  bool force = false;
  bool removeInput = false;
  bool verifyBlocks = true;
  bool gzipOutput = false;
  bool gzipOutputSet = false;
  int32_t gzipLevel = 5;
  int32_t zstdLevel = 8;
  int32_t nameZstdLevel = 6;
  bool plusLineName = false;
  bool plusLineNameSet = false;
  bool dropReadNames = false;
  bool writeUnmapped = false;
  bool externalOutputSink = false;
  bool skipExistenceCheck = false;
  uint64_t dictMaxSize = 440000000;
  int32_t nbParts = 2;  // files of the split job
  // Block encryption is not built: these stay off.
  bool encryptNames = false;
  bool encryptQuals = false;

  // ---- facts found while the job runs ----
  bool inputGzipped = false;
  std::atomic<int32_t> plusLineStyle{-1};
  uint64_t mirelInputSize = 0;
  uint64_t fastqInputSize = 0;
  const refBin* reference = nullptr;
  uint64_t refIdentity = 0;
  uint64_t startTime = 0;

  // ---- range extraction ----
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
  uint64_t rangeBlockStart = 0;
  uint64_t rangeFileStart = 0;
  uint64_t rangeFileSpan = 0;
  uint64_t rangeSkip = 0;
  // Number of the first block a range decompression reads.
  uint64_t rangeFirstBlockId = 0;
  // The blocks of the span, in file order.
  std::vector<rangeBlock_t> rangeBlocks;

  // ---- owned sources and sinks ----
  std::unique_ptr<dataSource> fastqSource1;
  std::unique_ptr<dataSource> fastqSource2;
  std::unique_ptr<dataSource> mirelSource;
  std::unique_ptr<dataSink> mirelSink;
  std::unique_ptr<dataSink> outSink1;
  std::unique_ptr<dataSink> outSink2;
  std::unique_ptr<dataSink> indexSink;
  genericProgressBar* progressBar = nullptr;  // owned by the launcher
  FILE* unmappedFile = nullptr;               // owned by the compression job

  // ---- block order, stop, abort ----
  std::atomic<uint64_t> blockCounter{0};
  infra::Mutex blockOrderMutex;
  infra::CondVar blockOrderCond;
  uint64_t nextBlockToWrite GUARDED_BY(blockOrderMutex) = 0;
  infra::Mutex splitWriteMutex;
  infra::Mutex stopMutex;
  bool stopDecoding GUARDED_BY(stopMutex) = false;
  // Decoding workers not yet ended, and whether the last one ended with no
  // stop requested: a job that ended by itself keeps its outcome whatever
  // the caller does afterwards.
  int32_t decodersLeft GUARDED_BY(stopMutex) = 0;
  bool decodingEndedAlone GUARDED_BY(stopMutex) = false;
  infra::Mutex abortMutex;
  int32_t abortJob GUARDED_BY(abortMutex) = 0;

  // ---- failure of a running job ----
  // Records the first failure of a worker (later ones are dropped) and
  // aborts the job: every worker waiting for its block's turn gives up.
  void failJob(const std::string& message) EXCLUDES(abortMutex, blockOrderMutex);
  // Sets abortJob and wakes every worker waiting for its turn.
  void abort() EXCLUDES(abortMutex, blockOrderMutex);
  // Marks the job's workers as ended and wakes every waiter.
  void endJob() EXCLUDES(blockOrderMutex);
  [[nodiscard]] bool isAborted() EXCLUDES(abortMutex);
  [[nodiscard]] std::string jobError() EXCLUDES(abortMutex);
  std::string jobError_ GUARDED_BY(abortMutex);
  // The trailer as read by a decompression (its record, to compare with
  // what was decoded); written by the one reader that took the trailer.
  std::atomic<bool> trailerSeen{false};
  // Format version of the first block read (0 before it); read and set
  // under the lock of the compressed source.
  uint16_t fileVersion = 0;
  // Set by the end of a decompression into caller buffers that failed,
  // before its outputs are closed, so that a reader at the end of an output
  // learns that what it got is not the file's content.
  std::atomic<bool> outputFailed{false};
  // The end of a decompression found the caller's stop request.
  std::atomic<bool> stopHonoured{false};
  mirelFileInfo_t trailerInfo{};
  // The trailer's block-order digest (0: the file records none).
  uint64_t trailerOrderDigest = 0;
  // Decompressed outputs opened (by the worker whose turn it is).
  bool outputsOpen = false;

  // ---- results and statistics ----
  std::atomic<uint64_t> failedChecksumBlocks{0};
  uint64_t checksum = 0;
  commonStats stats;
  jobStatistics statistics;
  mirelFileInfo_t fileInfo{};
  std::array<uint8_t, 256> validBase{};
  std::array<uint64_t, 10> jobTable{};

  // ---- library-wide ----
  static std::string lib_refbin_fname;
  static std::string lib_index_fname;
  static std::string lib_index_fname_V1;
  static bool lib_decompressMode_only;
  static bool lib_unpackReference;
  static int32_t kmer_size;
};

}  // namespace read_compression
