// infra::DataBufferWriter packs a byte stream arriving in parts of any size
// into the fixed-size buffers of one byte-buffer manager: every buffer it
// hands back is full, except the last one, taken with FlushData.
//
// The writer takes a buffer from the manager only when the first byte for it
// is ready (waiting while none is free), so it never holds an empty buffer
// between calls. When the manager is cancelled it gives no buffer: the writer
// becomes inactive for good and WriteData places nothing more (it neither
// waits nor spins); the caller stops on its own cancellation.
//
// A buffer handed back belongs to the caller (one reference), who passes it
// on or releases it. A writer is used by one thread; the manager's own lock
// covers the take of a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "infra/pipeline/data_buffer.h"

namespace infra {

class DataBufferWriter {
 public:
  explicit DataBufferWriter(std::shared_ptr<ByteDataBufferManager> bufmgr);
  ~DataBufferWriter();
  DataBufferWriter(const DataBufferWriter&) = delete;
  DataBufferWriter& operator=(const DataBufferWriter&) = delete;

  // Places bytes from *src (count bytes; src may be null only with a zero
  // count), advancing *src and lowering *count by what was placed. Returns a
  // buffer as soon as one becomes full, else null once everything is placed
  // or the writer became inactive. Call again while *count > 0 and
  // IsActive().
  [[nodiscard]] ByteDataBuffer* WriteData(const unsigned char*& src, size_t& count);
  // The partly filled current buffer, or null when none is held.
  [[nodiscard]] ByteDataBuffer* FlushData();

  [[nodiscard]] bool IsActive() const { return m_active; }
  [[nodiscard]] bool HoldsBuffer() const { return m_current != nullptr; }

 private:
  ByteDataBuffer* TakeCurrent();

  std::shared_ptr<ByteDataBufferManager> m_bufmgr;
  ByteDataBuffer* m_current = nullptr;
  unsigned char* m_writePos = nullptr;
  uint32_t m_room = 0;
  bool m_active = true;
};

}  // namespace infra
