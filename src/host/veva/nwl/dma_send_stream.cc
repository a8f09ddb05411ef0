/*
 * Turns the jobs an application pushes for one host-to-card stream into packets for the sender's
 * thread. Push queues a job and raises the stream's data bit in the sender. Pop, called by the
 * sender with its work mutex held, loads the next job into the packet iterator when the current
 * one is used up, takes one packet and records it in a 25-entry ring for the hang dump. Buffers go
 * back to the pool from the sender after a buffer's last packet, or here when queued jobs are
 * dropped or left over at destruction.
 */
#include "veva/nwl/dma_send_stream.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>

#include "infra/util/sys_logger.h"
#include "veva/nwl/dma_sender.h"
#include "veva/nwl/internal/budgeted_wait.h"
#include "veva/public/veva_error.h"

namespace veva {

DmaSendStream::DmaSendStream(int32_t streamID, DmaConstants::EngineType engine, uint64_t bufferSize,
                             int32_t numBuffers, DmaSender* sender, int32_t maxHwBuffers, bool verbose)
    : m_streamID(streamID),
      m_sender(sender),
      m_maxHwBuffers(static_cast<uint8_t>(maxHwBuffers)),
      m_pool(std::make_unique<BufferPool>(static_cast<uint32_t>(numBuffers), bufferSize)),
      m_iter(sender->GetPacketSize()),
      m_verbose(verbose) {
  (void)m_pool->SetPreallocation(true);
  if (m_verbose)
    std::printf("Creating buffer of size %lu with %d buffers in the pool\n",
                static_cast<unsigned long>(bufferSize), numBuffers);
  // Stream ids index the sender's bit masks and per-stream arrays, so they must stay below
  // NWL_MAX_STREAMS.
  VEVA_CHECK(Site::kSendStreamId, streamID < NWL_MAX_STREAMS);
  const DmaSender* dmaSender = sender;
  // Each buffer must split into whole packets: a 65536-byte buffer with 4096-byte packets gives
  // 16.
  VEVA_CHECK(Site::kSendStreamBufferSize, bufferSize % dmaSender->GetPacketSize() == 0,
             "Buffer size must be evenly divisble by packet size");
  // The check sees the value after its cut to 8 bits, so 256 hardware buffers fails as 0 and 257
  // passes as 1.
  const uint8_t maxHwBuffersLow = m_maxHwBuffers;
  {
    const uint8_t maxHwBuffers = maxHwBuffersLow;
    VEVA_CHECK(Site::kSendStreamHwBuffers, maxHwBuffers != 0);
  }
  if (m_verbose)
    std::printf("The number of hw buffers for stream %d is %u\n", streamID,
                static_cast<unsigned>(m_maxHwBuffers));
  // Every packet of this stream starts from the control word for its engine and stream id.
  m_iter.UserControl() = nwl_word::StreamControlWord(engine, streamID);
  registerAsDumpableObject();
  std::string engineName;
  {
    // The name is read under the mutex, like every other iterator access.
    std::lock_guard<std::mutex> lock(m_mutex);
    engineName = m_iter.GetEngineType();
  }
  SysLogger::Instance()->LogInfo(gen_string_("Connecting to S2C stream ", streamID, " ", engineName), false);
}

DmaSendStream::~DmaSendStream() {
  // Buffers of jobs that were never taken out came from this pool: give them
  // back, or the pool cannot free them.
  for (const JobInfo& job : m_jobs) m_pool->replace(job.buffer);
  m_jobs.clear();
  // The pool is released only after every queued job's buffer has been handed back to it.
  m_pool.reset();
  deregisterAsDumpableObject();
}

// The job is queued under the stream's mutex, which is released before NotifyHaveData takes the
// sender's work mutex; this keeps the order work mutex then stream mutex that Pop relies on.
void DmaSendStream::Push(const JobInfo& job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(job);
  }
  m_sender->NotifyHaveData(m_streamID);
}

bool DmaSendStream::Pop(S2CPacketInfo& packet) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An empty iterator takes the next queued job; with no job queued there is nothing to send.
  if (m_iter.Empty()) {
    if (m_jobs.empty()) return false;
    const JobInfo job = m_jobs.front();
    m_jobs.pop_front();
    m_iter.AssignJob(job);
  }
  // The iterator may have no packet either; the sender then clears this stream's data bit.
  if (!m_iter.GetNextPacket(packet)) return false;
  ++m_packetsTaken;
  // Remembered so that FinalPacketQueued stays true after the final packet has left the queue.
  if (nwl_word::IsFinalPacketOfStream(packet.userControl)) m_finalTaken = true;
  // History ring: m_historyNext is the slot to overwrite next and wraps at 25; m_historyCount
  // stops at 25.
  m_history[m_historyNext] = packet;
  m_historyNext = (m_historyNext + 1) % kHistoryLength;
  if (m_historyCount < kHistoryLength) ++m_historyCount;
  // The iterator advances only after the packet has been copied and recorded.
  m_iter.Advance();
  return true;
}

void DmaSendStream::NextPacketIsLast() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_verbose) {
    std::printf("DmaSendStream %d: Next send for this stream should be the last\n", m_streamID);
    std::fflush(stdout);
  }
  // The flags are set on the iterator whether or not it holds a job; a job is loaded below when it
  // has none and one is queued.
  m_iter.SetEndOfJob();
  m_iter.SetForceLast();
  if (m_iter.Empty() && !m_jobs.empty()) {
    const JobInfo job = m_jobs.front();
    m_jobs.pop_front();
    m_iter.AssignJob(job);
  }
  // Every job behind the one that will end the stream is dropped, and its buffer goes back to the
  // pool.
  while (!m_jobs.empty()) {
    m_pool->replace(m_jobs.front().buffer);
    m_jobs.pop_front();
  }
}

void DmaSendStream::WaitToFinish() {
  // The message gives the budget in whole seconds: 120000000 µs shows as 120.
  if (!WaitToFinishWithin(kFinishBudgetUs))
    veva_fail(Site::kSendStreamNoEnd, "Stream ", m_streamID, " has taken no packet for ",
              kFinishBudgetUs / 1000000, " seconds and has not sent its last packet");
}

bool DmaSendStream::WaitToFinishWithin(uint64_t budgetUs) {
  // Done when the sender clears the stream's running bit. Each packet taken restarts the budget,
  // and each slice waits on the sender's stream-end condition.
  if (!nwl_internal::WaitWithProgressBudget([&] { return !m_sender->IsStreamRunning(m_streamID); },
                                            [&] { return PacketsTaken(); },
                                            [&] { m_sender->WaitStreamEndFor(m_streamID, nwl_internal::kWaitSlice); },
                                            budgetUs))
    return false;
  // A cleared bit does not mean success: the sender's Fail clears every bit, so its stored failure
  // is thrown here.
  m_sender->ThrowIfFailed();
  return true;
}

bool DmaSendStream::FinalPacketQueued() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The final packet was already taken, or the current job ends the stream.
  if (m_finalTaken || m_iter.EndsStream()) return true;
  // With ForceLast set, any queued job is enough.
  if (m_iter.ForceLast() && !m_jobs.empty()) return true;
  // Otherwise a queued job must itself carry both end of job and last job.
  return std::any_of(m_jobs.begin(), m_jobs.end(), [](const JobInfo& job) { return job.endOfJob && job.lastJob; });
}

uint64_t DmaSendStream::PacketsTaken() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_packetsTaken;
}

std::string DmaSendStream::GetEngineType() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_iter.GetEngineType();
}

std::size_t DmaSendStream::QueuedJobs() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_jobs.size();
}

void DmaSendStream::DumpHangInfo(std::ostream& os) {
  os << "DmaSendStream object:" << std::endl;
  os << "  Stream ID: " << m_streamID << std::endl;
  os << "  Next job ID: " << m_nextJobID << std::endl;
  os << "  Max HW Buffers: " << static_cast<unsigned>(m_maxHwBuffers) << std::endl;
  if (m_pool) {
    const uint64_t size = m_pool->getBufferSize();
    os << "  BufferPool: " << std::endl;
    // Counts come from byte totals divided by the size of one buffer.
    os << "     # buffers in the pool: " << static_cast<uint32_t>(m_pool->getTotalSize() / size) << std::endl;
    os << "     Single buffer size: " << size << std::endl;
    os << "     # free buffers: " << (m_pool->getTotalSize() - m_pool->getTotalBorrowed()) / size
       << std::endl;
    os << std::endl;
  }
  os << "  Job Info: " << std::endl;
  os << "    # job info list size: " << m_jobs.size() << std::endl;
  for (const JobInfo& job : m_jobs) {
    os << "      jobID: " << job.jobID << "\n";
    os << "      buffer: 0x" << static_cast<const void*>(job.buffer) << "\n";
    os << "      numBytes: " << job.numBytes << "\n";
    os << "      endOfJob: " << (job.endOfJob ? 1 : 0) << "\n";
    os << "      lastJob: " << (job.lastJob ? 1 : 0) << "\n";
  }
  os << "  Last 25 packets sent:" << std::endl;
  // Once the ring is full, m_historyNext is the oldest entry: with next at 3, the dump prints
  // slots 3 to 24, then 0 to 2.
  const int oldest = m_historyCount < kHistoryLength ? 0 : m_historyNext;
  for (int i = 0; i < m_historyCount; ++i) {
    const S2CPacketInfo& p = m_history[(oldest + i) % kHistoryLength];
    os << "    S2CPacketInfo " << i << std::endl;
    os << "      packet: " << static_cast<const void*>(p.packet) << "\n";
    os << "      bytes: " << p.bytes << "\n";
    os << "      userControl: 0x" << std::hex << std::setw(16) << std::setfill('0') << p.userControl
       << std::dec << std::setfill(' ') << "\n";
    os << "      buffer: " << static_cast<const void*>(p.buffer) << "\n";
    os << "      lastPacketInBuffer: " << (p.lastPacketInBuffer ? 1 : 0) << "\n";
  }
  os << std::endl;
}

}  // namespace veva
