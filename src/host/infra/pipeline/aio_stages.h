// The local-file stages of the streaming pipeline, over the request layer of
// aio_request.h:
//
//  - AioReadProcessor ("aiodl"): fed name jobs (a local path, optionally
//    with a byte range), reads each file in parts of the produce manager's
//    buffer size with up to n reads in flight, and produces the filled
//    buffers strictly in file order. A range ends at the smaller of its end
//    and the file size; an empty file or range gives an empty stream: when
//    the job is flagged last, one empty buffer flagged JOB_FLAG_LAST is
//    produced as its end marker. A cancelled stage or manager ends the job
//    after its reads have come back; buffers of parts not yet produced go
//    back to their manager.
//  - AioWriteProcessor ("aioul"): writes the buffers fed to it (through
//    WriteBuffer or by a feeding stage) into one local file with up to n
//    writes in flight. Each part lands right after the bytes before it (its
//    offset is the sum of the sizes written before it), and a buffer is
//    handed on only after its write has completed, in arrival order.
//  - AioReadStream: the per-file transfer stream of both stages.
//
// Failures raise infrastructure errors on the stage's thread (the messages
// of the request layer and "File <path> doesn't exist", "... can't be
// opened: ...", "AIO read download failed for <peer>", "AIO upload failed
// for <output>", "AIOTX: write(s) still in flight"); before raising, a stage
// waits for its requests and gives back every buffer it holds.
//
// Each stage's main loop runs on one thread; producers meet the write stage
// only through its queue and its produce manager.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "infra/debug/dumpable.h"
#include "infra/pipeline/aio_request.h"
#include "infra/pipeline/buffer_processors.h"
#include "infra/pipeline/stream.h"

namespace infra {

class AioReadStream : public Stream, public Dumpable {
 public:
  AioReadStream(const std::string& stageName, const std::string& peerName);
  ~AioReadStream() override;

  // Drops the part's record ("Buffer <id> not found" when it has none).
  void ReturnBuffer(int part, void* data, size_t size) override;
  // Releases the buffers of every part still recorded; returns how many.
  size_t ReleaseRecordedBuffers();

  void DumpHangInfo(std::ostream& os) override { LogDump(os); }
  std::string GetDumpableClass() const override { return "AioReadStream"; }
};

class AioReadProcessor : public StringDataProcessor {
 public:
  static constexpr uint32_t kDefaultThreads = 4;
  static constexpr uint32_t kInputDepth = 10;

  explicit AioReadProcessor(const std::string& name);
  ~AioReadProcessor() override;

  // n reads in flight; 0 means 4.
  AioReadProcessor& SetNumThreads(uint32_t n);
  // Test seams: the system calls, and the back-off sleep of the streams.
  AioReadProcessor& SetAioCalls(AioCalls& calls);
  AioReadProcessor& SetRetrySleeper(Stream::Sleeper sleeper);

 protected:
  int32_t MainLoop() override;

 private:
  void ReadJob(AioQueue& pool, const std::string& path, const job_desc& desc);

  uint32_t m_numThreads = kDefaultThreads;
  AioCalls* m_calls;
  Stream::Sleeper m_sleeper;
};

class AioWriteProcessor : public BufferWriteProcessor {
 public:
  static constexpr uint32_t kDefaultThreads = 4;
  static constexpr uint32_t kInputDepth = 10;
  // How long the end of the file waits for writes still in flight, counted
  // from the end of the last back-off of a retried write (and not at all
  // while one is under way).
  static constexpr int kFinishWaitMs = 2000;

  explicit AioWriteProcessor(const std::string& name);
  ~AioWriteProcessor() override;

  // n writes in flight; 0 means 4.
  AioWriteProcessor& SetNumThreads(uint32_t n);
  [[nodiscard]] bool SetOutput(const std::string& path);
  AioWriteProcessor& SetAioCalls(AioCalls& calls);
  AioWriteProcessor& SetRetrySleeper(Stream::Sleeper sleeper);
  // Test seam: the end-of-file wait (kFinishWaitMs by default).
  AioWriteProcessor& SetFinishWaitMsForTesting(int ms);

 protected:
  int32_t MainLoop() override;

 private:
  uint32_t m_numThreads = kDefaultThreads;
  int m_finishWaitMs = kFinishWaitMs;
  std::string m_output;
  AioCalls* m_calls;
  Stream::Sleeper m_sleeper;
};

}  // namespace infra
