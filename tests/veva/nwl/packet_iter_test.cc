// The send and receive records: the packet iterator's cutting of job
// buffers into packets with their control words, the control-word fields,
// and the decoding of receive status words.
#include "veva/nwl/packet_iter.h"

#include <sstream>
#include <vector>

#include "veva/nwl/nwl_packet.h"
#include "veva/veva_test_support.h"

namespace {

using veva::DmaConstants;
using veva::JobInfo;
using veva::PacketIter;
using veva::S2CPacketInfo;
using veva_test::ExpectVevaError;
namespace w = veva::nwl_word;

// Source path that every iterator failure raised in these tests must name, passed to
// ExpectVevaError together with the expected message tail.
const std::string kIterFile = "src/host/veva/nwl/packet_iter";

// Collects packets by calling GetNextPacket and then Advance until GetNextPacket returns false;
// the 1000-packet cap stops a runaway iterator from hanging the test, and the caller's size
// assertion then fails.
std::vector<S2CPacketInfo> Drain(PacketIter& it) {
  std::vector<S2CPacketInfo> out;
  S2CPacketInfo p;
  while (it.GetNextPacket(p)) {
    out.push_back(p);
    it.Advance();
    if (out.size() > 1000) break;
  }
  return out;
}

// One row of the cutting table: bytes is the buffer length handed to AssignJob, and sizes lists
// the expected packet lengths in order.
struct CutCase {
  const char* name;
  uint32_t bytes;
  int64_t packetSize;
  bool endOfJob;
  std::vector<uint64_t> sizes;
};

TEST(PacketIterTest, CutsAJobBufferIntoPacketsWithStartAndEndBits) {
  // A zero-byte job still yields one zero-length packet, and 250 bytes at packet size 100 cut as
  // 100, 100 and 50.
  const std::vector<CutCase> cases = {
      {"empty job", 0, 100, true, {0}},
      {"exact multiple", 300, 100, true, {100, 100, 100}},
      {"short last packet", 250, 100, true, {100, 100, 50}},
      {"fits in one", 60, 100, true, {60}},
      {"buffer not ending its job", 250, 100, false, {100, 100, 50}},
  };
  // One backing buffer larger than any case's length, so every packet pointer can be checked as
  // base plus running offset.
  std::vector<uint8_t> data(1000);
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacketIter it(c.packetSize);
    // The stream is set in the stored word before AssignJob; the loop below checks that stream 2
    // survives into every packet's word.
    it.UserControl() = w::StreamControlWord(DmaConstants::COMPRESSOR, 2);
    // The fifth JobInfo field is false here, and no packet carries the last-job bit.
    it.AssignJob(JobInfo{7, data.data(), c.bytes, c.endOfJob, false});
    const auto packets = Drain(it);
    ASSERT_EQ(packets.size(), c.sizes.size());
    uint64_t offset = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const bool last = i + 1 == packets.size();
      EXPECT_EQ(packets[i].bytes, c.sizes[i]) << i;
      // Packets point into the buffer at the running offset, while the buffer field always holds
      // the base address.
      EXPECT_EQ(packets[i].packet, data.data() + offset) << i;
      EXPECT_EQ(packets[i].buffer, data.data());
      // The start bit goes only on a job's first packet, and the end bit only on the last one, and
      // only when the buffer ends its job.
      EXPECT_EQ(w::IsStartOfJob(packets[i].userControl), i == 0) << i;
      EXPECT_EQ(w::IsEndOfJob(packets[i].userControl), last && c.endOfJob) << i;
      EXPECT_EQ(packets[i].lastPacketInBuffer, last) << i;
      EXPECT_EQ(w::JobIdOf(packets[i].userControl), 7) << i;
      EXPECT_EQ(w::StreamOf(packets[i].userControl), 2u);
      EXPECT_FALSE(w::IsLastJob(packets[i].userControl));
      offset += c.sizes[i];
    }
    EXPECT_TRUE(it.Empty());
    // The stored word never keeps the per-packet bits.
    EXPECT_EQ(it.UserControl() & (w::kStartOfJob | w::kEndOfJob), 0u);
  }
}

// One job split over a 150-byte and an 80-byte buffer at packet size 100 gives 100 and 50, then
// 80: a single start bit on the very first packet and a single end bit on the 80-byte packet. The
// 50-byte packet is last in its buffer but not in its job.
TEST(PacketIterTest, AJobOverSeveralBuffersKeepsOneStartAndOneEnd) {
  std::vector<uint8_t> a(150), b(80);
  PacketIter it(100);
  it.AssignJob(JobInfo{3, a.data(), 150, false, true});
  auto first = Drain(it);
  it.AssignJob(JobInfo{3, b.data(), 80, true, true});
  auto second = Drain(it);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(w::IsStartOfJob(first[0].userControl));
  EXPECT_FALSE(w::IsStartOfJob(first[1].userControl));
  EXPECT_FALSE(w::IsEndOfJob(first[1].userControl));
  EXPECT_TRUE(first[1].lastPacketInBuffer);
  EXPECT_FALSE(w::IsStartOfJob(second[0].userControl));
  EXPECT_TRUE(w::IsEndOfJob(second[0].userControl));
  EXPECT_TRUE(w::IsLastJob(second[0].userControl));
}

// Job IDs are 15 bits wide: 32767 (0x7FFF) passes, 32768 fails.
TEST(PacketIterTest, JobIdsUpToTheLimitAreAcceptedAndAboveFail) {
  std::vector<uint8_t> data(10);
  PacketIter it(100);
  it.UserControl() = w::StreamControlWord(DmaConstants::SIMPLE_LOOPBACK, 1);
  it.AssignJob(JobInfo{32767, data.data(), 10, true, false});
  S2CPacketInfo p;
  ASSERT_TRUE(it.GetNextPacket(p));
  // The ID sits at bits 16 to 30 of the packet's control word.
  EXPECT_EQ((p.userControl >> 16) & 0x7FFF, 0x7FFFu);
  const uint64_t before = it.UserControl();
  ExpectVevaError(
      [&] {
        it.AssignJob(JobInfo{32768, data.data(), 10, true, false});
      },
      kIterFile, "jobInfo.jobID <= MAX_JOB_ID -- JobID 32768 is greater than max 32767");
  // A rejected AssignJob leaves both the stored control word and the current job ID as they were.
  EXPECT_EQ(it.UserControl(), before);
  EXPECT_EQ(it.JobId(), 32767);
}

// SetForceLast and SetEndOfJob after AssignJob turn the 300-byte job into three packets that are
// each last-job, end-of-job and last-in-buffer. Force-last stays on for the following job as well:
// its stored word keeps the last-job bit, and all three of its packets carry end-of-job.
TEST(PacketIterTest, ForceLastMarksEveryLaterPacketAsLast) {
  std::vector<uint8_t> data(300);
  PacketIter it(100);
  it.AssignJob(JobInfo{1, data.data(), 300, false, false});
  it.SetForceLast();
  it.SetEndOfJob();
  for (const S2CPacketInfo& p : Drain(it)) {
    EXPECT_TRUE(w::IsLastJob(p.userControl));
    EXPECT_TRUE(w::IsEndOfJob(p.userControl));
    EXPECT_TRUE(p.lastPacketInBuffer);
  }
  it.AssignJob(JobInfo{2, data.data(), 250, false, false});
  const auto next = Drain(it);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_TRUE(w::IsLastJob(it.UserControl()));
  for (const S2CPacketInfo& p : next) EXPECT_TRUE(w::IsEndOfJob(p.userControl));
}

// Engine names are read from the stored control word, and both mapper engines share one name. A
// word whose engine field is not mapped raises an error.
TEST(PacketIterTest, EngineNamesAndMultipliers) {
  const std::vector<std::pair<DmaConstants::EngineType, const char*>> engines = {
      {DmaConstants::MAPPER, "Mapper/Aligner"},
      {DmaConstants::RNA_MAPPER, "Mapper/Aligner"},
      {DmaConstants::VBAM_LOOPBACK, "VBAM Loopback"},
      {DmaConstants::SORTER, "Sorter"},
      {DmaConstants::HMM, "HMM"},
      {DmaConstants::SIMPLE_LOOPBACK, "Simple Loopback"},
      {DmaConstants::DECOMPRESSOR, "Decompressor"},
      {DmaConstants::COMPRESSOR, "Compressor"},
      {DmaConstants::SMW, "SMW"},
  };
  PacketIter it(64);
  for (const auto& [engine, name] : engines) {
    it.UserControl() = w::StreamControlWord(engine, 0);
    EXPECT_EQ(it.GetEngineType(), name);
  }
  it.UserControl() = 0x0004000000000000ULL;
  ExpectVevaError([&] { (void)it.GetEngineType(); }, kIterFile, " line 70 -- Invalid engine type");

  // Multipliers 1, 2, 4 and 8 map to log2(m) shifted left by 12, so 8 gives 3 << 12 = 0x3000; any
  // other value, such as 3, raises an error.
  EXPECT_EQ(PacketIter::GetMultiplier(1), 0x0000);
  EXPECT_EQ(PacketIter::GetMultiplier(2), 0x1000);
  EXPECT_EQ(PacketIter::GetMultiplier(4), 0x2000);
  EXPECT_EQ(PacketIter::GetMultiplier(8), 0x3000);
  ExpectVevaError([] { (void)PacketIter::GetMultiplier(3); }, kIterFile,
                  "multiplier == 1 || multiplier == 2 || multiplier == 4 || multiplier == 8 -- VBAM Loopback "
                  "multiplier must be one of 1, 2, 4, 8 -- current value: 3");
}

// The buffer address varies from run to run, so the dump is checked only by its prefix and suffix.
TEST(PacketIterTest, HangReportDescribesTheIterator) {
  std::vector<uint8_t> data(10);
  PacketIter it(4096);
  EXPECT_TRUE(it.IsRegistered());
  EXPECT_EQ(it.GetDumpableClass(), "PacketIterator");
  // The job ID is merged into bits 16 and up of the stored word: 0x800A000000000005 with ID 5 is
  // dumped as 0x800a000000050005.
  it.UserControl() = 0x800A000000000005ULL;
  it.AssignJob(JobInfo{5, data.data(), 10, true, false});
  std::ostringstream os;
  it.DumpHangInfo(os);
  const std::string text = os.str();
  EXPECT_THAT(text, testing::StartsWith(
                        "PacketIter object:\n  Packet Size: 4096\n  User Control: 0x800a000000050005\n"
                        "  Job ID: 5\n  Last Buffer: yes\n  Start of Job: yes\n  End of Job: yes\n"
                        "  Buffer Length: 10\n  Buffer: "));
  EXPECT_THAT(text, testing::EndsWith("  Force last: no\n  Iterator empty: no\n\n"));
}

// The expected words show the engine field in bits 48 to 51 and the stream in the nibble above it:
// decompressor on stream 3 gives 0x8039900000000005.
TEST(ControlWordTest, StreamWordsCarryEngineStreamAndConstantBits) {
  struct Case {
    DmaConstants::EngineType engine;
    unsigned stream;
    uint64_t word;
  };
  const std::vector<Case> cases = {
      {DmaConstants::COMPRESSOR, 0, 0x800A000000000005ULL},
      {DmaConstants::DECOMPRESSOR, 3, 0x8039900000000005ULL},
      {DmaConstants::RNA_MAPPER, 1, 0x8010800000000005ULL},
      {DmaConstants::SMW, 2, 0x802C000000000005ULL},
  };
  for (const Case& c : cases) {
    const uint64_t word = w::StreamControlWord(c.engine, c.stream);
    EXPECT_EQ(word, c.word) << std::hex << c.engine;
    EXPECT_EQ(w::StreamOf(word), c.stream);
    EXPECT_EQ(w::EngineFieldOf(word), (c.engine >> 48) & 0xF);
  }
  // Bit 31 is set next to the ID, but JobIdOf still extracts only the 0x1234 at bits 16 and up.
  const uint64_t job = 0xE000000000000000ULL | (1ULL << 31) | (0x1234ULL << 16);
  EXPECT_EQ(w::JobIdOf(job), 0x1234);
  EXPECT_TRUE(w::IsLastJob(job) && w::IsEndOfJob(job) && w::IsStartOfJob(job));
}

// In these status words, bit 61 gives end-of-job, bit 31 gives last-job, bits 16 to 30 give the ID
// and bits 32 to 47 give the engine status. The packet is final only when both end-of-job and
// last-job are set, as in the first row.
TEST(ReceiveStatusTest, DecodesTheStatusWordIntoAPacketRecord) {
  struct Case {
    uint64_t status;
    uint16_t jobId;
    bool endOfJob;
    bool lastJob;
    uint16_t engineStatus;
    bool final;
  };
  const std::vector<Case> cases = {
      {0x2000000080050000ULL, 5, true, true, 0, true},
      {0x2000000000050000ULL, 5, true, false, 0, false},
      {0x0000000080050000ULL, 5, false, true, 0, false},
      {0x00001234FFFF0000ULL, 0x7FFF, false, true, 0x1234, false},
      {0x1030ABCD00000000ULL, 0, false, false, 0xABCD, false},
  };
  uint8_t byte = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Only the low part of the length argument, 0x10, becomes numBytes, and the buffer and token
    // pass through unchanged.
    const veva::C2SPacketInfo info = veva::DecodeReceiveStatus(c.status, &byte, 0x100000010ULL, 42);
    EXPECT_EQ(info.jobID, c.jobId);
    EXPECT_EQ(info.lastPacketInJob, c.endOfJob);
    EXPECT_EQ(info.lastJobInStream, c.lastJob);
    EXPECT_EQ(info.engineStatus, c.engineStatus);
    EXPECT_EQ(info.buffer, &byte);
    EXPECT_EQ(info.numBytes, 0x10u);
    EXPECT_EQ(info.token, 42u);
    EXPECT_EQ(w::IsFinalPacketOfStream(c.status), c.final);
  }
  EXPECT_TRUE(w::IsZeroByteJob(0x1030ABCD00000000ULL));
  EXPECT_EQ(w::StreamOf(0x1030ABCD00000000ULL), 3u);
}

}  // namespace
