// MultifileCompressAndWrite_mirel: the converter's writer of compressed read
// files. Each file added is one streamed compression job of the read
// compression library (a handle opened "wf", so an existing file is
// overwritten); put() hands the file's FASTQ records to its job, and
// all_open_files_finished() closes every job, which writes each file's
// trailer (a file that received nothing becomes a valid file without
// reads).
//
// Threads and pipe sizes per file follow the largest number of samples in a
// lane given at construction (fileParameters()). The library is initialised
// by the constructor, with the reference data of the given folder, and
// cleaned by the destructor, after any file still open was closed.
//
// Failures: a file that cannot be opened or started, a write the job does
// not take (its job stopped) and a close that reports an error raise a
// VardexException naming the file and the library's message, so a
// conversion fails instead of waiting on a job that has stopped.
//
// Threads: addfiles runs under the writer's lock; put is called for one file
// from one thread at a time; all_open_files_finished and destruction run
// while no put is in progress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "read_compression/src/APIMirel.h"
#include "vardex_api/multifile_compress_and_write.h"

class MultifileCompressAndWrite_mirel : public MultifileCompressAndWrite {
 public:
  MultifileCompressAndWrite_mirel(const std::string& refDir, int fileCountHint);
  ~MultifileCompressAndWrite_mirel() override;
  MultifileCompressAndWrite_mirel(const MultifileCompressAndWrite_mirel&) = delete;
  MultifileCompressAndWrite_mirel& operator=(const MultifileCompressAndWrite_mirel&) = delete;

  [[nodiscard]] int addfiles(const std::vector<std::string>& paths, std::vector<int>& handles,
                             int largeFileIndex) override;
  void all_open_files_finished() override;
  void put(int fileIndex, const uint8_t* bytes, uint64_t length) override;
  // Nothing is queued for reordering here: the outputs stay as they were.
  void instrument(int* heldBuffers, int* compressedBuffers, uint64_t* compressedBytes) override;
  void report_compression_reorderers_status() override;

  // Compression settings of one file.
  [[nodiscard]] static MIREL_parameter_t fileParameters(bool singledOut, int fileCountHint);
  [[nodiscard]] uint64_t bytesPut(int fileIndex) const { return fileBytes[static_cast<size_t>(fileIndex)]; }

 private:
  // Closes every open file; the first failure's text, or "".
  [[nodiscard]] std::string closeAll();

  infra::Mutex filesLock;
  std::vector<mirelFile*> fileHandles;
  std::vector<std::string> fileNames;
  std::vector<uint64_t> fileBytes;
  std::string refDir;
  int fileCountHint;
};
