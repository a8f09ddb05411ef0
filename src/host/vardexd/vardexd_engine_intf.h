// EngineIntf: the dispatcher's handle on one engine stream. It owns the stream
// (enabled at construction, released at destruction), remembers which client
// buffer each input slot carries, the output buffers handed to the card
// (oldest first) and the jobs started (oldest first), so results can be
// matched to the client that asked for them.
//
// Contract:
// - obufSize must be a power of two (assertion otherwise); rings are 256 deep.
// - Send: false when the input ring has one free slot left; a start-of-job
//   descriptor records its job (up to 10 tries of 10 ms on the layer clock).
// - Receive: false with no result waiting, and also when a data result has no
//   listed output buffer: the result then stays in the ring. An end-of-job
//   result with no recorded job raises "RX jobid queue is empty".
// - FlushOutputBuffers takes the listed output buffers back from the card too
//   (the stream is stopped and re-enabled; the budget is kReleaseBudgetUs) and
//   gives each back through the callback. With a job, an input or a result
//   still in flight, or a card that never stops, nothing is given back and
//   the result is false. True means the card holds none of its buffers.
// - Abandon: what is in flight belongs to a client that has left. From then
//   on finished inputs and results are dropped, never given back (a later
//   client at the same index must not receive them). DrainAbandoned drops
//   what the card has returned so far; once nothing is in flight, or the
//   card waits for an output buffer nobody will post, the stream is
//   restarted and the engine serves again (true).
// - A card that never stops the stream during a restart puts the engine out
//   of service for good (Faulted, reported once at level 0 and to the system
//   log); Send then refuses every descriptor, and TxInUse/RxInUse report
//   false, as nothing on it will ever come back.
// - Finished input slots give their client buffer back through the sink set
//   in m_dispatcher (none: nothing is given back).
// - The destructor never throws; the stream release waits for the card within
//   a budget (kReleaseBudgetUs on the layer clock).
// Threads: m_queueMutex guards the stream and the slot tables; m_rxJobMutex
// guards the job ring and is never held while Send takes m_queueMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vardexd/vardexd_clientafu.h"
#include "vardexd/vardexd_swqueue.h"

namespace vd {

class ClientAfuIntf;

// Takes back the client send buffers of finished input slots.
class SendBufferReturns {
 public:
  virtual ~SendBufferReturns() = default;
  virtual void ReturnClientSendBuffer(bufid_t id) = 0;
};

extern const uint16_t g_afucmds[16];

// A 256-entry ring with the client area's discipline.
template <typename T>
struct SwRing {
  static constexpr uint32_t kCapacity = 256;
  std::vector<T> entries = std::vector<T>(kCapacity);
  uint32_t head = 0, tail = 0;
  bool full = false;
  [[nodiscard]] bool Empty() const { return !full && head == tail; }
  [[nodiscard]] uint32_t Used() const { return full ? kCapacity : (head >= tail ? head - tail : kCapacity + head - tail); }
  void Push(const T& v) {
    entries[head] = v;
    head = (head + 1) % kCapacity;
    if (head == tail) full = true;
  }
  T Pop() {
    T v = entries[tail];
    tail = (tail + 1) % kCapacity;
    full = false;
    return v;
  }
  [[nodiscard]] const T& Front() const { return entries[tail]; }
  void Clear() {
    head = tail = 0;
    full = false;
  }
};

class EngineIntf {
 public:
  static constexpr uint64_t kReleaseBudgetUs = 1000000;

  EngineIntf(int afuId, uint8_t engineType, uint32_t obufSize, PhysicalStream* stream,
             const std::shared_ptr<DmaQueue>& queue);
  ~EngineIntf();
  EngineIntf(const EngineIntf&) = delete;
  EngineIntf& operator=(const EngineIntf&) = delete;

  [[nodiscard]] bool Activate();
  [[nodiscard]] bool RequestSuspend();
  [[nodiscard]] bool Suspend();
  [[nodiscard]] bool Resume();
  [[nodiscard]] bool RequestRemove();
  [[nodiscard]] bool Remove();
  [[nodiscard]] int State();

  [[nodiscard]] bool Send(const dmadesc_t& d, bufid_t bufid);
  [[nodiscard]] bool Receive(dmadesc_t& d, bufdesc_t& b);
  [[nodiscard]] bool SupplyOutputBuffer(const bufdesc_t& b);
  bool FlushOutputBuffers(const std::function<void(bufid_t)>& giveBack);
  void Abandon();
  [[nodiscard]] bool DrainAbandoned();
  [[nodiscard]] bool Faulted() const { return m_faulted.load(); }
  void CheckSendReturns();
  void GetSendStatus(uint32_t& used, uint32_t& size);
  [[nodiscard]] unsigned GetSendFreeCount();
  void GetReceiveStatus(int& eojCount, uint32_t& used, uint32_t& size);
  [[nodiscard]] unsigned GetOutputBuffersCount();
  [[nodiscard]] xjobid_t PeekNextRxDescriptor();
  [[nodiscard]] bool TxInUse();
  [[nodiscard]] bool RxInUse();

  [[nodiscard]] int AfuId() const { return m_afuId; }
  [[nodiscard]] uint16_t AfuCmd() const { return m_afuCmd; }
  [[nodiscard]] LogicalStream* Stream() const { return m_stream; }

  int m_score = 0;
  std::atomic<ClientAfuIntf*> m_txClient{nullptr};
  ClientAfuIntf* m_rxClient = nullptr;
  // Set by the owner thread's registry call, read on the dispatcher threads.
  std::atomic<SendBufferReturns*> m_dispatcher{nullptr};

 private:
  void LocalCheckSendReturns();
  // Stops the stream and enables it again with empty rings; on a card that
  // never stops, the engine goes out of service. Caller holds m_queueMutex.
  [[nodiscard]] bool RestartStream();
  bool Move(std::initializer_list<int> from, int to, const char* refusal);

  int m_afuId;
  uint8_t m_engineType;
  uint32_t m_obSizeLog2 = 0;
  uint16_t m_afuCmd = 0;
  std::vector<bufid_t> m_sendBufIds;
  SwRing<bufdesc_t> m_obufswqueue;
  std::mutex m_rxJobMutex;
  SwRing<xjobid_t> m_rxjobids;
  std::mutex m_queueMutex;
  std::mutex m_stateMutex;
  int m_state = IDLE;
  LogicalStream* m_stream = nullptr;
  // Under m_queueMutex.
  bool m_abandoned = false;
  std::atomic<bool> m_faulted{false};
};

}  // namespace vd
