/*
 * Writes host data into card memory through several transmit buffers at once. Write cuts the data
 * into chunks and calls Queue for each one. Queue numbers each chunk from 1. The send threads take
 * chunks from the shared list and wait until m_sentCount shows that every earlier chunk has been
 * submitted. Each thread then submits its chunk and hands its completion record to the acknowledge
 * thread. That thread takes the records in submission order and marks each one acknowledged. Fail
 * stores the first exception and wakes every wait, and Shutdown joins the threads. Finish must
 * follow the last Queue.
 */
#include "veva/axi/veva_multithreaded_data_sender.h"

#include <algorithm>
#include <cstring>

#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_packet.h"
#include "veva/public/veva_error.h"
#include "veva/axi/veva_card_memory.h"
#include "veva/core/veva_time.h"

namespace veva {

namespace {

// Signal value passed to the connection before failing on a missing transmit buffer or on either
// time-out.
constexpr unsigned kSignalStop = 4;
// Smallest packet size; a 3-byte chunk goes out as 8 bytes, with bytes 3 to 7 zero.
constexpr uint32_t kPacketMinBytes = 8;
// Compared with a strict "greater than" against whole elapsed seconds.
constexpr uint64_t kCommandSeconds = 2;
constexpr uint64_t kAckSeconds = 9;
constexpr uint64_t kIdlePollUs = 1000;
// Shift of the job id within the packet flags; job id 5 gives (5 << 16) | 0x80 = 0x50080.
constexpr unsigned kJobShift = 16;

// Blank packet with no buffer and the wait flag, handed to GetSendBuffer to be filled in.
packet_t RequestPacket() {
  packet_t p;
  p.buf = buffer_t::INVALID;
  p.ptr = nullptr;
  p.size = 0;
  p.flags = kPacketWait;
  return p;
}

}  // namespace

// An empty write returns at once, before a job id is taken or any thread is started.
void MultiThreadedDataSender::Write(Connection* conn, const uint8_t* data, uint64_t address, uint64_t size) {
  if (size == 0) return;
  // Chunk size example: 10000 bytes with a 4096-byte send buffer give chunks of 4096, 4096 and
  // 1808 bytes at offsets 0, 4096 and 8192.
  const uint64_t chunk = std::min<uint64_t>(size, conn->GetSendBufferSize());
  MultiThreadedDataSender sender(conn, conn->NextHwJobId());
  for (uint64_t offset = 0; offset < size; offset += chunk) {
    // Queue refuses once a worker has failed; queueing stops, and Finish raises that failure.
    if (!sender.Queue(data + offset, address + offset, std::min(chunk, size - offset))) break;
  }
  sender.Finish();
}

MultiThreadedDataSender::MultiThreadedDataSender(Connection* conn, uint32_t jobId)
    : m_conn(conn), m_packetFlags(jobId << kJobShift | kWriteFlag) {
  // One send thread per send buffer, capped at kMaxSendThreads.
  const unsigned threads = std::min(m_conn->GetNumSendBuffers(), kMaxSendThreads);
  try {
    for (unsigned i = 0; i < threads; ++i) m_sendThreads.emplace_back(&MultiThreadedDataSender::sendThreadMethod, this);
    m_ackThread = std::thread(&MultiThreadedDataSender::ackThreadMethod, this);
  } catch (...) {
    // A thread that could not be started: the ones running are stopped.
    Fail(std::current_exception());
    // The destructor does not run for a constructor that throws, so the threads already started
    // are joined here before the exception leaves.
    Shutdown();
    throw;
  }
}

MultiThreadedDataSender::~MultiThreadedDataSender() { Shutdown(); }

bool MultiThreadedDataSender::Queue(const uint8_t* data, uint64_t address, uint64_t length) {
  // Nothing is queued after a failure, because no thread may be left to take the chunk.
  if (m_failed.load()) return false;
  std::lock_guard<std::mutex> lock(m_chunkMutex);
  // Sequence numbers start at 1; SendChunks relies on this to wait until m_sentCount equals
  // sequence - 1.
  m_chunks.push_back(Chunk{data, address, length, ++m_queuedCount});
  return true;
}

void MultiThreadedDataSender::Finish() {
  // Joins every thread before reading m_failure, so no worker can store a failure after it is
  // checked.
  Shutdown();
  std::lock_guard<std::mutex> lock(m_failureMutex);
  if (m_failure) std::rethrow_exception(m_failure);
}

void MultiThreadedDataSender::Shutdown() {
  // Finish followed by the destructor joins only once.
  if (m_joined) return;
  m_noMoreChunks.store(true);
  // Send threads are joined first, while the acknowledge thread still runs; each of them waits for
  // its last acknowledgement before it ends.
  for (auto& t : m_sendThreads) {
    if (t.joinable()) t.join();
  }
  {
    // Cleared under m_ackMutex so the acknowledge thread cannot check its predicate, miss this
    // change and then sleep forever.
    std::lock_guard<std::mutex> lock(m_ackMutex);
    m_ackRunning.store(false);
  }
  m_ackCond.notify_all();
  if (m_ackThread.joinable()) m_ackThread.join();
  m_joined = true;
}

void MultiThreadedDataSender::Fail(std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> lock(m_failureMutex);
    // Only the first failure is kept; later ones are dropped.
    if (!m_failure) m_failure = std::move(failure);
  }
  m_failed.store(true);
  // Wake every wait so each thread sees the failure and ends.
  { std::lock_guard<std::mutex> lock(m_orderMutex); }
  m_orderCond.notify_all();
  { std::lock_guard<std::mutex> lock(m_ackMutex); }
  m_ackCond.notify_all();
  std::lock_guard<std::mutex> lock(m_recordsMutex);
  for (const auto& record : m_records) {
    { std::lock_guard<std::mutex> recordLock(record->mutex); }
    record->cond.notify_all();
  }
}

void MultiThreadedDataSender::sendThreadMethod() {
  packet_t pkt = RequestPacket();
  bool haveBuffer = false;
  try {
    // Without a buffer the thread signals stop and fails; haveBuffer stays false, so nothing is
    // returned.
    if (!m_conn->GetSendBuffer(pkt)) {
      m_conn->Signal(kSignalStop);
      veva_fail(Site::kOaxMtTxBuffer, "Failed to get TX buffer");
    }
    haveBuffer = true;
    auto record = std::make_shared<Completion>();
    record->handle = pkt.buf;
    {
      std::lock_guard<std::mutex> lock(m_recordsMutex);
      // Registered so that Fail can wake this thread while it waits for an acknowledgement.
      m_records.push_back(record);
    }
    SendChunks(pkt.ptr, record);
  } catch (...) {
    Fail(std::current_exception());
  }
  if (!haveBuffer) return;
  try {
    // The buffer is returned even when SendChunks failed.
    m_conn->ReturnSendBuffer(pkt.buf);
  } catch (...) {
    Fail(std::current_exception());
  }
}

void MultiThreadedDataSender::SendChunks(uint8_t* buffer, const std::shared_ptr<Completion>& record) {
  packet_t pkt;
  for (;;) {
    if (m_failed.load()) return;
    bool have = false;
    Chunk chunk{};
    {
      std::lock_guard<std::mutex> lock(m_chunkMutex);
      // An empty list ends the thread only after Shutdown has set m_noMoreChunks; until then the
      // thread polls every kIdlePollUs.
      if (m_chunks.empty()) {
        if (m_noMoreChunks.load()) return;
      } else {
        chunk = m_chunks.front();
        m_chunks.pop_front();
        have = true;
      }
    }
    if (!have) {
      LayerSleepUs(kIdlePollUs);
      continue;
    }
    // Zero-fills the 8-byte minimum before copying, so a short chunk is padded with zeros.
    if (chunk.length < kPacketMinBytes) std::memset(buffer, 0, kPacketMinBytes);
    std::memcpy(buffer, chunk.data, chunk.length);
    pkt.buf = record->handle;
    pkt.ptr = buffer;
    pkt.flags = m_packetFlags;
    pkt.size = static_cast<uint32_t>(std::max<uint64_t>(chunk.length, kPacketMinBytes));
    pkt.memaddr = chunk.address;
    {
      std::unique_lock<std::mutex> order(m_orderMutex);
      // The chunk with sequence 3 waits here until chunks 1 and 2 have been submitted.
      m_orderCond.wait(order, [&] { return m_failed.load() || m_sentCount == chunk.sequence - 1; });
      if (m_failed.load()) return;
      // Submission and the push onto m_ackQueue happen under both locks, so the acknowledge queue
      // keeps submission order.
      std::lock_guard<std::mutex> ack(m_ackMutex);
      const uint64_t start = LayerNowUs();
      // The retry loop spins without pausing until the deadline.
      while (!m_conn->SendBuffer(pkt)) {
        if (WholeSecondsSince(start) > kCommandSeconds) {
          m_conn->Signal(kSignalStop);
          veva_fail(Site::kOaxMtWriteCommand, "Timeout waiting on write command");
        }
      }
      ++m_sentCount;
      m_ackQueue.push_back(record);
    }
    m_orderCond.notify_all();
    m_ackCond.notify_all();
    std::unique_lock<std::mutex> lock(record->mutex);
    // The buffer is reused for the next chunk, so the thread must not copy new data into it until
    // the card has acknowledged this packet.
    record->cond.wait(lock, [&] { return record->acknowledged || m_failed.load(); });
    if (!record->acknowledged) return;
    // Reset so the same record can serve this thread's next chunk.
    record->acknowledged = false;
  }
}

void MultiThreadedDataSender::ackThreadMethod() {
  try {
    for (;;) {
      std::shared_ptr<Completion> record;
      {
        std::unique_lock<std::mutex> lock(m_ackMutex);
        m_ackCond.wait(lock,
                       [&] { return m_failed.load() || !m_ackRunning.load() || !m_ackQueue.empty(); });
        // An empty queue here means m_ackRunning was cleared, so the thread ends.
        if (m_failed.load() || m_ackQueue.empty()) return;
        record = m_ackQueue.front();
        m_ackQueue.pop_front();
      }
      // Polled without blocking, so that a failure elsewhere stops it.
      packet_t rx;
      rx.flags = 0;
      const uint64_t start = LayerNowUs();
      while (!m_conn->ReceiveBuffer(rx)) {
        if (m_failed.load()) return;
        if (WholeSecondsSince(start) > kAckSeconds) {
          m_conn->Signal(kSignalStop);
          veva_fail(Site::kOaxMtWriteAck, "Timeout waiting on write ACK");
        }
        LayerSleepUs(kMemoryAckPollUs);
        // The packet is cleared after each empty poll, so a partly filled packet is not carried
        // into the next poll.
        rx = packet_t{};
      }
      const uint32_t received = rx.buf;
      // Acknowledgements must arrive in submission order; a buffer id that differs from the oldest
      // outstanding record fails the whole write.
      if (received != record->handle) {
        veva_fail(Site::kOaxMtAckId, "incorrect ACK buffer ID: TX id:", record->handle, ": RX id: ", received);
      }
      {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->acknowledged = true;
      }
      record->cond.notify_all();
    }
  } catch (...) {
    Fail(std::current_exception());
  }
}

}  // namespace veva
