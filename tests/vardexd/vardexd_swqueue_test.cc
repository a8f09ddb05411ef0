/*
 * Tests the software DMA stream queue against the test rig's simulated board, with no real card.
 * The rig provides per-stream queue pointers (`qptrs`), the rings and the status rows, and its
 * `Step` runs the card once. Producer pointers are advanced by hand and then handed over with
 * `Publish`. Card progress is read back with `Refresh`, after which the occupancy helpers can be
 * checked. `GetBaseQData` prints the pointer areas. `ReleaseStream` polls the card through the
 * layer's sleep within a budget of polls.
 */
#include "vardexd/vardexd_swqueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "tests/vardexd/stream_rig.h"
#include "veva/core/veva_time.h"

namespace vd {
namespace {

using test::kDepth;
using test::kRing;
using test::Rig;

// Enabling stream 5 must leave the other streams' enable bits and config words alone. It clears
// the stream's status rows and resets its tail pointer. A depth of log2 8 gives rings of 256
// entries with a 255 mask.
TEST(DmaStreamQueue, EnableProgramsTheStreamAndOnlyItsBit) {
  Rig rig;
  rig.board.PciBarWrite(MMIO_DMA_ENABLE, 1u << 2);
  for (unsigned row = 0; row < 4; ++row) rig.Status(5, row) = 0x77;
  rig.qptrs[5].IQTP = 9;
  rig.streams[5].EnableStream(0x12, 8, 8, 8, 12);
  EXPECT_EQ(rig.board.PciBarRead(MMIO_V3_STREAM_CFG_BASE + 4 * 5), 0x120B0777u);
  EXPECT_EQ(rig.board.PciBarRead(MMIO_DMA_ENABLE), (1u << 2) | (1u << 5));
  EXPECT_EQ(rig.board.PciBarRead(MMIO_V3_STREAM_CFG_BASE + 4 * 4), 0u);
  for (unsigned row = 0; row < 4; ++row) EXPECT_EQ(rig.Status(5, row), 0) << row;
  const qptrs_t& q = rig.qptrs[5];
  EXPECT_EQ(q.IQTP, 0);
  EXPECT_EQ(q.iqSize, 256u);
  EXPECT_EQ(q.oqMask, 255u);
  // One slot stays empty so a full ring can be told from an empty one, so an empty ring of 256
  // reports 255 free.
  EXPECT_EQ(FreeInput(q), 255u);
  EXPECT_EQ(rig.streams[5].bq_depth_log2, 8u);
}

TEST(DmaStreamQueue, OccupancyWrapsOnSixteenBitIndexes) {
  qptrs_t q;
  q.iqSize = q.bqSize = q.oqSize = 256;
  q.iqMask = q.bqMask = q.oqMask = 255;
  struct Case {
    uint16_t iqtp, iqlp, rsvd, bqtp, bqhp, oqtp, oqhp;
    uint32_t inUse, finished, free, withCard, waiting;
    bool full;
  };
  // Differences wrap in 16 bits and are then masked to the ring. In the first case, in use is
  // (3−250)&255 = 9, finished is (1−250)&255 = 7, and free is 255−9 = 246. In the second,
  // with-card is 10−65530, which wraps to 16, and 255 results waiting fill the output ring.
  const Case cases[] = {
      {3, 250, 1, 0, 0, 0, 0, 9, 7, 246, 0, 0, false},
      {255, 0, 255, 10, 65530, 255, 0, 255, 255, 0, 16, 255, true},
      {0xFFFF, 0xFFF0, 0xFFF1, 2, 1, 1, 0xFFFF, 15, 1, 240, 1, 2, false},
  };
  for (const Case& c : cases) {
    q.IQTP = c.iqtp;
    q.IQLP = c.iqlp;
    q.RSVD = c.rsvd;
    q.BQTP = c.bqtp;
    q.BQHP = c.bqhp;
    q.OQTP = c.oqtp;
    q.OQHP = c.oqhp;
    EXPECT_EQ(InputInUse(q), c.inUse);
    EXPECT_EQ(InputFinished(q), c.finished);
    EXPECT_EQ(FreeInput(q), c.free);
    EXPECT_EQ(BuffersWithCard(q), c.withCard);
    EXPECT_EQ(ResultsWaiting(q), c.waiting);
    EXPECT_EQ(OutputFull(q), c.full);
  }
}

TEST(DmaStreamQueue, DescriptorsGoThroughTheCardWithTheirPassThrough) {
  Rig rig;
  rig.streams[3].EnableStream(0x12, kDepth, kDepth, kDepth, 12);
  qptrs_t& q = rig.qptrs[3];
  std::vector<unsigned char> input(300 * 16), output(300 * 16);
  // 255 sends fill the input ring.
  for (unsigned n = 0; n < 255; ++n) {
    ASSERT_GT(FreeInput(q), 0u);
    std::memset(input.data() + 16 * n, int(n), 16);
    dmadesc_t d{};
    d.size = 16;
    d.flags = kDescData | (n == 0 ? kDescSoj : 0);
    d.saddr = reinterpret_cast<uint64_t>(input.data() + 16 * n);
    d.pt0 = 2u << 16 | 3u;
    d.pt1 = n;
    rig.Iq(3)[q.IQTP & q.iqMask] = d;
    q.IQTP = uint16_t(q.IQTP + 1);
  }
  EXPECT_EQ(FreeInput(q), 0u);
  for (unsigned n = 0; n < 8; ++n) {
    rig.Bq(3)[q.BQTP & q.bqMask] = bqentry_t{reinterpret_cast<uint64_t>(output.data() + 16 * n) | 1, {0, 0, 0}};
    q.BQTP = uint16_t(q.BQTP + 1);
  }
  // The card sees the new pointers only after `Publish`, and the test sees its progress only after
  // `Refresh`.
  Publish(q);
  rig.Step();
  Refresh(q);
  // With 255 inputs but only 8 buffers posted, the card can complete just 8 of them.
  EXPECT_EQ(ResultsWaiting(q), 8u);  // bounded by the buffers posted
  EXPECT_EQ(BuffersWithCard(q), 0u);
  EXPECT_EQ(InputFinished(q), 8u);
  for (unsigned n = 0; n < 8; ++n) {
    const dmadesc_t r = rig.Oq(3)[(q.OQHP + n) & q.oqMask];
    EXPECT_EQ(r.pt0, 0x00020003u);
    EXPECT_EQ(r.pt1, n);
    EXPECT_EQ(output[16 * n + 15], n);
  }
}

TEST(DmaStreamQueue, TheDumpShowsBothPointerAreas) {
  Rig rig;
  rig.Status(1, 0) = 0xABCD;
  rig.qptrs[2].IQLP = 0x0102;
  Publish(rig.qptrs[2]);
  std::ostringstream out;
  rig.queue->GetBaseQData(out);
  const std::string text = out.str();
  std::ostringstream head;
  head << "Board ID = 4\n\n   spBase (VA = " << static_cast<void*>(rig.pointers.data()) << ")   (PA = 0x" << std::hex
       << rig.mem.pa << ")\n   ===================================================\n\n   IQHP:\n\t0000, abcd, 0000,";
  // The dump must start with the board line and the `spBase` header, followed by the first `IQHP`
  // row holding stream 1's status word.
  EXPECT_EQ(text.rfind(head.str(), 0), 0u) << text.substr(0, 300);
  for (const char* label : {"\n   BQHP:\n\t", "\n   OQTP:\n\t", "\n   RSVD:\n\t", "\n   hpBase (VA = ",
                            "\n   IQTP:\n\t", "\n   IQLP:\n\t"}) {
    EXPECT_NE(text.find(label), std::string::npos) << label;
  }
  // IQLP lives at 0x100 of the host area, below the four dumped rows.
  EXPECT_EQ(rig.Host(2, 4), 0x0102);
  EXPECT_EQ(text.substr(text.size() - 3), ",\n\n");
  // `IQLP` sits in host row 4, below the four rows the dump prints, so it must not appear in the
  // `IQTP` row.
  EXPECT_EQ(text.find("\n   IQTP:\n\t0000, 0000, 0102"), std::string::npos) << "IQLP is not in the IQTP row";
}

TEST(DmaStreamQueue, ReleaseWaitsForTheCardToStopWithinItsBudget) {
  struct Case {
    const char* what;
    bool neverZeroes;
    bool clean;
  };
  for (const Case& c : {Case{"card stops", false, true}, Case{"card never clears its status", true, false}}) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.engines->NeverZeroStatus(c.neverZeroes);
    veva::ScopedFakeLayerTime time;
    unsigned polls = 0;
    // The fake clock steps the card on the fifth sleep, so a card that stops is seen after 5
    // polls. A card that never clears its status uses up all 1000 polls.
    time.OnSleep([&](uint64_t) {
      if (++polls == 5) rig.Step();
    });
    LogicalStream* ls = rig.Allocate(7);
    rig.streams[7].EnableStream(1, kDepth, kDepth, kDepth, 12);
    rig.board.PciBarWrite(MMIO_DMA_ENABLE, rig.board.PciBarRead(MMIO_DMA_ENABLE) | 1u);
    rig.Status(7, 2) = 4;  // results were written
    // The stream is disabled and returned to the free list whether or not the release was clean.
    EXPECT_EQ(ReleaseStream(ls, 1000), c.clean);
    EXPECT_EQ(rig.board.PciBarRead(MMIO_DMA_ENABLE), 1u);  // only its bit cleared
    EXPECT_FALSE(rig.streams[7].active);
    ASSERT_EQ(rig.queue->freeStreams.size(), 1u);
    EXPECT_EQ(rig.queue->freeStreams[0], &rig.streams[7]);
    EXPECT_TRUE(rig.queue->logicalStreams.empty());
    EXPECT_EQ(polls, c.clean ? 5u : 1000u);
  }
}

TEST(DmaStreamQueue, ReleasingAnInactiveStreamIsReportedNotThrown) {
  Rig rig;
  LogicalStream* ls = rig.Allocate(1);
  // Releasing a stream marked inactive must print an error, return false, and add nothing to the
  // free list.
  rig.streams[1].active = false;
  testing::internal::CaptureStdout();
  bool clean = true;
  EXPECT_NO_THROW(clean = ReleaseStream(ls, 1000));
  EXPECT_FALSE(clean);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VEVA error: Attempting to free an inactive PhysicalStream\n");
  EXPECT_TRUE(rig.queue->logicalStreams.empty());
  EXPECT_TRUE(rig.queue->freeStreams.empty());
}

}  // namespace
}  // namespace vd
