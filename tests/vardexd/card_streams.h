// A board with the dispatcher's image (32 streams, no queue blocks), a DMA
// queue's pointer areas in host memory, one physical stream per index with
// its three rings, and the card's stream engine stepped by the test.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "vardexd/vardexd_swqueue.h"
#include "veva/sim_board/sim_board.h"

namespace vd::test {

constexpr unsigned kStreams = 32;
constexpr unsigned kDepth = 8;
constexpr unsigned kRing = 1u << kDepth;

// Physical addresses equal virtual ones unless `resolve` maps them to test
// memory.
struct Rig {
  Rig() : board(3, 0, 0) {
    veva::SimImageLayout l;
    l.qcbBase = veva::SimImageLayout::kNoQcb;
    l.streams = kStreams;
    board.Card().SetLayout(l);
    pointers.assign(0x400, 0);
    mem.va = pointers.data();
    mem.pa = reinterpret_cast<uint64_t>(pointers.data());
    queue = std::make_shared<DmaQueue>();
    queue->boardId = 4;
    queue->mem = &mem;
    queue->spOffset = 0;
    queue->hpOffset = 0x200;
    for (unsigned i = 0; i < kStreams; ++i) {
      qptrs[i].board = &board;
      qptrs[i].stream = i;
      qptrs[i].sp = reinterpret_cast<volatile uint16_t*>(pointers.data() + 2 * i);
      qptrs[i].hp = reinterpret_cast<uint16_t*>(pointers.data() + 0x200 + 2 * i);
      streams[i].index = i;
      streams[i].qptrs = &qptrs[i];
      rings[i].assign(3 * kRing * 32, 0);
      mems[i][0].va = rings[i].data();
      mems[i][1].va = rings[i].data() + kRing * 32;
      mems[i][2].va = rings[i].data() + 2 * kRing * 32;
      streams[i].iq = &mems[i][0];
      streams[i].bq = &mems[i][1];
      streams[i].oq = &mems[i][2];
    }
  }
  LogicalStream* Allocate(unsigned i) {
    streams[i].active = true;
    auto* ls = new LogicalStream;
    ls->active = true;
    ls->queue = queue;
    ls->physical = &streams[i];
    queue->logicalStreams.push_back(ls);
    return ls;
  }
  // For tests that set or check words while no card thread runs.
  uint16_t& Status(unsigned i, unsigned row) { return *reinterpret_cast<uint16_t*>(pointers.data() + row * 64 + 2 * i); }
  uint16_t Host(unsigned i, unsigned row) { return LoadHost(i, row); }
  dmadesc_t* Iq(unsigned i) { return static_cast<dmadesc_t*>(streams[i].iq->va); }
  bqentry_t* Bq(unsigned i) { return static_cast<bqentry_t*>(streams[i].bq->va); }
  dmadesc_t* Oq(unsigned i) { return static_cast<dmadesc_t*>(streams[i].oq->va); }

  // The card's side of the pointer words, as the host reaches them: one
  // atomic access each, the host's words read acquiring the ring entries
  // written before them, the card's written releasing its results.
  uint16_t LoadStatus(unsigned i, unsigned row) { return __atomic_load_n(&Status(i, row), __ATOMIC_ACQUIRE); }
  void StoreStatus(unsigned i, unsigned row, uint16_t v) { __atomic_store_n(&Status(i, row), v, __ATOMIC_RELEASE); }
  uint16_t LoadHost(unsigned i, unsigned row) {
    return __atomic_load_n(reinterpret_cast<uint16_t*>(pointers.data() + 0x200 + row * 64 + 2 * i), __ATOMIC_ACQUIRE);
  }

  // The card's stream engine: consumes published input descriptors and
  // buffer entries, writes results with pt copied and advances its pointers;
  // a disabled stream zeroes its status words. Faults as flags.
  void Step() {
    const uint32_t enabled = board.PciBarRead(MMIO_DMA_ENABLE);
    for (unsigned i = 0; i < kStreams; ++i) {
      if (!(enabled & (1u << i))) {
        if (!neverZeroes.load()) {
          for (unsigned row = 0; row < 4; ++row) StoreStatus(i, row, 0);
        }
        continue;
      }
      if (refuseInputs.load()) continue;
      const uint32_t mask = kRing - 1;
      while (LoadStatus(i, 0) != LoadHost(i, 0)) {
        const uint16_t oqHead = LoadHost(i, 2);
        if (((LoadStatus(i, 2) + 1) & mask) == (oqHead & mask)) break;  // output full
        const dmadesc_t in = Iq(i)[LoadStatus(i, 0) & mask];
        // A memory write is acknowledged without an output buffer.
        const bool memWrite = (in.flags & (kDescData | kDescMemRead)) == 0;
        if (!memWrite && LoadStatus(i, 1) == LoadHost(i, 1)) break;  // no buffer posted
        dmadesc_t res{};
        res.size = in.size;
        res.flags = in.flags;
        res.cmdrsp = in.cmdrsp;
        res.pt0 = in.pt0;
        res.pt1 = in.pt1;
        res.maddr = in.maddr;
        if (!memWrite) {
          const bqentry_t buf = Bq(i)[LoadStatus(i, 1) & mask];
          const uint64_t out = buf.addr & ~uint64_t(1);
          std::memcpy(Resolve(out), Resolve(in.saddr), in.size);
          res.saddr = out;
          StoreStatus(i, 1, uint16_t(LoadStatus(i, 1) + 1));
        }
        if (!dropResults.load()) {
          Oq(i)[LoadStatus(i, 2) & mask] = res;
          StoreStatus(i, 2, uint16_t(LoadStatus(i, 2) + 1));
        }
        const uint16_t consumed = uint16_t(LoadStatus(i, 0) + 1);
        StoreStatus(i, 0, consumed);
        StoreStatus(i, 3, consumed);
      }
    }
  }

  void* Resolve(uint64_t pa) { return resolve ? resolve(pa) : reinterpret_cast<void*>(pa); }

  std::function<void*(uint64_t)> resolve;
  veva::SimBoard board;
  std::vector<unsigned char> pointers;
  DmaMemory mem;
  std::shared_ptr<DmaQueue> queue;
  qptrs_t qptrs[kStreams];
  PhysicalStream streams[kStreams];
  std::vector<unsigned char> rings[kStreams];
  RingMemory mems[kStreams][3];
  std::atomic<bool> neverZeroes{false};
  std::atomic<bool> refuseInputs{false};
  std::atomic<bool> dropResults{false};
};

}  // namespace vd::test
