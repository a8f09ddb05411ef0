/*
 * Implements the buffer-fed, name-fed and writer stages. A buffer-fed stage gives every buffer
 * still queued back to its manager, and a name-fed stage swaps in a queue of names. A write stage
 * cuts raw application bytes into full buffers through a DataBufferWriter and queues them on its
 * own input. NullWriteProcessor's main loop drains that queue, hands each buffer on through
 * Produce and prints progress. The writer side and the main loop share only the stage's queue and
 * its produce buffer manager.
 */
#include "infra/pipeline/buffer_processors.h"

#include <chrono>
#include <cstdio>
#include <iostream>

#include "infra/pipeline/internal/checks.h"
#include "infra/pipeline/transfer_log.h"

namespace infra {

using pipeline_internal::kProcessorUnit;

namespace {
// Queue depth of a bare fed stage; concrete stages set their own.
constexpr uint32_t kDefaultInputDepth = 1;
// Progress lines of the null sink come at most this often.
constexpr float kProgressIntervalS = 10.0f;
constexpr double kMiB = 1048576.0;
}  // namespace

BufferDataProcessor::BufferDataProcessor(const std::string& baseName) : DataProcessor(baseName) {
  // Depth 1 holds until SetInputDepth changes it or a derived constructor, as
  // StringDataProcessor's does, replaces the queue.
  m_jobqueue = std::make_unique<JobQueue>(kDefaultInputDepth, JobQueue::Kind::kBuffers);
}

// Buffers still queued (a stage that failed or never ran) go back to their
// managers instead of being dropped with the queue.
BufferDataProcessor::~BufferDataProcessor() {
  // Name queues hold no buffers, so only a buffer queue is drained; the null check also skips a
  // stage whose queue was already reset.
  if (m_jobqueue && m_jobqueue->GetKind() == JobQueue::Kind::kBuffers) ReturnJobBuffers();
}

size_t BufferDataProcessor::ReturnJobBuffers() {
  size_t released = 0;
  // TakeAllBuffers empties the queue, so a second call finds nothing and returns 0.
  for (const auto& job : m_jobqueue->TakeAllBuffers()) {
    if (job.buffer == nullptr) continue;
    job.buffer->Release();
    ++released;
  }
  return released;
}

StringDataProcessor::StringDataProcessor(const std::string& baseName) : BufferDataProcessor(baseName) {
  // Assigning the name queue destroys the buffer queue the base constructor made, which is still
  // empty at this point.
  m_jobqueue = std::make_unique<JobQueue>(kDefaultInputDepth, JobQueue::Kind::kNames);
}

StringDataProcessor::~StringDataProcessor() = default;

BufferWriteProcessor::BufferWriteProcessor(const std::string& baseName) : BufferDataProcessor(baseName) {}

BufferWriteProcessor::~BufferWriteProcessor() {
  // Resetting the writer releases a partial buffer it still holds. This runs before
  // ~DataProcessor, which waits until every buffer of the produce manager is back, so that held
  // buffer cannot keep the wait from ending.
  MutexLock lock(m_writerMutex);
  m_writer.reset();
}

bool BufferWriteProcessor::QueueBuffer(ByteDataBuffer* buf, uint32_t flags) {
  // The queue also takes a null buffer, which is how an end marker without data travels.
  if (m_jobqueue->Push(buf, job_desc{flags, 0, 0}, true)) return true;
  if (buf != nullptr) buf->Release();
  return false;
}

bool BufferWriteProcessor::WriteBuffer(const void* data, size_t count, bool end) {
  MutexLock lock(m_writerMutex);
  // The writer is built on the first call, so the produce buffer manager must be set through
  // UseProduceBufferManager before any data is written.
  if (!m_writer) {
    if (!m_bufmgr) {
      lock.Unlock();
      infra_assert_fail_(kProcessorUnit, 702, "m_bufmgr", "BufferWriteProcessor requires a valid buffer manager");
    }
    m_writer = std::make_shared<DataBufferWriter>(m_bufmgr);
  }
  if (!m_open || !m_writer->IsActive()) return false;
  const auto* src = static_cast<const unsigned char*>(data);
  bool lastSent = false;
  // Example with 4096-byte buffers, 10000 bytes and end set: the first two rounds each return a
  // full buffer and leave 5904, then 1808 bytes, both queued without flag. The third round places
  // the 1808 bytes, returns null and ends the loop, and the partial buffer is flushed below with
  // JOB_FLAG_LAST. With exactly 8192 bytes the second full buffer already leaves count at 0, so it
  // carries the flag and no flush follows.
  while (count > 0 && m_writer->IsActive() && m_open) {
    ByteDataBuffer* full = m_writer->WriteData(src, count);
    if (full == nullptr) continue;
    const bool last = end && count == 0;
    // A refused job turns m_open false for good, so this call and every later one returns false.
    m_open = QueueBuffer(full, last ? JOB_FLAG_LAST : 0u);
    lastSent = last;
  }
  if (end && m_writer->IsActive() && m_open && !lastSent) {
    // The stream always ends with a marker: the partial buffer, or a job
    // without buffer when nothing is pending.
    ByteDataBuffer* partial = m_writer->FlushData();
    m_open = QueueBuffer(partial, JOB_FLAG_LAST);
  }
  return m_open && m_writer->IsActive();
}

NullWriteProcessor::NullWriteProcessor(const std::string& baseName) : BufferWriteProcessor(baseName) {}

NullWriteProcessor::~NullWriteProcessor() = default;

int32_t NullWriteProcessor::MainLoop() {
  using Clock = std::chrono::system_clock;
  const auto runStart = Clock::now();
  auto intervalStart = runStart;
  DataProcessorLogger::LogStart("null");
  uint64_t allBytes = 0;
  uint64_t intervalBytes = 0;
  int32_t buffers = 0;
  for (;;) {
    ByteDataBuffer* buf = nullptr;
    job_desc desc;
    // Consume gives false once the input is marked done or the stage is cancelled, and the loop
    // then ends.
    if (!Consume(buf, desc)) break;
    // On cancel, the popped buffer and everything still queued go back to their managers before
    // the loop stops.
    if (m_cancelled.load()) {
      ReturnJobBuffers();
      if (buf != nullptr) buf->Release();
      break;
    }
    // A job without buffer is either a wakeup, which is skipped, or the end marker a writer sends
    // when no data was pending.
    if (buf == nullptr) {
      if ((desc.flags & JOB_FLAG_WAKEUP) != 0) continue;
      if ((desc.flags & JOB_FLAG_LAST) != 0) break;
      continue;
    }
    // The size is read before Produce, which may release the buffer to its manager.
    const uint32_t length = buf->m_size;
    DataProcessorLogger::LogBuffer("null", length, ++buffers);
    Produce(buf, desc);
    const float seconds = std::chrono::duration<float>(Clock::now() - intervalStart).count();
    // A progress line replaces the dot at most once per interval, and intervalStart restarts after
    // each line.
    if (seconds >= kProgressIntervalS) {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(intervalBytes) / (seconds * kMiB));
      std::cout << "null" << ": " << (allBytes / 1048576) << "MB transmitted" << " (+" << (intervalBytes / 1048576)
                << "MB in " << 10 << "s" << ", " << rate << "MB/s)" << std::endl;
      intervalStart = Clock::now();
      intervalBytes = 0;
    } else {
      std::cout << "." << std::flush;
    }
    allBytes += length;
    if ((desc.flags & JOB_FLAG_LAST) != 0) break;
    intervalBytes += length;
  }
  // The summary rate covers the whole run, from before the first Consume to the end of the loop.
  const double seconds = std::chrono::duration<double>(Clock::now() - runStart).count();
  char secText[32];
  char rate[32];
  std::snprintf(secText, sizeof secText, "%.4g", seconds);
  std::snprintf(rate, sizeof rate, "%.2f", static_cast<double>(allBytes) / (seconds * kMiB));
  std::cout << "NULL stream OK, sent " << allBytes << "B" << " in " << secText << "s" << " -> " << rate << "MB/s"
            << std::endl;
  return 0;
}

}  // namespace infra
