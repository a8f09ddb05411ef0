// MultifileCompressAndWrite: the conversion's output writer, one per input
// folder, fed by the per-sample file writers. Callers open sets of files
// (addfiles), append bytes to a file by its handle (put) and finally finish
// every open file at once (all_open_files_finished), after which handles
// start again at 0.
//
// Kinds: MultifileCompressAndWrite_gz (gzip FASTQ, the one a conversion
// uses) and the compressed-read-format writer.
//
// Threads: addfiles, all_open_files_finished, report_compression_reorderers_status
// and destruction run on the owner's thread while nothing else uses the
// writer; put may run on many threads at once for different files, never
// for the same file at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class MultifileCompressAndWrite {
 public:
  virtual ~MultifileCompressAndWrite() = default;

  // Opens (creates or truncates) the files of paths. handles is resized to
  // paths.size() and receives first, first + 1, ...; returns first, the
  // number of files open before the call. largeFileIndex is the position in
  // paths of the file expected to receive the most data (any other value:
  // none).
  [[nodiscard]] virtual int addfiles(const std::vector<std::string>& paths, std::vector<int>& handles,
                                     int largeFileIndex) = 0;
  // Ends, drains and closes every open file; handles start again at 0.
  virtual void all_open_files_finished() = 0;
  // Appends length bytes to the file with handle fileIndex.
  virtual void put(int fileIndex, const uint8_t* bytes, uint64_t length) = 0;
  // Status counters for a monitor: buffers held for reordering, compressed
  // buffers (lent and free) and compressed bytes lent.
  virtual void instrument(int* heldBuffers, int* compressedBuffers, uint64_t* compressedBytes) = 0;
  // Prints the state of every file's reorderer.
  virtual void report_compression_reorderers_status() = 0;
};
