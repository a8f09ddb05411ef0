// RecordConverterBufferProvider: lets one record producer write records
// straight into the buffers of a BufferQueue, so that the bytes form one
// continuous stream across buffers.
//
// get_output_buffer(n) returns where the next n bytes go: the current queue
// buffer when they fit, else a private reassembly area (grown by doubling,
// kept for the provider's life); send_output then splits such a record over
// as many queue buffers as it needs. Only records that straddle a buffer
// boundary are copied. Full buffers are put with last false and tag 0; a
// send_output/flush with last, or partial_flush, puts the current buffer and
// holds none afterwards (a later get_output_buffer takes a new one).
//
// The provider blocks while the queue has no empty buffer. It belongs to one
// producer thread and takes no locks of its own. Destroying it while it still
// holds a queue buffer is a fatal assertion: end it with a final flush or
// partial_flush first.
#pragma once

#include <cstdint>
#include <memory>

class BufferQueue;

class RecordConverterBufferProvider {
 public:
  // Takes the first empty buffer at once.
  explicit RecordConverterBufferProvider(BufferQueue* queue);
  ~RecordConverterBufferProvider() noexcept(false);
  RecordConverterBufferProvider(const RecordConverterBufferProvider&) = delete;
  RecordConverterBufferProvider& operator=(const RecordConverterBufferProvider&) = delete;

  // The last two arguments are not used (callers pass 0).
  [[nodiscard]] uint8_t* get_output_buffer(uint64_t n, unsigned short, int);
  void send_output(uint8_t* written, uint64_t n, unsigned short, int, bool last);
  // With last: puts the current buffer as the end of the stream; else nothing.
  void flush(bool last);
  // Puts the current buffer with the given last flag and keeps none.
  void partial_flush(bool last);

 private:
  void TakeEmptyBuffer();
  void PutCurrent(bool last);

  BufferQueue* const m_queue;
  uint8_t* m_sinkBuffer = nullptr;
  uint8_t* m_sinkEnd = nullptr;
  uint8_t* m_writePos = nullptr;
  std::unique_ptr<uint8_t[]> m_reassemblyArea;
  uint64_t m_reassemblySize = 0;
};
