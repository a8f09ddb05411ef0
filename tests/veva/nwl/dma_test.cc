// The packet-DMA wrapper over a scripted driver table: the instance table,
// the connect checks, packet modes, the rules of received status words, the
// decompressor checksum, card memory, BAR registers with read-back, the
// mapper configuration packets and the hang dump.
#include "veva/nwl/dma.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "infra/crypto/crc32c.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/nwl/scripted_dma_card.h"
#include "veva/veva_registry_support.h"

namespace {

namespace w = veva::nwl_word;
using veva_test::Call;
using veva_test::g_card;
using veva_test::kScripted;
using veva_test::Received;
using veva_test::ScriptedCard;
const std::string kDmaFile = "src/host/veva/nwl/dma";

// Fixture over the scripted card; every object it builds is a hardware-mode Dma at board index 0
// whose driver calls land in `card.calls` in order.
class DmaTest : public veva_test::RegistryTest {
 protected:
  // The globals, the mock driver and the receive count are all process-wide, so they are reset
  // here; otherwise one test's instance table or packet count would leak into the next test's
  // checks.
  void SetUp() override {
    RegistryTest::SetUp();
    veva::Dma::ResetGlobals();
    veva::ResetMockDriverForTesting();
    veva::Dma::ResetReceiveCountForTesting();
    // The card summary is one Connect accepts: one send and one receive engine, version 4.9 and
    // addressable packet mode; each connect case spoils exactly one of these fields.
    card.info.PacketSendEngineCount = 1;
    card.info.PacketRecvEngineCount = 1;
    card.info.DLLMajorVersion = 4;
    card.info.DLLMinorVersion = 9;
    card.info.AddressablePacketMode = 1;
    g_card = &card;
  }
  // `dma` goes before `g_card` is cleared because the destructor disconnects a connected object,
  // and that disconnect reaches the card through `g_card`.
  void TearDown() override {
    dma.reset();
    g_card = nullptr;
    veva::Dma::ResetGlobals();
    veva::ResetMockDriverForTesting();
    RegistryTest::TearDown();
  }
  // A hardware-mode object over the scripted card.
  veva::Dma& Scripted(int32_t flags = 0x10) {
    // The old object is destroyed first: board index 0 may hold only one live object, and
    // constructing the new one while the old still existed would fail the instance check.
    dma.reset();
    dma = std::make_unique<veva::Dma>(0, flags);
    dma->SetDriverForTesting(&kScripted);
    return *dma;
  }
  // Driver operation names in call order, so a test can assert both which calls happened and their
  // sequence.
  std::vector<std::string> Ops() const {
    std::vector<std::string> ops;
    for (const Call& c : card.calls) ops.push_back(c.op);
    return ops;
  }
  std::string Dump() {
    std::ostringstream os;
    dma->DumpHangInfo(os);
    return os.str();
  }

  ScriptedCard card;
  std::unique_ptr<veva::Dma> dma;
};

TEST_F(DmaTest, TheInstanceTableHoldsOneObjectPerBoardIndex) {
  // One value below and one above the valid range; both fail in the constructor before anything is
  // registered.
  for (int bad : {-1, 4})
    veva_test::ExpectVevaError([&] { veva::Dma d(bad, 0); }, kDmaFile,
                               "line 86 -- instance >= 0 && instance < MAX_BOARDS -- ");
  veva::Dma first(2, 0);
  EXPECT_EQ(veva::Dma::Instance(2), &first);
  // A second object at a taken index fails, and the table still points at the first object.
  veva_test::ExpectVevaError([&] { veva::Dma d(2, 0); }, kDmaFile,
                             "line 87 -- !g_theOneAndOnlyDma[instance] --  instance=2");
  EXPECT_EQ(veva::Dma::Instance(2), &first);
  // ResetGlobals empties the table without destroying `first`, so index 2 can be taken again
  // below.
  veva::Dma::ResetGlobals();
  EXPECT_EQ(veva::Dma::Instance(2), nullptr);
  {
    veva::Dma second(2, 0);
    EXPECT_EQ(veva::Dma::Instance(2), &second);
  }
  // Leaving the scope ran the destructor, which cleared the slot that `second` held.
  EXPECT_EQ(veva::Dma::Instance(2), nullptr);
  veva::Dma third(2, 0);  // the destroyed one freed the index
}

TEST_F(DmaTest, ConnectChecksTheCardSummaryAndStaysConnectedAfterAFailedCheck) {
  struct Case {
    const char* name;
    void (*spoil)(ScriptedCard&);
    std::string tail;
    bool connected;
  };
  // Only a refused connect leaves the object unconnected; the version, mode and engine checks run
  // after the driver accepted, so those failures leave the connection open. The swapped case shows
  // that 9.4 fails just as 4.8 does.
  const Case cases[] = {
      {"refused", [](ScriptedCard& c) { c.connectStatus = 5; }, "line 213 -- Could not connect to board 0",
       false},
      {"version 4.8", [](ScriptedCard& c) { c.info.DLLMinorVersion = 8; },
       "line 219 -- The installed DMA driver DLL version does not match this client", true},
      {"versions swapped",
       [](ScriptedCard& c) {
         c.info.DLLMajorVersion = 9;
         c.info.DLLMinorVersion = 4;
       },
       "line 219 -- The installed DMA driver DLL version does not match this client", true},
      {"no addressable", [](ScriptedCard& c) { c.info.AddressablePacketMode = 0; },
       "line 223 -- No addressable packet mode DMA engines found", true},
      {"no receive", [](ScriptedCard& c) { c.info.PacketRecvEngineCount = 0; },
       "line 227 -- No C2S (PacketReceive) engines found", true},
      {"no send", [](ScriptedCard& c) { c.info.PacketSendEngineCount = 0; },
       "line 230 -- No S2C (PacketSend) engines found", true},
  };
  // With the module listed, the real-driver module check passes and every case reaches the
  // scripted connect.
  Put("/proc/modules", "dmadriver 1 0 - Live 0x0 (O)\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The card is rebuilt per case, so each case spoils a fresh, valid summary rather than
    // inheriting the previous spoilage.
    card = ScriptedCard{};
    card.info.PacketSendEngineCount = card.info.PacketRecvEngineCount = 1;
    card.info.DLLMajorVersion = 4;
    card.info.DLLMinorVersion = 9;
    card.info.AddressablePacketMode = 1;
    c.spoil(card);
    veva::Dma& d = Scripted();
    veva_test::ExpectVevaError([&] { d.Connect(); }, kDmaFile, c.tail);
    EXPECT_EQ(d.IsConnected(), c.connected);
    // A failed check makes no further driver call after connect.
    EXPECT_EQ(Ops(), std::vector<std::string>{"connect"});
    dma.reset();
    // The destructor disconnects exactly the objects left connected.
    EXPECT_EQ(card.calls.back().op == "disconnect", c.connected);
  }
}

TEST_F(DmaTest, ConnectNeedsTheModuleOnlyWithTheRealDriver) {
  // Without a dmadriver line, hardware mode fails before any driver call.
  Put("/proc/modules", "nvme 45056 3 - Live 0x0\n");
  veva::Dma& d = Scripted();
  veva_test::ExpectVevaError([&] { d.Connect(); }, kDmaFile, "line 184 -- dmadriver is not loaded");
  EXPECT_TRUE(card.calls.empty());
  dma.reset();

  // Software mode skips the module check and uses the mock driver's own summary rather than the
  // scripted card.
  veva::Dma soft(1, veva::Dma::kFlagSoftwareMode);
  ClearLog();
  soft.Connect();  // the software driver's own summary: 4.9, one engine each way
  EXPECT_TRUE(soft.IsConnected());
  EXPECT_TRUE(Logged("Connecting to board (Mock DMA driver"));
  soft.Disconnect();
  EXPECT_FALSE(soft.IsConnected());
  EXPECT_TRUE(Logged("Disconnecting from board"));
}

TEST_F(DmaTest, FailedDisconnectKeepsTheObjectConnected) {
  Put("/proc/modules", "dmadriver 1 0 - Live 0x0 (O)\n");
  veva::Dma& d = Scripted();
  d.Connect();
  // A nonzero disconnect status raises and leaves the object connected, so a later disconnect with
  // status 0 can still succeed.
  card.disconnectStatus = 7;
  veva_test::ExpectVevaError([&] { d.Disconnect(); }, kDmaFile,
                             "line 256 -- A problem occurred while diconnecting from board 0");
  EXPECT_TRUE(d.IsConnected());
  card.disconnectStatus = 0;
  d.Disconnect();
  EXPECT_FALSE(d.IsConnected());
}

TEST_F(DmaTest, PacketModes) {
  veva::Dma& d = Scripted();
  // Reset accepts stream counts between 1 and 4; both bad values fail before any driver call.
  for (int bad : {0, 5})
    veva_test::ExpectVevaError([&] { d.Reset(bad); }, kDmaFile,
                               "line 146 -- Invalid number of streams " + std::to_string(bad));
  EXPECT_TRUE(card.calls.empty());
  // One shutdown call per stream, with the stream index as the engine offset, logged in the same
  // order.
  d.Reset(4);
  ASSERT_EQ(card.calls.size(), 4u);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(card.calls[s].offset, s);
  EXPECT_EQ(Log(),
            (std::vector<std::string>{
                "Shutting down C2S Packet mode for stream 0", "Shutting down C2S Packet mode for stream 1",
                "Shutting down C2S Packet mode for stream 2", "Shutting down C2S Packet mode for stream 3"}));

  card.calls.clear();
  ClearLog();
  uint8_t ring[64];
  // The pool must be strictly larger than one buffer, so equal sizes of 4096 fail. The setup log
  // line is written before this check.
  veva_test::ExpectVevaError(
      [&] { d.SetupC2SStreamingPacketMode(1, ring, 4096, 4096); }, kDmaFile,
      "line 298 -- bufferPoolSize > bufferSize -- bufferPoolSize must be as large as one buffer");
  EXPECT_TRUE(Logged("Setup C2SPacketMode for engine 1"));
  // A null buffer fails even when the sizes would pass; neither failure reaches the driver.
  veva_test::ExpectVevaError(
      [&] { d.SetupC2SStreamingPacketMode(1, nullptr, 8192, 4096); }, kDmaFile,
      "line 297 -- buffer -- Cannot call SetupC2SStreamingPacketMode with a NULL buffer");
  EXPECT_TRUE(card.calls.empty());
  d.SetupC2SStreamingPacketMode(2, ring, 8192, 4096);
  d.SetupC2SAddrPacketMode(0);
  ASSERT_EQ(card.calls.size(), 2u);
  // mode (FIFO 0, addressable 2) and descriptor count
  EXPECT_EQ(card.calls[0].offset, 2);
  EXPECT_EQ(card.calls[0].control, 0u);
  EXPECT_EQ(card.calls[0].cardOffset, 0u);
  // The addressable call on engine 0 carries mode 2 and 8192 in the count field, while the
  // streaming call on engine 2 carries 0 in both.
  EXPECT_EQ(card.calls[1].offset, 0);
  EXPECT_EQ(card.calls[1].control, 2u);
  EXPECT_EQ(card.calls[1].cardOffset, 8192u);
}

TEST_F(DmaTest, ReceivedStatusWordsDecideTheRecordAndTheEndOfStream) {
  veva::Dma& d = Scripted();
  uint8_t data[16];
  // The job ID sits from bit 16 up and the engine status from bit 32 up; for example, 0xABCD
  // shifted by 32 is read back as 0xABCD.
  const uint64_t job7 = 7ULL << 16;
  const uint64_t engineStatus = 0xABCDULL << 32;
  card.receives = {
      {w::kEndOfJob | job7 | engineStatus, 11, 16, data},  // end of job only
      {w::kEndOfJob | w::kLastJob | job7, 12, 16, data},   // end of stream
      {w::kLastJob | job7, 13, 16, data},                  // last job without end of job
      {w::kZeroByteJob | job7, 14, 16, data},              // zero-byte job: counted as 0 bytes
  };
  veva::C2SPacketInfo info;
  EXPECT_TRUE(d.Receive(1, 99, info));
  EXPECT_EQ(info.jobID, 7);
  EXPECT_EQ(info.token, 11u);
  EXPECT_EQ(info.numBytes, 16u);
  EXPECT_EQ(info.buffer, data);
  EXPECT_TRUE(info.lastPacketInJob);
  EXPECT_FALSE(info.lastJobInStream);
  EXPECT_EQ(info.engineStatus, 0xABCD);
  // Receive returns false only when end of job and last job come together; the token passed in is
  // the one from the previous receive, handing its buffer back.
  EXPECT_FALSE(d.Receive(1, 11, info));
  EXPECT_TRUE(info.lastJobInStream);
  EXPECT_EQ(info.token, 12u);
  // Last job without end of job still returns true: the stream does not end, and the packet is not
  // the job's last.
  EXPECT_TRUE(d.Receive(1, 12, info));
  EXPECT_TRUE(info.lastJobInStream);
  EXPECT_FALSE(info.lastPacketInJob);
  // The zero-byte bit forces numBytes to 0 even though the driver reported 16 bytes.
  EXPECT_TRUE(d.Receive(1, 13, info));
  EXPECT_EQ(info.numBytes, 0u);
  // Each call hands back the token it was given; the real driver's word
  // starts as the unwritten pattern.
  EXPECT_EQ(card.tokensBack, (std::vector<uint64_t>{99, 11, 12, 13}));
  // The first call's status field shows what the word held before the driver wrote it.
  EXPECT_EQ(card.calls[0].control, w::kUnwrittenStatus);
}

TEST_F(DmaTest, BadReceivesFailWithTheirLines) {
  uint8_t data[16];
  struct Case {
    const char* name;
    int32_t flags;
    std::vector<Received> script;  // the last one fails
    std::string tail;
  };
  // The expected text echoes the board, engine, status word, token, byte count and driver status
  // of the failing call.
  const std::string zeroStatus =
      "line 591 -- PacketReceiveEx received a userstatus of 0 -- m_board=0 engineOffset=1 userStatus=0 "
      "token=5 "
      "bytesRead=16 status=0";
  const Case cases[] = {
      {"first receive of 0 bytes",
       0x10,
       {{w::kEndOfJob, 5, 0, data}},
       "line 580 -- The VARDEX system appears to be in a bad state - only one packet received from hardware"},
      {"later receive of 0 bytes",
       0x10,
       {{w::kEndOfJob, 5, 16, data}, {w::kEndOfJob, 6, 0, data}},
       "line 582 -- Number of bytes returned is 0 from PacketReceiveEx"},
      {"status word 0", 0x10, {{0, 5, 16, data}}, zeroStatus},
      {"status word unwritten",
       0x10,
       {{w::kUnwrittenStatus, 5, 16, data}},
       "line 591 -- PacketReceiveEx received a userstatus of 9621242987464197509 -- m_board=0 engineOffset=1 "
       "userStatus=9621242987464197509 token=5 bytesRead=16 status=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card = ScriptedCard{};
    // The receive count is global; without this reset, the "first receive of 0 bytes" case would
    // see earlier cases' receives and fail on the later-receive check instead.
    veva::Dma::ResetReceiveCountForTesting();
    veva::Dma& d = Scripted(c.flags);
    card.receives.assign(c.script.begin(), c.script.end());
    veva::C2SPacketInfo info;
    // Every scripted receive but the last must succeed, so the failure comes from the intended
    // packet.
    for (std::size_t i = 0; i + 1 < c.script.size(); ++i) ASSERT_TRUE(d.Receive(1, 1, info));
    veva_test::ExpectVevaError([&] { (void)d.Receive(1, 1, info); }, kDmaFile, c.tail);
  }
}

// The software driver may hand over a packet of 0 bytes; it must come back
// with its own token, not as the previous packet again.
TEST_F(DmaTest, AnEmptySoftwarePacketComesBackWithItsOwnToken) {
  veva::Dma& d = Scripted(veva::Dma::kFlagSoftwareMode);
  uint8_t data[16];
  // Bits 52 and up carry stream 1; the second packet is empty and has no buffer.
  card.receives = {{w::kEndOfJob | (1ULL << 52), 21, 16, data},
                   {w::kEndOfJob | (1ULL << 52), 22, 0, nullptr}};
  veva::C2SPacketInfo info;
  ASSERT_TRUE(d.Receive(1, 3, info));
  ASSERT_TRUE(d.Receive(1, 21, info));
  // The empty packet still yields its own token 22 and 0 bytes, not a repeat of packet 21.
  EXPECT_EQ(info.token, 22u);
  EXPECT_EQ(info.numBytes, 0u);
  // The software driver is told the stream through bits 52-55 of the word.
  EXPECT_EQ(card.calls[0].control, 1ULL << 52);
  // Only the tokens passed in go back to the driver: 3 on the first call and 21 on the second.
  EXPECT_EQ(card.tokensBack, (std::vector<uint64_t>{3, 21}));
}

TEST_F(DmaTest, HangDumpShowsTheLast25PacketsOldestFirst) {
  veva::Dma& d = Scripted();
  // Thirty packets on stream 3: packet i has job i, token 100+i and 8+i bytes, all sharing one
  // fake buffer address that is never read.
  for (uint64_t i = 0; i < 30; ++i)
    card.receives.push_back({w::kEndOfJob | (i << 16), 100 + i, 8 + i, reinterpret_cast<uint8_t*>(0x1000)});
  veva::C2SPacketInfo info;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(d.Receive(3, 0, info));
  const std::string dump = Dump();
  // m_dmaConnected is 0 because the object was never connected; Receive does not require a
  // connection.
  EXPECT_THAT(dump,
              testing::StartsWith("Dma object:\n  m_board: 0\n  m_dmaConnected: 0\n  m_numPacketWrites: 0\n\n"
                                  "  Stream 0: last 25 packets received\n\n"));
  // The history keeps the last 25 of 30 packets, so the oldest shown is i=5: job 5, 13 bytes,
  // token 105. Its word is the end-of-job bit with 5 shifted to bit 16, and the buffer prints in
  // hex without a prefix.
  const std::string first =
      "  Stream 3: last 25 packets received\n    C2SPacketInfo 0\n      jobID: 5\n"
      "      buffer: 1000\n      numBytes: 13\n      token: 105\n      lastPacketInJob: 1\n"
      "      lastJobInStream: 0\n      engineStatus: 0\n      UserStatus: 0x2000000000050000\n";
  EXPECT_NE(dump.find(first), std::string::npos) << dump;
  EXPECT_NE(dump.find("    C2SPacketInfo 24\n      jobID: 29\n"), std::string::npos);
  EXPECT_EQ(dump.find("C2SPacketInfo 25"), std::string::npos);
  // Both decompressor checksum slots start armed with no bytes counted.
  EXPECT_THAT(dump,
              testing::EndsWith("  Extra DECOMP CRC checking for first 262144 bytes:\n"
                                "     m_crcCheck[0]: 1\n     m_crcTotalBytes[0]: 0\n     m_crc[0]: 0x0\n"
                                "     m_crcCheck[1]: 1\n     m_crcTotalBytes[1]: 0\n     m_crc[1]: 0x0\n"));
  // An all-ones token prints as "MAX token" rather than as a number.
  card.receives.push_back({w::kEndOfJob, ~0ULL, 8, nullptr});
  ASSERT_TRUE(d.Receive(0, 0, info));
  EXPECT_NE(Dump().find("      token: MAX token\n"), std::string::npos);
}

TEST_F(DmaTest, TheFirst256KiBSentToTheDecompressorAreChecksummedOnce) {
  veva::Dma& d = Scripted();
  std::vector<uint8_t> data(300000);
  // The byte pattern varies with position, so the checksum also depends on which bytes were
  // counted.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint64_t unzip1 = w::kControlConstant | veva::DmaConstants::DECOMPRESSOR | (1ULL << 52);
  const uint64_t zip1 = w::kControlConstant | veva::DmaConstants::COMPRESSOR | (1ULL << 52);
  auto send = [&](uint64_t control, std::size_t from, std::size_t n) {
    veva::S2CPacketInfo p;
    p.packet = data.data() + from;
    p.bytes = n;
    p.userControl = control;
    d.Send(p);
  };
  // A compressor send on stream 1 leaves the checksum untouched; stream 1's decompressor counters
  // show in slot 0 of the dump.
  send(zip1, 0, 1000);  // other engine types are never covered
  send(unzip1, 0, 131072);
  // 131072 + 131071 = 262143 bytes, one short of 262144, so the check stays open.
  send(unzip1, 131072, 131071);  // 262143 bytes: still open
  EXPECT_NE(Dump().find("     m_crcCheck[0]: 1\n     m_crcTotalBytes[0]: 262143\n"), std::string::npos);
  // This packet crosses the limit and is counted whole: 262143 + 10000 = 272143 bytes, after which
  // the check closes.
  send(unzip1, 262143, 10000);  // passes the limit and is included
  d.ArmDecompressorCrc(1);      // arming again does not reopen the count
  // Sent after the check closed, these 100 bytes are not counted, so the expected CRC covers
  // exactly the first 272143 bytes with seed 0.
  send(unzip1, 272143, 100);
  const uint32_t expected = crc32c_hw(0, data.data(), 272143);
  std::ostringstream crc;
  crc << std::hex << expected;
  EXPECT_NE(Dump().find("     m_crcCheck[0]: 0\n     m_crcTotalBytes[0]: 272143\n     m_crc[0]: 0x" +
                        crc.str() + "\n     m_crcCheck[1]: 1\n     m_crcTotalBytes[1]: 0\n"),
            std::string::npos)
      << Dump();
  // Every send, covered or not, made one driver call.
  EXPECT_EQ(card.calls.size(), 5u);
  card.sendStatus = 3;
  // A nonzero send status raises with that status in the message.
  veva_test::ExpectVevaError([&] { send(zip1, 0, 10); }, kDmaFile,
                             "line 690 -- PacketSendEx failed with status 3");
}

TEST_F(DmaTest, CardMemoryMovesInPacketsOfTwoMebibytesFromAlignedBuffers) {
  veva::Dma& d = Scripted();
  void* raw = nullptr;
  // The buffer is aligned to 4 KiB because Read and Write reject any other address; memory from
  // posix_memalign is freed with free.
  ASSERT_EQ(::posix_memalign(&raw, 4096, 5u << 20), 0);
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(raw), &std::free);
  uint8_t* b = buffer.get();
  // 5 MiB starting at card offset 0x100000 goes as 2, 2 and 1 MiB, with buffer and card offset
  // advancing together by 2 MiB per packet.
  d.Write(b, 0x100000, 5u << 20);
  ASSERT_EQ(card.calls.size(), 3u);
  const uint64_t mib2 = 2u << 20;
  const uint64_t lengths[] = {mib2, mib2, 1u << 20};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(card.calls[i].op, "write");
    EXPECT_EQ(card.calls[i].cardOffset, 0x100000 + i * mib2);
    EXPECT_EQ(card.calls[i].buffer, b + i * mib2);
    EXPECT_EQ(card.calls[i].length, lengths[i]);
  }
  EXPECT_EQ(d.NumPacketWrites(), 3);
  card.calls.clear();
  // 2 MiB + 1 byte splits into a full packet and a 1-byte packet at offset 0x2000 + 2 MiB.
  EXPECT_TRUE(d.Read(b, 0x2000, (2u << 20) + 1));
  ASSERT_EQ(card.calls.size(), 2u);
  EXPECT_EQ(card.calls[1].cardOffset, 0x2000 + mib2);
  EXPECT_EQ(card.calls[1].length, 1u);

  card.calls.clear();
  // A zero length makes no driver call. The misaligned buffers below fail before any call, so the
  // write count stays at 3.
  d.Write(b, 0, 0);
  EXPECT_TRUE(d.Read(b, 0, 0));
  veva_test::ExpectVevaError(
      [&] { d.Write(b + 0x800, 0, 16); }, kDmaFile,
      "line 354 -- ((buffer_p & ~(DMA_VARDEX_4KB - 1)) == buffer_p) -- Buffer address not "
      "divisible by 4K");
  veva_test::ExpectVevaError(
      [&] { (void)d.Read(b + 0x800, 0, 16); }, kDmaFile,
      "line 424 -- ((buffer_p & ~(DMA_VARDEX_4KB - 1)) == buffer_p) -- Buffer address not "
      "divisible by 4K");
  EXPECT_TRUE(card.calls.empty());
  EXPECT_EQ(d.NumPacketWrites(), 3);
}

TEST_F(DmaTest, RegisterWritesAreReadBackAndOnlyTheStreamEnableMustMatch) {
  veva::Dma& d = Scripted();
  card.registers[0x8008] = 3;
  EXPECT_EQ(d.ReadBarRegister(0x8008, 0), 3u);
  card.leaveReadUntouched = true;
  // With the output left untouched by the driver, ReadBarRegister returns 0 rather than the stored
  // 3.
  EXPECT_EQ(d.ReadBarRegister(0x8008, 0), 0u);
  card.leaveReadUntouched = false;

  card.calls.clear();
  d.WriteBarRegister(0x8110, 0x11, 0);
  // Each register write is followed by a read-back.
  EXPECT_EQ(Ops(), (std::vector<std::string>{"wr", "rd"}));
  card.readOnly[0x8150] = true;
  // The value read back differs because the register ignores writes, yet no error is raised for
  // this address.
  d.WriteBarRegister(0x8150, 5, 0);  // read back differs: silent
  card.readOnly[0x8110] = true;
  card.calls.clear();
  // At 0x8110 the read-back must match: 0x13 (19) was written, but the old 0x11 (17) came back.
  // The write still reached the card before the check failed.
  veva_test::ExpectVevaError(
      [&] { d.WriteBarRegister(0x8110, 0x13, 0); }, kDmaFile,
      "line 776 -- value == newvalue -- Failed register write for 0x8110: value=19 newvalue=17");
  EXPECT_EQ(Ops(), (std::vector<std::string>{"wr", "rd"}));  // the write reached the card
}

TEST_F(DmaTest, MapperConfigurationGoesAsOneJobOfPackets) {
  veva::Dma& d = Scripted();
  std::vector<uint8_t> image(201);
  struct Case {
    uint64_t length;
    uint32_t streamFlag;
    bool rna;
    std::vector<uint64_t> words;
    std::vector<uint64_t> sizes;
  };
  // Packets carry at most the 100 bytes read from 0x81A0: 201 bytes go as 100, 100 and 1. The
  // first, middle and last packets carry different control words, a single RNA packet on stream 1
  // carries its own word, and a zero length sends nothing.
  const Case cases[] = {
      {200, 0, false, {0xC000000000000002ULL, 0xA000000000000002ULL}, {100, 100}},
      {101, 0, false, {0xC000000000000002ULL, 0xA000000000000002ULL}, {100, 1}},
      {100, 1, true, {0xE0F0800000000002ULL}, {100}},
      {201, 0, false, {0xC000000000000002ULL, 0x8000000000000002ULL, 0xA000000000000002ULL}, {100, 100, 1}},
      {0, 0, false, {}, {}},
  };
  card.registers[0x81A0] = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    card.calls.clear();
    d.SendMapperConfig(image.data(), c.length, c.streamFlag, c.rna);
    std::vector<uint64_t> words, sizes;
    for (const Call& call : card.calls)
      if (call.op == "send") {
        words.push_back(call.control);
        sizes.push_back(call.length);
      }
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(sizes, c.sizes);
  }
  // A maximum packet size of 0 fails after the single register read and before any send.
  card.registers[0x81A0] = 0;
  card.calls.clear();
  veva_test::ExpectVevaError([&] { d.SendMapperConfig(image.data(), 10, 0, false); }, kDmaFile,
                             "line 878 -- maxPacketSize > 0 -- ");
  EXPECT_EQ(Ops(), std::vector<std::string>{"rd"});
}

TEST_F(DmaTest, ResetAllEnginesGoesSendFirstThenEachReceiveEngine) {
  veva::Dma& d = Scripted();
  // One S2C reset on engine 0 with control 16 comes first, then four C2S resets on engines 0 to 3
  // with control 18, each logged in that order.
  d.ResetAllEngines();
  ASSERT_EQ(card.calls.size(), 5u);
  EXPECT_EQ(card.calls[0].offset, 0);
  EXPECT_EQ(card.calls[0].control, 16u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(card.calls[1 + i].offset, i);
    EXPECT_EQ(card.calls[1 + i].control, 18u);
  }
  EXPECT_EQ(Log(), (std::vector<std::string>{"Resetting S2C engine 0", "Resetting C2S engine 0",
                                             "Resetting C2S engine 1", "Resetting C2S engine 2",
                                             "Resetting C2S engine 3"}));
}

}  // namespace

namespace {

TEST_F(DmaTest, TheVerboseFlagTracesDriverCalls) {
  // The verbose flag prints each driver call's arguments to stdout, captured here per operation.
  veva::Dma& d = Scripted(0x10 | veva::Dma::kFlagVerbose);
  uint8_t data[8];
  veva::S2CPacketInfo p;
  p.packet = data;
  p.bytes = 8;
  p.userControl = 0x8010000000000005ULL;
  testing::internal::CaptureStdout();
  d.Send(p);
  const std::string send = testing::internal::GetCapturedStdout();
  // The buffer address is formatted the way the trace prints it: 0x and sixteen upper-case hex
  // digits.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "\t\tBuffer      : 0x%016llX\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)));
  EXPECT_EQ(send, std::string("\tCalling PacketSendEx\n\t\tboard       : 0\n\t\tEngineOffset: 0\n"
                              "\t\tUserControl : 8010000000000005\n\t\tCardOffset  : 0x00000000\n") +
                      buffer + "\t\tLength      : 8\n");

  card.registers[0x8008] = 3;
  testing::internal::CaptureStdout();
  (void)d.ReadBarRegister(0x8008, 0);
  const std::string read = testing::internal::GetCapturedStdout();
  EXPECT_THAT(
      read, testing::StartsWith("Reading register from BAR 0 at address 0x0000000000008008\n\tCalling DoMem\n"
                                "\t\tBoard       : 0\n\t\tRd_Wr_n     : 1\n\t\tBarNum      : 0\n"));
  EXPECT_THAT(read, testing::EndsWith("Register 0x0000000000008008 has value 3 (0x00000003)\n"));

  card.receives = {{w::kEndOfJob | w::kLastJob, 4, 8, data}};
  veva::C2SPacketInfo info;
  testing::internal::CaptureStdout();
  // End of job plus last job ends the stream, so Receive returns false. The trace shows the status
  // before the call, the all-ones token passed in, the returned word and token 4, and then the
  // end-of-stream line.
  EXPECT_FALSE(d.Receive(2, ~0ULL, info));
  const std::string receive = testing::internal::GetCapturedStdout();
  EXPECT_THAT(receive, testing::StartsWith(
                           "\tCalling PacketReceiveEx\n\t\tBoard       : 0\n\t\tEngineOffset: 2\n"
                           "\t\tUserStatus  : 8585858585858585\n\t\tBufferToken : FFFFFFFFFFFFFFFF\n"));
  EXPECT_THAT(receive,
              testing::HasSubstr("\tDMA Receive Thread: PacketReceiveEx returned\n\t\tEngineOffset: 2\n"
                                 "\t\tUserStatus  : 2000000080000000\n\t\tBufferToken : 00000004\n"));
  EXPECT_THAT(receive, testing::EndsWith("DMA::Receive: Detected end of stream\n"));
}

}  // namespace
