// ThreadActivityMonitor: watches the registered worker threads through one
// heartbeat byte per WatchDogID and reports a fault when, for a whole time-out,
// no registered thread checked in (state ACTIVE), or no thread was registered
// at all (state IDLE).
//
// Heartbeat values: 0xFF not registered, 1 checked in (or registered) since
// the last check, 0 silent since the last check.
//
// Storage: ids are handed out from 0 upward (freed ids reused last-in
// first-out). The per-id table is grown in chunks of 4096 ids as ids are
// handed out, so a limit of millions of ids costs only a small pointer table
// until threads actually register. Checkin is one relaxed atomic byte store,
// no lock and no allocation.
//
// Thread safety: Register/Deregister may be called from any thread (the
// watchdog serialises them with its own mutex as well); Checkin and IsAlive
// from any thread; DetectFault and Log on the watchdog thread; DumpHangInfo on
// any thread. The thread entries (names) are guarded by the id mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/debug/monitor_base.h"
#include "infra/public/mutex.h"

class ThreadActivityMonitor : public MonitorBase {
 public:
  enum State : int32_t { ACTIVE = 0, IDLE = 1 };

  ThreadActivityMonitor(uint32_t activeTimeout, uint32_t idleTimeout, int32_t maxThreads, bool verboseLogging);
  ~ThreadActivityMonitor() override;

  // Hands out a WatchDogID. An empty name becomes "Thread<id>"; pthreadId 0
  // with isThread names the calling thread. Throws
  // ThreadActivityMonitorException past the configured maximum.
  [[nodiscard]] uint32_t Register(const std::string& name, uint64_t pthreadId, bool isThread);
  void Deregister(uint32_t id);

  void Checkin(uint32_t id) {
    if (id >= m_maxThreads) return;
    Chunk* c = m_chunks[id >> kChunkBits].load(std::memory_order_acquire);
    if (c != nullptr) c->beats[id & kChunkMask].store(1, std::memory_order_relaxed);
  }
  [[nodiscard]] bool IsAlive(uint32_t id) const { return Heartbeat(id) == 1; }
  // The heartbeat byte of id (0xFF for an id without table space).
  [[nodiscard]] uint8_t Heartbeat(uint32_t id) const;

  [[nodiscard]] bool DetectFault(uint32_t seconds) override;
  void Log() const override;
  void DumpHangInfo(std::ostream& os) override;

  State GetState() const { return m_state.load(std::memory_order_relaxed); }
  int32_t NumActive() const { return m_numActive.load(std::memory_order_relaxed); }
  uint32_t NumFaulted() const { return m_numFaulted.load(std::memory_order_relaxed); }
  uint32_t NextID() const { return m_nextID.load(std::memory_order_relaxed); }
  // Ids with table space so far (a multiple of the chunk size).
  size_t AllocatedIds() const;

 private:
  static constexpr uint32_t kChunkBits = 12;
  static constexpr uint32_t kChunkSize = 1u << kChunkBits;
  static constexpr uint32_t kChunkMask = kChunkSize - 1;

  struct Entry {
    std::string name;
    uint64_t pthreadId = 0;
  };
  struct Chunk {
    Chunk();
    std::atomic<uint8_t> beats[kChunkSize];
    Entry entries[kChunkSize];
  };

  Chunk* ChunkOf(uint32_t id) const { return m_chunks[id >> kChunkBits].load(std::memory_order_acquire); }
  // Ids below this bound may have table entries.
  uint32_t ScanLimit() const;
  void EnsureChunk(uint32_t id) REQUIRES(m_idMutex);

  const uint32_t m_maxThreads;
  const uint32_t m_activeTimeout;
  const uint32_t m_idleTimeout;
  mutable infra::Mutex m_idMutex;
  std::atomic<int32_t> m_numActive{0};
  std::atomic<uint32_t> m_numFaulted{0};
  std::atomic<State> m_state{IDLE};
  std::atomic<bool> m_stateChanged{true};
  std::atomic<uint32_t> m_nextID{0};
  // One slot per chunk of ids; a slot is set once, under m_idMutex, and the
  // chunk then lives as long as the monitor.
  std::vector<std::atomic<Chunk*>> m_chunks;
  std::vector<std::unique_ptr<Chunk>> m_owned GUARDED_BY(m_idMutex);
  std::vector<uint32_t> m_freeIDs GUARDED_BY(m_idMutex);
  const bool m_verbose;
};
