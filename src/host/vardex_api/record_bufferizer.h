// record_bufferizer and RecordBufferizer: pack variable-length records into
// fixed-size buffers taken from exactly one source: a DMA connection's send
// buffers, a BufferPool, or a SingleUseAllocator (none of them owned).
//
// record_bufferizer copies each record once into the buffer it holds; a
// record that does not fit continues in the next buffer and is counted in the
// buffer where it ends. Every full or flushed buffer goes to the output
// function (buffer, bytes used, records, two caller flags), which takes the
// buffer over and must give it back to its source. Buffers are not cleared:
// the bytes past those used hold whatever the source left there. Waiting for
// a buffer (pool, connection) has no time limit. It belongs to one producer
// thread and takes no locks of its own. Building one with none or several
// sources is a fatal assertion.
//
// RecordBufferizer wraps one and queues the emitted buffers for a consumer
// that pulls them with getOutput (any thread); flush(true) marks the end,
// after which getOutput on an empty list returns (null, 0, 0, true) at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>

#include "infra/public/mutex.h"

class BufferPool;
class SingleUseAllocator;
namespace veva {
class Connection;
}

class record_bufferizer {
 public:
  // (buffer, bytes used, records, first flag, second flag)
  using OutputFunction = std::function<void(uint8_t*, uint64_t, uint64_t, bool, bool)>;

  record_bufferizer(veva::Connection* dmaconn, BufferPool* pool, SingleUseAllocator* alloc, OutputFunction out,
                    bool emitWithoutBuffer);
  record_bufferizer(SingleUseAllocator* alloc, OutputFunction out, bool emitWithoutBuffer);
  record_bufferizer(veva::Connection* dmaconn, BufferPool* pool, OutputFunction out, bool emitWithoutBuffer);

  // flags do not change how records are packed.
  void addRecord(const uint8_t* data, uint64_t length, unsigned flags);
  // Hands the current buffer to the output function with the two flags.
  void flush(bool first, bool second);
  // Makes sure a buffer with free space is held (n is not used).
  void borrowSpaceIfNeeded(uint64_t n);
  void DumpHangInfo(std::ostream& os) const;

 private:
  void Emit(bool first, bool second);
  void GetBuffer();

  veva::Connection* const dmaconn;
  BufferPool* const pool;
  SingleUseAllocator* const alloc;
  uint8_t* m_bufStart = nullptr;
  uint64_t m_capacityLeft = 0;
  uint8_t* m_writePos = nullptr;
  uint32_t m_numRecords = 0;
  OutputFunction m_output;
  const bool m_emitWithoutBuffer;
};

class RecordBufferizer {
 public:
  struct OutputItem {
    uint8_t* buffer;
    uint32_t bytes;
    uint32_t records;
    bool flag;
  };

  RecordBufferizer(veva::Connection* dmaconn, BufferPool* pool, SingleUseAllocator* alloc);
  RecordBufferizer(veva::Connection* dmaconn, BufferPool* pool);
  explicit RecordBufferizer(SingleUseAllocator* alloc);
  RecordBufferizer(const RecordBufferizer&) = delete;
  RecordBufferizer& operator=(const RecordBufferizer&) = delete;

  // Producer side.
  void addRecord(const uint8_t* data, uint64_t length, unsigned flags);
  void flush(bool last) EXCLUDES(m_mutex);

  // Output function of the inner bufferizer.
  void queue_buffers_callback(uint8_t* buffer, uint64_t bytes, uint64_t records, bool last, bool flag)
      EXCLUDES(m_mutex);

  // Consumer side (any thread).
  [[nodiscard]] bool hasOutput() EXCLUDES(m_mutex);
  // Waits for an item or the end; last is set with the final item.
  [[nodiscard]] OutputItem getOutput(bool& last) EXCLUDES(m_mutex);

  void DumpHangInfo(std::ostream& os) EXCLUDES(m_mutex);

 private:
  record_bufferizer m_bufferizer;
  infra::Mutex m_mutex;
  infra::CondVar m_cond;
  bool m_receivedLast GUARDED_BY(m_mutex) = false;
  uint32_t m_numRecordsTotal GUARDED_BY(m_mutex) = 0;
  uint64_t m_bytesTotal GUARDED_BY(m_mutex) = 0;
  std::deque<OutputItem> m_output GUARDED_BY(m_mutex);
};
