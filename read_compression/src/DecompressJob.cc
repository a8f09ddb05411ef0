// The decompression job: worker threads decode blocks in parallel and write
// them in block order to files, standard output or caller pipes; with no
// outputs it is the integrity check.
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "read_compression/src/BlockReader.h"
#include "read_compression/src/MirelLauncher.h"
#include "read_compression/src/dataPipe.h"
#include "read_compression/src/fname.h"

namespace read_compression {
namespace {

constexpr const char* kReferenceNotLoaded = "Error loading the reference genome %s \n";
constexpr const char* kIntegrityFailed = "File integrity check failed : %llu blocks with failed checksum \n";
constexpr const char* kNoTrailer =
    "File integrity check failed : the file is truncated or its end record does not match its blocks \n";
constexpr const char* kRangeCut = "The compressed file ends before the blocks its index lists for the range\n";
constexpr const char* kRangeShort = "The range decompression wrote %llu of the %llu bytes asked for\n";
constexpr const char* kRangeSeek = "Cannot seek to the range in %s\n";
// Longest message of a status record handed to callers.
constexpr size_t kMessageChars = 99;

double nowMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

void* thread_task_decomp(void* arg) {
  WorkerRecord& w = *static_cast<WorkerRecord*>(arg);
  globalContext& c = *w.context;
  BlockReader reader(&c, w.worker);
  while (reader.decodeBlock()) {
    infra::MutexLock lock(c.stopMutex);
    if (c.stopDecoding) break;
  }
  infra::MutexLock lock(c.stopMutex);
  if (--c.decodersLeft == 0 && !c.stopDecoding) c.decodingEndedAlone = true;
  return nullptr;
}

}  // namespace

void* MirelLauncher::decompressionWaiter(void* self) {
  auto* launcher = static_cast<MirelLauncher*>(self);
  launcher->bufferStatus_ = launcher->waitFinishDecompress();
  return nullptr;
}

mirel_return_status_t MirelLauncher::decompress() {
  globalContext& c = *ctx_;
  startTime_ = nowMicros();
  mirel_return_status_t status = loadReference(false);
  if (!status.ok()) {
    std::string message = globalContext::string_format(kReferenceNotLoaded, globalContext::lib_refbin_fname);
    if (message.size() > kMessageChars) message.resize(kMessageChars);
    return mirel_return_status_t::error(message);
  }
  fnameManager(&c).generateOutDeCompressedNames(c.decompOutName1, c.decompOutName2);
  c.outputsOpen = false;
  if (!c.testMode) {
    if (c.stdoutOutput) {
      c.outSink1 = std::make_unique<dataSinkStdout>();
      (void)c.outSink1->open("");
      c.pairedOutput = false;
      c.interleavedOutput = true;
    } else if (c.bufferOutput) {
      c.outSink1 = std::make_unique<dataPipe>(c.blockSize);
      c.outSink2 = std::make_unique<dataPipe>(c.blockSize);
      (void)c.outSink1->open("");
      (void)c.outSink2->open("");
    } else if (c.writeIndex) {
      c.outSink1 = std::make_unique<dataSinkMD5>();
      c.outSink2 = std::make_unique<dataSinkMD5>();
      (void)c.outSink1->open("");
      (void)c.outSink2->open("");
      c.indexSink = std::make_unique<dataSinkFile>();
      const std::string indexName = c.inputPath + kIndexSuffix;
      if (!c.indexSink->open(indexName.c_str()))
        return mirel_return_status_t::error(globalContext::string_format("Error opening %s\n", indexName));
    }
  }
  status = c.openMirelFile(c.inputPath, "rb");
  if (!status.ok()) return status;
  if (c.useIndex) {
    if (c.mirelSource->seek(static_cast<int64_t>(c.rangeFileStart), SEEK_SET) != 0)
      return mirel_return_status_t::error(globalContext::string_format(kRangeSeek, c.inputPath));
    c.mirelSource->readLimit = c.rangeFileSpan;
    // A file output does not exist yet: it gets the window when it opens.
    if (c.outSink1) c.applyRangeWindow(*c.outSink1);
  }
  status = c.initProgressBars(progressBar.get());
  if (!status.ok()) return status;
  {
    infra::MutexLock lock(c.stopMutex);
    c.decodersLeft = std::max(1, c.nbThreads);
    c.decodingEndedAlone = false;
  }
  if (!startWorkers(&thread_task_decomp)) {
    joinWorkers();
    bufferStatus_ = mirel_return_status_t::error(c.jobError());
    return mirel_return_status_t::error(c.jobError());
  }
  if (c.bufferOutput) {
    if (pthread_create(&waiter_, nullptr, &MirelLauncher::decompressionWaiter, this) != 0) {
      c.abort();
      return waitFinishDecompress();
    }
    waiterRunning_ = true;
    return mirel_return_status_t();
  }
  return waitFinishDecompress();
}

mirel_return_status_t MirelLauncher::waitFinishDecompress() {
  globalContext& c = *ctx_;
  const std::string input = c.inputPath;
  joinWorkers();
  outputName = c.decompOutName1;
  outputName2 = c.decompOutName2;
  mirel_return_status_t status;
  status.fileInfo = c.fileInfo;
  status.fileInfo.contentHashXor = c.fileInfo.contentHashXor;
  splitVersion(&status.fileInfo);
  if (progressShown()) progressBar->finish();
  // A file whose trailer never came cannot have opened its outputs yet.
  std::string failure;
  const uint64_t failed = c.failedChecksumBlocks.load();
  if (failed != 0) {
    char message[128];
    std::snprintf(message, sizeof message, kIntegrityFailed, static_cast<unsigned long long>(failed));
    failure = message;
  } else if (!c.jobError().empty()) {
    failure = c.jobError();
  } else if (c.isAborted()) {
    failure = "Decompression stopped\n";
  } else if (!c.useIndex) {
    const mirelFileInfo_t& t = c.trailerInfo;
    // Files written before the order digest record none: their blocks are
    // held to the order-blind XOR only.
    const bool orderDiffers =
        c.trailerOrderDigest != 0 && c.trailerOrderDigest != orderDigest(c.fileInfo.orderTermXor);
    if (!c.trailerSeen || t.records != c.fileInfo.records || t.blocks != c.fileInfo.blocks ||
        t.contentHashXor != c.fileInfo.contentHashXor || orderDiffers)
      failure = kNoTrailer;
  } else if (c.fileInfo.blocks != c.rangeBlocks.size()) {
    // A range never reaches the trailer: the side file is its measure.
    failure = kRangeCut;
  } else if (c.outSink1 && !c.testMode) {
    const uint64_t wanted = c.rangeEnd + 1 - c.rangeStart;
    if (c.outSink1->bytesWritten < wanted) {
      char message[128];
      std::snprintf(message, sizeof message, kRangeShort, static_cast<unsigned long long>(c.outSink1->bytesWritten),
                    static_cast<unsigned long long>(wanted));
      failure = message;
    }
  }
  {
    infra::MutexLock lock(c.stopMutex);
    // A caller that closed the handle early asked for the stop: not a failure.
    if (c.stopDecoding) {
      c.stopHonoured = true;
      if (failure == "Decompression stopped\n") failure.clear();
    }
  }
  // Before the outputs close: a caller reading them to their end must see
  // the failure, not a short output that looks whole.
  if (!failure.empty() && c.bufferOutput) c.outputFailed = true;
  mirel_return_status_t closed = c.closeDecompFile();
  if (failure.empty() && !closed.ok()) failure = closed.message;
  if (!failure.empty() && !c.testMode && !c.stdoutOutput && !c.bufferOutput && !c.writeIndex && c.outputsOpen) {
    // Never leave FASTQ behind that could pass for the file's content.
    if (!c.decompOutName1.empty()) std::remove(c.decompOutName1.c_str());
    if (c.pairedOutput && !c.decompOutName2.empty()) std::remove(c.decompOutName2.c_str());
  }
  if (c.mirelSink) c.mirelSink->close();
  if (c.mirelSource) c.mirelSource->close();
  workers_.clear();
  elapsed = nowMicros() - startTime_;
  status.elapsed = elapsed;
  if (!failure.empty()) {
    status.code = MIREL_STATUS_ERROR;
    status.message = failure;
  }
  if (c.removeInput && status.ok()) std::remove(input.c_str());
  // Only now may a caller waiting for the first header go on to close the
  // handle: the outcome it will be given is settled.
  c.endJob();
  return status;
}

mirel_return_status_t MirelLauncher::stopDecompressToBuffer() {
  globalContext& c = *ctx_;
  // A job whose workers all ended by themselves is not stopped: its outcome
  // stands. Otherwise the stop is asked before the outputs close, so that a
  // worker failing on a closed output cannot pass for one that ended alone.
  bool stopped = false;
  {
    infra::MutexLock lock(c.stopMutex);
    stopped = !c.decodingEndedAlone;
    if (stopped) c.stopDecoding = true;
  }
  // What had failed before this stop is the job's outcome; what fails
  // because of it (closed outputs, no trailer reached) is not.
  const bool failedBefore = !c.jobError().empty() || c.failedChecksumBlocks.load() != 0;
  if (c.outSink1) c.outSink1->close();
  if (c.outSink2) c.outSink2->close();
  // A worker blocked on its turn behind a stopped one gives up too.
  if (c.mirelSource && c.bufferInput) c.mirelSource->close();
  if (waiterRunning_) {
    pthread_join(waiter_, nullptr);
    waiterRunning_ = false;
  }
  mirel_return_status_t status = std::move(bufferStatus_);
  if (stopped && c.stopHonoured && !failedBefore) {
    status.code = MIREL_STATUS_OK;
    status.message.clear();
  }
  return status;
}

}  // namespace read_compression
