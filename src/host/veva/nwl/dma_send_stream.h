// DmaSendStream: the host-to-card side of one stream (0 to 3) of an NWL
// card. It owns the stream's pool of send buffers, the queue of jobs waiting
// to go out, the packet iterator over the current job and a history of the
// last 25 packets taken out. The application (the connection) pushes one
// job per filled send buffer; the board's one sender thread pops packets.
// Only the sender creates and deletes streams.
//
// NextPacketIsLast makes the next packet taken out carry end of job and last
// job, which ends the stream; jobs still queued behind the current one are
// dropped and their buffers go back to the pool, as do the buffers of jobs
// still queued when the stream is deleted.
//
// Waiting for the stream's end has a budget: the wait gives up when the
// stream takes no packet for that long (kFinishBudgetUs by default, paused
// on the layer's clock).
//
// Thread-safety: the stream's mutex guards the queue, the iterator, the
// history and the pool pointer. Lock order: the sender's work mutex, then
// this mutex (Pop); Push releases this mutex before it takes the work mutex.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "infra/debug/dumpable.h"
#include "infra/memory/buffer_pool.h"
#include "veva/nwl/nwl_packet.h"
#include "veva/nwl/packet_iter.h"

namespace veva {

class DmaSender;

class DmaSendStream : public Dumpable {
 public:
  static constexpr int kHistoryLength = 25;

  DmaSendStream(int32_t streamID, DmaConstants::EngineType engine, uint64_t bufferSize, int32_t numBuffers,
                DmaSender* sender, int32_t maxHwBuffers, bool verbose);
  ~DmaSendStream() override;

  void Push(const JobInfo& job);
  [[nodiscard]] bool Pop(S2CPacketInfo& packet);
  void NextPacketIsLast();
  // Twice as long as the sender waits for the card's credits, so that a card
  // that stops taking packets is reported by the sender, which knows why.
  static constexpr uint64_t kFinishBudgetUs = 120ULL * 1000 * 1000;
  // Waits until the sender has sent the stream's final packet; throws the
  // sender's failure when its thread failed instead, and fails when the
  // stream took no packet for kFinishBudgetUs.
  void WaitToFinish();
  // The same wait: false when the stream took no packet for `budgetUs`.
  [[nodiscard]] bool WaitToFinishWithin(uint64_t budgetUs);
  // Whether a packet that ends the stream (end of job and last job) is
  // queued, current or already taken out: without one the stream cannot
  // end.
  [[nodiscard]] bool FinalPacketQueued();
  // Packets taken out so far.
  [[nodiscard]] uint64_t PacketsTaken();
  [[nodiscard]] std::string GetEngineType();

  void DumpHangInfo(std::ostream& os) override;
  std::string GetDumpableClass() const override { return "DmaSendStream"; }

  [[nodiscard]] int32_t StreamID() const { return m_streamID; }
  [[nodiscard]] uint8_t MaxHwBuffers() const { return m_maxHwBuffers; }
  // The pool and the iterator's word are used under Mutex().
  std::mutex& Mutex() { return m_mutex; }
  [[nodiscard]] BufferPool* Pool() { return m_pool.get(); }
  uint64_t& UserControl() { return m_iter.UserControl(); }
  [[nodiscard]] std::size_t QueuedJobs();

 private:
  int32_t m_streamID;
  uint16_t m_nextJobID = 0;
  DmaSender* m_sender;
  uint8_t m_maxHwBuffers;
  std::unique_ptr<BufferPool> m_pool;
  std::deque<JobInfo> m_jobs;
  PacketIter m_iter;
  std::mutex m_mutex;
  std::array<S2CPacketInfo, kHistoryLength> m_history{};
  int m_historyNext = 0;
  int m_historyCount = 0;
  uint64_t m_packetsTaken = 0;
  bool m_finalTaken = false;
  bool m_verbose;
};

}  // namespace veva
