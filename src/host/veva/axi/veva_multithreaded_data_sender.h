// veva::MultiThreadedDataSender: one multi-threaded write of host data into
// card memory over a card-memory connection, with several transmit buffers
// in flight.
//
// The write is cut into chunks of at most the connection's send buffer size.
// Up to 32 send threads (one per send buffer of the connection) each own one
// transmit buffer: a thread takes the next chunk, copies it into its buffer
// (a chunk shorter than 8 bytes goes as 8 bytes, zero-filled), waits for its
// turn so that chunks are submitted strictly in address order, submits it
// and waits for the card's acknowledgement before it takes another chunk.
// One acknowledge thread takes the acknowledgements in submission order and
// checks that each names the buffer of the oldest outstanding packet.
//
// Failures ("Failed to get TX buffer", "Timeout waiting on write command"
// after 2 s, "Timeout waiting on write ACK" after 9 s, "incorrect ACK buffer
// ID: ...") arise on a worker: it records the first one and stops the
// others; every thread gives its transmit buffer back (the failing one's
// too) and ends. Write (and Finish) rethrow that failure on the caller's
// thread once every thread has been joined; the destructor joins without
// raising. Nothing reaches std::terminate. Time-outs are measured on the
// layer's clock (veva_time.h); the submission retries spin, the acknowledge
// thread pauses kMemoryAckPollUs (veva_card_memory.h) of layer time between
// empty polls, idle send threads poll the chunk list every millisecond.
//
// The connection must outlive the object. One object serves one write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veva {

class Connection;

class MultiThreadedDataSender {
 public:
  static constexpr unsigned kMaxSendThreads = 32;
  static constexpr uint32_t kWriteFlag = 0x80;

  // The whole write: `size` bytes from `data` to card address `address`,
  // with a new job id of the connection. Returns when every chunk has been
  // acknowledged; raises the first worker failure after all threads ended.
  static void Write(Connection* conn, const uint8_t* data, uint64_t address, uint64_t size);

  // Starts min(send buffers, 32) send threads and the acknowledge thread;
  // packets carry (jobId << 16) | 0x80.
  MultiThreadedDataSender(Connection* conn, uint32_t jobId);
  ~MultiThreadedDataSender();
  MultiThreadedDataSender(const MultiThreadedDataSender&) = delete;
  MultiThreadedDataSender& operator=(const MultiThreadedDataSender&) = delete;

  // Appends one chunk (not empty, at most one send buffer); false once a
  // worker has failed (nothing is queued then).
  bool Queue(const uint8_t* data, uint64_t address, uint64_t length);
  // No more chunks: waits for every thread to end, then raises the first
  // worker failure, if any.
  void Finish();
  [[nodiscard]] size_t NumSendThreads() const { return m_sendThreads.size(); }

 private:
  struct Chunk {
    const uint8_t* data;
    uint64_t address;
    uint64_t length;
    uint64_t sequence;
  };
  struct Completion {
    uint32_t handle = 0;
    std::mutex mutex;
    std::condition_variable cond;
    bool acknowledged = false;
  };

  void sendThreadMethod();
  void ackThreadMethod();
  void SendChunks(uint8_t* buffer, const std::shared_ptr<Completion>& record);
  void Fail(std::exception_ptr failure);
  void Shutdown();

  Connection* m_conn;
  uint32_t m_packetFlags;
  std::list<Chunk> m_chunks;
  std::deque<std::shared_ptr<Completion>> m_ackQueue;
  std::vector<std::thread> m_sendThreads;
  std::thread m_ackThread;
  uint64_t m_sentCount = 0;
  uint64_t m_queuedCount = 0;
  std::atomic<bool> m_noMoreChunks{false};
  std::atomic<bool> m_ackRunning{true};
  std::atomic<bool> m_failed{false};
  std::mutex m_chunkMutex;
  std::mutex m_orderMutex;
  std::mutex m_ackMutex;
  std::condition_variable m_ackCond;
  std::condition_variable m_orderCond;
  // Every send thread's completion record, so a failure can wake them all.
  std::mutex m_recordsMutex;
  std::vector<std::shared_ptr<Completion>> m_records;
  std::mutex m_failureMutex;
  std::exception_ptr m_failure;
  bool m_joined = false;
};

}  // namespace veva
