/*
 * Drives the Osprel AXI board class against a simulated card and a fake layer clock, checking what
 * it writes to the card and what it prints, logs and raises. The first tests map the device node
 * and check the instance and mode limits, the BAR size and the bounds of every register access,
 * for closed boards and vfio-mapped ones too. Later groups cover the indirect register window and
 * its busy polling, configuration queries and register words, stream enable and disable with their
 * lock order, resets, queue flushes and route tables. The engine-image tests detect clusters and
 * engines, route streams to engines and write per-engine controls. The last tests upload mapper
 * configuration through connections that count themselves and can refuse a packet.
 */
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

// ------------------------------------------------------------ the object

TEST_F(AxiBoardTest, DetectedCardAcceptsInstancesZeroToThreeOnly) {
  // Instances 0 and 3 map; 4 and -1 are refused with the same message.
  for (int instance : {0, 3}) EXPECT_EQ(Mapped(instance)->GetInstance(), static_cast<uint32_t>(instance));
  for (int instance : {4, -1}) {
    veva_test::ExpectVevaError([&] { (void)Mapped(instance); }, kUnit,
                               "BoardOsprelAxi only supports up to 4 instances\n");
  }
}

TEST_F(AxiBoardTest, ModeDecidesTheWaitScaleAndOtherModesAreRefused) {
  // Mode 0x30 gives a wait scale of 10000 and mode 0x20 a scale of 1.
  EXPECT_EQ(Mapped(0, 0x30)->GetAfuWaitScale(), 10000u);
  EXPECT_EQ(Mapped(0, 0x20)->GetAfuWaitScale(), 1u);
  for (int mode : {0, 8, 64}) {
    // The message shows mode & 0x30, so 0, 8 and 64 all report "Invalid mode 0".
    veva_test::ExpectVevaError([&] { (void)Mapped(0, mode); }, kUnit, "Invalid mode " + std::to_string(mode & 0x30));
  }
  veva::pci_id_t noPath{1, 2, nullptr};
  // A PCI id with no syspath is refused when the board is built.
  veva_test::ExpectVevaError([&] { (void)BoardOsprelAxi(0, kHardware, &noPath); }, kUnit, "id->syspath -- ");
}

TEST_F(AxiBoardTest, MapsSixtyFourKibByDefaultAndChecksEveryOffsetAgainstIt) {
  auto board = Mapped();
  EXPECT_EQ(board->BarSize(), 0x10000u);
  EXPECT_EQ(board->DevicePath(), veva::PlatformPaths::Instance().BoardDriverNode(0));
  uint32_t v = 0;
  // 0xFFFC is the last 32-bit word of the 0x10000-byte BAR.
  EXPECT_EQ(board->ConfigWrite(0xFFFC, 0x12345678, nullptr), 0);
  EXPECT_EQ(board->ConfigRead(0xFFFC, v, nullptr), 0);
  EXPECT_EQ(v, 0x12345678u);
  uint64_t v64 = 0;
  EXPECT_EQ(board->ConfigWrite64(0x100, 0x1122334455667788ull, nullptr), 0);
  EXPECT_EQ(board->PciBarRead64(0x100, false), 0x1122334455667788ull);
  // A 64-bit write puts its high half at offset + 4: reading 0x104 gives 0x11223344.
  EXPECT_EQ(board->PciBarRead(0x104), 0x11223344u);
  veva_test::ExpectVevaError([&] { (void)board->ConfigRead(0x10000, v, nullptr); }, kUnit,
                             "Invalid read control register 65536");
  // A 64-bit read at 0xFFFC is refused although a 32-bit one there is fine, since eight bytes from
  // it reach past 0x10000.
  veva_test::ExpectVevaError([&] { (void)board->ConfigRead64(0xFFFC, v64, nullptr); }, kUnit,
                             "Invalid read control register 65532");
  // Read errors print the offset in decimal, write errors in hex.
  veva_test::ExpectVevaError([&] { (void)board->ConfigWrite(0x10000, 1, nullptr); }, kUnit,
                             "Invalid write control register 0x10000");
  veva_test::ExpectVevaError([&] { (void)board->ConfigWrite64(0xFFFC, 1, nullptr); }, kUnit,
                             "Invalid write64 control register 0xfffc");
  // Only BAR 0 is served; barnum 1 is refused.
  veva_test::ExpectVevaError([&] { (void)board->PciBarRead(0, 1); }, kUnit, "barnum == 0 -- Only BAR0 supported");
}

TEST_F(AxiBoardTest, BarSizeMustBeWholePagesAndABadSizeRaisesItsMessage) {
  auto board = Mapped();
  ASSERT_EQ(infra::GetKernelPageSize(), 4096);
  // 0x1800 is 6144 bytes, not a multiple of the 4096-byte page, so it is refused.
  veva_test::ExpectVevaError([&] { (void)board->OpenDevice(0x1800); }, kUnit,
                             "Invalid BAR0 size 6144, should be a multiple of kernel page size 4kB");
  uint32_t v = 0;
  // An offset equal to the BAR size is already out of range.
  veva_test::ExpectVevaError([&] { (void)board->ConfigRead(static_cast<unsigned>(board->BarSize()), v, nullptr); },
                             kUnit, "Invalid read control register " + std::to_string(board->BarSize()));
}

TEST_F(AxiBoardTest, ClosedBoardRefusesAccessesInsteadOfTouchingTheReleasedMapping) {
  auto board = Mapped();
  ASSERT_NE(board->PciBarGetHwQueueBase(2), 0u);
  EXPECT_TRUE(board->CloseDevice());
  // Closing twice succeeds both times.
  EXPECT_TRUE(board->CloseDevice());
  EXPECT_EQ(board->Deinit(), 0);
  // Once closed, the queue base is 0 and reads are refused with an error instead of touching the
  // unmapped memory.
  EXPECT_EQ(board->PciBarGetHwQueueBase(2), 0u);
  EXPECT_FALSE(board->IsOpen());
  veva_test::ExpectVevaError([&] { (void)board->PciBarRead(0x8000); }, kUnit, "Invalid read control register 32768");
}

TEST_F(AxiBoardTest, DeviceThatCannotBeOpenedOrMappedLeavesNoDescriptorAndRaisesTheCause) {
  const std::string node = "/proc/VARDEX1/driver";
  // Removing the driver node makes open fail with ENOENT.
  ASSERT_EQ(::unlink((root() + node).c_str()), 0);
  const int before = OpenDescriptors();
  veva_test::ExpectVevaError([&] { (void)Mapped(1); }, kUnit,
                             "Unable to open " + root() + node + ": No such file or directory");
  // A node that opens but cannot be mapped.
  ASSERT_EQ(::mkfifo((root() + node).c_str(), 0600), 0);
  veva_test::ExpectVevaError([&] { (void)Mapped(1); }, kUnit, "Unable to map BAR0 memory: No such device");
  // Neither failure leaves a descriptor open.
  EXPECT_EQ(OpenDescriptors(), before);
  // Init itself answers -1 and keeps the board closed.
  BoardOsprelAxi board(veva::Board::MakeId(3, 1), BoardOsprelAxi::kDetectedFeatures, kHardware);
  testing::internal::CaptureStdout();
  // Init reports the mapping failure by returning -1 and printing it, not by raising, and the
  // board stays closed.
  EXPECT_EQ(board.Init(kHardware, &id, 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("Unable to map BAR0 memory"));
  EXPECT_FALSE(board.IsOpen());
}

TEST_F(AxiBoardTest, WithVfioTheDevicesResourceFileIsMappedWhateverSizeIsAsked) {
  const std::string device = "/sys/bus/pci/devices/0000:03:00.0";
  Put(device + "/resource0", "");
  // The resource file is 0x20000 bytes long, and that length becomes the BAR size.
  ASSERT_EQ(::truncate((root() + device + "/resource0").c_str(), 0x20000), 0);
  const std::string syspath = root() + device;
  veva::pci_id_t vfio{0xFFFF, 0xFF01, syspath.c_str()};
  veva::g_useVfioDriver = 1;
  BoardOsprelAxi board(2, kHardware, &vfio);
  EXPECT_EQ(board.DevicePath(), syspath + "/resource0");
  EXPECT_EQ(board.BarSize(), 0x20000u);
  const int descriptors = OpenDescriptors();
  // With vfio the asked size 0x1800 is ignored rather than refused, and the descriptor count is
  // unchanged afterwards.
  EXPECT_TRUE(board.OpenDevice(0x1800));
  EXPECT_EQ(board.BarSize(), 0x20000u);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // The last word of the 0x20000-byte mapping can be written and read back.
  board.PciBarWrite(0x1FFFC, 0xCAFE);
  EXPECT_EQ(board.PciBarRead(0x1FFFC), 0xCAFEu);
  std::string driver;
  (void)board.GetDmaDriverName(driver);
  EXPECT_EQ(driver, "vfio-pci");
}

TEST_F(AxiBoardTest, StreamCountIsBoundedByTheQueueBlocksOfTheMapping) {
  auto board = Mapped();
  board->PciBarWrite(BoardOsprelAxi::kRegNumStreams, 300);
  // 300 streams are cut to what fits after the queue blocks' start: (0x10000 - 0x2000) / 0x100 =
  // 224.
  EXPECT_EQ(board->ConfigGetNumStreams(), (0x10000u - 0x2000u) / 0x100u);
  board->PciBarWrite(BoardOsprelAxi::kRegNumStreams, 5);
  EXPECT_EQ(board->ConfigGetNumStreams(), 5u);
}

TEST_F(AxiBoardTest, FamilyRegistrationMakesTheFactoryOfTypeThree) {
  (void)veva::RegisterAxiBoardFamily();
  veva::BoardFactory factory = veva::BoardFamilyFor(3);
  ASSERT_EQ(factory, &veva::MakeOsprelAxiBoard);
  std::unique_ptr<veva::Board> board(factory(2, kHardware, &id));
  EXPECT_NE(dynamic_cast<BoardOsprelAxi*>(board.get()), nullptr);
  // Type 3 and instance 2 make id 0x32.
  EXPECT_EQ(board->GetId(), 0x32u);
}

TEST_F(AxiBoardTest, RegisterBlockBehindAShellIsReachedAtItsOffset) {
  veva::SimImageLayout layout;
  layout.barSize = 0x200000;
  layout.axiBlockBase = 0x100000;
  card.SetLayout(layout);
  auto board = Card();
  // With a 2 MiB BAR and the register block at 0x100000, every register offset is shifted by the
  // block offset.
  board->UseBlockOffset(0x100000);
  card.SetWord(0x108000, 0x01021608);
  card.SetWord(0x8000, 0xBAD);
  // The version comes from 0x108000, not from the decoy 0xBAD written at 0x8000.
  EXPECT_EQ(board->ConfigGetHwVersion(), 0x01021608u);
  board->ConfigEnableStream(1);
  EXPECT_TRUE(card.StreamEnabled(1));
  board->PciIndirectWrite(0x10000010, 9, false);
  EXPECT_EQ(board->PciIndirectRead(0x10000010, false), 9u);
}

// ----------------------------------------------------- indirect window

TEST_F(AxiBoardTest, IndirectAccessDropsTheLowAddressBitsAndReadsBothHalves) {
  auto board = Card();
  // Indirect addresses drop their two low bits: 0x43 is written at 0x40.
  board->PciIndirectWrite(0x43, 0xABCD, false);
  board->PciIndirectWrite64(0x10000100, 0x0000000500000007ull, true);
  // A 64-bit indirect write goes out as two writes, the low word at the address and the high word
  // at address + 4.
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(std::make_pair(0x40u, 0xABCDu), std::make_pair(0x10000100u, 7u),
                                                 std::make_pair(0x10000104u, 5u)));
  EXPECT_EQ(board->PciIndirectRead(0x43, false), 0xABCDu);
  EXPECT_EQ(board->PciIndirectRead64(0x10000100, false), 0x0000000500000007ull);
  // StatusReadClusterReg reads the high half through the same window.
  EXPECT_EQ(board->StatusReadClusterReg(0x10000104), 5u);
}

TEST_F(AxiBoardTest, IndirectPollTimesOutAfterFiftyBusyReadsAndReportsTheErrorBit) {
  auto board = Card();
  // The command write reads its register back: that is the first busy read.
  card.SetIndirectBusyPolls(51);
  // With 51 busy reads the poll gives up: the readback of the command write is the first busy
  // read, and then come 50 polls.
  veva_test::ExpectVevaError([&] { (void)board->PciIndirectRead(0x1000, false); }, kUnit,
                             "Timeout during last indirect operation -- indirect control register 0xf000 = 0x1");
  // 2500 µs is 50 sleeps of 50 µs before the timeout.
  EXPECT_EQ(time.SleptUs(), 2500u);
  EXPECT_TRUE(Logged("Timeout during last indirect operation -- indirect control register 0xf000 = 0x1"));
  card.SetIndirectBusyPolls(50);
  const uint64_t before = time.SleptUs();
  (void)board->PciIndirectRead(0x1000, false);
  // One busy read fewer succeeds after 49 sleeps of 50 µs.
  EXPECT_EQ(time.SleptUs() - before, 49u * 50u);
  card.SetIndirectBusyPolls(0);
  card.FailNextIndirectCommand();
  // Bit 0x2 of control register 0xf000 reports that the access itself failed.
  veva_test::ExpectVevaError([&] { board->PciIndirectWrite(0x2A0, 1, true); }, kUnit,
                             "Access to indirect register 0x000002a0 caused an error -- control register 0xf000 = 0x2");
}

// ------------------------------------------------------- configuration

TEST_F(AxiBoardTest, FreshBoardAnswersTheDefaultQueryKeys) {
  // The board built with index 2 reports board-index 2.
  auto board = Card(2);
  struct Case {
    const char* key;
    std::string value;
  } cases[] = {{"board-name", "Osprel"},          {"hw-ip", "arch1.5"},
               {"ip", "arch1.5"},                 {"base-bitstream", "00000000"},
               {"hw-bitstream-version", "00000000"}, {"hw-blank-support", "false"},
               {"hw-retention-support", "true"},  {"hw-memory-support", "true"},
               {"hw-pr-support", "true"},         {"hw-eeprom-support", "true"},
               {"hw-sensor-support", "true"},     {"hw-flash-support", "true"},
               {"board-index", "2"},              {"dna-bitstream", getHardwareDnaMapperVersion(3)}};
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    board->ConfigQuery(c.key);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.value + "\n") << c.key;
  }
}

TEST_F(AxiBoardTest, ChipIdCapabilitiesAndPacketSizeRegisters) {
  auto board = Card();
  veva::SimChipInfo info;
  info.dna = 0x0123ABCD00000F00ull;
  card.SetChipInfo(info);
  std::string chip;
  (void)board->GetChipId(chip);
  // The DNA prints as sixteen upper-case hex digits.
  EXPECT_EQ(chip, "0123ABCD00000F00");
  struct {
    uint32_t c, s, mask;
  } caps[] = {{0x31, 0, 0x02}, {0x30, 0, 0}, {0x11, 0x7, 0x69}, {0x4A, 0, 0x94}};
  // Capability words and their masks are compared pair by pair.
  for (const auto& c : caps) EXPECT_EQ(BoardOsprelAxi::ConvertCapabilities(c.c, c.s), c.mask) << c.c;
  board->SetC2SPacketSize(3, 4096);
  // Stream 3's packet size lands in 0x81C8 and stream 2's descriptor count in 0x81E8.
  EXPECT_EQ(card.Read(0x81C8), 4096u);
  board->SetC2SNumDescriptors(2, 9);
  EXPECT_EQ(card.Read(0x81E8), 9u);
  // Stream 4 is refused by both setters.
  veva_test::ExpectVevaError([&] { board->SetC2SPacketSize(4, 1); }, kUnit, "0 -- Invalid StreamID 4");
  veva_test::ExpectVevaError([&] { board->SetC2SNumDescriptors(4, 1); }, kUnit, "0 -- Invalid StreamID 4");
  card.SetWord(0x8184, 0x1);
  board->MaskAlarm(0x6);
  // MaskAlarm ORs 0x6 into the 0x1 already at 0x8184, giving 0x7, and writes 0x6 itself to 0x8180.
  EXPECT_EQ(card.Read(0x8184), 0x7u);
  EXPECT_EQ(card.Read(0x8180), 0x6u);
}

TEST_F(AxiBoardTest, PhaseOneOnAnOldImageWritesAllocationAndEnable) {
  auto board = Card();
  veva::PacketSettings settings;
  settings.m_s2cPacketSize = 0x10000;
  settings.AddStream(0, 8, 4096, 16);
  settings.AddStream(1, 4, 4096, 16);
  board->ConfigPhase1(settings);
  EXPECT_EQ(card.Read(0x81A0), 0x10000u);
  // Stream 0's allocation 8 fills the low byte and stream 1's allocation 4 the next one: 0x0408.
  EXPECT_EQ(card.Read(0x81A8), 0x0408u);
  EXPECT_EQ(card.Read(0x8110), 0x13u);
  EXPECT_TRUE(Logged("Enabling streaming - setting register 0x8110 to 0x13"));
  // A new image leaves the enable word alone.
  card.Write(0x8110, 0);
  // At arch 21 the enable word written as 0 stays 0.
  board->SetArch(21);
  board->ConfigPhase1(settings);
  EXPECT_EQ(card.Read(0x8110), 0u);
}

TEST_F(AxiBoardTest, EnableHardwareReleasesTheEnginesAndRewritesTheDigest) {
  auto board = Card();
  // The digest set here is written back to 0x8164 after 0x8164 is cleared, and 0x8160 gets all
  // ones.
  board->ConfigSetReferenceDigest(0xFEED);
  card.SetWord(0x8164, 0);
  board->ConfigEnableHardware();
  EXPECT_EQ(card.Read(0x8160), 0xFFFFFFFFu);
  EXPECT_EQ(card.Read(0x8164), 0xFEEDu);
  EXPECT_EQ(board->ConfigGetReferenceDigest(), 0xFEEDu);
  EXPECT_TRUE(Logged("Enabling hardware - writing 0xFFFFFFFF to 0x8160"));
}

TEST_F(AxiBoardTest, EnableAndDisableStreamChangeTheEnableWordAndLogTheChange) {
  auto board = Card();
  card.Write(0x8110, 0x3);
  card.SetWord(0x81B0, 0xAABBCCDD);
  board->ConfigEnableStream(2);
  // Stream 2 sets bit 2 of the enable word (0x3 to 0x7) and clears byte 2 of the status at 0x81B0.
  EXPECT_EQ(card.Read(0x8110), 0x7u);
  EXPECT_EQ(card.Read(0x81B0), 0xAA00CCDDu);
  EXPECT_TRUE(Logged("Enabling stream 2 - changing register 0x8110 from 0x3 to 0x7 (opened mask so far 0x4)"));
  board->ConfigDisableStream(0);
  // Disabling stream 0 clears its bit although this board never opened it, and the opened mask
  // stays 0x4.
  EXPECT_EQ(card.Read(0x8110), 0x6u);
  EXPECT_EQ(board->OpenedStreamMask(), 0x4u);
  EXPECT_TRUE(Logged("Disabling stream 0 - changing register 0x8110 from 0x7 to 0x6 (opened mask now 0x4)"));
  // Disable-all returns the opened mask and clears only those bits: 0x6 becomes 0x2.
  EXPECT_EQ(board->ConfigDisableAllStreams(), 0x4);
  EXPECT_EQ(card.Read(0x8110), 0x2u);
  EXPECT_EQ(board->OpenedStreamMask(), 0u);
}

TEST_F(AxiBoardTest, EnablingAStreamClearsItsS2CStatusByteForTheFirstFourStreamsOnly) {
  struct Case {
    int stream;
    uint32_t status;
  } cases[] = {{0, 0xAABBCC00}, {1, 0xAABB00DD}, {2, 0xAA00CCDD}, {3, 0x00BBCCDD}, {4, 0xAABBCCDD}, {31, 0xAABBCCDD}};
  for (const auto& c : cases) {
    auto board = Card();
    card.SetWord(0x81B0, 0xAABBCCDD);
    board->ConfigEnableStream(c.stream);
    EXPECT_EQ(card.Read(0x81B0), c.status) << c.stream;
  }
}

TEST_F(AxiBoardTest, StreamSwitchesTakeTheFpgaLockBeforeTheBoardLock) {
  // Another thread holds the board's own lock: the switch must already hold
  // the FPGA lock while it waits for it, as the reset path takes them in
  // that order too.
  struct Case {
    const char* name;
    std::function<void(CardBoard&)> call;
    uint32_t enableWord;  // 0x8110 afterwards
  } cases[] = {{"enable", [](CardBoard& b) { b.ConfigEnableStream(1); }, 0x3},
               {"disable", [](CardBoard& b) { b.ConfigDisableStream(0); }, 0x0},
               {"disable all", [](CardBoard& b) { (void)b.ConfigDisableAllStreams(); }, 0x1}};
  for (const auto& c : cases) {
    auto board = Card();
    card.Write(0x8110, 0x1);
    // The test holds the board's connection lock, so the call blocks after taking the FPGA lock.
    std::unique_lock<std::recursive_mutex> held(board->ConnectionLock());
    std::thread caller([&] { c.call(*board); });
    EXPECT_TRUE(veva_axi_test::LockTakenSoon(0)) << c.name;
    EXPECT_EQ(card.Read(0x8110), 0x1u) << c.name << ": nothing changes before both locks are held";
    held.unlock();
    caller.join();
    // Disable-all clears only streams this board opened; here there are none, so 0x1 stays.
    EXPECT_EQ(card.Read(0x8110), c.enableWord) << c.name;
  }
}

TEST_F(AxiBoardTest, ResetBelowLevelTwoTouchesNothingAndOutsideTheResetToolSkipsTheEngines) {
  auto board = Card();
  card.SetWord(0x8160, 0x12345678);
  board->ConfigEnableStream(1);
  // Level 1 changes nothing: stream 1 stays enabled.
  board->ConfigReset(1);
  EXPECT_TRUE(card.StreamEnabled(1));
  board->ConfigReset(2);
  EXPECT_FALSE(card.StreamEnabled(1));
  // Without the reset-tool flag, level 2 disables streams but leaves 0x8160 untouched and logs
  // that the engine reset was skipped.
  EXPECT_EQ(card.Read(0x8160), 0x12345678u);
  EXPECT_TRUE(Logged("AXI: engine reset skipped because not a vardex_reset call"));
  // The reset gives back any connection it took.
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(AxiBoardTest, ResetToolResetPulsesTheEnginesAndFlushesEveryQueue) {
  // The reset-tool flag lets level 2 reset the engines as well.
  auto board = Card(0, kHardware | BoardOsprelAxi::kInitFlagResetTool);
  veva::SimChipInfo info;
  info.version = veva::SimChipInfo::VersionWithIp(21);
  info.streams = 3;
  card.SetChipInfo(info);
  board->DetectVardexArch2AfterPR();
  board->RouteClear();
  card.Write(0x8110, 0x7);
  board->ConfigReset(2);
  EXPECT_EQ(card.Read(0x8110), 0u);
  EXPECT_EQ(card.Read(0x8160), 0xFFFFFFFFu);
  // Each of the three detected streams is flushed once; stream 3 is not there.
  for (unsigned s = 0; s < 3; ++s) EXPECT_EQ(card.Flushes(s), 1u) << s;
  EXPECT_EQ(card.Flushes(3), 0u);
  // Sleeps of 1000 µs and then three of 10000 µs each are recorded during the engine reset.
  EXPECT_EQ(time.Sleeps(), (std::vector<uint64_t>{1000, 10000, 10000, 10000}));
  EXPECT_TRUE(Logged("AXI: engine reset start"));
  EXPECT_TRUE(Logged("AXI: engine reset done"));
  EXPECT_EQ(board->GetConnectCount(), 0);
}

// ------------------------------------------------------ routes and queues

TEST_F(AxiBoardTest, RouteClearResetsTheTableAndTheRouteWordsOfNewImagesOnly) {
  auto board = Card();
  PlainQueueWords();
  // Before arch 21, RouteClear raises "Call not supported".
  veva_test::ExpectVevaError([&] { board->RouteClear(); }, kUnit, "Call not supported");
  board->SetArch(21);
  card.SetWord(0x8044, 4);
  board->RouteClear();
  ASSERT_EQ(board->ConfigGetStreamsInfo().size(), 4u);
  for (unsigned s = 0; s < 4; ++s) {
    // Each stream's route word sits at 0x2000 + stream × 0x100 + 0xD8 (0x22D8 for stream 2) and is
    // set to all ones.
    EXPECT_EQ(card.Read(0x2000 + s * 0x100 + 0xD8), 0xFFFFFFFFu);
    EXPECT_EQ(board->ConfigGetStreamsInfo()[s].cluster, 0xFFFF);
    EXPECT_EQ(board->ConfigGetStreamsInfo()[s].index, 0xFFFFFFFFu);
  }
  EXPECT_EQ(board->GetLoadedAfuMask(), 0u);
  testing::internal::CaptureStdout();
  // Stream 7 is out of range for the four streams: it is printed as an error, not raised.
  board->RouteClearOneStream(7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Stream ID 7 is out of bounds!\n");
}

TEST_F(AxiBoardTest, FlushSelectsStreamsByMask) {
  auto board = Card();
  board->SetArch(21);
  card.SetWord(0x8044, 4);
  board->RouteClear();
  // Mask 0x4 flushes only stream 2.
  board->FlushAllHwQueues(0x4, "test");
  EXPECT_EQ(card.Flushes(2), 1u);
  for (unsigned s : {0u, 1u, 3u}) EXPECT_EQ(card.Flushes(s), 0u) << s;
  EXPECT_TRUE(Logged("flush HW queues 0x4"));
}

TEST_F(AxiBoardTest, StuckQueueFailsTheResetWhichGivesBackItsConnection) {
  auto board = Card(0, kHardware | BoardOsprelAxi::kInitFlagResetTool);
  board->SetArch(21);
  card.SetWord(0x8044, 4);
  board->RouteClear();
  card.FailFlush(1);
  std::string out;
  const std::string what = veva_test::CaptureVevaError([&] { board->ConfigReset(2); }, &out);
  // A stuck queue fails the reset with this message.
  EXPECT_THAT(what, testing::EndsWith("Flush all HW queues (reset) failed"));
  // The flush of the other queues still happens once each, the connection is given back, and the
  // engine reset never starts.
  for (unsigned s : {0u, 2u, 3u}) EXPECT_EQ(card.Flushes(s), 1u) << s;
  EXPECT_EQ(board->GetConnectCount(), 0);
  EXPECT_FALSE(Logged("AXI: engine reset start"));
}

TEST_F(AxiBoardTest, LoopbackModeGoesToTheRoutedClusterOnNewImages) {
  PlainQueueWords();
  auto board = Card();
  // Mode 0 works on an old image; any other mode is refused.
  board->ConfigSimpleLoopback(0, 0);
  veva_test::ExpectVevaError([&] { board->ConfigSimpleLoopback(0, 1); }, kUnit,
                             "Loopback IO test mode supported on v2 bitstreams only");
  board->SetArch(21);
  card.SetWord(0x8044, 2);
  board->RouteClear();
  // Stream 1 carries route 0x21, so its loopback mode is written by indirect write to 0x120FF020.
  card.SetWord(0x2000 + 0x100 + 0xD8, 0x21);
  card.ClearIndirectWrites();
  board->ConfigSimpleLoopback(1, 3);
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(std::make_pair(0x120FF020u, 3u)));
  // With two streams, stream 2 is refused.
  veva_test::ExpectVevaError([&] { board->ConfigSimpleLoopback(2, 1); }, kUnit, "Invalid stream 2 (max is 2)");
}

// ------------------------------------------ detection, routing and engines

TEST_F(AxiEngineImageTest, GenerationComesFromTheVersionTextAndTheEngineProbe) {
  auto board = Card();
  struct Case {
    const char* text;
    uint32_t probe;
    int generation;
  } cases[] = {{"01.011.608", 7, 11}, {"05.021.624", 1, 21}, {"05.021.624", 0xDEADBEEF, 11}, {"0A.033.000x", 0, 33}};
  for (const auto& c : cases) {
    card.IndirectWrite(0x100FF040, c.probe);
    EXPECT_EQ(board->GenerationFromVersion(c.text), c.generation) << c.text;
  }
  veva_test::ExpectVevaError([&] { (void)board->GenerationFromVersion("1.2"); }, kUnit,
                             "Format of version string '1.2 not recognized (needed for ARCH2 runtime detection)");
  // This version string escapes as std::invalid_argument rather than as the board's own error.
  EXPECT_THROW((void)board->GenerationFromVersion("05.0.1"), std::invalid_argument);
  board->DetectVardexArch2();
  EXPECT_EQ(Query(*board, "hw-ip"), "11");
  EXPECT_EQ(Query(*board, "ip"), "11");
}

TEST_F(AxiEngineImageTest, LoadedAfuMaskNamesTheCurrentImage) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0x108, 5}, {0x109, 1}, {0x102, 2}, {0x10, 3}, {0x80, 3},
                                                 {0x8000, 6}, {0x60, 4}, {0x100, 4}};
  // Each AFU mask is checked for the image number it maps to.
  for (const auto& c : cases) EXPECT_EQ(BoardOsprelAxi::ImageForAfuMask(c.first), c.second) << c.first;
}

TEST_F(AxiEngineImageTest, DetectionFillsClustersStreamsAndQueryKeys) {
  MapperImage();
  // Stream 3's route word already holds 0x21 before detection.
  card.SetWord(0x2000 + 3 * 0x100 + 0xD8, 0x21);  // the image carries one route
  auto board = EngineLayoutBoard();
  EXPECT_EQ(board->ConfigDetectAfu(-1), 0);
  EXPECT_EQ(board->GetArchVersion(), 21);
  EXPECT_EQ(board->PartialReconfigGetImage(), 1u);
  EXPECT_EQ(board->GetLoadedAfuMask(), 0x161u);
  const auto& clusters = board->ConfigGetClustersInfo();
  ASSERT_EQ(clusters.size(), 4u);
  EXPECT_EQ(clusters[0].capabilities, 0x101u);
  EXPECT_EQ(clusters[0].engine_afus, (std::vector<uint32_t>{0x101, 0x1}));
  EXPECT_EQ(clusters[0].numengines, 2u);
  EXPECT_EQ(clusters[1].capabilities, 0u);
  EXPECT_EQ(clusters[2].capabilities, 0x60u);
  EXPECT_EQ(Query(*board, "base-bitstream"), "0a000000");
  EXPECT_EQ(Query(*board, "hw-bitstream-version"), "0a000000");
  EXPECT_EQ(Query(*board, "hw-clusters"), "DNA mapper,memory;;unzip,zip;");
  EXPECT_EQ(Query(*board, "hw-streams"), ";;;zip;;;;");
  // Detection reads the existing route: engine 0x21 maps to stream 3, whose register address is
  // 0x121FF000.
  EXPECT_EQ(board->EngineStreamMap().at(0x21), 3u);
  EXPECT_EQ(board->ConfigGetStreamsInfo()[3].regaddr, 0x121FF000u);
  EXPECT_EQ(board->ConfigGetEngineVersion(kAfuZipId), 0x0A000021u);
  EXPECT_EQ(board->ConfigGetClusterCapabilities(2), 0x60u);
  // Cluster 4 is one past the four detected clusters.
  veva_test::ExpectVevaError([&] { (void)board->ConfigGetClusterCapabilities(4); }, kUnit,
                             "static_cast<uint32_t>(clusterid) < m_clustersInfo.size() -- ");
}

TEST_F(AxiEngineImageTest, RoutingForImageOneTakesTheMappersThenUnzipAndZipInClusterOrder) {
  MapperImage();
  auto board = EngineLayoutBoard();
  (void)board->ConfigDetectAfu(-1);
  board->ConfigRouteStreams(-1);
  // Default routing gives streams 0 to 3 the routes 0x00, 0x01, 0x20 and 0x21, and stream 4 stays
  // unrouted with all ones.
  EXPECT_EQ((std::vector<uint32_t>{Route(0), Route(1), Route(2), Route(3), Route(4)}),
            (std::vector<uint32_t>{0x00, 0x01, 0x20, 0x21, 0xFFFFFFFF}));
  EXPECT_EQ(board->ConfigGetStreamsInfo()[0].afumask, 0x1u);
  EXPECT_EQ(board->ConfigGetStreamsInfo()[2].afumask, 0x20u);
  EXPECT_EQ(board->ConfigGetStreamsInfo()[3].afumask, 0x40u);
  // Memory first: the memory-capable mapper takes stream 0 as memory.
  board->ConfigRouteStreams(8);
  EXPECT_EQ((std::vector<uint32_t>{Route(0), Route(1), Route(2), Route(3)}),
            (std::vector<uint32_t>{0x00, 0x20, 0x21, 0xFFFFFFFF}));
  EXPECT_EQ(board->ConfigGetStreamsInfo()[0].afumask, 0x100u);
}

TEST_F(AxiEngineImageTest, SingleRoutesRefuseWhatTheImageCannotServe) {
  MapperImage();
  // Clearing the zip engine's attach word makes it refuse routing.
  card.IndirectWrite(BoardOsprelAxi::EngineBase(2, 1) + 0xFF044, 0);  // zip engine not attachable
  auto board = EngineLayoutBoard();
  (void)board->ConfigDetectAfu(-1);
  struct Case {
    unsigned stream, engine, cluster, afu;
    int result;
    std::string printed;
  } cases[] = {
      {9, 0, 0, 0, 0, "Error: Requested stream is out of range of available streams!\n"},
      {0, 0, 1, 0, 0, "Error: Cluster doesn't support requested engine!\n"},
      {0, 1, 2, 6, 0, "C2 E1  type=0000000a cewcapa=00000000 zip -> not attachable\n"},
      {0, 1, 0, 5, 0, "Error: Engine doesn't support the requested AFU Type!\n"},
      {0, 0, 0, 8, 1, ""},
      {1, 0, 0, 8, 0, "Error: Requested engine already routed to stream!\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // Each refusal returns 0 and prints its reason; only routing stream 0 to engine 0 of cluster 0
    // as AFU 8 succeeds.
    EXPECT_EQ(board->RouteStreamToEngine(c.stream, c.engine, c.cluster, c.afu), c.result) << c.printed;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
  EXPECT_EQ(Route(0), 0x00u);
  EXPECT_EQ(board->ConfigGetStreamsInfo()[0].afumask, 0x100u);
  // One free stream per call, lowest first; none left for a third mapper.
  EXPECT_EQ(board->RouteOneStream(0), 1);
  EXPECT_EQ(Route(1), 0x01u);
  EXPECT_EQ(board->RouteOneStream(0), -1);
}

TEST_F(AxiEngineImageTest, EngineControlsReachEveryEngineOfTheirAfu) {
  EngineImage(2, 4, {{0, 0, 0, 0, 2}, {0, 1, 12, 0, 2}, {1, 0, 3, 0, 2}, {1, 1, 0, 3, 2}});
  auto board = EngineLayoutBoard();
  (void)board->ConfigDetectAfu(-1);
  EXPECT_EQ(board->SmwClusterMask(), 0x1u);
  board->WriteHmmAutoFlushControl(100, 7);
  board->ConfigPreserveMapAlignOrder(true);
  board->ConfigEnableEnTags(true);
  board->Signal(0x18, nullptr);
  const uint32_t e00 = BoardOsprelAxi::EngineBase(0, 0);
  const uint32_t e01 = BoardOsprelAxi::EngineBase(0, 1);
  const uint32_t e10 = BoardOsprelAxi::EngineBase(1, 0);
  const uint32_t e11 = BoardOsprelAxi::EngineBase(1, 1);
  using W = std::pair<unsigned, uint32_t>;
  // The order and the target engine of each write are fixed: a timeout of 100 becomes 25000, as
  // AutoFlushValue shows, and only engine (1,0) gets the HMM words.
  EXPECT_THAT(card.IndirectWrites(),
              ElementsAre(W{e10 + 0xFF024, 25000}, W{e10 + 0xFF028, 7}, W{e00 + 0xFF024, 1}, W{e11 + 0xFF024, 1},
                          W{e00 + 0xC033C, 1}, W{e11 + 0xC033C, 2}, W{e01 + 0xFF024, 0}, W{e01 + 0xFF020, 0},
                          W{e10 + 0xFF024, 0}));
}

TEST_F(AxiEngineImageTest, ClassicDetectionGivesFixedStreamRoles) {
  card.SetWord(0x8044, 4);
  auto soft = Card(0, 0x20);
  (void)soft->ConfigDetectAfu(-1);
  EXPECT_EQ(soft->GetArchVersion(), 11);
  EXPECT_EQ(soft->PartialReconfigGetImage(), 1u);
  std::vector<uint32_t> masks;
  for (const auto& s : soft->ConfigGetStreamsInfo()) masks.push_back(s.afumask);
  // Classic detection gives fixed masks for four streams, and their union is the loaded mask.
  EXPECT_EQ(masks, (std::vector<uint32_t>{0x10F, 0x6C, 0x6C, 0x4C}));
  EXPECT_EQ(soft->GetLoadedAfuMask(), 0x16Fu);
  card.SetWord(0x8044, 3);
  // Fewer than four streams are refused.
  veva_test::ExpectVevaError([&] { (void)soft->ConfigDetectAfu(-1); }, kUnit, "num_streams >= 4 -- ");
}

TEST_F(AxiEngineImageTest, ClassicEngineControlsUseTheirBarWords) {
  auto board = Card();
  struct {
    uint32_t timeout, value;
  } flush[] = {{100, 25000}, {0, 0}, {5000000, 250000000}};
  // The flush value is 250 times the timeout: 100 gives 25000 and 5000000 gives 250000000.
  for (const auto& f : flush) EXPECT_EQ(BoardOsprelAxi::AutoFlushValue(f.timeout), f.value);
  board->WriteHmmAutoFlushControl(100, 9);
  EXPECT_EQ(card.Read(0x8104), 9u);
  EXPECT_EQ(card.Read(0x8158), 25000u);
  board->WriteSmwControl(5, true);
  // The enable flag goes to bit 16 above the value 5.
  EXPECT_EQ(card.Read(0x8150), 0x10005u);
  board->WriteSmwAutoFlushControl(2);
  board->Signal(0x1, nullptr);
  // After signal 0x1 the SMW auto-flush of 2 is written as 2 × 250 = 500.
  EXPECT_EQ(card.Read(0x8154), 500u);
  board->Signal(0x18, nullptr);
  // Signal 0x18 clears all three control words.
  EXPECT_EQ(card.Read(0x8150), 0u);
  EXPECT_EQ(card.Read(0x8154), 0u);
  EXPECT_EQ(card.Read(0x8158), 0u);
  board->ConfigPreserveMapAlignOrder(true);
  EXPECT_EQ(card.Read(0x814C), 0x1u);
  board->ConfigUseNewInputVBAMFormat(true);
  // The VBAM format sets bit 16 next to bit 0 from the map-align setting.
  EXPECT_EQ(card.Read(0x814C), 0x10001u);
  card.SetWord(0x814C, 0);
  board->ConfigPreserveMapAlignOrder(false);
  EXPECT_EQ(card.Read(0x814C), 0x10001u);
}

TEST_F(AxiEngineImageTest, SwitchingAllStreamsOffClearsOnlyTheOpenedOnes) {
  auto board = Card();
  board->ConfigEnableStream(0);
  board->ConfigEnableStream(2);
  card.Write(0x8110, 0xF);
  // Only streams 0 and 2 were opened, so 0xF becomes 0xA and 0x5 is returned.
  EXPECT_EQ(board->ConfigDisableAllStreams(), 0x5);
  EXPECT_EQ(card.Read(0x8110), 0xAu);
  EXPECT_TRUE(Logged("Disabling streams 5: change register 0x8110 from 0xf to 0xa"));
  auto reset = Card(1, kHardware | BoardOsprelAxi::kInitFlagResetTool);
  reset->ConfigEnableStream(0);
  reset->ConfigEnableStream(2);
  EXPECT_EQ(reset->ConfigDisableAllStreams(), 0x5);
  // With the reset-tool flag every enable bit is cleared, yet the return value still names only
  // the opened streams.
  EXPECT_EQ(card.Read(0x8110), 0u);
}

// A configuration connection that keeps the packets sent on it.
struct SentPacket {
  int vstream;
  int afu;
  uint32_t size;
  uint32_t flags;
};
class ConfigConnection : public veva::SimConnection {
 public:
  ConfigConnection(int afu, int vstream, const veva::rxtx_config_t& config, std::vector<SentPacket>& sent,
                   int& live, int failAt)
      : SimConnection(afu, vstream, config), m_sent(sent), m_live(live), m_failAt(failAt), m_buffer(config.txBufferSize) {
    // m_live goes up in the constructor and down in the destructor, so zero at the end means every
    // connection was destroyed.
    ++m_live;
  }
  ~ConfigConnection() override { --m_live; }
  bool GetSendBuffer(veva::packet_t& pkt) override {
    // Every packet reuses the one buffer sized to the configured transmit size.
    pkt.ptr = m_buffer.data();
    pkt.size = static_cast<uint32_t>(m_buffer.size());
    return true;
  }
  bool SendBuffer(veva::packet_t& pkt) override {
    if (onSend) onSend(this);
    // Refuses the packet whose index equals m_failAt; -1 never matches, so nothing is refused.
    if (static_cast<int>(m_sent.size()) == m_failAt) return false;
    m_sent.push_back({GetVstreamId(), AfuId(), pkt.size, pkt.flags});
    return true;
  }
  std::function<void(ConfigConnection*)> onSend;

 private:
  std::vector<SentPacket>& m_sent;
  int& m_live;
  int m_failAt;
  std::vector<uint8_t> m_buffer;
};

TEST_F(AxiEngineImageTest, MapperConfigurationGoesOutInPacketsOfTheLargestSendSize) {
  CardBoard* board = UploadBoard();
  ASSERT_NE(board, nullptr);
  std::vector<SentPacket> sent;
  int live = 0;
  int failAt = -1;
  board->attach = [&](int afu, int stream, const veva::rxtx_config_t& config) -> veva::Connection* {
    // Both directions are configured with 1024-byte buffers, the largest send size here.
    EXPECT_EQ(config.txBufferSize, 1024u);
    EXPECT_EQ(config.rxBufferSize, 1024u);
    return new ConfigConnection(afu, stream, config, sent, live, failAt);
  };
  Put("/cfg/mapper.bin", std::string(2500, 'm'));
  board->ConfigSendConfig(root() + "/cfg/mapper.bin", 0, false);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<uint32_t> sizes;
  for (const auto& p : sent) {
    sizes.push_back(p.size);
    EXPECT_EQ(p.vstream, 0);
    EXPECT_EQ(p.afu, 9);
    EXPECT_EQ(p.flags & 0xFFFF, 5u);
    EXPECT_EQ(p.flags, sent.front().flags);
  }
  // 2500 bytes go out as 1024, 1024 and 2500 - 2048 = 452.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1024, 1024, 452}));
  EXPECT_EQ(live, 0);
  // A refused packet ends the transfer and gives the connection back.
  sent.clear();
  // Refusing the second packet raises and still detaches the connection.
  failAt = 1;
  veva_test::ExpectVevaError([&] { board->ConfigSendConfig(root() + "/cfg/mapper.bin", 0, false); }, kUnit,
                             "Failed to send mapper config");
  EXPECT_EQ(live, 0);
  EXPECT_EQ(board->GetAttachedCount(), 0);
  // A file that cannot be read is no silent success, nor is an empty one;
  // neither attaches anything.
  sent.clear();
  // A file that cannot be read raises instead of sending nothing.
  veva_test::ExpectVevaError([&] { board->ConfigSendConfig(root() + "/cfg/none.bin", 0, false); }, kUnit,
                             "cfgFile.gcount() > 0 -- Read from " + root() + "/cfg/none.bin failed");
  EXPECT_TRUE(sent.empty());
  Put("/cfg/empty.bin", "");
  int attaches = 0;
  auto attach = board->attach;
  board->attach = [&](int afu, int stream, const veva::rxtx_config_t& config) {
    ++attaches;
    return attach(afu, stream, config);
  };
  // An empty file raises before any connection is attached.
  veva_test::ExpectVevaError([&] { board->ConfigSendConfig(root() + "/cfg/empty.bin", 0, false); }, kUnit,
                             "Mapper configuration file " + root() + "/cfg/empty.bin is empty");
  EXPECT_EQ(attaches, 0);
  EXPECT_TRUE(sent.empty());
  board->attach = attach;
  // The RNA configuration goes to the RNA configuration AFU.
  sent.clear();
  failAt = -1;
  board->ConfigSendConfig(root() + "/cfg/mapper.bin", 0, true);
  ASSERT_EQ(sent.size(), 3u);
  // RNA configuration goes to AFU 10 instead of 9.
  EXPECT_EQ(sent.front().afu, 10);
  EXPECT_EQ(live, 0);
}

TEST_F(AxiEngineImageTest, AConfigurationConnectionThatCannotBeDetachedIsReportedNotFatal) {
  CardBoard* board = UploadBoard();
  ASSERT_NE(board, nullptr);
  Put("/cfg/mapper.bin", std::string(1500, 'm'));
  // The connection's bookkeeping is closed early, so its detach fails
  // ("More closed than opened") and leaves the connection to the test.
  struct Case {
    int failAt;
    std::string raised;  // what the caller gets
    bool logged;         // the detach failure went to the system log
  } cases[] = {{-1, "More closed than opened connections", false}, {0, "Failed to send mapper config", true}};
  for (const auto& c : cases) {
    std::vector<SentPacket> sent;
    int live = 0;
    ConfigConnection* conn = nullptr;
    board->attach = [&](int afu, int stream, const veva::rxtx_config_t& config) -> veva::Connection* {
      conn = new ConfigConnection(afu, stream, config, sent, live, c.failAt);
      // Spoils the bookkeeping only once, on the first send.
      conn->onSend = [&, spoiled = false](ConfigConnection* self) mutable {
        if (!spoiled) board->UpdateAfuDataForClose(self);
        spoiled = true;
      };
      return conn;
    };
    ClearLog();
    std::string printed;
    const std::string what =
        veva_test::CaptureVevaError([&] { board->ConfigSendConfig(root() + "/cfg/mapper.bin", 0, false); }, &printed);
    EXPECT_THAT(what, testing::EndsWith(c.raised)) << c.failAt;
    bool logged = false;
    for (const auto& line : Log()) {
      logged = logged || (line.rfind("Detaching a connection after a failure failed too: ", 0) == 0 &&
                          line.find("More closed than opened connections") != std::string::npos);
    }
    EXPECT_EQ(logged, c.logged) << c.failAt;
    ASSERT_NE(conn, nullptr);
    // The failed detach leaves the connection to the test, so it is deleted here and live drops
    // back to 0.
    delete conn;
    EXPECT_EQ(live, 0);
  }
}

}  // namespace
}  // namespace axi_board_test
