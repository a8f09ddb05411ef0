// A board with the dispatcher's image (32 streams, no queue blocks) and the
// card's stream engines as a region of it, a DMA queue's pointer areas in
// host memory, and one physical stream per index with its three rings; the
// test steps the card.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vardexd/vardexd_swqueue.h"
#include "veva/sim_board/sim_board.h"
#include "veva/sim_board/sim_dma_streams.h"

namespace vd::test {

constexpr unsigned kStreams = veva::SimDmaStreams::kStreams;
constexpr unsigned kDepth = 8;
constexpr unsigned kRing = 1u << kDepth;

// Physical addresses equal virtual ones unless the card is given a resolver
// (engines->SetHostMemory).
struct Rig {
  Rig() : board(3, 0, 0) {
    veva::SimImageLayout l;
    l.qcbBase = veva::SimImageLayout::kNoQcb;
    l.streams = kStreams;
    board.Card().SetLayout(l);
    engines = veva::SimDmaStreams::Install(board.Card());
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
      veva::SimDmaStreams::StreamMemory m;
      m.status = &Status(i, 0);
      m.host = reinterpret_cast<const uint16_t*>(pointers.data() + 0x200 + 2 * i);
      m.iq = rings[i].data();
      m.bq = rings[i].data() + kRing * 32;
      m.oq = rings[i].data() + 2 * kRing * 32;
      m.entries = kRing;
      engines->Attach(i, m);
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
  uint16_t Host(unsigned i, unsigned row) {
    return __atomic_load_n(reinterpret_cast<uint16_t*>(pointers.data() + 0x200 + row * 64 + 2 * i), __ATOMIC_ACQUIRE);
  }
  dmadesc_t* Iq(unsigned i) { return static_cast<dmadesc_t*>(streams[i].iq->va); }
  bqentry_t* Bq(unsigned i) { return static_cast<bqentry_t*>(streams[i].bq->va); }
  dmadesc_t* Oq(unsigned i) { return static_cast<dmadesc_t*>(streams[i].oq->va); }
  // The card's stream engines run one step.
  void Step() { engines->Step(); }

  veva::SimBoard board;
  std::vector<unsigned char> pointers;
  DmaMemory mem;
  std::shared_ptr<DmaQueue> queue;
  qptrs_t qptrs[kStreams];
  PhysicalStream streams[kStreams];
  std::vector<unsigned char> rings[kStreams];
  RingMemory mems[kStreams][3];
  // Declared after the board: let go of before the card is.
  std::shared_ptr<veva::SimDmaStreams> engines;
};

}  // namespace vd::test
