/*
 * Every buffer change goes through two steps: Emit hands the held buffer to the output function
 * and clears all four cursor fields, then GetBuffer refills them from the one source given.
 * addRecord and borrowSpaceIfNeeded swap buffers only when the capacity reaches zero, so a buffer
 * is emitted only when it is full or on flush. RecordBufferizer sends each emitted buffer through
 * a lambda into its locked queue, and keeps running totals for hang dumps.
 */
#include "vardex_api/record_bufferizer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "infra/memory/buffer_pool.h"
#include "infra/memory/single_use_allocator.h"
#include "infra/util/vardex_exception.h"
#include "vardex_api/dma_connection.h"

record_bufferizer::record_bufferizer(veva::Connection* dmaconn, BufferPool* pool, SingleUseAllocator* alloc,
                                     OutputFunction out, bool emitWithoutBuffer)
    : dmaconn(dmaconn), pool(pool), alloc(alloc), m_output(std::move(out)), m_emitWithoutBuffer(emitWithoutBuffer) {
  // Exactly one of the three sources may be non-null; for example, pool and alloc both set fail
  // every clause.
  VARDEX_ASSERT((dmaconn && !pool && !alloc) || (!dmaconn && pool && !alloc) || (!dmaconn && !pool && alloc));
}

record_bufferizer::record_bufferizer(SingleUseAllocator* alloc, OutputFunction out, bool emitWithoutBuffer)
    : record_bufferizer(nullptr, nullptr, alloc, std::move(out), emitWithoutBuffer) {}

record_bufferizer::record_bufferizer(veva::Connection* dmaconn, BufferPool* pool, OutputFunction out,
                                     bool emitWithoutBuffer)
    : record_bufferizer(dmaconn, pool, nullptr, std::move(out), emitWithoutBuffer) {}

void record_bufferizer::Emit(bool first, bool second) {
  // With no buffer held, the output function is called only when m_emitWithoutBuffer is set, with
  // a null buffer, 0 bytes and the count of zero-length records added since the last emit. This
  // also happens on the first addRecord, since capacity starts at zero.
  if (m_bufStart != nullptr || m_emitWithoutBuffer) {
    m_output(m_bufStart, static_cast<uint64_t>(m_writePos - m_bufStart), m_numRecords, first, second);
  }
  // The emitted buffer now belongs to the output function; zero capacity makes the next write take
  // a fresh buffer.
  m_bufStart = m_writePos = nullptr;
  m_numRecords = 0;
  m_capacityLeft = 0;
}

void record_bufferizer::GetBuffer() {
  if (dmaconn != nullptr) {
    veva::packet_t packet;
    packet.bufferHandle = -1;
    packet.data = nullptr;
    packet.length = 0;
    packet.flags = veva::Connection::kWaitForBuffer;
    packet.user = 0;
    (void)dmaconn->GetSendBuffer(packet);  // waits, so it always delivers
    m_bufStart = packet.data;
    m_capacityLeft = packet.length;
  } else if (pool != nullptr) {
    m_bufStart = pool->borrow(/*wait=*/true, /*zero=*/false);
    // A pool buffer's capacity is the pool's fixed buffer size.
    m_capacityLeft = pool->getBufferSize();
  } else {
    // Each allocator buffer is a single chunkSize allocation.
    const uint64_t chunk = alloc->chunkSize();
    m_bufStart = alloc->alloc(chunk);
    m_capacityLeft = chunk;
  }
  // A source that cannot deliver (failed allocation) must not be written through.
  VARDEX_ASSERT(m_bufStart != nullptr, "record bufferizer: no buffer from its source");
  m_writePos = m_bufStart;
}

// Example: 30 bytes left and a 50-byte record. It copies 30, emits that buffer without this
// record, takes a new one and copies 20, so the record is counted in the second buffer. A
// zero-length record takes no buffer but is still counted.
void record_bufferizer::addRecord(const uint8_t* data, uint64_t length, unsigned /*flags*/) {
  uint64_t left = length;
  while (left > 0) {
    if (m_capacityLeft == 0) {
      Emit(false, false);
      GetBuffer();
    }
    const uint64_t n = std::min(m_capacityLeft, left);
    std::memcpy(m_writePos, data, n);
    data += n;
    left -= n;
    m_writePos += n;
    m_capacityLeft -= n;
  }
  ++m_numRecords;
}

void record_bufferizer::flush(bool first, bool second) { Emit(first, second); }

// This only guarantees at least one free byte, whatever is requested.
void record_bufferizer::borrowSpaceIfNeeded(uint64_t) {
  if (m_capacityLeft == 0) {
    Emit(false, false);
    GetBuffer();
  }
}

void record_bufferizer::DumpHangInfo(std::ostream& os) const {
  os << "    Buffer object:" << std::endl;
  // Any non-DMA source, the allocator included, prints as "buffer pool".
  os << "      connection: " << (dmaconn != nullptr ? "dma" : "buffer pool") << std::endl;
  os << "      current write buff start addr: 0x" << std::hex << reinterpret_cast<uintptr_t>(m_bufStart) << std::dec
     << std::endl;
  os << "      current write buff write addr: 0x" << std::hex << reinterpret_cast<uintptr_t>(m_writePos) << std::dec
     << std::endl;
  os << "      capacity remaining in buffer: " << m_capacityLeft << std::endl;
  os << "      num records in buffer: " << m_numRecords << std::endl;
}

// The lambda runs only when a buffer is emitted, never during construction, so the queue and mutex
// it uses already exist.
RecordBufferizer::RecordBufferizer(veva::Connection* dmaconn, BufferPool* pool, SingleUseAllocator* alloc)
    : m_bufferizer(
          dmaconn, pool, alloc,
          [this](uint8_t* buffer, uint64_t bytes, uint64_t records, bool last, bool flag) {
            queue_buffers_callback(buffer, bytes, records, last, flag);
          },
          false) {}

RecordBufferizer::RecordBufferizer(veva::Connection* dmaconn, BufferPool* pool)
    : RecordBufferizer(dmaconn, pool, nullptr) {}

RecordBufferizer::RecordBufferizer(SingleUseAllocator* alloc) : RecordBufferizer(nullptr, nullptr, alloc) {}

// The copy runs without the lock, and the callback it may trigger locks on its own; the totals are
// updated afterwards because DumpHangInfo reads them from other threads.
void RecordBufferizer::addRecord(const uint8_t* data, uint64_t length, unsigned flags) {
  m_bufferizer.addRecord(data, length, flags);
  infra::MutexLock lock(m_mutex);
  m_bytesTotal += length;
  ++m_numRecordsTotal;
}

void RecordBufferizer::flush(bool last) {
  // The first flag becomes the callback's last and the second becomes the item flag. With
  // emitWithoutBuffer false, an empty flush emits nothing, so the end is also recorded here to
  // wake waiting consumers.
  m_bufferizer.flush(last, last);
  if (last) {
    infra::MutexLock lock(m_mutex);
    m_receivedLast = true;
    m_cond.NotifyAll();
  }
}

void RecordBufferizer::queue_buffers_callback(uint8_t* buffer, uint64_t bytes, uint64_t records, bool last,
                                              bool flag) {
  infra::MutexLock lock(m_mutex);
  if (last) m_receivedLast = true;
  // Bytes and records are narrowed to 32 bits here.
  m_output.push_back(OutputItem{buffer, static_cast<uint32_t>(bytes), static_cast<uint32_t>(records), flag});
  m_cond.NotifyAll();
}

bool RecordBufferizer::hasOutput() {
  infra::MutexLock lock(m_mutex);
  return !m_output.empty();
}

RecordBufferizer::OutputItem RecordBufferizer::getOutput(bool& last) {
  infra::MutexLock lock(m_mutex);
  // There is no time limit on this wait.
  m_cond.Wait(m_mutex, [&]() REQUIRES(m_mutex) { return !m_output.empty() || m_receivedLast; });
  if (m_output.empty()) {
    last = true;
    return OutputItem{nullptr, 0, 0, true};
  }
  const OutputItem item = m_output.front();
  m_output.pop_front();
  // Example: with two items queued after the end, the first call returns last false and the second
  // returns last true.
  last = m_receivedLast && m_output.empty();
  return item;
}

void RecordBufferizer::DumpHangInfo(std::ostream& os) {
  {
    infra::MutexLock lock(m_mutex);
    os << "  Record Bufferizer object:" << std::endl;
    os << "    received last?: " << (m_receivedLast ? "yes" : "no") << std::endl;
    os << "    num records in bufferizer: " << m_numRecordsTotal << std::endl;
    os << "    bytes saved in bufferizer: " << m_bytesTotal << std::endl;
  }
  // The inner state is read without m_mutex, since the producer thread writes it unlocked.
  m_bufferizer.DumpHangInfo(os);
}
