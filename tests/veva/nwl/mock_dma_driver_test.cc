// The software packet-DMA driver: its register map, packet counters, model
// registry (and the end of a waiting receive when packet mode is shut
// down), buffer loaders and card-memory reads, a whole job through a
// compression model, and the driver used from a send thread and a board
// thread at once.
#include "veva/nwl/mock_dma_driver.h"

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "veva/nwl/compression_model.h"
#include "veva/nwl/nwl_packet.h"
#include "veva/nwl/packet_iter.h"
#include "veva/veva_test_support.h"

namespace {

using veva::DmaPacketConsumer;
using veva_test::ExpectVevaError;
namespace w = veva::nwl_word;

// Errors from the mock driver name this source path, and ExpectVevaError matches each message
// against it.
const std::string kMockFile = "src/host/veva/nwl/mock_dma_driver";
// The rdWrN argument of MOCK_DoMem: 1 reads a register and 0 writes one.
constexpr uint32_t kRead = 1;
constexpr uint32_t kWrite = 0;

// Makes one 4-byte DoMem access to board 0, BAR 0, at `offset` and returns the word afterwards. A
// write therefore returns whatever the driver left in the word (0xDEADBEEF for register 0x8000,
// for example), and every access must be answered with 0.
uint32_t Reg(uint64_t offset, uint32_t rdWrN = kRead, uint32_t word = 0) {
  veva::_STAT_STRUCT stat{};
  // Length 4 is the only length the driver accepts. An 8-byte access fails its Length == 4 check.
  EXPECT_EQ(veva::MOCK_DoMem(0, rdWrN, 0, reinterpret_cast<uint8_t*>(&word), 0, offset, 4, &stat), 0u);
  return word;
}

// A model that hands out what the test queues and records what it gets.
class ScriptedConsumer : public DmaPacketConsumer {
 public:
  // Keeps a copy of each packet together with its control word. The mutex is needed because the
  // driver calls this from the sending thread while the test thread reads `consumed`.
  int32_t ConsumePacket(uint8_t* data, uint64_t length, uint64_t control) override {
    std::lock_guard<std::mutex> lock(m);
    consumed.emplace_back(std::vector<uint8_t>(data, data + length), control);
    return 0;
  }
  // Blocks until the test queues a buffer. A receive that reaches this model therefore waits here
  // until Queue supplies its packet.
  Buffer_t ProvidePacket() override {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return !ready.empty(); });
    Buffer_t b = ready.front();
    ready.pop_front();
    return b;
  }
  // Records each token the driver gives back. The driver returns a token on the next receive or on
  // MOCK_PacketReturnReceive, not when the buffer is handed out.
  int32_t RecycleToken(uint64_t token) override {
    std::lock_guard<std::mutex> lock(m);
    recycled.push_back(token);
    return 0;
  }
  // notify_all wakes a ProvidePacket that is already waiting on an empty queue.
  void Queue(Buffer_t b) {
    std::lock_guard<std::mutex> lock(m);
    ready.push_back(b);
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  std::deque<Buffer_t> ready;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> consumed;
  std::vector<uint64_t> recycled;
};

class MockDriverTest : public testing::Test {
 protected:
  // The third flag turns on model mode, and the driver reads it at several points later in this
  // file. Resetting first keeps models and buffers from crossing from one test into the next.
  void SetUp() override {
    veva::ResetMockDriverForTesting();
    veva::InitializeMockDriver(false, false, true);
  }
  void TearDown() override { veva::ResetMockDriverForTesting(); }

  // Puts the stream into bits 52 and up of the status word before the call, the same place the
  // send control words here carry it.
  static uint32_t Receive(int stream, uint64_t* status, uint64_t* token, void** data, uint64_t* length) {
    *status = static_cast<uint64_t>(stream) << 52;
    return veva::MOCK_PacketReceiveEx(0, stream, status, token, data, length);
  }
};

TEST_F(MockDriverTest, DescribesOneCardWithOneSendAndOneReceiveEngine) {
  veva::_DMA_INFO_STRUCT info;
  // Filling the struct with 0xAB first shows which fields the connect writes. PacketSendEngine[5]
  // reading 0 proves the unused entries are cleared, not left as they were.
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(veva::mock_driver.ConnectToBoard(0, &info), 0u);
  EXPECT_EQ(info.PacketSendEngineCount, 1);
  EXPECT_EQ(info.PacketRecvEngineCount, 1);
  EXPECT_EQ(info.PacketSendEngine[0], 0);
  EXPECT_EQ(info.PacketRecvEngine[0], 32);
  EXPECT_EQ(info.PacketSendEngine[5], 0);
  EXPECT_EQ(info.DLLMajorVersion, 4);
  EXPECT_EQ(info.DLLMinorVersion, 9);
  EXPECT_EQ(info.DLLSubMinorVersion, 6);
  EXPECT_EQ(info.AddressablePacketMode, 1);
  veva::_DMA_CAP_STRUCT cap{};
  // Engine 7 is echoed in EngineNum, and the capability word is fixed.
  EXPECT_EQ(veva::mock_driver.GetDMAEngineCap(0, 7, &cap), 0u);
  EXPECT_EQ(cap.EngineNum, 7u);
  EXPECT_EQ(cap.Capabilities, 0xD41C0031u);
}

TEST_F(MockDriverTest, RegisterMapClearsBit31OnASecondReadInARow) {
  EXPECT_EQ(Reg(0x9000), 0u);
  EXPECT_EQ(Reg(0x9000), 0u);
  Reg(0x9004, kWrite, 0x80000001);
  // After 0x80000001 is written, the first read returns bit 31 set and a second read in a row
  // returns it cleared (0x00000001). A read of 0x9000 in between restarts the sequence, so bit 31
  // shows again.
  EXPECT_EQ(Reg(0x9004), 0x80000001u);
  EXPECT_EQ(Reg(0x9004), 0x00000001u);
  EXPECT_EQ(Reg(0x9000), 0u);
  EXPECT_EQ(Reg(0x9004), 0x80000001u);
  // Fixed registers.
  EXPECT_EQ(Reg(0x8000, kWrite, 0x1234), 0xDEADBEEFu);
  // Register 0x8000 ignores writes and always reads 0xDEADBEEF.
  EXPECT_EQ(Reg(0x8000), 0xDEADBEEFu);
  Reg(0x81A4, kWrite, 0x55);
  // A plain read of 0x81A4 returns a fixed 0x20000, while an rdWrN of 2 returns the 0x55 that was
  // last written.
  EXPECT_EQ(Reg(0x81A4), 0x20000u);
  EXPECT_EQ(Reg(0x81A4, 2), 0x55u);
  ExpectVevaError(
      [] {
        uint64_t word = 0;
        veva::_STAT_STRUCT stat{};
        (void)veva::MOCK_DoMem(0, kRead, 0, reinterpret_cast<uint8_t*>(&word), 0, 0x9000, 8, &stat);
      },
      kMockFile, " line 766 -- Length == 4 -- ");
}

TEST_F(MockDriverTest, SendsAreCountedPerStreamInRegister81B0) {
  // A write sets the counter word, so writing 0 clears every stream's count before the sends.
  Reg(0x81B0, kWrite, 0);
  uint8_t byte = 0;
  const uint64_t s0 = 0ULL << 52, s1 = 1ULL << 52;
  // No model registered: the packets are counted and dropped.
  EXPECT_EQ(veva::MOCK_PacketSendEx(0, 0, s1, 0, &byte, 1), 0u);
  EXPECT_EQ(veva::MOCK_PacketSendEx(0, 0, s0, 0, &byte, 1), 0u);
  EXPECT_EQ(veva::MOCK_PacketSendEx(0, 0, s0, 0, &byte, 1), 0u);
  // Each stream counts in its own byte: two sends on stream 0 and one on stream 1 give 0x102. The
  // 256 sends on stream 3 then leave the word unchanged.
  EXPECT_EQ(Reg(0x81B0), 0x102u);
  for (int i = 0; i < 256; ++i) (void)veva::MOCK_PacketSendEx(0, 0, 3ULL << 52, 0, &byte, 1);
  EXPECT_EQ(Reg(0x81B0), 0x102u);
  veva::IncrementPacketsConsumed(3);
  // One consumed packet on stream 3 sets byte 3, giving 0x01000102.
  EXPECT_EQ(Reg(0x81B0), 0x01000102u);
  Reg(0x81B0, kWrite, 0xFF);
  // A byte does not carry into the next: 0xFF written into stream 0's byte plus one wraps to 0 and
  // leaves byte 1 at 0.
  veva::IncrementPacketsConsumed(0);
  EXPECT_EQ(Reg(0x81B0), 0u);
}

TEST_F(MockDriverTest, ReceivedPacketsCarryTheModelsStatusAndTokensGoBack) {
  ScriptedConsumer model;
  veva::RegisterDmaPacketConsumer(&model, 2);
  uint8_t data[4] = {1, 2, 3, 4};
  (void)veva::MOCK_PacketSendEx(0, 0, (2ULL << 52) | 0x8000000000000005ULL, 0, data, 4);
  ASSERT_EQ(model.consumed.size(), 1u);
  EXPECT_EQ(model.consumed[0].first, std::vector<uint8_t>({1, 2, 3, 4}));

  DmaPacketConsumer::Buffer_t a;
  a.data = data;
  a.length = 4;
  a.tokenId = 11;
  // lastPacket is false, so the driver drops the end-of-job bit the model set, and only the job id
  // at bit 16 comes through.
  a.statusBits = (2ULL << 52) | w::kEndOfJob;  // cleared: not the last packet
  a.jobId = 0x7123;
  DmaPacketConsumer::Buffer_t b = a;
  b.tokenId = 12;
  b.statusBits = 2ULL << 52;
  b.lastPacket = true;
  b.lastInStream = true;
  // The job id is masked to 15 bits: 0x8005 arrives as 5.
  b.jobId = 0x8005;  // only 15 bits travel
  model.Queue(a);
  model.Queue(b);

  // The token starts at ~0, so the first receive has nothing to give back (the recycled list stays
  // empty). Each later receive passes in the previous token, which the driver then returns to the
  // model.
  uint64_t status = 0, token = ~0ULL, length = 0;
  void* where = nullptr;
  EXPECT_EQ(Receive(2, &status, &token, &where, &length), 0u);
  EXPECT_EQ(status, (2ULL << 52) | (0x7123ULL << 16));
  EXPECT_EQ(token, 11u);
  EXPECT_EQ(where, data);
  EXPECT_EQ(length, 4u);
  EXPECT_TRUE(model.recycled.empty());
  EXPECT_EQ(Receive(2, &status, &token, &where, &length), 0u);
  // lastPacket and lastInStream add the end-of-job and last-job bits.
  EXPECT_EQ(status, (2ULL << 52) | w::kEndOfJob | w::kLastJob | (5ULL << 16));
  EXPECT_EQ(model.recycled, std::vector<uint64_t>({11}));
  EXPECT_EQ(veva::MOCK_PacketReturnReceive(0, 2, &token), 0u);
  EXPECT_EQ(model.recycled, std::vector<uint64_t>({11, 12}));
  veva::DeregisterDmaPacketConsumer(&model, 2);
}

TEST_F(MockDriverTest, RegistryWakesWaitersRefusesASecondModelAndFreesSlots) {
  ScriptedConsumer first, second;
  DmaPacketConsumer::Buffer_t b;
  b.lastPacket = true;
  b.tokenId = 3;
  first.Queue(b);
  uint64_t token = 0;
  // This receive starts before stream 1 has a model. Registering `first` wakes it, and it takes
  // the buffer already queued there.
  std::thread receiver([&] {
    uint64_t status = 0, length = 0;
    void* where = nullptr;
    token = ~0ULL;
    (void)Receive(1, &status, &token, &where, &length);
  });
  veva::RegisterDmaPacketConsumer(&first, 1);
  receiver.join();
  EXPECT_EQ(token, 3u);
  ExpectVevaError([&] { veva::RegisterDmaPacketConsumer(&second, 1); }, kMockFile,
                  " line 581 -- 0 == packetConsumer[streamID] -- ");
  // Connecting again keeps a model that is still registered.
  veva::_DMA_INFO_STRUCT info{};
  (void)veva::MOCK_ConnectToBoard(0, &info);
  EXPECT_EQ(veva::GetPacketConsumer(1), &first);
  ExpectVevaError([&] { veva::DeregisterDmaPacketConsumer(&second, 1); }, kMockFile,
                  "packetConsumer[streamID] == consumer -- ");
  veva::DeregisterDmaPacketConsumer(&first, 1);
  veva::RegisterDmaPacketConsumer(&second, 1);
  EXPECT_EQ(veva::GetPacketConsumer(1), &second);
  veva::DeregisterDmaPacketConsumer(&second, 1);
  ExpectVevaError([&] { veva::RegisterDmaPacketConsumer(&first, 4); }, kMockFile,
                  "stream 4 has no packet consumer slot");
}

// Shutting a stream's packet mode down ends a receive that waits for the
// stream's model or inside it, as the card ends one when its engine stops,
// and every receive after it; setting the stream up again lets it deliver.
TEST_F(MockDriverTest, ShuttingPacketModeDownEndsAWaitingReceive) {
  // Runs once with the receive blocked inside the model's ProvidePacket and once with it waiting
  // for a model to be registered.
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "inside the model" : "waiting for a model");
    veva::CompressionModel model(1);
    if (registered) veva::RegisterDmaPacketConsumer(&model, 1);
    std::atomic<uint32_t> rc{0};
    std::thread receiver([&] {
      uint64_t status = 0, token = ~0ULL, length = 0;
      void* where = nullptr;
      rc = Receive(1, &status, &token, &where, &length);
    });
    // The shutdown may come before the thread starts waiting. The result is the same either way,
    // because every receive after a shutdown also fails.
    EXPECT_EQ(veva::MOCK_ShutdownPacketMode(0, 1), 0u);
    receiver.join();
    EXPECT_EQ(rc.load(), veva::kDmaStatusFailed);
    uint64_t status = 0, token = ~0ULL, length = 0;
    void* where = nullptr;
    EXPECT_EQ(Receive(1, &status, &token, &where, &length), veva::kDmaStatusFailed);

    // Setting packet mode up again lets the stream deliver. Without a model, one is registered
    // only after this point.
    EXPECT_EQ(veva::MOCK_SetupPacketMode(0, 1, nullptr, nullptr, nullptr, 0, 0), 0u);
    if (!registered) veva::RegisterDmaPacketConsumer(&model, 1);
    uint8_t data[3] = {'a', 'b', 'c'};
    // A single packet carries the whole job (start, end and last job), so the one receive that
    // follows carries the stream's final packet.
    const uint64_t control = w::StreamControlWord(veva::DmaConstants::COMPRESSOR, 1) | w::kStartOfJob |
                             w::kEndOfJob | w::kLastJob;
    (void)veva::MOCK_PacketSendEx(0, 0, control, 0, data, sizeof data);
    EXPECT_EQ(Receive(1, &status, &token, &where, &length), 0u);
    EXPECT_TRUE(w::IsFinalPacketOfStream(status));
    EXPECT_EQ(veva::MOCK_PacketReturnReceive(0, 1, &token), 0u);
    veva::DeregisterDmaPacketConsumer(&model, 1);
  }
}

TEST_F(MockDriverTest, DisconnectOutsideModelModeReleasesBuffersAndRegistry) {
  // With model mode off, a disconnect frees the reference and hash-table buffers but keeps the
  // ref-index and splice-junction buffers. It also closes the registry, which then throws EPERM
  // until the next connect.
  veva::InitializeMockDriver(false, false, false);
  ScriptedConsumer model;
  veva::RegisterDmaPacketConsumer(&model, 0);
  ASSERT_NE(veva::GetMockDriverReferenceBuffer(), nullptr);
  EXPECT_EQ(veva::MOCK_DisconnectFromBoard(0), 0u);
  EXPECT_EQ(veva::GetMockDriverReferenceBuffer(), nullptr);
  EXPECT_EQ(veva::GetMockDriverHashTableBuffer(), nullptr);
  EXPECT_NE(veva::GetMockDriverRefIndexBuffer(), nullptr);
  EXPECT_NE(veva::GetMockDriverAnnotatedSpliceJunctionBuffer(), nullptr);
  try {
    veva::RegisterDmaPacketConsumer(&model, 0);
    ADD_FAILURE() << "registry still open";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EPERM);
  }
  veva::_DMA_INFO_STRUCT info{};
  (void)veva::MOCK_ConnectToBoard(0, &info);
  veva::RegisterDmaPacketConsumer(&model, 0);
  veva::DeregisterDmaPacketConsumer(&model, 0);
  // In model mode everything stays.
  veva::InitializeMockDriver(false, false, true);
  veva::RegisterDmaPacketConsumer(&model, 0);
  EXPECT_EQ(veva::MOCK_DisconnectFromBoard(0), 0u);
  EXPECT_NE(veva::GetMockDriverReferenceBuffer(), nullptr);
  EXPECT_EQ(veva::GetPacketConsumer(0), &model);
  veva::DeregisterDmaPacketConsumer(&model, 0);
}

TEST_F(MockDriverTest, BufferLoadersFillFromFilesAndMemory) {
  runfold_test::TempDir dir;
  const std::string shortFile = dir.path() + "/short.bin";
  runfold_test::WriteFile(shortFile, "ACGTACGT");
  // The first two sizes become the reference buffer (16) and the hash-table buffer (32).
  veva::SetMockDriverReferenceBufferSizes(16, 32, 16, 16);
  EXPECT_EQ(veva::GetMockDriverReferenceBufferSize(), 16u);
  EXPECT_EQ(veva::GetMockDriverHashTableBufferSize(), 32u);
  // A file shorter than the buffer fills what it has and the copy ends.
  veva::CopyMockDriverBuffer(veva::kMockReference, shortFile);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(veva::GetMockDriverReferenceBuffer()), 16),
            std::string("ACGTACGT") + std::string(8, '\0'));
  const uint8_t bytes[3] = {9, 8, 7};
  veva::CopyMockDriverBuffer(veva::kMockHashTable, bytes, 3);
  EXPECT_EQ(veva::GetMockDriverHashTableBuffer()[2], 7);
  ExpectVevaError([&] { veva::CopyMockDriverBuffer(veva::kMockRefIndex, bytes, 17); }, kMockFile,
                  "CopyMockDriverBuffer - 17 bytes do not fit a buffer of 16");
  ExpectVevaError([&] { veva::CopyMockDriverBuffer(7, shortFile); }, kMockFile,
                  " line 188 -- CopyMockDriverBuffer - type 7 not recognized");
  ExpectVevaError([&] { veva::CopyMockDriverBuffer(5, bytes, 1); }, kMockFile,
                  " line 223 -- CopyMockDriverBuffer - type 5 not recognized");
  ExpectVevaError([&] { veva::CopyMockDriverBuffer(1, dir.path() + "/missing"); }, kMockFile,
                  " line 165 -- fd != -1 -- ");
  // Outside model mode the loaders do nothing, whatever the path.
  veva::InitializeMockDriver(false, false, false);
  // With model mode off, neither loader touches a buffer, and a missing file raises no error.
  veva::CopyMockDriverBuffer(1, dir.path() + "/missing");
  veva::CopyMockDriverBuffer(1, bytes, 3);
  EXPECT_EQ(veva::GetMockDriverReferenceBuffer()[0], 0);
}

TEST_F(MockDriverTest, CardMemoryReadsWalkTheReferenceBuffer) {
  veva::SetMockDriverReferenceBufferSizes(16, 16, 16, 16);
  const uint8_t ref[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  veva::CopyMockDriverBuffer(veva::kMockReference, ref, 16);
  uint8_t out[8] = {};
  uint64_t status = 0, length = 8;
  // Reads ignore the card offset and walk through the reference buffer in order. The read at
  // 0x5000 returns bytes 0–7, the read at 0x10 returns bytes 8–11, and the next 8-byte read would
  // start at 12. Since 12 + 8 > 16, it is refused.
  EXPECT_EQ(veva::MOCK_PacketReadEx(0, 0, &status, 0x5000, 0, out, &length), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(ref, ref + 8));
  length = 4;
  EXPECT_EQ(veva::MOCK_PacketReadEx(0, 0, &status, 0x10, 0, out, &length), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(ref + 8, ref + 12));
  length = 8;
  ExpectVevaError([&] { (void)veva::MOCK_PacketReadEx(0, 0, &status, 0, 0, out, &length); }, kMockFile,
                  "card-memory read of 8 bytes at 12 passes the reference buffer's 16 bytes");
}

TEST_F(MockDriverTest, AFailedAllocationThrowsInsteadOfEndingTheProcess) {
  testing::internal::CaptureStderr();
  // 1 << 62 is 4611686018427387904 bytes. When the allocation fails, the driver throws and writes
  // the same text to stderr instead of ending the process.
  ExpectVevaError([] { veva::SetMockDriverReferenceBufferSizes(1ULL << 62, 16, 16, 16); }, kMockFile,
                  "Could not allocate 4611686018427387904 bytes for mock reference buffer");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Could not allocate 4611686018427387904 bytes for mock reference buffer\n");
}

TEST_F(MockDriverTest, TraceShowsEachCallsArguments) {
  // The second flag enables the trace, which prints each call's arguments to stdout. CardOffset is
  // printed as eight hex digits.
  veva::InitializeMockDriver(false, true, true);
  testing::internal::CaptureStdout();
  (void)Reg(0x81B0);
  (void)veva::MOCK_ResetDMAEngine(0, 1, 18);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out,
              testing::HasSubstr("Inside DoMem\n\tboard       : 0\n\tRd_Wr_n     : 1\n\tBarNum      : 0\n"));
  EXPECT_THAT(out, testing::HasSubstr("\tCardOffset  : 0x000081B0\n\tLength      : 4\n"));
  EXPECT_THAT(out, testing::HasSubstr("Inside ResetDmaEngine\n\tboard        : 0\n\tEngineOffset : 1\n"
                                      "\tTypeDirection: 18\n"));
}

// A job of the compression model through the driver: the send thread feeds
// it, a receive thread takes its output, and a board thread reads and writes
// registers the whole time.
TEST_F(MockDriverTest, SendReceiveAndBoardThreadsShareTheDriver) {
  veva::CompressionModel model(1);
  veva::RegisterDmaPacketConsumer(&model, 1);
  // 3 × 65536 + 100 = 196708 bytes. In 65536-byte packets that is three full packets plus a
  // 100-byte packet, four sends on stream 1.
  std::vector<uint8_t> job(3 * 65536 + 100);
  for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<uint8_t>("ACGT"[(i * 7 + i / 13) % 4]);
  Reg(0x81B0, kWrite, 0);

  std::atomic<bool> done{false};
  // Reads the counter and writes then reads eight words from 0xA000 on, over and over, so register
  // traffic overlaps every send and receive until the job is done.
  std::thread board([&] {
    uint32_t n = 0;
    while (!done.load()) {
      (void)Reg(0x81B0);
      Reg(0xA000 + 4 * (n % 8), kWrite, n);
      (void)Reg(0xA000 + 4 * (n % 8));
      ++n;
    }
  });
  // Each packet of the job goes to the driver and is followed by a register write, so sends and
  // register accesses from this thread alternate.
  std::thread sender([&] {
    veva::PacketIter it(65536);
    it.UserControl() = w::StreamControlWord(veva::DmaConstants::COMPRESSOR, 1);
    it.AssignJob(veva::JobInfo{0, job.data(), static_cast<uint32_t>(job.size()), true, true});
    veva::S2CPacketInfo p;
    while (it.GetNextPacket(p)) {
      (void)veva::MOCK_PacketSendEx(0, 0, p.userControl, 0, p.packet, p.bytes);
      (void)Reg(0xB000, kWrite, 1);
      it.Advance();
    }
  });
  std::vector<uint8_t> compressed;
  std::thread receiver([&] {
    // The token carries over between iterations: each receive gives back the previous buffer. The
    // last token is returned once the final packet of the stream has arrived.
    uint64_t token = ~0ULL;
    for (;;) {
      uint64_t status = 0, length = 0;
      void* where = nullptr;
      (void)Receive(1, &status, &token, &where, &length);
      EXPECT_EQ(w::StreamOf(status), 1u);
      const auto* bytes = static_cast<const uint8_t*>(where);
      if (length != 0) compressed.insert(compressed.end(), bytes, bytes + length);
      if (w::IsFinalPacketOfStream(status)) break;
    }
    (void)veva::MOCK_PacketReturnReceive(0, 1, &token);
  });
  sender.join();
  receiver.join();
  // Stopped only after both data threads have finished, so the board thread's accesses overlap the
  // whole job.
  done = true;
  board.join();
  // Byte 1 (stream 1) of the counter reads 4, one for each of the four sends.
  EXPECT_EQ(Reg(0x81B0) & 0xFF00u, 4u << 8);
  // 16 bytes of headroom beyond the job. uncompress sets `n` to the length it actually wrote, and
  // the buffer is cut to that length before it is compared with the job.
  std::vector<uint8_t> out(job.size() + 16);
  uLongf n = out.size();
  ASSERT_EQ(uncompress(out.data(), &n, compressed.data(), compressed.size()), Z_OK);
  out.resize(n);
  EXPECT_EQ(out, job);
  veva::DeregisterDmaPacketConsumer(&model, 1);
}

}  // namespace
