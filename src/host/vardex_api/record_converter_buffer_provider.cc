/*
 * TakeEmptyBuffer and PutCurrent are the only places where the held queue buffer changes.
 * PutCurrent nulls all three pointers, which is what "holds none" means and what the destructor
 * checks. Records that fit are written in place, so send_output just advances the cursor for them.
 */
#include "vardex_api/record_converter_buffer_provider.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "infra/util/vardex_exception.h"
#include "vardex_api/buffer_queue.h"

RecordConverterBufferProvider::RecordConverterBufferProvider(BufferQueue* queue) : m_queue(queue) { TakeEmptyBuffer(); }

RecordConverterBufferProvider::~RecordConverterBufferProvider() noexcept(false) {
  // Holding no buffer means a null m_sinkBuffer.
  VARDEX_ASSERT(m_sinkBuffer == 0);
}

void RecordConverterBufferProvider::TakeEmptyBuffer() {
  m_queue->ProducerGetEmptyBuffer(&m_sinkBuffer, &m_sinkEnd);
  m_writePos = m_sinkBuffer;
}

void RecordConverterBufferProvider::PutCurrent(bool last) {
  m_queue->ProducerPutFilledBuffer(m_sinkBuffer, m_writePos, last, 0);
  m_sinkBuffer = m_sinkEnd = m_writePos = nullptr;
}

uint8_t* RecordConverterBufferProvider::get_output_buffer(uint64_t n, unsigned short, int) {
  // After a final flush the provider holds no buffer; a further record
  // starts a new one rather than writing through a null pointer.
  if (m_sinkBuffer == nullptr) TakeEmptyBuffer();
  if (static_cast<uint64_t>(m_sinkEnd - m_writePos) >= n) return m_writePos;
  if (m_reassemblySize >= n) return m_reassemblyArea.get();
  // Example: with a 64-byte area and n=100, the new size is max(128, 100) = 128; on the first
  // growth the size is n. The old contents are dropped, which is acceptable because nothing has
  // been written yet.
  const uint64_t size = std::max(2 * m_reassemblySize, n);
  m_reassemblyArea.reset(new (std::nothrow) uint8_t[size]);
  VARDEX_ASSERT(m_reassemblyArea);
  m_reassemblySize = size;
  return m_reassemblyArea.get();
}

void RecordConverterBufferProvider::send_output(uint8_t* written, uint64_t n, unsigned short, int, bool last) {
  // Any pointer other than the reassembly area is taken to be written in place.
  if (m_reassemblyArea == nullptr || written != m_reassemblyArea.get()) {
    m_writePos += n;
  } else if (n > 0) {
    const uint8_t* src = written;
    uint64_t left = n;
    for (;;) {
      const uint64_t room = static_cast<uint64_t>(m_sinkEnd - m_writePos);
      // The test is strict: a record that exactly fills the room still puts that buffer and takes
      // a new one, so a full buffer is never kept.
      if (room > left) {
        std::memcpy(m_writePos, src, left);
        m_writePos += left;
        break;
      }
      std::memcpy(m_writePos, src, room);
      src += room;
      left -= room;
      m_writePos = m_sinkEnd;
      PutCurrent(false);
      TakeEmptyBuffer();
      if (left == 0) break;
    }
  }
  // After a split, the buffer put here may be a fresh, empty one.
  if (last && m_sinkBuffer != nullptr) PutCurrent(true);
}

void RecordConverterBufferProvider::flush(bool last) {
  if (last && m_sinkBuffer != nullptr) PutCurrent(true);
}

void RecordConverterBufferProvider::partial_flush(bool last) {
  if (m_sinkBuffer != nullptr) PutCurrent(last);
}
