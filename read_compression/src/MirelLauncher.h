// MirelLauncher: runs the one job of a library handle on its job context
// (compression, decompression, integrity check, file information, recorded
// names, checksum, split, dictionary), and holds the library-wide state an
// initialised library shares with every job: the k-mer index image and the
// packed (or unpacked) reference with its identity.
//
// A launcher owns its context, progress bar, reference, index and worker
// records. Streamed jobs (caller buffers) return from their start with the
// workers running; waitFinishCompress() or the decompression's waiter thread
// ends them. The destructor does not join: the handle's close must have
// ended every thread. The library-wide state has no lock: initialise and
// clean while no job runs.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "read_compression/src/ProgressBar.h"
#include "read_compression/src/far.h"
#include "read_compression/src/fq4.h"
#include "read_compression/src/globalContext.h"
#include "read_compression/src/index.h"
#include "read_compression/src/mirel_status.h"

namespace read_compression {

// Stack of every library worker thread.
constexpr size_t kWorkerStackBytes = 2097152;
// Reads taken from a FASTQ reader at a time (a paired job takes pairs).
constexpr int kChunkReads = 50000;
constexpr int kSmallChunkReads = 10000;
// Most workers the automatic choice takes.
constexpr int kMaxAutoThreads = 8;

class MirelLauncher;

// One per worker thread of a compression, checksum or decompression job.
struct WorkerRecord {
  std::shared_ptr<FQ4reader> reader1;
  std::shared_ptr<FQ4reader> reader2;
  const indexRef* index = nullptr;
  commonStats* statistics = nullptr;
  globalContext* context = nullptr;
  int worker = 0;
};

class MirelLauncher {
 public:
  explicit MirelLauncher(globalContext* ctx);
  ~MirelLauncher();
  MirelLauncher(const MirelLauncher&) = delete;
  MirelLauncher& operator=(const MirelLauncher&) = delete;

  // Starts the handle's job by its modes; `automatic` chooses the thread
  // count and the direction itself.
  [[nodiscard]] mirel_return_status_t execute(bool automatic);

  [[nodiscard]] mirel_return_status_t compress();
  [[nodiscard]] mirel_return_status_t waitFinishCompress();
  [[nodiscard]] mirel_return_status_t decompress();
  [[nodiscard]] mirel_return_status_t waitFinishDecompress();
  [[nodiscard]] mirel_return_status_t compute_crc();
  [[nodiscard]] mirel_return_status_t getMirelFileInfo(int blockLimit);
  [[nodiscard]] mirel_return_status_t getMirelUncompressedFileName();
  [[nodiscard]] mirel_return_status_t split();
  [[nodiscard]] mirel_return_status_t makeDict();

  // Ends a decompression into caller buffers early (or after its end) and
  // returns its outcome: the job's failure, or success when the job either
  // ended well or was stopped by this call before anything had failed.
  [[nodiscard]] mirel_return_status_t stopDecompressToBuffer();
  [[nodiscard]] bool workersRunning() const { return !threads_.empty(); }

  // Library-wide loading (MIREL_initLib).
  [[nodiscard]] static mirel_return_status_t loadIndex_lib();
  [[nodiscard]] static mirel_return_status_t loadRef_lib();
  static void cleanLib();

  std::string outputName;
  std::string outputName2;
  std::string recordedName1;
  std::string recordedName2;
  bool recordedNamesPaired = false;
  mirelFileInfo_t fileInfo{};
  std::unique_ptr<genericProgressBar> progressBar;
  double elapsed = 0;

  static bool _lib_mode;
  static std::vector<uint8_t> _shared_index;
  static std::vector<uint8_t> _shared_refbin;
  static std::vector<char> _shared_refDNA;
  static uint64_t _xxhashRef;

 private:
  [[nodiscard]] mirel_return_status_t loadReference(bool unpack);
  [[nodiscard]] mirel_return_status_t loadIndex();
  [[nodiscard]] bool startWorkers(void* (*task)(void*));
  void joinWorkers();
  [[nodiscard]] bool progressShown() const;
  void removeCompressedOutput();

  std::unique_ptr<globalContext> ctx_;
  std::unique_ptr<refBin> reference_;
  std::unique_ptr<indexRef> index_;
  MappedFile indexImage_;
  std::vector<WorkerRecord> workers_;
  std::vector<pthread_t> threads_;
  std::shared_ptr<FQ4reader> reader1_;
  std::shared_ptr<FQ4reader> reader2_;
  static void* decompressionWaiter(void* self);
  pthread_t waiter_{};
  bool waiterRunning_ = false;
  // Outcome of the decompression the waiter thread ended.
  mirel_return_status_t bufferStatus_;
  double startTime_ = 0;
  bool ownsOutputFile_ = false;

 public:
  [[nodiscard]] globalContext* context() { return ctx_.get(); }
};

// Library-wide reference in the form refBin borrows.
[[nodiscard]] SharedReference sharedReference();

}  // namespace read_compression
