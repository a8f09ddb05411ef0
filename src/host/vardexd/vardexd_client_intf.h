// ClientAfuIntf: one end of a client area. The dispatcher's instance (server)
// creates and initialises the area; the application's instance (client)
// attaches, maps the dispatcher's huge pages and rebuilds its buffer tables.
// Both exchange buffers through the same operations, each side using the
// rings of its own direction.
//
// Contract:
// - Construction failures are kept as text (Error()); the object is then
//   unusable. Named forms use POSIX shared memory (process-shared rings);
//   buffer forms use the caller's memory (private rings). More than 65536
//   buffers per direction are refused at construction.
// - Timeouts are int seconds: > 0 bounded, 0 no wait, < 0 no limit. A wait
//   that fails prints "timedwait: <text>" and the operation reports false.
// - The server side trusts nothing in the area: its client's index and AFU
//   id are its own records (SetClientIndex), never read back from the
//   header, which only informs the client; indexes are checked against
//   its own tables, a descriptor's buffer address is taken from its own record
//   of the client's buffer, a size beyond the buffer's capacity is refused
//   (the buffer goes back to the client's pool), and a ring whose capacity or
//   indexes were changed is refused. The server never waits on a ring lock
//   beyond its budget and never waits for room in the client's receive
//   queue: a lock the client keeps (held, forged, or left by a dead process)
//   fails that operation and every later one on the area with "client area
//   ring lock held past its budget or left by a dead owner"; a full receive
//   queue makes SendBuffer report false.
// - Failures raise Assertion with the texts of the operations; the rings are
//   left as they were before the failing step.
// - A client no longer served is told so through its area: the server
//   withdraws it (Withdraw; also when a named server is destroyed). The
//   client side then gets no send buffer, and any wait of its own (a receive,
//   a send into a full queue) ends, as does one whose server process is gone
//   (no send buffer is given out either once a wait has found that):
//   "timedwait: Operation canceled" or "timedwait: Owner died" is printed and
//   the operation reports false. The reason is traced once (level 0).
// Threads: each ring has its own lock; the state machine has a private mutex.
// Client-side receives must not run concurrently (address translation).
// A client maps only the huge pages its own buffers lie in and resolves a
// result's address only to one of its own receive buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vardexd/vardexd_clientafu.h"

namespace vd {

class EngineIntf;

class ClientAfuIntf {
 public:
  struct hpinfo_t {
    uint64_t va;
    uint64_t pa;
    uint32_t size;
    int32_t node;
    int32_t index;
    int32_t fd;
    bool mapped;
  };

  // Named server.
  ClientAfuIntf(const std::string& name, const std::vector<bufinfo_t>& tx, const std::vector<bufinfo_t>& rx,
                int afuId);
  // Buffer server.
  ClientAfuIntf(unsigned char* buffer, uint32_t size, const std::vector<bufinfo_t>& tx,
                const std::vector<bufinfo_t>& rx, int afuId);
  // Buffer client.
  ClientAfuIntf(unsigned char* buffer, uint32_t size);
  // Named client; `openBudgetMs` bounds the wait for the object to appear.
  explicit ClientAfuIntf(const std::string& name, int openBudgetMs = 20000);
  ~ClientAfuIntf();
  ClientAfuIntf(const ClientAfuIntf&) = delete;
  ClientAfuIntf& operator=(const ClientAfuIntf&) = delete;

  [[nodiscard]] const std::string& Error() const { return m_error; }
  [[nodiscard]] bool IsServer() const { return m_create; }

  // Exchange.
  [[nodiscard]] bool GetSendBuffer(bufdesc_t& desc, int timeoutSec);
  [[nodiscard]] bool SendBuffer(bufdesc_t& desc);
  [[nodiscard]] bool ReturnSendBuffer(bufid_t id);
  [[nodiscard]] bool ReceiveBuffer(bufdesc_t& desc, int timeoutSec);
  [[nodiscard]] bool ReturnReceiveBuffer(bufid_t id);
  [[nodiscard]] bool HasOutputBufferToReturn(bufid_t& id);
  [[nodiscard]] void* GetReceiveBufferVaFromPa(uint64_t pa);
  void GetSendStatus(int& done, unsigned& waiting, unsigned& capacity);
  [[nodiscard]] unsigned GetReceiveFreeCount();
  [[nodiscard]] unsigned NextHwJobId();
  [[nodiscard]] xjobid_t GetJobIdFor(const bufdesc_t& desc) const;
  [[nodiscard]] xjobid_t GetPendingTxJob() const;
  [[nodiscard]] bool TxInUse();
  [[nodiscard]] bool RxInUse();

  // States.
  [[nodiscard]] bool Activate();
  [[nodiscard]] bool RequestSuspend();
  [[nodiscard]] bool Suspend();
  [[nodiscard]] bool Resume();
  [[nodiscard]] bool RequestRemove();
  [[nodiscard]] bool Remove();
  [[nodiscard]] int State();

  // Accessors.
  [[nodiscard]] int GetAfuId() const;
  void SetClientIndex(unsigned index);
  void ClearClientIndex();
  [[nodiscard]] unsigned GetClientIndex() const;
  [[nodiscard]] bool HasValidClientIndex() const;
  [[nodiscard]] pid_t GetClientPid() const;
  [[nodiscard]] unsigned GetReceiveBuffersCount() const;
  void GetTxBufferInfo(unsigned& count, unsigned& firstSize) const;
  [[nodiscard]] const std::vector<bufinfo_t>& TxBuffers() const { return m_txBuffers; }
  [[nodiscard]] const std::vector<bufinfo_t>& RxBuffers() const { return m_rxBuffers; }

  // Server side: the area stops being ready and the client's waits are woken.
  void Withdraw();

  // Server side: true when the process at the other end of the connected
  // unix socket `connFd` (its kernel-reported credentials) is the process
  // whose id the client wrote into the area. A client pid that no peer
  // vouches for is not believed.
  [[nodiscard]] bool PeerIsClient(int connFd) const;

  // Per-client bookkeeping the dispatcher keeps directly.
  int m_score = 0;
  // Written by the dispatcher's sender, read by its receiver.
  std::atomic<EngineIntf*> m_txEngine{nullptr};
  EngineIntf* m_rxEngine = nullptr;
  xjobid_t m_pendingTxJob = kNoJob;
  std::atomic<bool> m_cancelled{false};
  std::atomic<int> m_jobState{-1};
  // Set by the dispatcher when this client broke the area's protocol; such a
  // client is no longer served.
  std::atomic<bool> m_faulted{false};

 private:
  void Attach(const std::vector<bufinfo_t>& tx, const std::vector<bufinfo_t>& rx, int afuId);
  void ReadHugePageInfo(const std::string& name);
  uint64_t MapClientHP(int hpIdx);
  void MapClientBuffers();
  void CreateClientBuffers();
  void UnmapClientHPs();
  [[nodiscard]] uint32_t Hdr(size_t off) const { return LoadWord(m_hdr, off); }
  // The index every exchange is stamped and checked with: on the server the
  // one the dispatcher assigned, on the client the header word.
  [[nodiscard]] unsigned OwnIndex() const;
  [[nodiscard]] AreaRing Ring(size_t block, AreaRing::Kind kind, size_t entryBytes, uint32_t cap) const;
  [[nodiscard]] AreaRing Txq() const;
  [[nodiscard]] AreaRing Txp() const;
  [[nodiscard]] AreaRing Rxq() const;
  [[nodiscard]] AreaRing Rxp() const;
  [[nodiscard]] AreaRing Retq() const;
  // The ring's entry count; fails once a ring lock was lost to the client.
  [[nodiscard]] uint32_t Counted(AreaRing ring);
  void CheckIndex(uint16_t index, uint32_t count) const;
  bool Move(std::initializer_list<int> from, int to, bool clearCancelled, const char* refusal);
  // False for kOk; prints the failed wait's "timedwait: <text>".
  [[nodiscard]] bool WaitFailed(AreaRing::Result r);
  // Says once why this client is no longer served.
  void TellLost(AreaRing::Result r);

  bool m_create;
  std::string m_name;
  unsigned char* m_buffer = nullptr;
  std::string m_error;
  SharedArea m_shared;
  uint32_t m_size = 0;
  std::mutex m_stateMutex;
  int m_state = IDLE;
  unsigned char* m_hdr = nullptr;
  // The ring sizes this side trusts: the server's own counts, or what the
  // client read at attach.
  // Server side: the client's index and AFU as the dispatcher assigned them;
  // the header words only tell the client.
  std::atomic<uint32_t> m_index{kNoIndex};
  uint32_t m_afuId = 0;
  uint32_t m_ntx = 0;
  uint32_t m_nrx = 0;
  AreaLayout m_layout{};
  std::vector<bufinfo_t> m_txBuffers;
  std::vector<bufinfo_t> m_rxBuffers;
  std::map<int, hpinfo_t> m_idx2HP;
  std::set<int> m_usedHP;
  std::map<uint64_t, void*> m_rxPa2Va;
  std::string m_hpMount;
  // Why this client is no longer served, once a wait or a refusal found out
  // (an AreaRing::Result; kOk while it is served).
  std::atomic<int> m_lost{AreaRing::kOk};
  // Server side: a ring lock of this area was held past its budget or left
  // by a dead client; nothing of the area is locked again.
  mutable std::atomic<bool> m_ringLockLost{false};
};

}  // namespace vd
