/*
 * Unit tests drive one EngineIntf against the simulated card in Rig, whose Step() advances the
 * card by one pass. Each test installs fake layer time whose sleeps call Step(), so any host-side
 * wait inside the engine lets the card make progress, and the tests can also step the card by
 * hand. A test sends job descriptors, supplies output buffers, then reads results, returned send
 * buffers, ring counts and board registers to check how the engine follows the card. Further tests
 * cover full rings, retry sleeps, flushing, the state table, abandonment and debug dumps.
 */
#include "vardexd/vardexd_engine_intf.h"

#include <gtest/gtest.h>

#include <vector>

#include "infra/debug/dlog.h"

#include "tests/support/assertion_matcher.h"
#include "tests/vardexd/stream_rig.h"
#include "veva/core/veva_time.h"

namespace vd {
namespace {

using test::Rig;

// Records each send buffer the engine hands back as its packed Value(); bufid_t{2, 1} is recorded
// as 0x00020001, so the owner sits in the high 16 bits and the index in the low 16.
struct Returns : SendBufferReturns {
  void ReturnClientSendBuffer(bufid_t id) override { ids.push_back(id.Value()); }
  std::vector<uint32_t> ids;
};

// Builds a data descriptor that reads straight from `data`. pt0 packs the client into the high
// half and the afu into the low half (client 2, afu 3 gives 0x00020003), and pt1 carries the job
// word.
dmadesc_t Job(const void* data, uint32_t size, uint8_t flags, uint32_t client, uint32_t afu, uint32_t jobWord) {
  dmadesc_t d{};
  d.size = size;
  d.flags = kDescData | flags;
  d.saddr = reinterpret_cast<uint64_t>(data);
  d.pt0 = client << 16 | afu;
  d.pt1 = jobWord;
  return d;
}

TEST(EngineIntf, AFreshEngineAndItsConstruction) {
  Rig rig;
  veva::ScopedFakeLayerTime time;  // the card runs while the host waits
  time.OnSleep([&](uint64_t) { rig.Step(); });
  rig.streams[4].active = true;
  EngineIntf e(6, 0x12, 4096, &rig.streams[4], rig.queue);
  EXPECT_EQ(e.AfuCmd(), 0x0005);
  EXPECT_EQ(rig.board.PciBarRead(MMIO_V3_STREAM_CFG_BASE + 16), 0x120B0777u);
  EXPECT_EQ(e.GetSendFreeCount(), 255u);
  EXPECT_FALSE(e.TxInUse());
  EXPECT_FALSE(e.RxInUse());
  EXPECT_EQ(e.PeekNextRxDescriptor(), kNoJob);
  EXPECT_EQ(rig.queue->logicalStreams.size(), 1u);
  rig.streams[5].active = true;
  // A size of 3 is not a power of two, so construction fails the engine's assertion.
  ExpectAssertion([&] { EngineIntf bad(5, 1, 3, &rig.streams[5], rig.queue); },
                  "(obufSize == (uint32_t)(1 << obSizeLog2)) -- ERROR: obufSize not a power of 2\n");
  EXPECT_EQ(EngineIntf(5, 1, 4096, &rig.streams[5], rig.queue).AfuCmd(), 0x9000);
}

TEST(EngineIntf, JobsResultsAndSendReturnsFollowTheCard) {
  Rig rig;
  veva::ScopedFakeLayerTime time;  // the card runs while the host waits
  time.OnSleep([&](uint64_t) { rig.Step(); });
  rig.streams[2].active = true;
  Returns returns;
  std::vector<unsigned char> in(64, 0x11), out(4 * 4096);
  {
    EngineIntf e(1, 1, 4096, &rig.streams[2], rig.queue);
    e.m_dispatcher = &returns;
    // Two jobs: client 2's job is split over two inputs (SOJ, then EOJ), and client 5's fits in
    // one input that carries both flags.
    ASSERT_TRUE(e.Send(Job(in.data(), 32, kDescSoj, 2, 3, 7), bufid_t{2, 0}));
    ASSERT_TRUE(e.Send(Job(in.data(), 32, kDescEoj, 2, 3, 7), bufid_t{2, 1}));
    ASSERT_TRUE(e.Send(Job(in.data(), 16, kDescSoj | kDescEoj, 5, 3, 0x08000009), bufid_t{5, 0}));
    // The oldest recorded job reads back as job word 7 in the top 32 bits, afu 3, then client 2 in
    // the low 16 bits.
    EXPECT_EQ(e.PeekNextRxDescriptor(), 0x0000000700030002ull);
    EXPECT_TRUE(e.TxInUse());
    for (unsigned n = 0; n < 3; ++n) {
      bufdesc_t b{};
      b.pa = reinterpret_cast<uint64_t>(out.data() + 4096 * n);
      b.bufid = bufid_t{9, uint16_t(n)};
      ASSERT_TRUE(e.SupplyOutputBuffer(b));
    }
    EXPECT_EQ(e.GetOutputBuffersCount(), 3u);
    // A single pass lets the card consume all three inputs: three buffers are used and two jobs
    // end.
    rig.Step();
    int eojs = 0;
    uint32_t used = 0, size = 0;
    e.GetReceiveStatus(eojs, used, size);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(eojs, 2);
    const xjobid_t expectNext[] = {0x0000000700030002ull, 0x0800000900030005ull, kNoJob};
    for (unsigned n = 0; n < 3; ++n) {
      dmadesc_t d{};
      bufdesc_t b{};
      ASSERT_TRUE(e.Receive(d, b)) << n;
      EXPECT_EQ(b.bufid.index, n);  // output buffers come back oldest first
      EXPECT_EQ(out[4096 * n], 0x11);
      // After the second result, client 2's job has ended, so the next job becomes client 5's, and
      // after the third result no job is left.
      if (n == 1) {
        EXPECT_EQ(e.PeekNextRxDescriptor(), expectNext[1]);
      }
    }
    EXPECT_EQ(e.PeekNextRxDescriptor(), expectNext[2]);
    dmadesc_t d{};
    bufdesc_t b{};
    EXPECT_FALSE(e.Receive(d, b));
    // The card finished every input slot: each carried client buffer went back.
    EXPECT_EQ(returns.ids, (std::vector<uint32_t>{0x00020000, 0x00020001, 0x00050000}));
    EXPECT_FALSE(e.TxInUse());
  }
  // The engine's destructor turns the stream's DMA off and drops its logical stream from the
  // queue.
  EXPECT_EQ(rig.board.PciBarRead(MMIO_DMA_ENABLE), 0u);  // released
  EXPECT_TRUE(rig.queue->logicalStreams.empty());
}

TEST(EngineIntf, FullRingsAndMissingJobsAreRefused) {
  Rig rig;
  veva::ScopedFakeLayerTime time;  // the card runs while the host waits
  time.OnSleep([&](uint64_t) { rig.Step(); });
  rig.streams[0].active = true;
  EngineIntf e(0, 1, 4096, &rig.streams[0], rig.queue);
  std::vector<unsigned char> in(16);
  // These inputs carry no SOJ, so no job is recorded; the input ring holds 255 of them and refuses
  // the 256th.
  for (unsigned n = 0; n < 255; ++n) ASSERT_TRUE(e.Send(Job(in.data(), 16, 0, 1, 1, 0), bufid_t{1, 0})) << n;
  EXPECT_FALSE(e.Send(Job(in.data(), 16, 0, 1, 1, 0), bufid_t{1, 0}));
  EXPECT_EQ(e.GetSendFreeCount(), 0u);
  // 255 waiting results: no buffer can be supplied although the buffer ring is empty.
  rig.Status(0, 2) = 255;
  bufdesc_t b{};
  EXPECT_FALSE(e.SupplyOutputBuffer(b));
  // A result with no listed output buffer stays in the ring.
  dmadesc_t d{};
  EXPECT_FALSE(e.Receive(d, b));
  EXPECT_TRUE(e.RxInUse());
  // Memory-write mode uses no output buffer; an end of job without a job fails.
  rig.Oq(0)[0].flags = kDescEoj;
  b.flags = 0x80;
  // The ring entry ends a job while no job was ever started, so Receive raises the engine's
  // assertion instead of returning.
  try {
    (void)e.Receive(d, b);
    ADD_FAILURE() << "missing job accepted";
  } catch (const Assertion& ex) {
    EXPECT_STREQ(ex.what(), "RX jobid queue is empty");
  }
  // Once the entry no longer ends a job, memory-write mode completes it without an output buffer.
  rig.Oq(0)[1].flags = 0;
  EXPECT_TRUE(e.Receive(d, b));
}

TEST(EngineIntf, AFullJobRingLetsTheDescriptorGoAfterTenTries) {
  Rig rig;
  veva::ScopedFakeLayerTime time;  // the card runs while the host waits
  time.OnSleep([&](uint64_t) { rig.Step(); });
  rig.streams[1].active = true;
  // The card stops taking inputs, so the input ring stays full and the jobs stay queued.
  rig.engines->RefuseInputs(true);
  EngineIntf e(0, 1, 4096, &rig.streams[1], rig.queue);
  std::vector<unsigned char> in(16);
  // 256 starts fill the job ring (the input ring takes 255; the card is idle).
  for (unsigned n = 0; n < 255; ++n) ASSERT_TRUE(e.Send(Job(in.data(), 16, kDescSoj, 1, 1, n), bufid_t{1, 0}));
  // The first refusal returns at once, without sleeping.
  EXPECT_FALSE(e.Send(Job(in.data(), 16, kDescSoj, 1, 1, 255), bufid_t{1, 0}));  // IQ full; job recorded
  EXPECT_TRUE(time.Sleeps().empty());
  // With the job ring full as well, the engine sleeps ten times at 10000 each, and only then gives
  // up on the descriptor.
  EXPECT_FALSE(e.Send(Job(in.data(), 16, kDescSoj, 1, 1, 256), bufid_t{1, 0}));
  EXPECT_EQ(time.Sleeps(), std::vector<uint64_t>(10, 10000));
}

TEST(EngineIntf, OutputBuffersFlushOldestFirstAndStatesFollowTheTable) {
  Rig rig;
  veva::ScopedFakeLayerTime time;  // the card runs while the host waits
  time.OnSleep([&](uint64_t) { rig.Step(); });
  rig.streams[9].active = true;
  EngineIntf e(0, 1, 4096, &rig.streams[9], rig.queue);
  for (uint16_t n = 0; n < 3; ++n) {
    bufdesc_t b{};
    b.bufid = bufid_t{1, n};
    ASSERT_TRUE(e.SupplyOutputBuffer(b));
  }
  std::vector<uint32_t> back;
  rig.Step();
  EXPECT_EQ(e.GetOutputBuffersCount(), 3u);
  // Buffers come back in the order they were supplied.
  EXPECT_TRUE(e.FlushOutputBuffers([&](bufid_t id) { back.push_back(id.Value()); }));
  EXPECT_EQ(back, (std::vector<uint32_t>{0x10000, 0x10001, 0x10002}));
  // The card gave them up as well: the stream restarted with empty rings.
  EXPECT_EQ(e.GetOutputBuffersCount(), 0u);
  EXPECT_EQ(rig.Host(9, 1), 0);
  // The stream's DMA enable bit is set again after the restart.
  EXPECT_NE(rig.board.PciBarRead(MMIO_DMA_ENABLE) & (1u << 9), 0u);
  back.clear();
  EXPECT_TRUE(e.FlushOutputBuffers([&](bufid_t id) { back.push_back(id.Value()); }));
  EXPECT_TRUE(back.empty());

  // With a job in flight the card may still fill the buffers: nothing is
  // taken back and they stay listed for the results that use them.
  rig.engines->RefuseInputs(true);
  std::vector<unsigned char> in(16, 0x5A), out(4096);
  bufdesc_t b{};
  b.bufid = bufid_t{1, 7};
  b.pa = reinterpret_cast<uint64_t>(out.data());
  ASSERT_TRUE(e.SupplyOutputBuffer(b));
  ASSERT_TRUE(e.Send(Job(in.data(), 16, kDescSoj, 1, 0, 1), bufid_t{1, 0}));
  // The flush is refused because a job is in flight, so buffer 7 stays listed.
  EXPECT_FALSE(e.FlushOutputBuffers([&](bufid_t id) { back.push_back(id.Value()); }));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(e.GetOutputBuffersCount(), 1u);
  rig.engines->RefuseInputs(false);
  rig.Step();
  dmadesc_t d{};
  bufdesc_t got{};
  ASSERT_TRUE(e.Receive(d, got));
  EXPECT_EQ(got.bufid.Value(), 0x10007u);
  // The card copied all 16 input bytes into the supplied buffer; 15 is the last one.
  EXPECT_EQ(out[15], 0x5A);

  // Each row gives an operation, what it must return and the state that must follow.
  struct Step {
    bool (EngineIntf::*op)();
    bool ok;
    int state;
  };
  // RequestRemove is refused while ACTIVE and allowed only from SUSPENDED; a second Remove fails
  // and leaves the engine REMOVED.
  const Step steps[] = {{&EngineIntf::Activate, true, ACTIVE},         {&EngineIntf::RequestRemove, false, ACTIVE},
                        {&EngineIntf::RequestSuspend, true, SUSPEND_REQD}, {&EngineIntf::Suspend, true, SUSPENDED},
                        {&EngineIntf::Resume, true, ACTIVE},           {&EngineIntf::RequestSuspend, true, SUSPEND_REQD},
                        {&EngineIntf::Suspend, true, SUSPENDED},       {&EngineIntf::RequestRemove, true, REMOVE_REQD},
                        {&EngineIntf::Remove, true, REMOVED},          {&EngineIntf::Remove, false, REMOVED}};
  for (const Step& s : steps) {
    EXPECT_EQ((e.*s.op)(), s.ok);
    EXPECT_EQ(e.State(), s.state);
  }
}

TEST(EngineIntf, AnAbandonedEngineDropsWhatTheCardAnswersAndRestartsOnceNothingMoreCanCome) {
  struct Case {
    const char* what;
    uint16_t buffers;
  };
  // One job of three inputs, each needing an output buffer: with fewer
  // posted, the card waits for ever for the rest.
  for (const Case& c : {Case{"every input answered", 3}, Case{"the card waits for a buffer", 1}}) {
    SCOPED_TRACE(c.what);
    Rig rig;
    veva::ScopedFakeLayerTime time;
    time.OnSleep([&](uint64_t) { rig.Step(); });
    rig.streams[3].active = true;
    Returns returns;
    std::vector<unsigned char> in(16, 0x22), out(4 * 4096);
    EngineIntf e(0, 1, 4096, &rig.streams[3], rig.queue);
    e.m_dispatcher = &returns;
    auto supply = [&](bufid_t id, unsigned slot) {
      bufdesc_t b{};
      b.pa = reinterpret_cast<uint64_t>(out.data() + 4096 * slot);
      b.bufid = id;
      ASSERT_TRUE(e.SupplyOutputBuffer(b));
    };
    for (uint16_t n = 0; n < c.buffers; ++n) supply(bufid_t{1, n}, n);
    ASSERT_TRUE(e.Send(Job(in.data(), 16, kDescSoj, 1, 0, 1), bufid_t{1, 0}));
    ASSERT_TRUE(e.Send(Job(in.data(), 16, 0, 1, 0, 1), bufid_t{1, 1}));
    ASSERT_TRUE(e.Send(Job(in.data(), 16, kDescEoj, 1, 0, 1), bufid_t{1, 2}));
    // Abandon comes after the inputs are queued, so whatever the card produces from here on must
    // be thrown away.
    e.Abandon();
    EXPECT_FALSE(e.DrainAbandoned());  // the card has not started
    rig.Step();
    // Draining now succeeds in both cases, even when the card is stuck waiting for a buffer that
    // was never posted.
    EXPECT_TRUE(e.DrainAbandoned());
    EXPECT_TRUE(returns.ids.empty());  // nothing given back to anyone
    EXPECT_EQ(e.PeekNextRxDescriptor(), kNoJob);
    EXPECT_EQ(e.GetOutputBuffersCount(), 0u);
    EXPECT_FALSE(e.TxInUse());
    EXPECT_FALSE(e.RxInUse());
    // The stream runs again: its DMA enable bit is set.
    EXPECT_NE(rig.board.PciBarRead(MMIO_DMA_ENABLE) & (1u << 3), 0u);
    // Serving again: a new job's buffers are matched and given back.
    ASSERT_TRUE(e.Send(Job(in.data(), 16, kDescSoj | kDescEoj, 2, 0, 1), bufid_t{2, 0}));
    supply(bufid_t{2, 5}, 3);
    rig.Step();
    dmadesc_t d{};
    bufdesc_t got{};
    ASSERT_TRUE(e.Receive(d, got));
    EXPECT_EQ(got.bufid.Value(), 0x20005u);
    // Only the new job's send buffer {2, 0} is handed back, and the result lands in buffer {2, 5}.
    EXPECT_EQ(returns.ids, (std::vector<uint32_t>{0x20000}));
  }
}

TEST(EngineIntf, DescriptorsAreDumpedAtVerbosityTen) {
  Rig rig;
  veva::ScopedFakeLayerTime time;
  time.OnSleep([&](uint64_t) { rig.Step(); });
  rig.streams[2].active = true;
  EngineIntf e(0, 1, 4096, &rig.streams[2], rig.queue);
  dmadesc_t d = Job(reinterpret_cast<const void*>(0x123456789Aull), 32, kDescSoj, 1, 1, 0);
  d.cmdrsp = 7;
  // The old verbosity is put back before any ASSERT, so a failure here cannot leave level 10 on
  // for later tests.
  const int before = dlog::DBG_Verbosity.load();
  dlog::DBG_Verbosity = 10;
  testing::internal::CaptureStdout();
  const bool sent = e.Send(d, bufid_t{1, 4});
  const std::string out = testing::internal::GetCapturedStdout();
  dlog::DBG_Verbosity = before;
  ASSERT_TRUE(sent);
  // The dump prints saddr as its low 32-bit word, then its high word: 0x123456789A shows as
  // 0x3456789a and 0x00000012.
  EXPECT_NE(out.find("W:  IQ[02:00] flags = c0, size = 32, cmdrsp = 7, jobid = 0, saddr: 0x3456789a 0x00000012\n\n"),
            std::string::npos)
      << out;
  // The send buffer {1, 4} shows as bufIndex 4 and as its packed id 0x10004.
  EXPECT_NE(out.find("h = 00, bufIndex = 4, bufId = 0x10004\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  SOJ \n"), std::string::npos) << out;
}

}  // namespace
}  // namespace vd
