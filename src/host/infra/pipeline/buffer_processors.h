// The stage kinds between DataProcessor and the transfer stages:
//
//  - BufferDataProcessor: a stage fed buffer jobs (input depth 1 until the
//    concrete stage sets its own), with ReturnJobBuffers, which releases the
//    buffer of every job still queued, whatever the queue's state. Its
//    destructor does the same for jobs left in the queue.
//  - StringDataProcessor: a stage fed name jobs (paths or URLs); the reading
//    stages derive from it.
//  - BufferWriteProcessor: the application pushes raw bytes with
//    WriteBuffer; they are cut into buffers of the stage's produce buffer
//    manager and queued, in order, as jobs of the stage's own input queue.
//    Every stream ends with one call carrying the end flag, which always
//    leaves an end marker: the last buffer flagged JOB_FLAG_LAST, or a job
//    without buffer flagged so. Until then a partly filled buffer stays with
//    the writer. WriteBuffer may be called from any thread (calls take
//    turns) and may block for a free buffer or for room in the queue; it
//    returns false once the stream can take no more data (the manager was
//    cancelled or the queue refused a job).
//  - NullWriteProcessor: a complete sink that hands every buffer on like any
//    stage and reports throughput on standard output.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "infra/pipeline/buffer_writer.h"
#include "infra/pipeline/data_processor.h"

namespace infra {

class BufferDataProcessor : public DataProcessor {
 public:
  explicit BufferDataProcessor(const std::string& baseName);
  ~BufferDataProcessor() override;

  // Releases the buffer of every queued job; jobs without a buffer are
  // dropped. Returns the number of buffers released.
  size_t ReturnJobBuffers();
};

class StringDataProcessor : public BufferDataProcessor {
 public:
  explicit StringDataProcessor(const std::string& baseName);
  ~StringDataProcessor() override;
};

class BufferWriteProcessor : public BufferDataProcessor {
 public:
  explicit BufferWriteProcessor(const std::string& baseName);
  ~BufferWriteProcessor() override;

  // Appends count bytes (data may be null only with a zero count); with
  // `end`, finishes the stream. Returns whether the stream still takes data.
  [[nodiscard]] virtual bool WriteBuffer(const void* data, size_t count, bool end);

 private:
  // Queues a filled buffer (or an end marker) as a job of the own queue; a
  // refused buffer is released. Returns whether the queue took it.
  bool QueueBuffer(ByteDataBuffer* buf, uint32_t flags);

  Mutex m_writerMutex;
  std::shared_ptr<DataBufferWriter> m_writer GUARDED_BY(m_writerMutex);
  bool m_open GUARDED_BY(m_writerMutex) = true;
};

class NullWriteProcessor : public BufferWriteProcessor {
 public:
  explicit NullWriteProcessor(const std::string& baseName);
  ~NullWriteProcessor() override;

 protected:
  int32_t MainLoop() override;
};

}  // namespace infra
