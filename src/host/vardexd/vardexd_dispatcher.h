// Dispatcher: the server side of the DMA dispatcher. It keeps the registry of
// clients (server-side ClientAfuIntf, one per application) and engines
// (EngineIntf, one per engine stream) and runs two threads: "tDspSend" turns
// the buffers clients queue into DMA descriptors on the engine each client is
// bound to, "tDspRecv" delivers the engines' results back into the clients'
// areas, returns buffers to their owners and completes suspensions and
// removals.
//
// Contract:
// - The owner creates and destroys clients and engines; the dispatcher only
//   holds pointers between AddClient/AddEngine and the moment
//   RemoveClientDone/RemoveEngineDone report true. A removed client is
//   reported done only once the sender (when it has run) no longer ranks it.
// - Start once ("Router already started" otherwise); Stop is accepted only
//   with no client and no engine registered; the destructor raises unless
//   everything was removed and a started dispatcher was stopped, then joins
//   both threads.
// - Nothing a client writes is trusted: a client's index is the one AddClient
//   assigned (kept by its server-side interface), never the header word it
//   may have rewritten. A client whose calls fail (a forged size, a
//   corrupted ring, a ring lock it keeps past the server's budget or died
//   holding) is marked faulted and no longer served, its area
//   is withdrawn so that the application's waits end with a failure, and the
//   other clients go on. A result is delivered only in a buffer of the client
//   it belongs to, and a client may hand back through its return queue only
//   buffers it was lent (never, as no client is lent another's buffer).
// - After a client's last job, and again when it leaves, the output buffers
//   its engine still holds are taken back from the card and returned; an
//   engine left idle that way is free for the next client to bind. An engine
//   still busy when its client leaves is retired: the receiver drops what
//   the card returns for the departed client (it reaches no one) and frees
//   the engine once nothing is in flight.
// - An engine whose card never stops its stream is out of service: never
//   selected or ranked, its client moves to another engine between jobs, and
//   a job that cannot go anywhere fails the client visibly.
// - Every refusal is traced (tag "DSPC") and reported as false.
// Threads: m_mutex guards the client table, the count, the engine list and
// the OK-signal flag. Lock order: an engine's queue lock, then m_mutex, then
// a client's or engine's state lock; m_mutex is never held while an engine's
// queue lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "infra/public/mutex.h"
#include "vardexd/vardexd_client_intf.h"
#include "vardexd/vardexd_engine_intf.h"

namespace vd {

class Dispatcher : public SendBufferReturns {
 public:
  // Never evaluated: the first pass of each thread ranks at once.
  static constexpr uint64_t kNeverUs = UINT64_MAX;
  // Rankings are rebuilt at most this often (system-clock nanoseconds).
  static constexpr uint64_t kEvalIntervalNs = 99999999;
  static constexpr int kIdleSleepMs = 500;
  // WaitForOkSignal checks for the answer every kOkPollUs and reports every
  // kOkReportUs it goes on waiting, both on the layer clock.
  static constexpr uint64_t kOkPollUs = 1000;
  static constexpr uint64_t kOkReportUs = 100000;

  Dispatcher();
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  bool Start();
  [[nodiscard]] bool Stop();
  void WaitForOkSignal();
  void SendOkSignal();

  [[nodiscard]] bool AddClient(ClientAfuIntf& client);
  [[nodiscard]] bool SuspendClient(ClientAfuIntf& client);
  [[nodiscard]] bool SuspendClientDone(ClientAfuIntf& client);
  [[nodiscard]] bool RemoveClient(ClientAfuIntf& client);
  [[nodiscard]] bool RemoveClientDone(ClientAfuIntf& client);
  void CancelClient(ClientAfuIntf& client);
  [[nodiscard]] bool CheckClientListChanged();
  [[nodiscard]] bool DoRemoveClient(ClientAfuIntf* client);
  [[nodiscard]] bool LastValidClient(ClientAfuIntf* client);

  [[nodiscard]] bool AddEngine(EngineIntf& engine);
  [[nodiscard]] bool SuspendEngine(EngineIntf& engine);
  [[nodiscard]] bool SuspendEngineDone(EngineIntf& engine);
  [[nodiscard]] bool ResumeEngine(EngineIntf& engine);
  [[nodiscard]] bool RemoveEngine(EngineIntf& engine);
  [[nodiscard]] bool RemoveEngineDone(EngineIntf& engine);

  // Sender thread.
  void SenderThread();
  void SenderClientEval();
  [[nodiscard]] EngineIntf* SenderSelectEngine(ClientAfuIntf* client);
  [[nodiscard]] bool NeedSenderClientEval(uint64_t& evalTimeNs);
  void SetTxRoute(ClientAfuIntf* client, EngineIntf* engine);
  void ClearTxRoute(ClientAfuIntf* client, EngineIntf* engine);
  // One pass of the sender's loop (what the thread runs when it has work).
  void SenderPass();

  // Receiver thread.
  void ReceiverThread();
  void ReceiverEngineEval();
  [[nodiscard]] ClientAfuIntf* ReceiverSelectClient(EngineIntf* engine);
  [[nodiscard]] bool NeedReceiverEngineEval(uint64_t& evalTimeNs);
  void SetRxRoute(EngineIntf* engine, ClientAfuIntf* client);
  void ClearRxRoute(EngineIntf* engine, ClientAfuIntf* client);
  void SupplyOutputBuffers(ClientAfuIntf* client, EngineIntf* engine);
  [[nodiscard]] bool FlushOutputBuffers(ClientAfuIntf* client);
  void ReturnClientSendBuffer(bufid_t id) override;
  void ReturnClientReceiveBuffer(bufid_t id);
  // One pass of the receiver's loop.
  void ReceiverPass();

  // Views for the owner's checks.
  [[nodiscard]] int Mode() const { return m_mode.load(); }
  [[nodiscard]] const std::vector<ClientAfuIntf*>& SenderClientRanking() const { return m_txClientRank; }
  [[nodiscard]] const std::vector<EngineIntf*>& ReceiverEngineRanking() const { return m_rxEngineRank; }

 private:
  [[nodiscard]] std::vector<ClientAfuIntf*> CopyClients();
  [[nodiscard]] std::vector<EngineIntf*> CopyEngines();
  [[nodiscard]] bool FindClient(ClientAfuIntf* client) const REQUIRES(m_mutex);
  [[nodiscard]] bool FindEngine(EngineIntf* engine) const REQUIRES(m_mutex);
  // Runs fn under the lock when the client (engine) is registered; otherwise
  // traces that it does not exist and gives false.
  template <typename Fn>
  [[nodiscard]] bool WithClient(ClientAfuIntf& client, Fn fn);
  template <typename Fn>
  [[nodiscard]] bool WithEngine(EngineIntf& engine, Fn fn);
  [[nodiscard]] bool Idle() const;
  [[nodiscard]] bool NoEngineInService();
  void IdleWait();
  // A client that broke the protocol: traced once, then left alone.
  void Fault(ClientAfuIntf* client, const char* what);
  void ServeClient(ClientAfuIntf* client);
  void VisitEngine(size_t& position);
  void DeliverResults(EngineIntf* engine, ClientAfuIntf* client);
  void LastJobHandling(ClientAfuIntf* client);
  void ClientStatePass();
  void ReturnToOwner(bufid_t id, bool toTransmitPool);

  mutable infra::Mutex m_mutex;
  // Wakes an idle thread early when the registry changes or the dispatcher
  // stops, so a stop is joined at once instead of after a full idle pause.
  infra::CondVar m_wakeCond;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopped{false};
  std::atomic<bool> m_okWait{false};
  std::vector<ClientAfuIntf*> m_clients GUARDED_BY(m_mutex);
  std::atomic<uint32_t> m_numClients{0};
  bool m_clientListChanged GUARDED_BY(m_mutex) = false;
  std::atomic<int> m_mode{-1};
  std::vector<EngineIntf*> m_engines GUARDED_BY(m_mutex);
  std::atomic<size_t> m_numEngines{0};
  // Clients taken out of the table so far, and how many of those removals
  // the sender's ranking reflects (set once the sender has run a pass).
  std::atomic<uint64_t> m_removals{0};
  std::atomic<uint64_t> m_senderSeen{0};
  std::atomic<bool> m_senderRan{false};
  // Sender thread only.
  std::vector<ClientAfuIntf*> m_txClientRank;
  std::vector<std::pair<EngineIntf*, int>> m_txEngineRank;
  uint64_t m_senderEvalNs = kNeverUs;
  // Receiver thread only.
  std::vector<EngineIntf*> m_rxEngineRank;
  uint64_t m_receiverEvalNs = kNeverUs;
  dmadesc_t m_rxDma{};
  bufdesc_t m_rxBuf{};
  std::unique_ptr<std::thread> m_senderThread;
  std::unique_ptr<std::thread> m_receiverThread;
};

}  // namespace vd
