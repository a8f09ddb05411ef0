// The AXI board's card memory over the software card.
#include "veva/axi/veva_osprelaxi_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/axi/card_backed_board.h"
#include "veva/connection/packet_settings.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/dma_test_support.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/layer/veva_layer_support.h"
#include "infra/debug/vardex_signal_handler.h"
#include "infra/linux/memory_info.h"
#include "veva/registers/mapper_register.h"
#include "veva/public/platform_paths.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_i2c.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/sim_board/sim_pr.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/sim_board/sim_nor_flash.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/flash/mcs_image_support.h"
#include "veva/axi/axi_board_test_support.h"

namespace axi_board_test {
namespace {

// ------------------------------------------------------------ card memory


constexpr uint64_t kGiB = 1ull << 30;

// A classic four-stream image whose stream 0 offers memory, on a card of
// 64 GiB (reference region: the first 32 GiB), with the board registered
// and the card's memory engine on stream 0. DMA buffers are host memory.
class AxiMemoryTest : public AxiEngineImageTest {
 protected:
  // The base fixture's SetUp runs first, so the card, id and clock exist before this fixture adds
  // to them. The order matters: the I2C core, the 64 GiB memory size, the memory engine on stream
  // 0 and the host-memory source are all set on the card before the board is built over it. The
  // board is then registered with BoardManager, and the buffer configuration is filled in last.
  // Tests that need other sizes change the configuration before calling Open.
  void SetUp() override {
    AxiEngineImageTest::SetUp();
    i2c = std::make_shared<veva::SimI2cCore>();
    card.AddIndirectRegion(veva::SimI2cCore::kBase, veva::SimI2cCore::kSize, i2c);
    // The test of a board with no memory stream writes this same word again before it runs AFU
    // detection on its second board.
    card.SetWord(0x8044, 4);
    card.SetCardMemorySize(64 * kGiB);
    card.SetEngine(0, veva::SimCard::Engine::kMemory);
    card.SetHostMemory(&veva::HostBufferObjectMemory);
    Register(::getpid());
    (void)veva::DmaPool::Instance(&m_device);
    // The board is held as a raw pointer and handed to BoardManager; ASSERT_TRUE ends SetUp at
    // once if registration fails.
    board = new CardBoard(0, kHardware, &id, card);
    board->SetArch(21);
    ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(board));
    // A send buffer of 0x100000 bytes is why the 0x100001-byte transfers below split into one
    // 0x100000-byte piece and one 1-byte piece.
    config.txBufferSize = 0x100000;
    config.txNumBuffers = 4;
    config.rxBufferSize = 4096;
    config.rxNumBuffers = 4;
    veva_axi_test::KeepUpWithThePoller(time);
  }
  // The check on live host buffer objects means every test that opens the memory connection must
  // close it before it ends. DmaPool is shut down before the base TearDown runs.
  void TearDown() override {
    EXPECT_EQ(veva::HostBufferObjectsLive(), 0u) << "DMA buffers still held";
    veva::DmaPool::Shutdown();
    AxiEngineImageTest::TearDown();
  }
  // Standard output is captured around the initialisation and then thrown away, so whatever it
  // prints stays out of the test log. The options are always 0 here; the option-bit test calls
  // EmbeddedMemoryInit itself.
  void Open() {
    testing::internal::CaptureStdout();
    board->EmbeddedMemoryInit(config, 0);
    (void)testing::internal::GetCapturedStdout();
  }
  // Byte i is seed + 7i + (i >> 8), truncated to 8 bits. With seed 1: i=0 gives 1, i=1 gives 8,
  // and i=256 gives (1 + 1792 + 1) mod 256 = 2. Because 7·256 is a multiple of 256, the i >> 8
  // term is what keeps each 256-byte block different from the one before. Without it, a piece
  // placed 256 bytes off would still compare equal.
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
  }

  // The same core is mapped into the card in SetUp, so bytes written to its SPD device here are
  // what the board reads over I2C.
  std::shared_ptr<veva::SimI2cCore> i2c;
  CardBoard* board = nullptr;
  veva::rxtx_config_t config;

 private:
  // Only its address is passed to DmaPool::Instance.
  int m_device = 0;
};

TEST_F(AxiMemoryTest, WritesAndReadsInPiecesLeaveTheCardMemoryEqualToTheData) {
  Open();
  veva::Connection* conn = board->GetMemoryConnection();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->GetVstreamId(), 0);
  EXPECT_EQ(conn->AfuId(), 8);
  EXPECT_EQ(board->EmbeddedMemoryGetSize(), 64 * kGiB);
  // 40 GiB lies above the 32 GiB reference region, and the +3 makes the start address unaligned.
  const uint64_t at = 40 * kGiB + 3;
  std::vector<uint8_t> data = Pattern(0x100001, 1);
  board->EmbeddedMemoryWriteData(data.data(), at, data.size());
  EXPECT_EQ(card.CardMemory(at, data.size()), data);
  // The write counter counts bytes sent in packets, not bytes asked for: 0x100000 + 8, because the
  // trailing single byte becomes a full 8-byte packet.
  EXPECT_EQ(board->MemBytesWritten(), 0x100000u + 8) << "the 1-byte piece goes as an 8-byte packet";
  EXPECT_EQ(board->MemPackets(), 2u);
  std::vector<uint8_t> back(data.size(), 0);
  board->EmbeddedMemoryReadData(back.data(), at, back.size());
  EXPECT_EQ(back, data);
  // The read counter counts exactly the requested 0x100001 bytes, with no padding, while the
  // packet counter keeps running across writes and reads to reach 4.
  EXPECT_EQ(board->MemBytesRead(), data.size());
  EXPECT_EQ(board->MemPackets(), 4u);
  // Three bytes: one packet of eight, padded with zeros on the card.
  card.SetCardMemory(50 * kGiB, std::vector<uint8_t>(8, 0xEE));
  uint8_t three[3] = {0xA1, 0xB2, 0xC3};
  board->EmbeddedMemoryWriteData(three, 50 * kGiB, 3);
  EXPECT_EQ(card.CardMemory(50 * kGiB, 8), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0}));
  uint8_t got[3] = {};
  board->EmbeddedMemoryReadData(got, 50 * kGiB, 3);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(three, three + 3));
  // Nothing is sent for an empty range; only what the writes touched exists.
  board->EmbeddedMemoryWriteData(three, 50 * kGiB, 0);
  EXPECT_LE(card.CardMemoryPages(), 20u);
  // After closing, the connection pointer reads back as null and the board has no attached
  // connections.
  board->EmbeddedMemoryClose();
  EXPECT_EQ(board->GetMemoryConnection(), nullptr);
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

TEST_F(AxiMemoryTest, AReadMarksOnlyItsLastPieceAndTheCardTakesNothingAfterIt) {
  Open();
  const uint64_t at = 44 * kGiB + 5;
  const std::vector<uint8_t> data = Pattern(0x100001, 3);
  card.SetCardMemory(at, data);
  std::vector<uint8_t> back(data.size(), 0);
  board->EmbeddedMemoryReadData(back.data(), at, back.size());
  EXPECT_EQ(back, data);
  // These are the two flag bits this test uses to pick out read commands and to see which one ends
  // the job.
  constexpr uint64_t kFromCard = 1ull << 60;
  constexpr uint64_t kEndOfJob = 1ull << 61;
  std::vector<std::pair<uint32_t, bool>> reads;  // size, last-piece flag
  for (const auto& m : card.MemoryCommands()) {
    if ((m.flags & kFromCard) != 0) reads.emplace_back(m.size, (m.flags & kEndOfJob) != 0);
  }
  // Exactly two read commands are expected: 0x100000 bytes without the end flag, then 1 byte with
  // it. The last read piece keeps its real size of 1, while a 1-byte write goes out as an 8-byte
  // packet.
  EXPECT_THAT(reads, ElementsAre(std::pair<uint32_t, bool>{0x100000, false}, std::pair<uint32_t, bool>{1, true}));
  EXPECT_EQ(card.ReadJobFaults(), 0u);
  board->EmbeddedMemoryClose();
}

TEST_F(AxiMemoryTest, WritesAreCutToTheSendBufferSize) {
  // With 4096-byte send buffers, 0x10000 bytes of data must go out as 16 commands of 4096 bytes
  // each, at addresses that rise by 4096.
  config.txBufferSize = 4096;
  Open();
  const uint64_t at = 40 * kGiB;
  const std::vector<uint8_t> data = Pattern(0x10000, 5);
  // The write call takes a non-const pointer, so the const vector's data is cast.
  board->EmbeddedMemoryWriteData(const_cast<uint8_t*>(data.data()), at, data.size());
  EXPECT_EQ(card.CardMemory(at, data.size()), data);
  const auto commands = card.MemoryCommands();
  ASSERT_EQ(commands.size(), 16u);
  for (size_t k = 0; k < commands.size(); ++k) {
    EXPECT_EQ(commands[k].size, 4096u) << k;
    EXPECT_EQ(commands[k].mem, at + 4096 * k) << k;
  }
  EXPECT_EQ(board->MemBytesWritten(), data.size());
  EXPECT_EQ(board->MemPackets(), 16u);
  board->EmbeddedMemoryClose();
  // Buffers that cannot hold the smallest packet are refused before
  // anything is copied.
  config.txBufferSize = 4;
  Open();
  veva_test::ExpectVevaError(
      [&] { board->EmbeddedMemoryWriteData(const_cast<uint8_t*>(data.data()), at, 3); }, kUnit,
      "Send buffers of 4 bytes cannot carry a card-memory packet of 8 bytes");
  EXPECT_EQ(card.MemoryCommands().size(), 16u);
  board->EmbeddedMemoryClose();
}

TEST_F(AxiMemoryTest, RangesPastTheCardMemoryAndMisuseAreRefused) {
  uint8_t byte[4] = {};
  // Before Open, both the write and the read report that the memory connection is not set.
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryWriteData(byte, 0, 1); }, kUnit,
                             "m_memConn -- Memory Connection is not set");
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryReadData(byte, 0, 1); }, kUnit,
                             "m_memConn -- Memory Connection is not set");
  Open();
  const uint64_t end = 64 * kGiB;
  struct Case {
    uint64_t address, size;
    const char* text;
  } cases[] = {{end - 2, 4, "Card memory range 0xffffffffe + 4 bytes exceeds the card memory of 68719476736 bytes"},
               {end + 1, 0, "Card memory range 0x1000000001 + 0 bytes exceeds the card memory of 68719476736 bytes"},
               {8, ~uint64_t{0}, "Card memory range 0x8 + 18446744073709551615 bytes exceeds the card memory of "
                                 "68719476736 bytes"}};
  for (const auto& c : cases) {
    veva_test::ExpectVevaError([&] { board->EmbeddedMemoryWriteData(byte, c.address, c.size); }, kUnit, c.text);
    veva_test::ExpectVevaError([&] { board->EmbeddedMemoryReadData(byte, c.address, c.size); }, kUnit, c.text);
  }
  // A range that ends exactly at 64 GiB is accepted, so the end of the card memory is an exclusive
  // bound.
  board->EmbeddedMemoryReadData(byte, end - 4, 4);  // the last bytes are in range
  // A second Init while the connection is still open is refused.
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryInit(config, 0); }, kUnit,
                             "Connection to memory already created");
  board->EmbeddedMemoryClose();
  // Without a stream that offers memory nothing is attached.
  auto* other = new CardBoard(1, kHardware, &id, card);
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(other));
  card.SetWord(0x8044, 4);
  (void)other->ConfigDetectAfu(-1);
  for (auto& s : const_cast<std::vector<veva::IpDriver::stream_desc_t>&>(other->ConfigGetStreamsInfo())) {
    s.afumask &= ~0x100u;
  }
  veva_test::ExpectVevaError([&] { other->EmbeddedMemoryInit(config, 0); }, kUnit, "No memory stream found");
}

TEST_F(AxiMemoryTest, OptionBitsReachTheConnectionAndAFailedSetUpDetachesIt) {
  testing::internal::CaptureStdout();
  board->EmbeddedMemoryInit(config, 0x30);
  (void)testing::internal::GetCapturedStdout();
  // The option bits passed to EmbeddedMemoryInit show up unchanged in the connection's options.
  EXPECT_EQ(board->GetMemoryConnection()->Options() & 0x30, 0x30u);
  board->EmbeddedMemoryClose();
  // A controller set-up that fails (the mask word does not hold its
  // value) leaves no connection behind.
  i2c->Device(veva::SimI2cCore::kSpd)[5] = 0x02;
  card.SetCardMemorySize(32 * kGiB);
  card.SetReadOnlyBits(0x810C, 0xFFFFFFFF);
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryInit(config, 0); }, kUnit, "Could not write mask 810c");
  EXPECT_EQ(board->GetMemoryConnection(), nullptr);
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

TEST_F(AxiMemoryTest, WriteIntoTheReferenceIsLoggedOnceUntilTheMemoryIsClosed) {
  Open();
  // Log lines from Open are cleared so that only the writes below are counted.
  ClearLog();
  uint8_t data[16] = {1, 2, 3};
  board->EmbeddedMemoryWriteData(data, 0x1000, sizeof data);
  board->EmbeddedMemoryWriteData(data, 0x1000, sizeof data);
  board->EmbeddedMemoryWriteData(data, 40 * kGiB, sizeof data);
  // Two writes inside the reference region produce a single line, and the write at 40 GiB produces
  // none. The range 0x0-800000000 is the first 32 GiB.
  EXPECT_THAT(LogStartingWith("VEVA: mark"),
              ElementsAre("VEVA: mark reference corruption because write to address 0x1000 for 16 bytes overlaps "
                          "with reference at 0x0-800000000"));
  EXPECT_TRUE(board->EmbeddedMemoryIsCorrupted());
  board->EmbeddedMemoryClose();
  // Closing clears the corrupted mark. After the next Open, a write into the reference logs a
  // second line.
  EXPECT_FALSE(board->EmbeddedMemoryIsCorrupted());
  Open();
  board->EmbeddedMemoryWriteData(data, 0x2000, sizeof data);
  EXPECT_EQ(LogStartingWith("VEVA: mark").size(), 2u);
  board->EmbeddedMemoryClose();
}

TEST_F(AxiMemoryTest, AttachSetsTheEngineControlsOfTheAfu) {
  (void)board->ConfigDetectAfu(-1);
  board->SetLoadedAfus(0xFFFF);
  card.SetWord(0x8100, 0xF);
  struct Case {
    int afu;
    uint32_t firstField;
    uint32_t smwFlush, hmmFlush, hmmThreshold;
  } cases[] = {{7, 0x100000, 25000, 250000, 0x100000}, {3, 0x40, 0, 0, 0xCCCC}, {0, 0x77, 0xAAAA, 0xBBBB, 0xCCCC}};
  for (const auto& c : cases) {
    // The three words are reset before every case, so a value left over from one attach cannot
    // make the next case pass.
    card.SetWord(0x8154, 0xAAAA);
    card.SetWord(0x8158, 0xBBBB);
    card.SetWord(0x8104, 0xCCCC);
    veva::rxtx_config_t g = config;
    g.rxPacketSize = c.firstField;
    veva::Connection* conn = veva::Board::Attach(c.afu, 1, g, false);
    ASSERT_NE(conn, nullptr) << c.afu;
    EXPECT_EQ(card.Read(0x8154), c.smwFlush) << c.afu;
    EXPECT_EQ(card.Read(0x8158), c.hmmFlush) << c.afu;
    EXPECT_EQ(card.Read(0x8104), c.hmmThreshold) << c.afu;
    veva::Board::Detach(conn);
  }
  // Memory: the hardware is switched on and the SmW clusters leave the
  // cluster enable word.
  card.SetWord(0x8160, 0);
  // Attaching AFU 8 on stream 0 sets 0x8160 to all ones. It also clears the board's SmwClusterMask
  // bits from the 0xF that was written to 0x8100 above.
  veva::Connection* mem = veva::Board::Attach(8, 0, config, false);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(card.Read(0x8160), 0xFFFFFFFFu);
  EXPECT_EQ(card.Read(0x8100), 0xFu & ~board->SmwClusterMask());
  veva::Board::Detach(mem);
}

TEST_F(AxiMemoryTest, AConnectionThatCannotBeSetUpIsReportedWithANullAttach) {
  (void)board->ConfigDetectAfu(-1);
  board->SetLoadedAfus(0xFFFF);
  veva::rxtx_config_t bad = config;
  // A receive buffer size of 3000 makes Attach print an error ending in "Attach failed" and return
  // null. It writes no engine control word and enables no stream.
  bad.rxBufferSize = 3000;
  card.SetWord(0x8154, 0xAAAA);
  testing::internal::CaptureStdout();
  veva::Connection* conn = veva::Board::Attach(3, 1, bad, false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(conn, nullptr);
  EXPECT_THAT(out, testing::HasSubstr("VEVA error: "));
  EXPECT_THAT(out, testing::HasSubstr(" -- Invalid buffer configuration\n"));
  EXPECT_THAT(out, testing::EndsWith("Attach failed\n"));
  EXPECT_EQ(card.Read(0x8154), 0xAAAAu) << "no engine control for a connection that is not there";
  EXPECT_FALSE(card.StreamEnabled(1));
  EXPECT_EQ(board->GetAttachedCount(), 0);

  // The memory connection on a queue without input slots: its opening fails
  // and names the stream.
  card.SetCapacity(0, 0, 8, 8);
  card.SetWord(0x8160, 0);
  // When opening fails, no connection remains and 0x8160 keeps the 0 written just before.
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryInit(config, 0); }, kUnit,
                             "Opening memory connection on stream 0 failed");
  EXPECT_EQ(board->GetMemoryConnection(), nullptr);
  EXPECT_EQ(card.Read(0x8160), 0u) << "the engines stay in reset";
  EXPECT_EQ(board->GetAttachedCount(), 0);
}



TEST_F(AxiMemoryTest, MultiThreadedWriteLeavesTheCardMemoryEqualToTheData) {
  uint8_t none[1] = {};
  // Like the plain write, the multi-threaded write refuses to run before Open.
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryWriteDataMultiThreaded(none, 0, 1); }, kUnit,
                             "m_memConn -- Memory Connection is not set");
  Open();
  // The three sizes are 3 MiB+5, 1 MiB+1 and 3 bytes. Each one is written at 48 GiB plus its own
  // size, so the ranges do not overlap and all start unaligned.
  for (const uint64_t size : {uint64_t{3 * 0x100000 + 5}, uint64_t{0x100001}, uint64_t{3}}) {
    const uint64_t at = 48 * kGiB + size;
    std::vector<uint8_t> data = Pattern(size, static_cast<uint8_t>(size));
    board->EmbeddedMemoryWriteDataMultiThreaded(data.data(), at, data.size());
    EXPECT_EQ(card.CardMemory(at, data.size()), data) << size;
  }
  EXPECT_EQ(board->MemBytesWritten(), 0u) << "the multi-threaded write keeps the counters";
  // The same range check applies: a 1-byte write at exactly 64 GiB is refused.
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryWriteDataMultiThreaded(none, 64 * kGiB, 1); }, kUnit,
                             "Card memory range 0x1000000000 + 1 bytes exceeds the card memory of 68719476736 bytes");
  board->EmbeddedMemoryClose();
}



TEST_F(AxiMemoryTest, ControllerSetUpRunsInHardwareModeWithSixteenGibModulesOnly) {
  // With 8 GiB modules (SPD byte 5 set to 0x01), no writes reach the controllers' init blocks and
  // 0x810C reads 0x7. With 0x02, 0x810C reads 0xF and each controller receives the same five
  // writes in order.
  auto memc = veva::InstallMemoryControllers(card, 2);
  card.SetCardMemorySize(32 * kGiB);
  i2c->Device(veva::SimI2cCore::kSpd)[5] = 0x01;  // 8 GiB modules
  board->EmbeddedMemoryControllerInit();
  EXPECT_TRUE(memc.init[0]->writes.empty());
  EXPECT_EQ(card.Read(0x810C), 0x7u);
  i2c->Device(veva::SimI2cCore::kSpd)[5] = 0x02;
  board->EmbeddedMemoryControllerInit();
  EXPECT_EQ(card.Read(0x810C), 0xFu);
  using W = std::pair<uint32_t, uint32_t>;
  for (const auto& init : memc.init) {
    EXPECT_THAT(init->writes, ElementsAre(W{4, 1}, W{0, 0}, W{8, 11}, W{0, 1}, W{4, 0}));
    EXPECT_EQ(init->Read(8), 11u) << "the controller keeps its set-up";
  }
  // A board built with 0x20 in place of kHardware sends no writes to the init block.
  auto soft = std::make_unique<CardBoard>(1, 0x20, &id, card);
  memc.init[0]->writes.clear();
  soft->EmbeddedMemoryControllerInit();
  EXPECT_TRUE(memc.init[0]->writes.empty());
}

TEST_F(AxiMemoryTest, CalibrationIsWaitedForInLayerTimeAndATimeOutIsAFailure) {
  {
    auto memc = veva::InstallMemoryControllers(card, 2);
    testing::internal::CaptureStdout();
    board->EmbeddedMemoryWaitForMemc();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: MEMCs calibrated in 0ms\n");
    EXPECT_EQ(time.SleptUs(), 0u);
  }
  veva::SimCard slow;
  // With 3 as the extra argument, the wait is reported as 300ms.
  auto memc = veva::InstallMemoryControllers(slow, 2, 3);
  auto late = std::make_unique<CardBoard>(1, kHardware, &id, slow);
  testing::internal::CaptureStdout();
  late->EmbeddedMemoryWaitForMemc();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: MEMCs calibrated in 300ms\n");
  veva::SimCard never;
  auto stuck = veva::InstallMemoryControllers(never, 2);
  // Controller 1 never calibrates, so the wait gives up after 3000ms and reports status 00000001.
  // ExpectVevaError returns the extra lines printed after the error.
  stuck.calibration->NeverCalibrate(1);
  auto bad = std::make_unique<CardBoard>(2, kHardware, &id, never);
  const std::string printed = veva_test::ExpectVevaError([&] { bad->EmbeddedMemoryWaitForMemc(); }, kUnit,
                                                         "MEMC calibration not complete after 3000ms with status 00000001");
  EXPECT_EQ(printed, "         FPGA hardware may be in a bad state\n"
                     "         If the problem persists, please contact Orbrey support\n");
}

TEST_F(AxiMemoryTest, AControllerCountOutsideOneToThirtyOneIsRefused) {
  // Counts of 0, 32 and 0xFFFFFFFF are all refused before any waiting begins.
  for (const uint32_t count : {0u, 32u, 0xFFFFFFFFu}) {
    card.SetWord(0x800C, count);
    veva_test::ExpectVevaError([&] { board->EmbeddedMemoryWaitForMemc(); }, kUnit,
                               "Memory controller count " + std::to_string(count) + " is outside 1-31");
  }
  // With a count of 31 and the low 31 bits of 0x8120 set, the wait ends at once.
  card.SetWord(0x800C, 31);
  card.SetWord(0x8120, 0x7FFFFFFF);
  testing::internal::CaptureStdout();
  board->EmbeddedMemoryWaitForMemc();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: MEMCs calibrated in 0ms\n");
}

TEST_F(AxiMemoryTest, SelfTestTakesItsAddressBitsFromTheMemorySize) {
  auto memc = veva::InstallMemoryControllers(card, 1);
  struct Case {
    uint64_t size;
    int bits, expected;
  } cases[] = {{64 * kGiB, -1, 31}, {32 * kGiB, -1, 30}, {32 * kGiB, 29, 29}};
  for (const auto& c : cases) {
    card.SetCardMemorySize(c.size);
    memc.engines[0]->singleRuns.clear();
    veva::selftest_params_t params;
    params.addressBits = c.bits;
    params.addressPattern = 1;
    params.dataPattern = 4;
    testing::internal::CaptureStdout();
    EXPECT_EQ(board->EmbeddedMemorySelfTest(params), 0);
    (void)testing::internal::GetCapturedStdout();
    ASSERT_EQ(memc.engines[0]->singleRuns.size(), 2u) << "both inversions of the one pattern pair";
    // The run word packs the address bits at bit 12, the address pattern at bit 4 and the data
    // pattern at bit 7. For 64 GiB that is 31<<12 | 0x10 | 0x200 = 0x1F210.
    EXPECT_EQ(memc.engines[0]->singleRuns[0], static_cast<uint32_t>(c.expected) << 12 | 1u << 4 | 4u << 7);
  }
  // Making single run 1 report 3 errors turns the self-test result into -1 and prints the error
  // count.
  memc.engines[0]->ErrorsInSingleRun(1, 3);
  memc.engines[0]->singleRuns.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->EmbeddedMemorySelfTest(veva::selftest_params_t{}), -1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("  3 ERRORS\n"));
}

}  // namespace
}  // namespace axi_board_test
