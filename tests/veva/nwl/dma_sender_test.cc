// The send side over a scripted card: stream rules and checks, jobs cut into
// packets, the end of a stream, credits from the card's counters (with the
// wrap), the keep-alive bit, and failures raised on the send thread.
#include "veva/nwl/dma_sender.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "veva/nwl/scripted_dma_card.h"
#include "veva/veva_registry_support.h"
#include "veva/core/veva_time.h"

namespace {

namespace w = veva::nwl_word;
using veva::DmaConstants;
using veva_test::Call;
const std::string kSenderFile = "src/host/veva/nwl/dma_sender";
const std::string kStreamFile = "src/host/veva/nwl/dma_send_stream";
constexpr int64_t kPacket = 4096;

class DmaSenderTest : public veva_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    veva::Dma::ResetGlobals();
    veva_test::g_card = &card;
    card.readOnly[0x81B0] = true;  // the card's own counters
    dma = std::make_unique<veva::Dma>(0, 0x10);
    dma->SetDriverForTesting(&veva_test::kScripted);
    mgr = std::make_unique<veva::RegisterMgr>(dma.get());
  }
  void TearDown() override {
    sender.reset();
    mgr.reset();
    dma.reset();
    veva_test::g_card = nullptr;
    veva::Dma::ResetGlobals();
    RegistryTest::TearDown();
  }
  veva::DmaSender& MakeSender() {
    sender = std::make_unique<veva::DmaSender>(mgr.get(), dma.get(), kPacket, false);
    return *sender;
  }
  // A job of `bytes` in a buffer of the stream's pool.
  veva::JobInfo Job(veva::DmaSendStream* stream, uint16_t id, uint32_t bytes, bool last = false) {
    veva::JobInfo job;
    job.jobID = id;
    job.buffer = stream->Pool()->borrow(false, false);
    EXPECT_NE(job.buffer, nullptr);
    job.numBytes = bytes;
    job.endOfJob = true;
    job.lastJob = last;
    return job;
  }
  std::vector<Call> Sends() const {
    std::vector<Call> sends;
    for (const Call& c : card.calls)
      if (c.op == "send") sends.push_back(c);
    return sends;
  }

  veva_test::ScriptedCard card;
  std::unique_ptr<veva::Dma> dma;
  std::unique_ptr<veva::RegisterMgr> mgr;
  std::unique_ptr<veva::DmaSender> sender;
};

TEST_F(DmaSenderTest, StreamRulesAndStreamChecks) {
  veva::DmaSender& s = MakeSender();
  const std::string mapper = "line 126 -- Mapper engine must be associated with stream 0";
  const std::string decomp = "line 128 -- Decomp engine must be associated with stream 1 or 2";
  const std::string hmm = "line 130 -- HMM engine must be associated with stream 0";
  struct Case {
    DmaConstants::EngineType engine;
    int stream;
    std::string failure;
  };
  const Case cases[] = {
      {DmaConstants::MAPPER, 0, ""},
      {DmaConstants::MAPPER, 1, mapper},
      {DmaConstants::DECOMPRESSOR, 1, ""},
      {DmaConstants::DECOMPRESSOR, 2, ""},
      {DmaConstants::DECOMPRESSOR, 0, decomp},
      {DmaConstants::COMPRESSOR, 3, decomp},
      {DmaConstants::HMM, 0, ""},
      {DmaConstants::HMM, 2, hmm},
      {DmaConstants::SMW, 3, ""},
      {DmaConstants::VBAM_LOOPBACK, 1, ""},
      {DmaConstants::SIMPLE_LOOPBACK, 2, ""},
      {DmaConstants::RNA_MAPPER, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    if (c.failure.empty())
      s.ValidateNewStream(c.stream, c.engine);
    else
      veva_test::ExpectVevaError([&] { s.ValidateNewStream(c.stream, c.engine); }, kSenderFile, c.failure);
  }
  veva_test::ExpectVevaError([&] { (void)s.RegisterStream(4, DmaConstants::SMW, 3 * kPacket, 2, 8); },
                             kStreamFile, "line 52 -- streamID < NWL_MAX_STREAMS -- ");
  veva_test::ExpectVevaError([&] { (void)s.RegisterStream(3, DmaConstants::SMW, 3 * kPacket + 1, 2, 8); },
                             kStreamFile,
                             "line 53 -- bufferSize % dmaSender->GetPacketSize() == 0 -- Buffer size must be "
                             "evenly divisble by packet size");
  veva_test::ExpectVevaError([&] { (void)s.RegisterStream(3, DmaConstants::SMW, 3 * kPacket, 2, 256); },
                             kStreamFile, "line 55 -- maxHwBuffers != 0 -- ");
  EXPECT_EQ(s.StreamsRunning(), 0);
  ClearLog();
  veva::DmaSendStream* ok = s.RegisterStream(3, DmaConstants::SMW, 3 * kPacket, 2, 8);
  EXPECT_EQ(s.StreamsRunning(), 0x08);
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_THAT(Log()[0], testing::StartsWith("Connecting to S2C stream 3 "));
  (void)ok;
}

TEST_F(DmaSenderTest, CreditsComeFromTheCardsCountersWithTheWrap) {
  struct Case {
    uint32_t sw, hw;
    int max;
    int credits;  // -1: the in-flight report
  };
  const Case cases[] = {
      {0x02, 0xFE, 8, 4},  // 4 in flight across the wrap
      {0x37, 0x37, 8, 8},
      {0x09, 0x00, 8, -1},
      {0x08, 0x00, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sw);
    sender.reset();
    // Stream 1's byte; the other bytes must not matter.
    card.registers[0x81B0] = (c.sw << 8) | 0xAA0000CC;
    veva::DmaSender& s = MakeSender();
    (void)s.RegisterStream(1, DmaConstants::DECOMPRESSOR, kPacket, 2, c.max);
    card.registers[0x81B0] = (c.hw << 8) | 0x11000033;
    if (c.credits >= 0) {
      EXPECT_EQ(s.GetNumAvailHwPackets(1), c.credits);
    } else {
      veva_test::ExpectVevaError(
          [&] { (void)s.GetNumAvailHwPackets(1); }, kSenderFile,
          "There are more packets inflight than max hw buffers available\n"
          "\tstreamID            = 1\n\tm_hwPacketsConsumed = 0x11000033\n"
          "\tm_swPacketsSent     = 0xaa0009cc\n\thwConsumedCount     = 0\n"
          "\tswSentCount         = 9\n\tinflightPackets     = 9\n\tMax hw buffers      = 8\n"
          "\tprevious m_hwPacketsConsumed = 0x11003733\n"
          "\tprevious m_swPacketsSent = 0xaa0037cc\n"
          "Second call to get Hw packets consumed register:\n"
          "\tnew m_hwPacketsConsumed = 0x11000033\n");
    }
  }
}

TEST_F(DmaSenderTest, APassSendsWithinItsCreditsAndGivesBuffersBack) {
  veva::DmaSender& s = MakeSender();
  veva::DmaSendStream* stream = s.RegisterStream(2, DmaConstants::COMPRESSOR, 2 * kPacket, 2, 5);
  stream->Push(Job(stream, 7, 2 * kPacket));
  stream->Push(Job(stream, 8, 1));
  EXPECT_EQ(stream->Pool()->getTotalBorrowed(), 2u * 2 * kPacket);
  EXPECT_EQ(s.Send(2), 3);
  const std::vector<Call> sent = Sends();
  ASSERT_EQ(sent.size(), 3u);
  for (const Call& c : sent) {
    // The stream's constant bits outside the job fields and start/end bits.
    EXPECT_EQ(c.control & ~(w::kJobFieldMask | w::kStartOfJob | w::kEndOfJob | w::kMultiplierMask),
              0x802A000000000005ULL);
  }
  EXPECT_EQ(sent[0].control & w::kJobIdMask, 7ULL << 16);
  EXPECT_TRUE(w::IsStartOfJob(sent[0].control));
  EXPECT_TRUE(w::IsEndOfJob(sent[1].control));
  EXPECT_EQ(sent[2].length, 1u);
  // Each buffer went back after its last packet.
  EXPECT_EQ(stream->Pool()->getTotalBorrowed(), 0u);
  // Nothing left: the next pass finds no data and makes no register read.
  card.calls.clear();
  EXPECT_EQ(s.Send(2), 0);
  EXPECT_TRUE(card.calls.empty());
  EXPECT_EQ(s.StreamsRunning(), 0x04);  // end of job alone does not end the stream
  stream->NextPacketIsLast();
  stream->Push(Job(stream, 9, 10));
  EXPECT_EQ(s.Send(2), 1);
  EXPECT_TRUE(w::IsFinalPacketOfStream(Sends().back().control));
  EXPECT_EQ(s.StreamsRunning(), 0);
  stream->WaitToFinish();  // returns at once
}

TEST_F(DmaSenderTest, NextPacketIsLastKeepsTheCurrentJobAndDropsTheRest) {
  veva::DmaSender& s = MakeSender();
  veva::DmaSendStream* stream = s.RegisterStream(1, DmaConstants::DECOMPRESSOR, kPacket, 3, 8);
  for (uint16_t id = 1; id <= 3; ++id) stream->Push(Job(stream, id, 100));
  stream->NextPacketIsLast();
  EXPECT_EQ(stream->QueuedJobs(), 0u);
  EXPECT_EQ(stream->Pool()->getTotalBorrowed(), static_cast<uint64_t>(kPacket));  // the current one only
  veva::S2CPacketInfo packet;
  ASSERT_TRUE(stream->Pop(packet));
  EXPECT_TRUE(w::IsFinalPacketOfStream(packet.userControl));
  EXPECT_EQ(w::JobIdOf(packet.userControl), 1);
  EXPECT_FALSE(stream->Pop(packet));
  std::ostringstream dump;
  stream->DumpHangInfo(dump);
  EXPECT_THAT(dump.str(), testing::HasSubstr("  Last 25 packets sent:\n    S2CPacketInfo 0\n"));
  EXPECT_THAT(dump.str(), testing::HasSubstr("    # job info list size: 0\n"));
  stream->Pool()->replace(packet.buffer);
  // The stream still runs until the sender sends that packet.
  stream->Push(Job(stream, 4, 100));
  EXPECT_EQ(s.Send(1), 1);
  EXPECT_EQ(s.StreamsRunning(), 0);
}

TEST_F(DmaSenderTest, TheThreadSendsUntilEveryStreamEndsAndTheKeepAliveIsCleared) {
  veva::DmaSender& s = MakeSender();
  s.SetKeepAlive(true);
  veva::DmaSendStream* stream = s.RegisterStream(1, DmaConstants::DECOMPRESSOR, kPacket, 4, 8);
  stream->Push(Job(stream, 1, 3000));
  // Marked before the thread runs: a job the thread had already sent whole
  // would leave no packet to mark, and the stream would never end.
  stream->NextPacketIsLast();
  s.Start();
  stream->WaitToFinish();
  EXPECT_EQ(s.StreamsRunning(), veva::DmaSender::kKeepAlive);  // still alive for later streams
  s.SetKeepAlive(false);
  s.JoinThread();
  s.JoinThread();  // nothing left to join
  ASSERT_EQ(Sends().size(), 1u);
  EXPECT_TRUE(w::IsFinalPacketOfStream(Sends()[0].control));
}

// A job pushed behind the final packet is never sent; its data bit must not
// keep the thread turning.
TEST_F(DmaSenderTest, AnEndedStreamLeavesNoDataBitBehind) {
  veva::DmaSender& s = MakeSender();
  s.SetKeepAlive(true);
  veva::DmaSendStream* stream = s.RegisterStream(1, DmaConstants::DECOMPRESSOR, kPacket, 4, 8);
  stream->Push(Job(stream, 1, 100));
  stream->NextPacketIsLast();
  stream->Push(Job(stream, 2, 100));
  s.Start();
  stream->WaitToFinish();
  s.SetKeepAlive(false);
  s.JoinThread();
  std::ostringstream dump;
  s.DumpHangInfo(dump);
  EXPECT_THAT(dump.str(), testing::HasSubstr("  Streams Running: 0x0\n  Streams Have Data: 0x0\n"));
  EXPECT_THAT(dump.str(), testing::HasSubstr("      # sends: 1\n      Got end of stream: 1\n"));
  EXPECT_EQ(Sends().size(), 1u);
}

// A stream that cannot end (its card takes nothing, no final packet is
// queued) is dropped by the thread between two passes: its other jobs are
// never sent, its bit clears, and the other streams go on.
TEST_F(DmaSenderTest, AnAbandonedStreamIsDroppedAndTheOthersGoOn) {
  veva::DmaSender& s = MakeSender();
  s.SetKeepAlive(true);
  veva::DmaSendStream* stuck = s.RegisterStream(1, DmaConstants::DECOMPRESSOR, kPacket, 4, 1);
  veva::DmaSendStream* other = s.RegisterStream(2, DmaConstants::DECOMPRESSOR, kPacket, 4, 8);
  for (uint16_t id = 1; id <= 3; ++id) stuck->Push(Job(stuck, id, 100));
  s.Start();
  // One packet in flight uses the stream's only credit; the card's counter
  // never moves.
  for (int i = 0; i < 10000 && stuck->PacketsTaken() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(stuck->PacketsTaken(), 1u);
  EXPECT_FALSE(stuck->FinalPacketQueued());
  EXPECT_FALSE(stuck->WaitToFinishWithin(0));
  s.AbandonStream(1);
  EXPECT_TRUE(stuck->WaitToFinishWithin(veva::DmaSendStream::kFinishBudgetUs));
  EXPECT_FALSE(s.IsStreamRunning(1));
  s.DeregisterStream(stuck);  // returns at once: the stream no longer runs

  other->Push(Job(other, 1, 100, true));
  EXPECT_TRUE(other->FinalPacketQueued());
  other->WaitToFinish();
  // Taken out, the final packet still counts: a detach that looks between
  // its pop and the stream's end must wait, not abandon the stream.
  EXPECT_TRUE(other->FinalPacketQueued());
  s.SetKeepAlive(false);
  s.JoinThread();
  std::vector<uint64_t> streams;
  for (const Call& c : Sends()) streams.push_back(w::StreamOf(c.control));
  EXPECT_EQ(streams, (std::vector<uint64_t>{1, 2}));
}

TEST_F(DmaSenderTest, AFailureOnTheThreadReachesTheCaller) {
  veva::DmaSender& s = MakeSender();
  veva::DmaSendStream* stream = s.RegisterStream(1, DmaConstants::DECOMPRESSOR, kPacket, 4, 8);
  card.sendStatus = 3;
  testing::internal::CaptureStdout();
  s.Start();
  const veva::JobInfo job = Job(stream, 1, 10);
  stream->Push(job);
  std::string what;
  try {
    stream->WaitToFinish();
  } catch (const veva::VevaException& e) {
    what = e.what();
  }
  s.JoinThread();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(what, "Assertion failed in src/host/veva/nwl/dma line 690 -- PacketSendEx failed with status 3");
  EXPECT_THAT(out, testing::HasSubstr("VEVA error: " + what));
  EXPECT_THROW(s.ThrowIfFailed(), veva::VevaException);
  stream->Pool()->replace(job.buffer);  // its packet never reached the card
}

// A card that never consumes: the thread waits on the sleep seam, backing
// off, and reports when the budget is spent instead of spinning for ever.
TEST_F(DmaSenderTest, ACardThatTakesNothingIsReportedAfterTheBudget) {
  veva::ScopedFakeLayerTime time;
  veva::DmaSender& s = MakeSender();
  veva::DmaSendStream* stream = s.RegisterStream(1, DmaConstants::DECOMPRESSOR, kPacket, 4, 1);
  stream->Push(Job(stream, 1, kPacket));
  stream->Push(Job(stream, 2, kPacket));
  testing::internal::CaptureStdout();
  s.Start();
  std::string what;
  try {
    stream->WaitToFinish();
  } catch (const veva::VevaException& e) {
    what = e.what();
  }
  s.JoinThread();
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      what,
      "Assertion failed in src/host/veva/nwl/dma_sender line 320 -- The card has consumed no packet for 60 "
      "seconds -- streams running 0x2");
  EXPECT_EQ(Sends().size(), 1u);
  EXPECT_GE(time.SleptUs(), veva::DmaSender::kCreditBudgetUs);
  EXPECT_LE(time.Sleeps().size(), 60100u);
  for (uint64_t us : time.Sleeps()) EXPECT_LE(us, veva::DmaSender::kCreditPollMaxUs);
}

}  // namespace

namespace {

TEST_F(DmaSenderTest, SendStreamWordAndHistoryOfTheLast25Packets) {
  veva::DmaSender& s = MakeSender();
  veva::DmaSendStream* stream = s.RegisterStream(2, DmaConstants::DECOMPRESSOR, 30 * kPacket, 1, 8);
  veva::JobInfo job = Job(stream, 5, 30 * kPacket);
  stream->Push(job);
  veva::S2CPacketInfo p;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(stream->Pop(p));
    EXPECT_EQ(p.userControl & ~(w::kJobFieldMask | w::kStartOfJob | w::kEndOfJob | w::kMultiplierMask),
              0x8029900000000005ULL);
  }
  EXPECT_FALSE(stream->Pop(p));
  std::ostringstream dump;
  stream->DumpHangInfo(dump);
  const std::string text = dump.str();
  EXPECT_THAT(text, testing::StartsWith(
                        "DmaSendStream object:\n  Stream ID: 2\n  Next job ID: 0\n  Max HW Buffers: 8\n"
                        "  BufferPool: \n     # buffers in the pool: 1\n     Single buffer size: " +
                        std::to_string(30 * kPacket) +
                        "\n     # free buffers: 0\n\n"
                        "  Job Info: \n    # job info list size: 0\n  Last 25 packets sent:\n"));
  // Pops 6 to 30: the oldest shown is the packet at offset 5 of the buffer.
  std::ostringstream oldest;
  oldest << "    S2CPacketInfo 0\n      packet: " << static_cast<const void*>(job.buffer + 5 * kPacket)
         << "\n";
  EXPECT_THAT(text, testing::HasSubstr(oldest.str()));
  EXPECT_THAT(text, testing::HasSubstr("    S2CPacketInfo 24\n"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("S2CPacketInfo 25")));
  stream->Pool()->replace(job.buffer);
}

}  // namespace
