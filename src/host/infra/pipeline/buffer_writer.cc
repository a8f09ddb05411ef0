/*
 * Fills a manager's buffers one at a time from caller bytes. WriteData takes a buffer only when
 * bytes are waiting, copies as much as fits and hands the buffer back the moment it is full, while
 * FlushData hands over a partly filled one. TakeCurrent is the single hand-over point and clears
 * the cursor state.
 */
#include "infra/pipeline/buffer_writer.h"

#include <algorithm>
#include <cstring>

#include "infra/pipeline/internal/checks.h"

namespace infra {

using pipeline_internal::kPublicBufferUnit;

DataBufferWriter::DataBufferWriter(std::shared_ptr<ByteDataBufferManager> bufmgr) : m_bufmgr(std::move(bufmgr)) {
  PIPE_ASSERT(kPublicBufferUnit, 201, m_bufmgr != nullptr, "m_bufmgr", "DataBufferWriter requires a valid buffer manager");
}

// A partial buffer still held goes back to its manager, so that a writer
// dropped in the middle of a stream (an error path) loses no buffer.
DataBufferWriter::~DataBufferWriter() {
  if (m_current != nullptr) m_current->Release();
}

ByteDataBuffer* DataBufferWriter::TakeCurrent() {
  // The fill count stays within the manager's buffer size, since each copy is bounded by m_room.
  PIPE_ASSERT(kPublicBufferUnit, 240, m_current->m_size <= m_bufmgr->BufferSize(), "bufsize <= bmsize",
              "Buffer overflow");
  ByteDataBuffer* buf = m_current;
  m_current = nullptr;
  m_writePos = nullptr;
  m_room = 0;
  return buf;
}

ByteDataBuffer* DataBufferWriter::WriteData(const unsigned char*& src, size_t& count) {
  while (count > 0 && m_active) {
    PIPE_ASSERT(kPublicBufferUnit, 215, src != nullptr, "srcptr != nullptr");
    if (m_current == nullptr) {
      ByteDataBuffer* buf = m_bufmgr->GetBuffer();
      // GetBuffer gives null only once the manager is cancelled, so the writer stops for good
      // instead of retrying.
      if (buf == nullptr) {
        m_active = false;
        return nullptr;
      }
      m_current = buf;
      m_current->m_size = 0;
      m_writePos = buf->m_data;
      m_room = m_bufmgr->BufferSize();
    }
    // m_room is a uint32_t, so n always fits in 32 bits and the narrowing casts below lose
    // nothing.
    const size_t n = std::min<size_t>(m_room, count);
    std::memcpy(m_writePos, src, n);
    m_writePos += n;
    src += n;
    count -= n;
    m_room -= static_cast<uint32_t>(n);
    m_current->m_size += static_cast<uint32_t>(n);
    if (m_room == 0) return TakeCurrent();
  }
  return nullptr;
}

ByteDataBuffer* DataBufferWriter::FlushData() {
  if (m_current == nullptr) return nullptr;
  return TakeCurrent();
}

}  // namespace infra
