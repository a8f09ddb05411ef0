// DmaReceiver: the card-to-host side of one stream of an NWL card. It owns
// the stream's page-aligned receive ring, puts the stream's receive engine
// into streaming packet mode, and runs the "_dma receiver" thread: each
// driver receive hands one token back (one the application returned, or
// none) and appends the next packet to the packet list the connection reads.
//
// Token accounting: the thread calls the driver without a token at most
// m_numMaxTokens - 1 times (half the ring); after that each call needs a
// token back from the application, and the thread stalls (counted, shown by
// the hang dump) until one comes. A packet of 0 bytes that does not end its
// job is not handed to the application: its token goes straight back to the
// freelist.
//
// End: the final packet (end of job and last job) is appended, m_done is
// set, and the thread waits for AllowExit (the connection has finished with
// the stream) before it stops the stream and leaves. A failure on the thread
// is kept, m_done is set and every reader is woken; TakePacket throws it.
// RequestStop releases a thread that waits for a token or for the exit.
// Abandon also releases one that waits inside the driver for a packet that
// will not come: it stops the stream and shuts its packet mode down, which
// ends the driver's receive with a failure.
//
// Locks: the token, list and exit mutexes are never held together; the
// token mutex is released before the driver call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "infra/debug/dumpable.h"
#include "veva/connection/veva_connection.h"
#include "veva/nwl/dma.h"
#include "veva/nwl/register_mgr.h"

namespace veva {

class DmaReceiver : public Dumpable, public TokenRecycler {
 public:
  DmaReceiver(RegisterMgr* regMgr, Dma* dma, int32_t stream, uint64_t packetSize, int32_t numPackets,
              bool verbose);
  ~DmaReceiver() override;

  void Run();
  void RecycleToken(uint64_t token) override;
  void GetState(uint32_t& total, uint32_t& packetSize, uint32_t& freeCount);
  void StopStreaming();
  void JoinThread();
  // Takes the next packet: false when the list is empty and the stream has
  // ended; waits otherwise. Throws the thread's failure.
  [[nodiscard]] bool TakePacket(C2SPacketInfo& packet, bool wait = true);
  // The application has finished with the stream.
  void AllowExit();
  void RequestStop();
  void Abandon();
  // Waits until the thread has left (true, at once when none was started);
  // false when it made no driver receive call for `budgetUs` (the layer's
  // clock). Joining is left to JoinThread or the destructor.
  [[nodiscard]] bool WaitFinishedWithin(uint64_t budgetUs);

  void DumpHangInfo(std::ostream& os) override;
  std::string GetDumpableClass() const override { return "DmaReceiver"; }

  [[nodiscard]] uint32_t NumMaxTokens() const { return m_numMaxTokens; }
  [[nodiscard]] uint64_t ReceiveStalls() const { return m_receiveStalls.load(); }
  // Driver receive calls completed so far.
  [[nodiscard]] uint32_t ReceiveCalls() const { return m_receiveCalls.load(); }

 private:
  void ReceiveThread();
  // False when stopped.
  [[nodiscard]] bool NextToken(uint64_t& token);

  Dma* m_dma;
  RegisterMgr* m_regMgr;
  int32_t m_stream;
  uint8_t* m_ring = nullptr;
  std::unique_ptr<std::thread> m_thread;
  uint32_t m_watchdogId = 0;
  std::atomic<bool> m_watchdogRegistered{false};
  std::atomic<bool> m_running{false};
  // The thread has left, under m_finishMutex; m_finishCond tells.
  bool m_finished = false;
  std::mutex m_finishMutex;
  std::condition_variable m_finishCond;
  std::deque<C2SPacketInfo> m_packets;
  std::mutex m_listMutex;
  std::condition_variable m_listCond;
  std::deque<uint64_t> m_freelist;
  std::mutex m_tokenMutex;
  std::condition_variable m_tokenCond;
  uint32_t m_tokensHeld = 1;
  uint32_t m_numMaxTokens = 0;
  bool m_done = false;
  bool m_failed = false;
  std::string m_failure;
  bool m_threadCanExit = false;
  bool m_stop = false;
  std::mutex m_exitMutex;
  std::condition_variable m_exitCond;
  bool m_lastJobInStream = false;
  uint64_t m_lastTokenReturned = ~0ULL;
  C2SPacketInfo m_lastPacketReceived;
  std::atomic<uint64_t> m_receiveStalls{0};
  std::atomic<uint32_t> m_receiveCalls{0};
  bool m_verbose;
  uint32_t m_packetSize;
};

}  // namespace veva
