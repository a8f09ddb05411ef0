// DMA stream queues of the dispatcher's engines: the 32-byte descriptor of the
// input and output rings, the buffer-queue entry, the 16-bit pointer words the
// host and the card share, stream programming and release, and the dump of a
// board's pointer areas.
//
// Contract:
// - Pointer words of stream i lie at base + 2*i in rows 64 bytes apart:
//   status (card) IQHP 0x00, BQHP 0x40, OQTP 0x80, RSVD 0xC0; host IQTP 0x00,
//   BQTP 0x40, OQHP 0x80, (cleared) 0xC0, IQLP 0x100.
// - EnableStream writes the configuration word at 0x2600 + 4*index and sets only
//   the stream's bit of 0x8110, starting from zeroed pointers.
// - ReleaseStream never throws: an inactive stream is logged ("Attempting to
//   free an inactive PhysicalStream"), and the wait for the card to zero its
//   status words has a budget on the layer clock; it reports whether the card
//   stopped cleanly.
// Threads: one stream's pointers and rings are touched under its engine's
// queue lock; 0x8110 is read-modify-written without a lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace veva {
class Board;
}

namespace vd {

constexpr unsigned MMIO_V3_STREAM_CFG_BASE = 0x2600;
constexpr unsigned MMIO_DMA_ENABLE = 0x8110;
constexpr uint8_t kDescData = 0x80;
constexpr uint8_t kDescSoj = 0x40;
constexpr uint8_t kDescEoj = 0x20;
constexpr uint8_t kDescMemRead = 0x10;

struct dmadesc_t {
  uint32_t size : 24;
  uint32_t flags : 8;
  uint16_t cmdrsp;
  uint16_t jobid;
  uint64_t saddr;
  uint32_t pt0;  // client index << 16 | AFU id
  uint32_t pt1;  // job word; 0x08000000 marks the last job
  uint64_t maddr;
};
static_assert(sizeof(dmadesc_t) == 32);

struct bqentry_t {
  uint64_t addr;  // physical address | 1
  uint64_t zero[3];
};
static_assert(sizeof(bqentry_t) == 32);

struct qptrs_t {
  veva::Board* board = nullptr;
  uint32_t stream = 0;
  uint16_t* hp = nullptr;
  volatile uint16_t* sp = nullptr;
  uint32_t iqSize = 0, bqSize = 0, oqSize = 0;
  uint32_t iqMask = 0, bqMask = 0, oqMask = 0;
  uint16_t IQHP = 0, BQHP = 0, OQTP = 0, RSVD = 0;
  uint16_t IQTP = 0, BQTP = 0, OQHP = 0, IQLP = 0;
};

// Word offsets (in 16-bit words) of the rows.
constexpr unsigned kRowWords = 32;

// Copies the four status words (atomic acquiring loads).
void Refresh(qptrs_t& q);
// Writes the four host pointers (atomic releasing stores).
void Publish(qptrs_t& q);

[[nodiscard]] inline uint32_t InputInUse(const qptrs_t& q) { return uint16_t(q.IQTP - q.IQLP) & q.iqMask; }
[[nodiscard]] inline uint32_t InputFinished(const qptrs_t& q) { return uint16_t(q.RSVD - q.IQLP) & q.iqMask; }
[[nodiscard]] inline uint32_t FreeInput(const qptrs_t& q) { return q.iqSize - 1 - InputInUse(q); }
[[nodiscard]] inline uint32_t BuffersWithCard(const qptrs_t& q) { return uint16_t(q.BQTP - q.BQHP) & q.bqMask; }
[[nodiscard]] inline uint32_t ResultsWaiting(const qptrs_t& q) { return uint16_t(q.OQTP - q.OQHP) & q.oqMask; }
[[nodiscard]] inline bool OutputFull(const qptrs_t& q) { return q.oqSize - ResultsWaiting(q) == 1; }

struct RingMemory {
  void* va = nullptr;
};

struct DmaMemory {
  void* va = nullptr;
  uint64_t pa = 0;
};

class PhysicalStream {
 public:
  uint32_t index = 0;
  bool active = false;
  RingMemory* iq = nullptr;
  RingMemory* bq = nullptr;
  RingMemory* oq = nullptr;
  uint32_t iq_depth_log2 = 0, bq_depth_log2 = 0, oq_depth_log2 = 0;
  qptrs_t* qptrs = nullptr;

  void EnableStream(uint8_t engineType, uint32_t iqDepthLog2, uint32_t bqDepthLog2, uint32_t oqDepthLog2,
                    uint32_t obSizeLog2);
};

class DmaQueue;

struct LogicalStream {
  bool active = false;
  std::shared_ptr<DmaQueue> queue;
  PhysicalStream* physical = nullptr;
  qptrs_t qptrs;
};

class DmaQueue {
 public:
  uint32_t boardId = 0;
  DmaMemory* mem = nullptr;
  uint64_t spOffset = 0;
  uint64_t hpOffset = 0;
  std::vector<PhysicalStream*> freeStreams;
  std::vector<LogicalStream*> logicalStreams;

  // Appends the dump of the status and host areas to `out` and returns it.
  std::ostream& GetBaseQData(std::ostream& out) const;
};

// Clears the stream's bit of 0x8110 and waits up to `budgetUs` (layer clock)
// for the card to zero the status words; false (reported) when it never does.
// The card forgets every descriptor and buffer entry the stream held.
[[nodiscard]] bool StopStream(PhysicalStream& stream, uint64_t budgetUs);

// Disables the stream, hands it back to the queue's free list and waits up to
// `budgetUs` for the card to zero the status words; deletes `ls`. False when
// the stream was not active or the card never stopped. Never throws.
[[nodiscard]] bool ReleaseStream(LogicalStream* ls, uint64_t budgetUs) noexcept;

}  // namespace vd
