// A board of the AXI family over the software card: the one register seam
// (ConfigRead / ConfigWrite and their 64-bit forms) forwards to the card's
// decoder, and the device the constructor opened is closed again, so
// nothing reaches a mapping. `onRead` sees every register read first;
// `readBackWrites` reads every 32-bit write back from the card, as a posted
// write is flushed. RegisterLock and ConnectionLock hand a test the board's
// own mutexes.
// LockFreeToOthers tells whether another thread could take a board
// instance's FPGA lock right now; LockTakenSoon whether some thread holds it
// within a few seconds (for a call that must hold it while it waits for a
// mutex the test holds). KeepUpWithThePoller makes a fake layer time give
// the connections' poller (a real thread) real time for the short pauses of
// acknowledgement polls, so an acknowledgement it has yet to deliver is not
// timed out by a fake clock racing ahead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "veva/sim_board/sim_card.h"
#include "veva/axi/veva_card_memory.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_time.h"

namespace veva_axi_test {

template <typename BoardT>
class CardBacked : public BoardT {
 public:
  CardBacked(int instance, int flags, void* id, veva::SimCard& card) : BoardT(instance, flags, id), m_card(card) {
    (void)this->CloseDevice();
  }
  int ConfigRead(unsigned reg, uint32_t& value, void*) override {
    if (onRead) onRead(reg);
    value = m_card.Read(reg);
    return 0;
  }
  int ConfigRead64(unsigned reg, uint64_t& value, void*) override {
    const uint64_t high = m_card.Read(reg + 4);
    value = high << 32 | m_card.Read(reg);
    return 0;
  }
  int ConfigWrite(unsigned reg, uint32_t value, void*) override {
    m_card.Write(reg, value);
    if (readBackWrites) (void)m_card.Read(reg);
    return 0;
  }
  int ConfigWrite64(unsigned reg, uint64_t value, void*) override {
    m_card.Write(reg + 4, static_cast<uint32_t>(value >> 32));
    m_card.Write(reg, static_cast<uint32_t>(value));
    return 0;
  }
  std::function<void(unsigned reg)> onRead;
  bool readBackWrites = false;
  std::recursive_mutex& RegisterLock() { return this->m_registerLock; }
  std::recursive_mutex& ConnectionLock() { return this->m_connectionLock; }

 private:
  veva::SimCard& m_card;
};

inline bool LockFreeToOthers(int instance) {
  bool free = false;
  std::thread probe([&] {
    veva::FpgaLock lock(instance, infra::SharedRecursiveLock::NO_WAIT);
    free = lock.IsLocked();
  });
  probe.join();
  return free;
}

inline void KeepUpWithThePoller(veva::ScopedFakeLayerTime& time) {
  time.OnSleep([](uint64_t us) {
    if (us <= veva::kMemoryAckPollUs) std::this_thread::sleep_for(std::chrono::microseconds(us));
  });
}

inline bool LockTakenSoon(int instance) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (!LockFreeToOthers(instance)) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace veva_axi_test
