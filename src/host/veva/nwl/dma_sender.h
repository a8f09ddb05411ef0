// DmaSender: the one host-to-card sender of an NWL board. It keeps the
// board's send streams, runs the "_dma sender" thread that takes packets from
// every running stream in turn and hands them to Dma::Send, and limits the
// packets in flight per stream by credits: byte n of m_swPacketsSent counts
// packets software sent on stream n, byte n of the card's register 0x81B0
// the packets the card consumed, both modulo 256.
//
// Bit n of the running mask: stream n is running (from RegisterStream until
// its packet with end of job and last job is sent); bit 7 (kKeepAlive) keeps
// the thread alive while no stream runs. The thread ends when the mask is 0.
//
// Failures on the thread (a driver error, more packets in flight than the
// card holds, no credit for the time budget) are caught there: the sender is
// marked failed, the running mask is cleared and every waiter is woken;
// WaitToFinish and ThrowIfFailed hand the failure to the caller. Waiting for
// credits sleeps through the layer's sleep seam and gives up after
// kCreditBudgetUs without progress.
//
// AbandonStream ends a stream that will not send its final packet (its
// connection detaches first): the thread drops it between two passes, so it
// is never inside the stream's Send while that happens, and clears its
// running bit as if it had ended. Its queued jobs are never sent.
//
// The destructor joins the thread and then deletes the streams still
// registered without waiting for them (nothing could end them any more).
//
// Lock order: registry mutex before running mutex; work mutex before the
// registry mutex and before a stream's mutex.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "infra/debug/dumpable.h"
#include "veva/nwl/dma.h"
#include "veva/nwl/dma_send_stream.h"
#include "veva/nwl/register_mgr.h"

namespace veva {

class DmaSender : public Dumpable {
 public:
  static constexpr uint8_t kKeepAlive = 0x80;
  // Credit waits back off from kCreditPollUs to kCreditPollMaxUs.
  static constexpr uint64_t kCreditPollUs = 10;
  static constexpr uint64_t kCreditPollMaxUs = 1000;
  static constexpr uint64_t kCreditBudgetUs = 60ULL * 1000 * 1000;

  DmaSender(RegisterMgr* regMgr, Dma* dma, int64_t packetSize, bool verbose);
  ~DmaSender() override;

  [[nodiscard]] int64_t GetPacketSize() const { return m_packetSize; }
  void ValidateNewStream(int32_t streamID, DmaConstants::EngineType engine);
  DmaSendStream* RegisterStream(int32_t streamID, DmaConstants::EngineType engine, uint64_t bufferSize,
                                int32_t numBuffers, int32_t maxHwBuffers);
  void DeregisterStream(DmaSendStream* stream);
  [[nodiscard]] bool PopFromStream(int32_t streamID, S2CPacketInfo& packet);
  [[nodiscard]] uint8_t GetNumAvailHwPackets(int32_t streamID);
  // One pass over one stream; returns the packets sent.
  int Send(int32_t streamID);
  void SendThread();
  // Starts SendThread on a thread of its own.
  void Start();
  void JoinThread();

  // Keep-alive bit 7 (set by the connection that creates the sender, cleared
  // by the board when it stops it). Verbose: the mask after the change.
  void SetKeepAlive(bool on);
  // Clears the whole running mask and wakes the thread and every waiter, so
  // the thread leaves whatever streams still run (the board's stop).
  void StopAll();
  [[nodiscard]] bool IsVerbose() const { return m_verbose; }
  // The board's stream enable: the stream starts again with no packet in
  // flight.
  void ResetStreamCounters(int32_t streamID);
  // Called by a stream: job queued / whether it still runs.
  void NotifyHaveData(int32_t streamID);
  [[nodiscard]] bool IsStreamRunning(int32_t streamID);
  // Waits at most `slice` for the stream's bit to clear.
  void WaitStreamEndFor(int32_t streamID, std::chrono::milliseconds slice);
  // Asks the thread to drop a running stream (at once when the thread is
  // not running); the stream's bit clears when it is done.
  void AbandonStream(int32_t streamID);
  // Throws the thread's failure, if any.
  void ThrowIfFailed();
  [[nodiscard]] uint8_t StreamsRunning();

  void DumpHangInfo(std::ostream& os) override;
  std::string GetDumpableClass() const override { return "DmaSender"; }

 private:
  void Fail(const std::string& message);
  // Drops the streams AbandonStream asked for; called with the work mutex
  // held, between passes.
  void DropAbandoned();

  Dma* m_dma;
  // Kept for the board's register traffic; the send loop itself does not
  // touch the manager.
  [[maybe_unused]] RegisterMgr* m_regMgr;
  std::unique_ptr<std::thread> m_thread;
  int64_t m_packetSize;
  std::map<int32_t, DmaSendStream*> m_registry;
  std::mutex m_registryMutex;
  uint8_t m_streamsRunning = 0;
  bool m_failed = false;
  std::string m_failure;
  std::mutex m_runningMutex;
  std::condition_variable m_streamFinished;
  uint8_t m_haveData = 0;
  // Streams to drop (AbandonStream), guarded by the work mutex.
  uint8_t m_abandon = 0;
  // The thread is running: set under the work mutex when it starts and
  // cleared when it leaves its loop.
  bool m_threadRunning = false;
  std::mutex m_workMutex;
  std::condition_variable m_workCond;
  uint32_t m_hwPacketsConsumed = 0;
  uint32_t m_swPacketsSent = 0;
  std::array<uint8_t, NWL_MAX_STREAMS> m_maxHwBuffers{};
  int32_t m_streamID = 0;
  std::array<bool, NWL_MAX_STREAMS> m_gotEndOfStream{};
  uint64_t m_streamInputStalls = 0;
  uint64_t m_hwStalls = 0;
  uint64_t m_busyWaits = 0;
  uint64_t m_registerAccesses = 0;
  uint64_t m_hwPacketsFull = 0;
  uint64_t m_hwPacketsAvail = 0;
  std::array<uint32_t, NWL_MAX_STREAMS> m_sends{};
  std::array<uint32_t, NWL_MAX_STREAMS> m_timesRegistered{};
  std::array<uint32_t, NWL_MAX_STREAMS> m_timesDeregistered{};
  std::array<S2CPacketInfo, NWL_MAX_STREAMS> m_lastPacketSent{};
  bool m_verbose;
};

}  // namespace veva
