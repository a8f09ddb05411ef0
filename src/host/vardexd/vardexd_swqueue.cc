/*
 * Programs, dumps and releases the card's DMA streams for the dispatcher, using 16-bit pointer
 * words that the host and the card share in DMA memory. EnableStream derives each ring's size and
 * mask into the stream's qptrs_t and zeroes both pointer areas. Only then does it write the
 * configuration word and set the stream's enable bit. After that, Refresh copies the card's status
 * words in and Publish copies the host words out. StopStream clears the enable bit and polls
 * through Refresh until the card zeroes its status words. ReleaseStream wraps StopStream, returns
 * the physical stream to its queue's free list and deletes the logical stream.
 */
#include "vardexd/vardexd_swqueue.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iomanip>
#include <iostream>

#include "infra/debug/dlog.h"
#include "infra/util/sys_logger.h"
#include "veva/public/veva_board.h"
#include "veva/core/veva_time.h"

namespace vd {
namespace {

constexpr const char* kTag = "SWQH";
// A pointer area is split into rows of 32 words (64 bytes), with one word per stream in each row.
// q.sp and q.hp point at this stream's word in row 0, so row r is reached by adding r * 32.
constexpr unsigned kWordsPerRow = 32;

// The pointer words are read and written by the card while the host works:
// each access is a single atomic one. A status word read acquires what the
// card wrote into the rings before moving it; a host word written releases
// the descriptors and buffer entries written before it.
uint16_t LoadPointer(const volatile uint16_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void StorePointer(volatile uint16_t* word, uint16_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

}  // namespace

// Fills the cached status copies from rows 0 to 3 of the status area. InputInUse, ResultsWaiting
// and the other helpers work only on these copies, so they are as fresh as the last Refresh.
void Refresh(qptrs_t& q) {
  q.IQHP = LoadPointer(q.sp);
  q.BQHP = LoadPointer(q.sp + kWordsPerRow);
  q.OQTP = LoadPointer(q.sp + 2 * kWordsPerRow);
  q.RSVD = LoadPointer(q.sp + 3 * kWordsPerRow);
}

// Host words go to rows 0, 1, 2 and 4. Row 3 of the host area is written only by EnableStream,
// which zeroes it.
void Publish(qptrs_t& q) {
  StorePointer(q.hp, q.IQTP);
  StorePointer(q.hp + kWordsPerRow, q.BQTP);
  StorePointer(q.hp + 2 * kWordsPerRow, q.OQHP);
  StorePointer(q.hp + 4 * kWordsPerRow, q.IQLP);
}

void PhysicalStream::EnableStream(uint8_t engineType, uint32_t iqDepthLog2, uint32_t bqDepthLog2,
                                  uint32_t oqDepthLog2, uint32_t obSizeLog2) {
  // Each field holds log2 - 1. With engine type 2, iq 8, bq 6, oq 8 and obSize 16 the fields are
  // 7, 5, 7 and 15, giving 0x020F0757. The IQ and BQ fields keep 4 bits, so they carry depths from
  // 2^1 to 2^16; the OQ and output-buffer fields keep 8 bits.
  const uint32_t word = uint32_t(engineType) << 24 | ((obSizeLog2 - 1) & 0xFF) << 16 | ((oqDepthLog2 - 1) & 0xFF) << 8 |
                        ((bqDepthLog2 - 1) & 0xF) << 4 | ((iqDepthLog2 - 1) & 0xF);
  iq_depth_log2 = iqDepthLog2;
  bq_depth_log2 = bqDepthLog2;
  oq_depth_log2 = oqDepthLog2;
  qptrs_t& q = *qptrs;
  q.iqSize = 1u << iqDepthLog2;
  q.bqSize = 1u << bqDepthLog2;
  q.oqSize = 1u << oqDepthLog2;
  // Because sizes are powers of two, a masked 16-bit pointer difference gives the ring's fill. For
  // example IQTP 3, IQLP 254 and iqMask 255 give uint16_t(3 - 254) & 255 = 5.
  q.iqMask = q.iqSize - 1;
  q.bqMask = q.bqSize - 1;
  q.oqMask = q.oqSize - 1;
  DLOG_TRACE(1, kTag, "\nEnableStream[%d](iq_depth_log2 = %d, bq_depth_log2 = %d, oq_depth_log2 = %d)\n",
             int(q.stream), int(iqDepthLog2), int(bqDepthLog2), int(oqDepthLog2));
  // Both shared areas and the cached copies are zeroed before the configuration and enable writes,
  // so the card starts from empty rings on both sides.
  for (unsigned row = 0; row < 4; ++row) StorePointer(q.sp + row * kWordsPerRow, 0);
  for (unsigned row = 0; row < 5; ++row) StorePointer(q.hp + row * kWordsPerRow, 0);
  q.IQHP = q.BQHP = q.OQTP = q.RSVD = 0;
  q.IQTP = q.BQTP = q.OQHP = q.IQLP = 0;
  const unsigned reg = MMIO_V3_STREAM_CFG_BASE + 4 * index;
  q.board->PciBarWrite(reg, word);
  DLOG_TRACE(1, kTag, "MMIO_V3_STREAM_CFG_BASE[%lx]    =   0x%08x\n", static_cast<unsigned long>(reg), word);
  // This is a read-modify-write of the register all streams share: other streams' bits are written
  // back as they were read.
  const uint32_t old = q.board->PciBarRead(MMIO_DMA_ENABLE);
  const uint32_t now = old | (1u << index);
  DLOG_TRACE(1, kTag, "MMIO_DMA_ENABLE[%lx]:  0x%08x => 0x%08x\n", static_cast<unsigned long>(MMIO_DMA_ENABLE), old,
             now);
  q.board->PciBarWrite(MMIO_DMA_ENABLE, now);
  std::atomic_thread_fence(std::memory_order_release);
}

std::ostream& DmaQueue::GetBaseQData(std::ostream& out) const {
  out << "Board ID = " << std::dec << boardId << "\n" << std::flush;
  auto area = [&](const char* name, uint64_t offset, const char* const labels[4]) {
    const auto* base = static_cast<const unsigned char*>(mem->va) + offset;
    out << "\n   " << name << " (VA = " << static_cast<const void*>(base) << ")   (PA = 0x" << std::hex
        << (mem->pa + offset) << ")\n"
        << "   ===================================================\n";
    const auto* words = reinterpret_cast<const volatile uint16_t*>(base);
    for (unsigned i = 0; i < 4 * kWordsPerRow; ++i) {
      if (i % kWordsPerRow == 0) out << "\n   " << labels[i / kWordsPerRow] << ":";
      out << (i % 8 == 0 ? "\n\t" : " ") << std::hex << std::setw(4) << std::setfill('0') << words[i] << ",";
    }
    out << "\n\n" << std::dec << std::setfill(' ');
  };
  static const char* const kStatus[4] = {"IQHP", "BQHP", "OQTP", "RSVD"};
  static const char* const kHost[4] = {"IQTP", "BQTP", "OQHP", "IQLP"};
  area("spBase", spOffset, kStatus);
  area("hpBase", hpOffset, kHost);
  return out;
}

bool StopStream(PhysicalStream& stream, uint64_t budgetUs) {
  const PhysicalStream* ps = &stream;
  qptrs_t& q = *ps->qptrs;
  const uint32_t old = q.board->PciBarRead(MMIO_DMA_ENABLE);
  const uint32_t now = old & ~(1u << ps->index);
  DLOG_TRACE(1, kTag, "MMIO_DMA_DISABLE[%lx]:  0x%08x => 0x%08x\n", static_cast<unsigned long>(MMIO_DMA_ENABLE),
             old, now);
  q.board->PciBarWrite(MMIO_DMA_ENABLE, now);
  // The full fence orders the disable write ahead of the first status read below.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint64_t start = veva::LayerNowUs();
  for (;;) {
    Refresh(q);
    // The stream counts as stopped only once all four status words read zero. With a budget of 0,
    // a single look decides.
    if ((q.IQHP | q.BQHP | q.OQTP | q.RSVD) == 0) break;
    if (veva::LayerNowUs() - start >= budgetUs) {
      std::printf("VEVA error: stream %u did not stop: status words not cleared\n", ps->index);
      std::fflush(stdout);
      SysLogger::Instance(SysLogger::VARDEXD)
          ->LogError("stream " + std::to_string(ps->index) + " did not stop: status words not cleared");
      return false;
    }
    veva::LayerSleepUs(1);
  }
  return true;
}

bool ReleaseStream(LogicalStream* ls, uint64_t budgetUs) noexcept {
  try {
    // The logical stream is marked inactive first, even when its physical stream turns out to be
    // missing or already inactive.
    ls->active = false;
    PhysicalStream* ps = ls->physical;
    bool clean = true;
    if (ps == nullptr || !ps->active) {
      // A destructor calls this: the fault is reported, never thrown.
      std::printf("VEVA error: Attempting to free an inactive PhysicalStream\n");
      std::fflush(stdout);
      SysLogger::Instance(SysLogger::VARDEXD)->LogError("Attempting to free an inactive PhysicalStream");
      clean = false;
    } else {
      // At verbosity above 9, the pointer areas are dumped before the stop alters the status
      // words.
      if (dlog::DBG_Verbosity.load() > 9 && ls->queue) ls->queue->GetBaseQData(std::cout);
      ps->active = false;
      // The stream goes back on the free list before StopStream runs, so a stream that fails to
      // stop is still listed and the result is false.
      if (ls->queue) ls->queue->freeStreams.push_back(ps);
      clean = StopStream(*ps, budgetUs);
    }
    if (ls->queue) {
      auto& v = ls->queue->logicalStreams;
      const auto it = std::find(v.begin(), v.end(), ls);
      // Only the first matching entry is erased.
      if (it != v.end()) v.erase(it);
    }
    ls->physical = nullptr;
    ls->queue.reset();
    delete ls;
    return clean;
  } catch (...) {
    return false;
  }
}

}  // namespace vd
