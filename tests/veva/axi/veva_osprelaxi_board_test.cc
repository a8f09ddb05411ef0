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

namespace {

using testing::ElementsAre;
using veva::BoardOsprelAxi;

const std::string kUnit = "src/host/veva/veva_axi/veva_osprelaxi_board";
constexpr int kAfuZipId = 6;
constexpr int kHardware = 0x10;

using PrRegion = veva::SimPrBlock;

// The board over the software card (its writes read back); the queue base
// answers 0, as nothing reaches the mapping.
class CardBoard : public veva_axi_test::CardBacked<BoardOsprelAxi> {
 public:
  CardBoard(int instance, int flags, void* id, veva::SimCard& card) : CardBacked(instance, flags, id, card) {
    readBackWrites = true;
  }
  void SetArch(int arch) { m_archVersion = arch; }
  void SetVersionText(const std::string& text) { m_versionText = text; }
  void SetImage(uint32_t image) { m_currentImage = image; }
  void SetLoadedAfus(uint32_t mask) { m_afuMask = mask; }
  std::function<veva::Connection*(int afu, int stream, const veva::rxtx_config_t& config)> attach;
  veva::Connection* DoAttach(int afu, int stream, const veva::rxtx_config_t& config, bool option) override {
    return attach ? attach(afu, stream, config) : BoardOsprelAxi::DoAttach(afu, stream, config, option);
  }
  std::recursive_mutex& ConnectionLock() { return m_connectionLock; }
  std::string HardwareVersionText() const override {
    return m_versionText.empty() ? BoardOsprelAxi::HardwareVersionText() : m_versionText;
  }
  void UseBlockOffset(uint64_t offset) { SetRegisterBlockOffset(offset); }

 private:
  std::string m_versionText;
};

class AxiBoardTest : public veva_layer_test::LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    for (int i = 0; i < 4; ++i) Node(i, 0x100000);
    m_pr = std::make_shared<PrRegion>();
    card.AddRegion(veva::SimPrBlock::kBase, veva::SimPrBlock::kSize, m_pr);
  }
  // The register node of a card: a sparse file standing for BAR 0.
  void Node(int instance, off_t size) {
    const std::string host = "/proc/VARDEX" + std::to_string(instance) + "/driver";
    Put(host, "");
    ASSERT_EQ(::truncate((root() + host).c_str(), size), 0);
  }
  std::unique_ptr<CardBoard> Card(int instance = 0, int flags = kHardware) {
    return std::make_unique<CardBoard>(instance, flags, &id, card);
  }
  std::unique_ptr<BoardOsprelAxi> Mapped(int instance = 0, int flags = kHardware) {
    return std::make_unique<BoardOsprelAxi>(instance, flags, &id);
  }
  std::vector<std::string> LogStartingWith(const std::string& head) {
    std::vector<std::string> out;
    for (const auto& l : Log())
      if (l.rfind(head, 0) == 0) out.push_back(l);
    return out;
  }
  PrRegion& pr() { return *m_pr; }
  // An image whose queue blocks are plain words, so route words keep what
  // is written to them.
  void PlainQueueWords() {
    veva::SimImageLayout layout;
    layout.qcbBase = veva::SimImageLayout::kNoQcb;
    card.SetLayout(layout);
  }

  veva::ScopedFakeLayerTime time;
  veva::SimCard card;
  veva::pci_id_t id{0xFFFF, 0xFF01, "/sys/bus/pci/devices/0000:03:00.0"};

 private:
  std::shared_ptr<PrRegion> m_pr;
};

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// ------------------------------------------------------------ the object

TEST_F(AxiBoardTest, DetectedCardAcceptsInstancesZeroToThreeOnly) {
  for (int instance : {0, 3}) EXPECT_EQ(Mapped(instance)->GetInstance(), static_cast<uint32_t>(instance));
  for (int instance : {4, -1}) {
    veva_test::ExpectVevaError([&] { (void)Mapped(instance); }, kUnit,
                               "BoardOsprelAxi only supports up to 4 instances\n");
  }
}

TEST_F(AxiBoardTest, ModeDecidesTheWaitScaleAndOtherModesAreRefused) {
  EXPECT_EQ(Mapped(0, 0x30)->GetAfuWaitScale(), 10000u);
  EXPECT_EQ(Mapped(0, 0x20)->GetAfuWaitScale(), 1u);
  for (int mode : {0, 8, 64}) {
    veva_test::ExpectVevaError([&] { (void)Mapped(0, mode); }, kUnit, "Invalid mode " + std::to_string(mode & 0x30));
  }
  veva::pci_id_t noPath{1, 2, nullptr};
  veva_test::ExpectVevaError([&] { (void)BoardOsprelAxi(0, kHardware, &noPath); }, kUnit, "id->syspath -- ");
}

TEST_F(AxiBoardTest, MapsSixtyFourKibByDefaultAndChecksEveryOffsetAgainstIt) {
  auto board = Mapped();
  EXPECT_EQ(board->BarSize(), 0x10000u);
  EXPECT_EQ(board->DevicePath(), veva::PlatformPaths::Instance().BoardDriverNode(0));
  uint32_t v = 0;
  EXPECT_EQ(board->ConfigWrite(0xFFFC, 0x12345678, nullptr), 0);
  EXPECT_EQ(board->ConfigRead(0xFFFC, v, nullptr), 0);
  EXPECT_EQ(v, 0x12345678u);
  uint64_t v64 = 0;
  EXPECT_EQ(board->ConfigWrite64(0x100, 0x1122334455667788ull, nullptr), 0);
  EXPECT_EQ(board->PciBarRead64(0x100, false), 0x1122334455667788ull);
  EXPECT_EQ(board->PciBarRead(0x104), 0x11223344u);
  veva_test::ExpectVevaError([&] { (void)board->ConfigRead(0x10000, v, nullptr); }, kUnit,
                             "Invalid read control register 65536");
  veva_test::ExpectVevaError([&] { (void)board->ConfigRead64(0xFFFC, v64, nullptr); }, kUnit,
                             "Invalid read control register 65532");
  veva_test::ExpectVevaError([&] { (void)board->ConfigWrite(0x10000, 1, nullptr); }, kUnit,
                             "Invalid write control register 0x10000");
  veva_test::ExpectVevaError([&] { (void)board->ConfigWrite64(0xFFFC, 1, nullptr); }, kUnit,
                             "Invalid write64 control register 0xfffc");
  veva_test::ExpectVevaError([&] { (void)board->PciBarRead(0, 1); }, kUnit, "barnum == 0 -- Only BAR0 supported");
}

TEST_F(AxiBoardTest, BarSizeMustBeWholePagesAndABadSizeRaisesItsMessage) {
  auto board = Mapped();
  ASSERT_EQ(infra::GetKernelPageSize(), 4096);
  veva_test::ExpectVevaError([&] { (void)board->OpenDevice(0x1800); }, kUnit,
                             "Invalid BAR0 size 6144, should be a multiple of kernel page size 4kB");
  uint32_t v = 0;
  veva_test::ExpectVevaError([&] { (void)board->ConfigRead(static_cast<unsigned>(board->BarSize()), v, nullptr); },
                             kUnit, "Invalid read control register " + std::to_string(board->BarSize()));
}

TEST_F(AxiBoardTest, ClosedBoardRefusesAccessesInsteadOfTouchingTheReleasedMapping) {
  auto board = Mapped();
  ASSERT_NE(board->PciBarGetHwQueueBase(2), 0u);
  EXPECT_TRUE(board->CloseDevice());
  EXPECT_TRUE(board->CloseDevice());
  EXPECT_EQ(board->Deinit(), 0);
  EXPECT_EQ(board->PciBarGetHwQueueBase(2), 0u);
  EXPECT_FALSE(board->IsOpen());
  veva_test::ExpectVevaError([&] { (void)board->PciBarRead(0x8000); }, kUnit, "Invalid read control register 32768");
}

TEST_F(AxiBoardTest, DeviceThatCannotBeOpenedOrMappedLeavesNoDescriptorAndRaisesTheCause) {
  const std::string node = "/proc/VARDEX1/driver";
  ASSERT_EQ(::unlink((root() + node).c_str()), 0);
  const int before = OpenDescriptors();
  veva_test::ExpectVevaError([&] { (void)Mapped(1); }, kUnit,
                             "Unable to open " + root() + node + ": No such file or directory");
  // A node that opens but cannot be mapped.
  ASSERT_EQ(::mkfifo((root() + node).c_str(), 0600), 0);
  veva_test::ExpectVevaError([&] { (void)Mapped(1); }, kUnit, "Unable to map BAR0 memory: No such device");
  EXPECT_EQ(OpenDescriptors(), before);
  // Init itself answers -1 and keeps the board closed.
  BoardOsprelAxi board(veva::Board::MakeId(3, 1), BoardOsprelAxi::kDetectedFeatures, kHardware);
  testing::internal::CaptureStdout();
  EXPECT_EQ(board.Init(kHardware, &id, 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("Unable to map BAR0 memory"));
  EXPECT_FALSE(board.IsOpen());
}

TEST_F(AxiBoardTest, WithVfioTheDevicesResourceFileIsMappedWhateverSizeIsAsked) {
  const std::string device = "/sys/bus/pci/devices/0000:03:00.0";
  Put(device + "/resource0", "");
  ASSERT_EQ(::truncate((root() + device + "/resource0").c_str(), 0x20000), 0);
  const std::string syspath = root() + device;
  veva::pci_id_t vfio{0xFFFF, 0xFF01, syspath.c_str()};
  veva::g_useVfioDriver = 1;
  BoardOsprelAxi board(2, kHardware, &vfio);
  EXPECT_EQ(board.DevicePath(), syspath + "/resource0");
  EXPECT_EQ(board.BarSize(), 0x20000u);
  const int descriptors = OpenDescriptors();
  EXPECT_TRUE(board.OpenDevice(0x1800));
  EXPECT_EQ(board.BarSize(), 0x20000u);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  board.PciBarWrite(0x1FFFC, 0xCAFE);
  EXPECT_EQ(board.PciBarRead(0x1FFFC), 0xCAFEu);
  std::string driver;
  (void)board.GetDmaDriverName(driver);
  EXPECT_EQ(driver, "vfio-pci");
}

TEST_F(AxiBoardTest, StreamCountIsBoundedByTheQueueBlocksOfTheMapping) {
  auto board = Mapped();
  board->PciBarWrite(BoardOsprelAxi::kRegNumStreams, 300);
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
  EXPECT_EQ(board->GetId(), 0x32u);
}

TEST_F(AxiBoardTest, RegisterBlockBehindAShellIsReachedAtItsOffset) {
  veva::SimImageLayout layout;
  layout.barSize = 0x200000;
  layout.axiBlockBase = 0x100000;
  card.SetLayout(layout);
  auto board = Card();
  board->UseBlockOffset(0x100000);
  card.SetWord(0x108000, 0x01021608);
  card.SetWord(0x8000, 0xBAD);
  EXPECT_EQ(board->ConfigGetHwVersion(), 0x01021608u);
  board->ConfigEnableStream(1);
  EXPECT_TRUE(card.StreamEnabled(1));
  board->PciIndirectWrite(0x10000010, 9, false);
  EXPECT_EQ(board->PciIndirectRead(0x10000010, false), 9u);
}

// ----------------------------------------------------- indirect window

TEST_F(AxiBoardTest, IndirectAccessDropsTheLowAddressBitsAndReadsBothHalves) {
  auto board = Card();
  board->PciIndirectWrite(0x43, 0xABCD, false);
  board->PciIndirectWrite64(0x10000100, 0x0000000500000007ull, true);
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(std::make_pair(0x40u, 0xABCDu), std::make_pair(0x10000100u, 7u),
                                                 std::make_pair(0x10000104u, 5u)));
  EXPECT_EQ(board->PciIndirectRead(0x43, false), 0xABCDu);
  EXPECT_EQ(board->PciIndirectRead64(0x10000100, false), 0x0000000500000007ull);
  EXPECT_EQ(board->StatusReadClusterReg(0x10000104), 5u);
}

TEST_F(AxiBoardTest, IndirectPollTimesOutAfterFiftyBusyReadsAndReportsTheErrorBit) {
  auto board = Card();
  // The command write reads its register back: that is the first busy read.
  card.SetIndirectBusyPolls(51);
  veva_test::ExpectVevaError([&] { (void)board->PciIndirectRead(0x1000, false); }, kUnit,
                             "Timeout during last indirect operation -- indirect control register 0xf000 = 0x1");
  EXPECT_EQ(time.SleptUs(), 2500u);
  EXPECT_TRUE(Logged("Timeout during last indirect operation -- indirect control register 0xf000 = 0x1"));
  card.SetIndirectBusyPolls(50);
  const uint64_t before = time.SleptUs();
  (void)board->PciIndirectRead(0x1000, false);
  EXPECT_EQ(time.SleptUs() - before, 49u * 50u);
  card.SetIndirectBusyPolls(0);
  card.FailNextIndirectCommand();
  veva_test::ExpectVevaError([&] { board->PciIndirectWrite(0x2A0, 1, true); }, kUnit,
                             "Access to indirect register 0x000002a0 caused an error -- control register 0xf000 = 0x2");
}

// ------------------------------------------------------- configuration

TEST_F(AxiBoardTest, FreshBoardAnswersTheDefaultQueryKeys) {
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
  EXPECT_EQ(chip, "0123ABCD00000F00");
  struct {
    uint32_t c, s, mask;
  } caps[] = {{0x31, 0, 0x02}, {0x30, 0, 0}, {0x11, 0x7, 0x69}, {0x4A, 0, 0x94}};
  for (const auto& c : caps) EXPECT_EQ(BoardOsprelAxi::ConvertCapabilities(c.c, c.s), c.mask) << c.c;
  board->SetC2SPacketSize(3, 4096);
  EXPECT_EQ(card.Read(0x81C8), 4096u);
  board->SetC2SNumDescriptors(2, 9);
  EXPECT_EQ(card.Read(0x81E8), 9u);
  veva_test::ExpectVevaError([&] { board->SetC2SPacketSize(4, 1); }, kUnit, "0 -- Invalid StreamID 4");
  veva_test::ExpectVevaError([&] { board->SetC2SNumDescriptors(4, 1); }, kUnit, "0 -- Invalid StreamID 4");
  card.SetWord(0x8184, 0x1);
  board->MaskAlarm(0x6);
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
  EXPECT_EQ(card.Read(0x81A8), 0x0408u);
  EXPECT_EQ(card.Read(0x8110), 0x13u);
  EXPECT_TRUE(Logged("Enabling streaming - setting register 0x8110 to 0x13"));
  // A new image leaves the enable word alone.
  card.Write(0x8110, 0);
  board->SetArch(21);
  board->ConfigPhase1(settings);
  EXPECT_EQ(card.Read(0x8110), 0u);
}

TEST_F(AxiBoardTest, EnableHardwareReleasesTheEnginesAndRewritesTheDigest) {
  auto board = Card();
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
  EXPECT_EQ(card.Read(0x8110), 0x7u);
  EXPECT_EQ(card.Read(0x81B0), 0xAA00CCDDu);
  EXPECT_TRUE(Logged("Enabling stream 2 - changing register 0x8110 from 0x3 to 0x7 (opened mask so far 0x4)"));
  board->ConfigDisableStream(0);
  EXPECT_EQ(card.Read(0x8110), 0x6u);
  EXPECT_EQ(board->OpenedStreamMask(), 0x4u);
  EXPECT_TRUE(Logged("Disabling stream 0 - changing register 0x8110 from 0x7 to 0x6 (opened mask now 0x4)"));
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
    std::unique_lock<std::recursive_mutex> held(board->ConnectionLock());
    std::thread caller([&] { c.call(*board); });
    EXPECT_TRUE(veva_axi_test::LockTakenSoon(0)) << c.name;
    EXPECT_EQ(card.Read(0x8110), 0x1u) << c.name << ": nothing changes before both locks are held";
    held.unlock();
    caller.join();
    EXPECT_EQ(card.Read(0x8110), c.enableWord) << c.name;
  }
}

TEST_F(AxiBoardTest, ResetBelowLevelTwoTouchesNothingAndOutsideTheResetToolSkipsTheEngines) {
  auto board = Card();
  card.SetWord(0x8160, 0x12345678);
  board->ConfigEnableStream(1);
  board->ConfigReset(1);
  EXPECT_TRUE(card.StreamEnabled(1));
  board->ConfigReset(2);
  EXPECT_FALSE(card.StreamEnabled(1));
  EXPECT_EQ(card.Read(0x8160), 0x12345678u);
  EXPECT_TRUE(Logged("AXI: engine reset skipped because not a vardex_reset call"));
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(AxiBoardTest, ResetToolResetPulsesTheEnginesAndFlushesEveryQueue) {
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
  for (unsigned s = 0; s < 3; ++s) EXPECT_EQ(card.Flushes(s), 1u) << s;
  EXPECT_EQ(card.Flushes(3), 0u);
  EXPECT_EQ(time.Sleeps(), (std::vector<uint64_t>{1000, 10000, 10000, 10000}));
  EXPECT_TRUE(Logged("AXI: engine reset start"));
  EXPECT_TRUE(Logged("AXI: engine reset done"));
  EXPECT_EQ(board->GetConnectCount(), 0);
}

// ------------------------------------------------------ routes and queues

TEST_F(AxiBoardTest, RouteClearResetsTheTableAndTheRouteWordsOfNewImagesOnly) {
  auto board = Card();
  PlainQueueWords();
  veva_test::ExpectVevaError([&] { board->RouteClear(); }, kUnit, "Call not supported");
  board->SetArch(21);
  card.SetWord(0x8044, 4);
  board->RouteClear();
  ASSERT_EQ(board->ConfigGetStreamsInfo().size(), 4u);
  for (unsigned s = 0; s < 4; ++s) {
    EXPECT_EQ(card.Read(0x2000 + s * 0x100 + 0xD8), 0xFFFFFFFFu);
    EXPECT_EQ(board->ConfigGetStreamsInfo()[s].cluster, 0xFFFF);
    EXPECT_EQ(board->ConfigGetStreamsInfo()[s].index, 0xFFFFFFFFu);
  }
  EXPECT_EQ(board->GetLoadedAfuMask(), 0u);
  testing::internal::CaptureStdout();
  board->RouteClearOneStream(7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Stream ID 7 is out of bounds!\n");
}

TEST_F(AxiBoardTest, FlushSelectsStreamsByMask) {
  auto board = Card();
  board->SetArch(21);
  card.SetWord(0x8044, 4);
  board->RouteClear();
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
  EXPECT_THAT(what, testing::EndsWith("Flush all HW queues (reset) failed"));
  for (unsigned s : {0u, 2u, 3u}) EXPECT_EQ(card.Flushes(s), 1u) << s;
  EXPECT_EQ(board->GetConnectCount(), 0);
  EXPECT_FALSE(Logged("AXI: engine reset start"));
}

TEST_F(AxiBoardTest, LoopbackModeGoesToTheRoutedClusterOnNewImages) {
  PlainQueueWords();
  auto board = Card();
  board->ConfigSimpleLoopback(0, 0);
  veva_test::ExpectVevaError([&] { board->ConfigSimpleLoopback(0, 1); }, kUnit,
                             "Loopback IO test mode supported on v2 bitstreams only");
  board->SetArch(21);
  card.SetWord(0x8044, 2);
  board->RouteClear();
  card.SetWord(0x2000 + 0x100 + 0xD8, 0x21);
  card.ClearIndirectWrites();
  board->ConfigSimpleLoopback(1, 3);
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(std::make_pair(0x120FF020u, 3u)));
  veva_test::ExpectVevaError([&] { board->ConfigSimpleLoopback(2, 1); }, kUnit, "Invalid stream 2 (max is 2)");
}

// ------------------------------------------ detection, routing and engines

std::string Query(veva::Board& board, const std::string& key) {
  testing::internal::CaptureStdout();
  board.ConfigQuery(key);
  std::string value = testing::internal::GetCapturedStdout();
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// An engine of the engine-layout image in the card's indirect space.
struct EngineSpec {
  unsigned cluster;
  unsigned engine;
  uint32_t type;
  uint32_t subType;
  uint32_t caps;
};

class AxiEngineImageTest : public AxiBoardTest {
 protected:
  // Clusters without engines answer 0xDEADBEEF at their probe word; every
  // stream starts unrouted.
  void EngineImage(unsigned clusters, unsigned streams, const std::vector<EngineSpec>& engines) {
    PlainQueueWords();
    veva::SimChipInfo info;
    info.clusters = clusters;
    info.streams = streams;
    card.SetChipInfo(info);
    for (unsigned s = 0; s < streams; ++s) card.SetWord(0x2000 + s * 0x100 + 0xD8, 0xFFFFFFFF);
    std::vector<uint32_t> counts(clusters, 0);
    for (const auto& e : engines) ++counts[e.cluster];
    for (unsigned c = 0; c < clusters; ++c) {
      card.IndirectWrite(BoardOsprelAxi::ClusterBase(c) + 0xFF040, counts[c] == 0 ? 0xDEADBEEF : counts[c]);
    }
    for (const auto& e : engines) {
      const uint32_t base = BoardOsprelAxi::EngineBase(e.cluster, e.engine);
      card.IndirectWrite(base + 0xFF000, e.type);
      card.IndirectWrite(base + 0xFF004, e.subType);
      card.IndirectWrite(base + 0xFF044, e.caps);
      card.IndirectWrite(base + 0xFF010, 0x0A000000 | e.cluster << 4 | e.engine);
      card.IndirectWrite(base + 0xFF014, 0x0B000000 | e.cluster << 4 | e.engine);
    }
    card.ClearIndirectWrites();
  }
  uint32_t Route(unsigned stream) { return card.Read(0x2000 + stream * 0x100 + 0xD8); }
  // Two DNA mapper engines (the first reaches card memory), then an unzip
  // and a zip engine, in two of four clusters.
  void MapperImage() {
    EngineImage(4, 8,
                {{0, 0, 0, 0, 3}, {0, 1, 0, 0, 2}, {2, 0, 9, 0, 2}, {2, 1, 10, 0, 2}});
  }
  // A registered software-mode board whose largest send packet is 1 KiB,
  // for mapper configuration uploads; null when it cannot be registered.
  CardBoard* UploadBoard() {
    card.SetWord(0x8044, 4);
    card.SetWord(0x81A0, 1024);
    Register(::getpid());
    auto* board = new CardBoard(0, 0x20, &id, card);
    if (!veva::BoardManager::Instance()->AddBoard(board)) return nullptr;
    (void)board->ConfigDetectAfu(-1);
    return board;
  }
  std::unique_ptr<CardBoard> EngineLayoutBoard(int flags = kHardware) {
    auto board = Card(0, flags);
    board->SetVersionText("05.021.624");
    return board;
  }
};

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
  EXPECT_THROW((void)board->GenerationFromVersion("05.0.1"), std::invalid_argument);
  board->DetectVardexArch2();
  EXPECT_EQ(Query(*board, "hw-ip"), "11");
  EXPECT_EQ(Query(*board, "ip"), "11");
}

TEST_F(AxiEngineImageTest, LoadedAfuMaskNamesTheCurrentImage) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0x108, 5}, {0x109, 1}, {0x102, 2}, {0x10, 3}, {0x80, 3},
                                                 {0x8000, 6}, {0x60, 4}, {0x100, 4}};
  for (const auto& c : cases) EXPECT_EQ(BoardOsprelAxi::ImageForAfuMask(c.first), c.second) << c.first;
}

TEST_F(AxiEngineImageTest, DetectionFillsClustersStreamsAndQueryKeys) {
  MapperImage();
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
  EXPECT_EQ(board->EngineStreamMap().at(0x21), 3u);
  EXPECT_EQ(board->ConfigGetStreamsInfo()[3].regaddr, 0x121FF000u);
  EXPECT_EQ(board->ConfigGetEngineVersion(kAfuZipId), 0x0A000021u);
  EXPECT_EQ(board->ConfigGetClusterCapabilities(2), 0x60u);
  veva_test::ExpectVevaError([&] { (void)board->ConfigGetClusterCapabilities(4); }, kUnit,
                             "static_cast<uint32_t>(clusterid) < m_clustersInfo.size() -- ");
}

TEST_F(AxiEngineImageTest, RoutingForImageOneTakesTheMappersThenUnzipAndZipInClusterOrder) {
  MapperImage();
  auto board = EngineLayoutBoard();
  (void)board->ConfigDetectAfu(-1);
  board->ConfigRouteStreams(-1);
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
  EXPECT_EQ(masks, (std::vector<uint32_t>{0x10F, 0x6C, 0x6C, 0x4C}));
  EXPECT_EQ(soft->GetLoadedAfuMask(), 0x16Fu);
  card.SetWord(0x8044, 3);
  veva_test::ExpectVevaError([&] { (void)soft->ConfigDetectAfu(-1); }, kUnit, "num_streams >= 4 -- ");
}

TEST_F(AxiEngineImageTest, ClassicEngineControlsUseTheirBarWords) {
  auto board = Card();
  struct {
    uint32_t timeout, value;
  } flush[] = {{100, 25000}, {0, 0}, {5000000, 250000000}};
  for (const auto& f : flush) EXPECT_EQ(BoardOsprelAxi::AutoFlushValue(f.timeout), f.value);
  board->WriteHmmAutoFlushControl(100, 9);
  EXPECT_EQ(card.Read(0x8104), 9u);
  EXPECT_EQ(card.Read(0x8158), 25000u);
  board->WriteSmwControl(5, true);
  EXPECT_EQ(card.Read(0x8150), 0x10005u);
  board->WriteSmwAutoFlushControl(2);
  board->Signal(0x1, nullptr);
  EXPECT_EQ(card.Read(0x8154), 500u);
  board->Signal(0x18, nullptr);
  EXPECT_EQ(card.Read(0x8150), 0u);
  EXPECT_EQ(card.Read(0x8154), 0u);
  EXPECT_EQ(card.Read(0x8158), 0u);
  board->ConfigPreserveMapAlignOrder(true);
  EXPECT_EQ(card.Read(0x814C), 0x1u);
  board->ConfigUseNewInputVBAMFormat(true);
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
  EXPECT_EQ(board->ConfigDisableAllStreams(), 0x5);
  EXPECT_EQ(card.Read(0x8110), 0xAu);
  EXPECT_TRUE(Logged("Disabling streams 5: change register 0x8110 from 0xf to 0xa"));
  auto reset = Card(1, kHardware | BoardOsprelAxi::kInitFlagResetTool);
  reset->ConfigEnableStream(0);
  reset->ConfigEnableStream(2);
  EXPECT_EQ(reset->ConfigDisableAllStreams(), 0x5);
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
    ++m_live;
  }
  ~ConfigConnection() override { --m_live; }
  bool GetSendBuffer(veva::packet_t& pkt) override {
    pkt.ptr = m_buffer.data();
    pkt.size = static_cast<uint32_t>(m_buffer.size());
    return true;
  }
  bool SendBuffer(veva::packet_t& pkt) override {
    if (onSend) onSend(this);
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
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1024, 1024, 452}));
  EXPECT_EQ(live, 0);
  // A refused packet ends the transfer and gives the connection back.
  sent.clear();
  failAt = 1;
  veva_test::ExpectVevaError([&] { board->ConfigSendConfig(root() + "/cfg/mapper.bin", 0, false); }, kUnit,
                             "Failed to send mapper config");
  EXPECT_EQ(live, 0);
  EXPECT_EQ(board->GetAttachedCount(), 0);
  // A file that cannot be read is no silent success, nor is an empty one;
  // neither attaches anything.
  sent.clear();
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
    delete conn;
    EXPECT_EQ(live, 0);
  }
}

// ------------------------------------------------------ statistics and dumps

TEST_F(AxiEngineImageTest, ClusterEnableGoesToTheMapperClustersOnly) {
  card.SetWord(0x8008, 4);
  card.SetWord(0x8044, 4);
  for (unsigned c = 0; c < 2; ++c) card.IndirectWrite(BoardOsprelAxi::ClusterBase(c) + 0x08, 0x11);
  auto board = Card();
  (void)board->ConfigDetectAfu(-1);
  board->ConfigEnableClusters(4);
  EXPECT_EQ(card.Read(0x8100), 0x3u);
  EngineImage(1, 2, {{0, 0, 0, 0, 2}, {0, 1, 9, 0, 2}, {0, 2, 0, 4, 2}});
  auto engines = EngineLayoutBoard();
  (void)engines->ConfigDetectAfu(-1);
  engines->ConfigEnableClusters(3);
  using W = std::pair<unsigned, uint32_t>;
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(W{BoardOsprelAxi::EngineBase(0, 0) + 0xFF020, 7},
                                                 W{BoardOsprelAxi::EngineBase(0, 2) + 0xFF020, 7}));
}

TEST_F(AxiEngineImageTest, QualityHistogramsSumTheMapperEnginesOfTheSelectedMate) {
  EngineImage(1, 2, {{0, 0, 0, 0, 2}, {0, 1, 0, 0, 2}});
  auto board = EngineLayoutBoard();
  (void)board->ConfigDetectAfu(-1);
  for (unsigned e = 0; e < 2; ++e) {
    const uint32_t base = BoardOsprelAxi::EngineBase(0, e);
    card.IndirectWrite(base + 0x8034C, 0x70 + e);
    card.IndirectWrite(base + 0x417A8, 1u << e);
    card.IndirectWrite(base + 0x41400 + 8, 5 + e);
    card.IndirectWrite(base + 0x41400 + 12, 1);
    card.IndirectWrite(base + 0x47400, 3);
  }
  veva::IpDriver::fastqc_data_t data;
  data.counts64.assign(64, 0);
  data.counts101a.assign(101, 0);
  card.ClearIndirectWrites();
  board->GetFastQcData(data, false, 2);
  EXPECT_TRUE(card.IndirectWrites().empty());
  EXPECT_EQ(data.header, veva::IpDriver::kFastQcEmptyHeader);
  board->GetFastQcData(data, false, 1);
  EXPECT_EQ(data.header, 0x71u);
  EXPECT_EQ(data.flags, 0x3u);
  EXPECT_EQ(data.counts64[1], (1ull << 32 | 5) + (1ull << 32 | 6));
  EXPECT_EQ(data.counts101a[0], 6u);
  using W = std::pair<unsigned, uint32_t>;
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(W{BoardOsprelAxi::EngineBase(0, 0) + 0x80350, 1},
                                                 W{BoardOsprelAxi::EngineBase(0, 1) + 0x80350, 1}));
}

TEST_F(AxiEngineImageTest, StreamCountersDropTheirLowBitsAndScaleTheByteCounts) {
  PlainQueueWords();
  auto board = Card();
  board->SetArch(21);
  card.SetWord(0x8044, 2);
  board->RouteClear();
  card.SetWord(0x2100 + 0xE0, 0x1F);
  card.SetWord(0x2100 + 0xEC, 0x1237);
  card.SetWord(0x2100 + 0xFC, 0x10);
  veva::IpDriver::stream_stats_t st;
  EXPECT_EQ(board->DebugGetStreamStats(st, 1), 1);
  EXPECT_EQ(st.active_ctr, 0x10u);
  EXPECT_EQ(st.ibytes, 0x12300u);
  EXPECT_EQ(st.obytes, 0x100u);
  veva_test::ExpectVevaError([&] { (void)board->DebugGetStreamStats(st, 2); }, kUnit, "Invalid stream 2 (max is 2)");
  EXPECT_EQ(st.ibytes, 0u);
  EXPECT_EQ(board->DumpStreamStats("dma2labels"),
            "engine,active_ctr(b0s0),iwait_desc(b0s0),iwait_sys(b0s0),ibytes(b0s0),owait_buff(b0s0),"
            "owait_queue(b0s0),owait_sys(b0s0),obytes(b0s0),engine,active_ctr(b0s1),iwait_desc(b0s1),iwait_sys(b0s1),"
            "ibytes(b0s1),owait_buff(b0s1),owait_queue(b0s1),owait_sys(b0s1),obytes(b0s1)");
  EXPECT_EQ(board->DumpStreamStats("dma2"), ",0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,,0x10,0x0,0x0,0x12300,0x0,0x0,0x0,0x100");
  EXPECT_EQ(board->DumpStreamStats("dma"), "");
  EXPECT_EQ(board->DumpStats("DMA2LABELS"), "");
}

TEST_F(AxiEngineImageTest, StatisticsDumpsPrintScaledCountersPerKind) {
  PlainQueueWords();
  auto board = Card(1);
  card.SetWord(0x8044, 4);
  card.SetWord(0x20E0, 0x1F);
  card.SetWord(0x20E4, 0x25);
  card.SetWord(0x20E8, 0x31);
  card.SetWord(0x20EC, 0x12345678);
  card.SetWord(0x21FC, 0x12345678);
  const std::string dma = board->DumpStats("dma");
  EXPECT_EQ(std::count(dma.begin(), dma.end(), '\n'), 14);
  EXPECT_EQ(dma.substr(0, 33), "0x00000010\n0x00000050\n0x48d159c0\n");
  EXPECT_EQ(dma.substr(dma.size() - 10), "0x00000000");
  EXPECT_NE(dma.find("\n0x00000000\n0x48d159c0\n"), std::string::npos);
  const std::string labels = board->DumpStats("dma-labels");
  EXPECT_EQ(labels.substr(0, 28), "B1S0 ACTV,B1S0 WAIT DESC IN,");
  EXPECT_EQ(labels.substr(labels.size() - 15), ",B1S3 TPUT OUT\n");
  const std::string all = board->DumpStats("dma-allstreams");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 31);
  card.SetWord(0x8044, 17);
  const std::string capped = board->DumpStats("dma-allstreams");
  EXPECT_EQ(std::count(capped.begin(), capped.end(), '\n'), 31);
  EXPECT_TRUE(Logged("Number of Streams less than 4 : 17\n"));
  card.SetWord(0x8044, 0);
  EXPECT_EQ(board->DumpStats("dma-allstreams"), "");
  EXPECT_EQ(board->DumpStats("dma-labels"), "\n");
  EXPECT_EQ(board->DumpStats("dma"), "0x00000010\n0x00000050\n0x48d159c0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(board->DumpStats("DMA"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Board statistics 'DMA' not supported\n");
  EXPECT_EQ(board->DumpStats("Mapper-reads0"), "n/a");
}

TEST_F(AxiEngineImageTest, MapperCountersAndTrimmerHistogramsComeFromTheSelectedEngines) {
  EngineImage(1, 4, {{0, 0, 0, 0, 2}, {0, 1, 0, 0, 2}, {0, 2, 0, 3, 2}});
  auto board = EngineLayoutBoard();
  (void)board->ConfigDetectAfu(-1);
  for (unsigned e = 0; e < 3; ++e) {
    const uint32_t base = BoardOsprelAxi::EngineBase(0, e);
    card.IndirectWrite(base + 0x18, 10 + e);
    card.IndirectWrite(base + 0x1C, 1);
    card.IndirectWrite(base + 0x20, 100 + e);
    card.IndirectWrite(base + 0x417B0, 1000 + e);
    card.IndirectWrite(base + 0xFF018, 0x1F4);
  }
  veva::IpDriver::mapper_stats_t stats;
  stats.clear();
  board->GetMapperStats(stats, 0x5);
  EXPECT_EQ(stats.reads, (1ull << 32 | 10) + (1ull << 32 | 12));
  EXPECT_EQ(stats.aux_count, 100u + 102u);
  // Each engine is read once per mate; the mate select word says which.
  EXPECT_EQ(stats.trimmer.hist3[0], std::make_pair(uint64_t{1000 + 1002}, uint64_t{1000 + 1002}));
  EXPECT_EQ(stats.trimmer.hist0[0], std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(board->DumpMapperValue("mapper-reads2"), "0x1f4");
  EXPECT_EQ(board->DumpMapperValue("mapper-reads3"), "n/a");
  EXPECT_EQ(board->DumpStats("mapper-reads1"), "0x1f4");
  std::vector<veva::IpDriver::counter_pair_t> three(3);
  card.ClearIndirectWrites();
  EXPECT_EQ(board->ReadTrimmerStats(three, 0x10000100, false, false), 3u);
  std::vector<veva::IpDriver::counter_pair_t> none;
  EXPECT_EQ(board->ReadTrimmerStats(none, 0x10000100, true, false), 0u);
  veva_test::ExpectVevaError([&] {
    veva::IpDriver::hmm_config_t config;
    board->GetHmmConfig(config, 0);
  }, kUnit, "No HMM cluster found");
}

TEST_F(AxiEngineImageTest, LoopbackCountersComeFromTheRoutedCluster) {
  EngineImage(2, 4, {{0, 0, 8, 0, 2}, {1, 0, 8, 0, 2}});
  card.SetWord(0x2000 + 0xD8, 0x10);
  auto board = EngineLayoutBoard();
  (void)board->ConfigDetectAfu(-1);
  const uint32_t base = BoardOsprelAxi::ClusterBase(1);
  for (uint32_t i = 0; i < 8; ++i) card.IndirectWrite(base + 0xFF140 + 4 * i, 0x40 + i);
  veva::IpDriver::loopback_stats_t stats;
  EXPECT_EQ(board->DebugGetLoopbackStats(stats, 0), 1);
  EXPECT_THAT(stats.counters, ElementsAre(0x40, 0x40, 0x41, 0x43, 0x44, 0x45, 0x46, 0x47));
  veva_test::ExpectVevaError([&] { (void)board->DebugGetLoopbackStats(stats, 4); }, kUnit,
                             "Invalid stream 4 (max is 4)");
  auto classic = Card(1);
  EXPECT_EQ(classic->DebugGetLoopbackStats(stats, 0), 0);
  EXPECT_THAT(stats.counters, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
}

TEST_F(AxiEngineImageTest, RangeDumpBlanksWordsBeforeTheFirstOffset) {
  auto board = Card();
  for (uint32_t r = 0x8000; r < 0x8010; r += 4) card.SetWord(r, r);
  testing::internal::CaptureStdout();
  board->DebugDumpRegisters(0x8004, 0x8010);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "8000 |          00008004 00008008 0000800c\n");
}

// A sink that keeps what a dump hands it, titles as "# title" lines.
class RecordingDumper : public veva::Board::RegDumper {
 public:
  void BeginSection(const std::string& title) override { lines.push_back("# " + title); }
  void NamedValue(const std::string& name, const std::string& value) override { lines.push_back(name + "=" + value); }
  void Register(uint32_t address, uint32_t value, const std::string&) override {
    registers.emplace_back(address, value);
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> t;
    for (const auto& l : lines)
      if (l.rfind("# ", 0) == 0) t.push_back(l.substr(2));
    return t;
  }
  std::vector<std::string> lines;
  std::vector<std::pair<uint32_t, uint32_t>> registers;
};

TEST_F(AxiEngineImageTest, ClusterDumpTitlesFollowTheEnginesOfTheCluster) {
  EngineImage(2, 4, {{0, 0, 3, 0, 2}, {0, 1, 40, 0, 2}, {0, 2, 12, 0, 2}});
  auto board = EngineLayoutBoard();
  board->SetArch(21);
  const uint32_t e1 = BoardOsprelAxi::EngineBase(0, 1);
  RecordingDumper dumper;
  board->DebugDumpClusterRegisters(0, dumper);
  EXPECT_EQ(dumper.Titles(), (std::vector<std::string>{"ARCH2 Cluster #0, engine #0 common registers",
                                                       "ARCH2 Cluster #0, engine #0 HMM-specific registers",
                                                       "HMM (ARCH2 common)", "HMM",
                                                       "ARCH2 Cluster #0, engine #1 common registers",
                                                       "ARCH2 Cluster #0, engine #1 ?afutype?-specific registers",
                                                       "ARCH2 Cluster #0, engine #2 common registers",
                                                       "ARCH2 Cluster #0, engine #2 SmW-specific registers",
                                                       "SMW (ARCH2 common)", "SWM"}));
  // Engine 1's common block: every register up to the first absent one.
  EXPECT_NE(std::find(dumper.registers.begin(), dumper.registers.end(), std::make_pair(e1 + 0xFF000, 40u)),
            dumper.registers.end());
  RecordingDumper none;
  board->DebugDumpClusterRegisters(1, none);
  board->DebugDumpClusterRegisters(2, none);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_TRUE(none.registers.empty());
}

// Queue words that remember every offset read; a word set to 0xDEADBEEF
// answers that.
class QueueWords : public veva::SimRegion {
 public:
  uint32_t Read(uint32_t offset) override {
    reads.push_back(offset);
    const auto it = words.find(offset);
    return it == words.end() ? offset : it->second;
  }
  void Write(uint32_t offset, uint32_t value) override { words[offset] = value; }
  std::vector<uint32_t> reads;
  std::map<uint32_t, uint32_t> words;
};

TEST_F(AxiEngineImageTest, CommonDumpNeverReadsQueueWordC0AndLabelsTheHardwareQueues) {
  PlainQueueWords();
  auto queues = std::make_shared<QueueWords>();
  card.AddRegion(0x2000, 0x1000, queues);
  card.SetWord(0x8044, 3);
  queues->words[0x200] = 0xDEADBEEF;  // stream 2 has no block
  auto board = Card();
  RecordingDumper dumper;
  board->DebugDumpCommonRegisters(dumper);
  for (const uint32_t offset : queues->reads) EXPECT_NE(offset & 0xFFu, 0xC0u) << std::hex << offset;
  ASSERT_FALSE(dumper.Titles().empty());
  EXPECT_EQ(dumper.Titles().back(), "HW queues");
  // The labels of the queue section (the named table before it has its own).
  struct Labels : RecordingDumper {
    void BeginSection(const std::string& title) override { queues = title == "HW queues"; }
    void Register(uint32_t, uint32_t, const std::string& name) override {
      if (queues && !name.empty()) names.push_back(name);
    }
    bool queues = false;
    std::vector<std::string> names;
  } named;
  board->DebugDumpCommonRegisters(named);
  EXPECT_EQ(named.names, (std::vector<std::string>{"Stream 0 input desc", "Stream 0 output buffer", "Stream 0 output desc",
                                                   "Stream 0 perf", "Stream 1 input desc", "Stream 1 output buffer",
                                                   "Stream 1 output desc", "Stream 1 perf"}));
  // With software queues every queue word but 0xC0 is read.
  card.SetWord(0x8014, 1);
  queues->reads.clear();
  RecordingDumper sw;
  board->DebugDumpCommonRegisters(sw);
  EXPECT_EQ(sw.Titles().back(), "SW queues");
  EXPECT_EQ(std::count_if(queues->reads.begin(), queues->reads.end(), [](uint32_t o) { return (o & 0xFF) == 0xC0; }), 0);
  EXPECT_GE(queues->reads.size(), 0x1000u / 4 - 16);
}

TEST_F(AxiEngineImageTest, ClassicClusterDumpNeverPassesRegister1C) {
  auto board = Card();
  card.SetWord(0x8008, 1);
  card.SetWord(0x8044, 4);
  const uint32_t cb = BoardOsprelAxi::ClusterBase(0);
  for (uint32_t r = 0; r < 0x40; r += 4) card.IndirectWrite(cb + r, 0x100 + r);
  card.IndirectWrite(cb + 0x40, 0xDEADBEEF);
  card.IndirectWrite(cb + 0x100, 0xDEADBEEF);
  card.IndirectWrite(cb + 0x08, 0);  // no engine the dump knows
  RecordingDumper dumper;
  board->DebugDumpClusterRegisters(0, dumper);
  EXPECT_EQ(dumper.Titles(), (std::vector<std::string>{"Info", "Debug"}));
  ASSERT_EQ(dumper.registers.size(), 15u);
  for (const auto& r : dumper.registers) EXPECT_NE(r.first, cb + 0x1C);
}

TEST_F(AxiEngineImageTest, ReferenceIndexTableIsWalkedOnlyWhenAskedAndAsLongAsItsLengthRegisterSays) {
  auto board = Card();
  const veva::MapperRegister row("Reference Index", "Ref Seq Index", 1, 0x1C0300, 0x1C07FF);
  const veva::MapperRegister* table = &row;
  const uint32_t base = BoardOsprelAxi::EngineBase(0, 1);
  card.IndirectWrite(base | 0x1C026C, 3);
  const uint32_t first = base | static_cast<uint32_t>(table->m_first);
  for (uint32_t i = 0; i < 8; ++i) card.IndirectWrite(first + 4 * i, 0x50 + i);
  RecordingDumper quiet;
  board->DebugDumpMapperRegisters(base, quiet, *table);
  EXPECT_TRUE(quiet.lines.empty());
  RecordingDumper all;
  all.m_dumpAll = true;
  board->DebugDumpMapperRegisters(base, all, *table);
  EXPECT_EQ(all.Titles(), (std::vector<std::string>{table->m_unit + " Ref Seq Index"}));
  EXPECT_EQ(all.registers, (std::vector<std::pair<uint32_t, uint32_t>>{
                               {first, 0x50}, {first + 4, 0x51}, {first + 8, 0x52}, {first + 12, 0x53}}));
}

// -------------------------------------------------- partial reconfiguration

std::string BitFile(const std::string& userId, const std::string& data) {
  return std::string("\x00\x09\x0f\xf0hdr", 7) + ";UserID=" + userId + ";Version=2019\x00" + "\xAA\x99\x55\x66" + data;
}

class AxiPrTest : public AxiBoardTest {
 protected:
  void SetUp() override {
    AxiBoardTest::SetUp();
    veva::SimChipInfo info;
    info.version = veva::SimChipInfo::VersionWithIp(21, 0x01000608);
    info.clusters = 4;
    card.SetChipInfo(info);
    card.SetWord(0x8160, 0xFFFFFFFF);
  }
  std::string Dir() const { return std::string("/opt/talvek/bitstream/") + getHardwareVersion(3) + "/"; }
  std::string Full(const std::string& host) const { return root() + host; }
  // Every blank and image file of a 4-cluster card.
  void PutImage(const std::string& prefix) {
    for (int c = 0; c < 4; ++c) Put(Dir() + prefix + ".0006." + std::to_string(c) + ".bit", BitFile("01021608", "\x12\x34\x56\x78"));
  }
  void ExpectNormalMode() {
    EXPECT_EQ(pr().control, 0u);
    EXPECT_EQ(card.Read(0x8160) & 0xFFFF0000u, 0xFFFF0000u);
  }
};

TEST_F(AxiPrTest, SwapBitsReversesEachByteInPlace) {
  EXPECT_EQ(BoardOsprelAxi::SwapBits(0xAA995566u), 0x5599AA66u);
  EXPECT_EQ(BoardOsprelAxi::SwapBits(0x12345678u), 0x482C6A1Eu);
  EXPECT_EQ(BoardOsprelAxi::SwapBits(0x00001234u), 0x0000482Cu);
}

TEST_F(AxiPrTest, BitFileWordsReachTheIcapBitReversedAfterTheSyncWord) {
  auto board = Card();
  struct Case {
    std::string data;
    std::vector<uint32_t> icap;
  } cases[] = {
      {"\x12\x34\x56\x78", {0x5599AA66u, 0x482C6A1Eu}},
      {"", {0x5599AA66u}},
      {std::string("\x12\x34\x56\x78\x12\x34", 6), {0x5599AA66u, 0x482C6A1Eu, 0x0000482Cu}},
      {std::string("\x12\x34\x56\x78\x00\x00", 6), {0x5599AA66u, 0x482C6A1Eu}},
  };
  for (const auto& c : cases) {
    Put("/img/a.bit", BitFile("01021608", c.data));
    pr().icap.clear();
    EXPECT_EQ(board->loadPartialReconfigBitFile(Full("/img/a.bit")), 0u);
    EXPECT_EQ(pr().icap, c.icap);
  }
  EXPECT_TRUE(Logged("Starting Partial Reconfiguration with " + Full("/img/a.bit")));
}

TEST_F(AxiPrTest, FilesOfAnotherImageOrWithoutSyncWordWriteNothing) {
  auto board = Card();
  struct Case {
    std::string content;
    std::string logged;
  } cases[] = {
      {BitFile("01021609", "\x12\x34\x56\x78"), "Bit file ID 1021609 does not match base image ID 1021608"},
      {"no;UserID=01021608 and no sync", "Sync word was not detected in the bit file!"},
      {"", "Sync word was not detected in the bit file!"},
      {";UserID=01021608\xAA\x99\x55\x66", "Bit file ID 0 does not match base image ID 1021608"},
      {BitFile("01021609", "").substr(0, 20), "Sync word was not detected in the bit file!"},
  };
  for (const auto& c : cases) {
    Put("/img/b.bit", c.content);
    ClearLog();
    EXPECT_EQ(board->loadPartialReconfigBitFile(Full("/img/b.bit")), 1u);
    EXPECT_TRUE(pr().icap.empty());
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
}

TEST_F(AxiPrTest, ImagesThatOthersCouldReplaceAreRefusedNamingTheFile) {
  auto board = Card();
  Put("/img/c.bit", BitFile("01021608", ""));
  ASSERT_EQ(::chmod(Full("/img/c.bit").c_str(), 0664), 0);
  veva_test::ExpectVevaError([&] { (void)board->loadPartialReconfigBitFile(Full("/img/c.bit")); }, kUnit,
                             "Refusing bitstream file " + Full("/img/c.bit") +
                                 ": it must be owned by root or the running user and not writable by group or others");
  ASSERT_EQ(::chmod(Full("/img/c.bit").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(Full("/img").c_str(), 0777), 0);
  veva_test::ExpectVevaError([&] { (void)board->loadPartialReconfigBitFile(Full("/img/c.bit")); }, kUnit,
                             "Refusing bitstream folder " + Full("/img") +
                                 ": it must be owned by root or the running user and not writable by group or others");
  EXPECT_TRUE(pr().icap.empty());
}

TEST_F(AxiPrTest, PathLoadRunsTheWholeSequenceAndReportsARefusedFile) {
  auto board = Card();
  Put("/img/d.bit", BitFile("01021608", "\x12\x34\x56\x78"));
  std::string error;
  EXPECT_EQ(board->PartialReconfigLoadImage(Full("/img/d.bit"), 0, error), 0);
  EXPECT_EQ(error, "");
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(std::make_pair(0xF0000418u, 0u), std::make_pair(0xF0000418u, 1u)));
  ExpectNormalMode();
  EXPECT_EQ(board->GetArchVersion(), 21);
  EXPECT_TRUE(Logged("Downloading HW bitstream " + Full("/img/d.bit") + ", board 0: done"));
  // 100 us twice around the fences, 4 reset phases, 10 ms after the words.
  EXPECT_EQ(time.Sleeps(), (std::vector<uint64_t>{100, 10000, 10000, 10000, 10000, 10000, 100, 100}));

  Put("/img/e.bit", BitFile("01021609", ""));
  pr().icap.clear();
  EXPECT_EQ(board->PartialReconfigLoadImage(Full("/img/e.bit"), 0, error), 1);
  EXPECT_EQ(error, "Error 1 while loading bitstream file " + Full("/img/e.bit"));
  EXPECT_TRUE(pr().icap.empty());
  ExpectNormalMode();
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(AxiPrTest, MissingFileRestoresTheCardAndKeepsTheCause) {
  auto board = Card();
  std::string error;
  veva_test::ExpectVevaError([&] { (void)board->PartialReconfigLoadImage(Full("/img/none.bit"), 0, error); }, kUnit,
                             "Unable to read bitstream file " + Full("/img/none.bit") + ": No such file or directory");
  ExpectNormalMode();
  EXPECT_EQ(card.IndirectWrites().back(), std::make_pair(0xF0000418u, 1u));
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(AxiPrTest, FourClusterDownloadLoadsEveryBlankFileBeforeTheImageFiles) {
  auto board = Card(2);
  PutImage("0099");
  PutImage("0000");
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->downloadDnaMapAlignBitstream(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string rule(66, '=');
  EXPECT_EQ(out, "\n" + rule + "\nDownloading DNA Map/Align HW bitstream (board 2) - do not interrupt\n" + rule +
                     "\n........\nPartial Reconfiguration Complete: Version 0x01021608\n");
  std::vector<std::string> expected;
  for (const char* prefix : {"0099", "0000"}) {
    for (int c = 0; c < 4; ++c) {
      expected.push_back("Starting Partial Reconfiguration with " + Full(Dir()) + prefix + ".0006." +
                         std::to_string(c) + ".bit");
    }
  }
  EXPECT_EQ(LogStartingWith("Starting Partial Reconfiguration with "), expected);
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(std::make_pair(0xF0000018u, 0u), std::make_pair(0xF0000018u, 1u)));
  ExpectNormalMode();
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(AxiPrTest, ConfigurationErrorClearedOnTheThirdAttemptLetsTheDownloadGoOn) {
  auto board = Card();
  PutImage("0099");
  PutImage("0010");
  pr().errorUntilSync = 7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->downloadRnaMapAlignBitstream(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("\nDownloading RNA Map/Align HW bitstream - do not interrupt\n"));
  std::vector<std::string> lines;
  for (const auto& l : Log()) {
    if (l.rfind("Reloading", 0) == 0 || l.rfind("PR con", 0) == 0 || l.rfind("PR CFGERR", 0) == 0) lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"PR CFGERR detected, register 0x9004 = 0x10",
                                             "Reloading bitstream twice to fix config error - attempt 0",
                                             "PR CFGERR detected, register 0x9004 = 0x10",
                                             "Reloading bitstream twice to fix config error - attempt 1",
                                             "PR CFGERR detected, register 0x9004 = 0x10",
                                             "Reloading bitstream twice to fix config error - attempt 2",
                                             "PR config error has been cleared"}));
  EXPECT_EQ(pr().syncs, 8u + 6u);
  EXPECT_EQ(card.IndirectWrites().back(), std::make_pair(0xF0000418u, 1u));
}

TEST_F(AxiPrTest, UnrecoverableConfigurationErrorAndMissingFilesEndInCleanupWithTheOriginalError) {
  auto board = Card();
  PutImage("0099");
  Put(Dir() + "0030.0006.0.bit", BitFile("01021608", ""));
  Put(Dir() + "0030.0006.1.bit", BitFile("01021608", ""));
  std::string out;
  const std::string what = veva_test::CaptureVevaError([&] { (void)board->downloadZipBitstream(); }, &out);
  EXPECT_THAT(what, testing::EndsWith("File does not exist: " + Full(Dir()) + "0030.0006.2.bit"));
  EXPECT_EQ(LogStartingWith("Starting Partial Reconfiguration with ").size(), 6u);
  ExpectNormalMode();
  EXPECT_EQ(card.IndirectWrites().back(), std::make_pair(0xF0000418u, 1u));
  EXPECT_EQ(board->GetConnectCount(), 0);

  pr().errorUntilSync = 1000;
  veva_test::ExpectVevaError([&] { (void)board->downloadZipBitstream(); }, kUnit,
                             "An unrecoverable error occurred during hardware configuration -- please power cycle "
                             "this system");
  ExpectNormalMode();
}

TEST_F(AxiPrTest, DownloadsRefuseOtherClusterCountsAndDoNothingInSoftwareMode) {
  auto soft = Card(0, 0x20);
  testing::internal::CaptureStdout();
  EXPECT_EQ(soft->downloadHmmBitstream(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  soft.reset();
  auto board = Card();
  card.SetWord(0x8008, 5);
  std::string out;
  const std::string what = veva_test::CaptureVevaError([&] { (void)board->downloadHmmBitstream(); }, &out);
  EXPECT_THAT(what, testing::EndsWith("Invalid number of engines. Partial reconfiguration failed."));
  ExpectNormalMode();
  EXPECT_TRUE(board->EmbeddedMemoryIsCorrupted());
  EXPECT_EQ(card.IndirectWrites().back(), std::make_pair(0xF0000418u, 1u));
}

TEST_F(AxiPrTest, LoadByNumberDispatchesAndRecordsTheImage) {
  auto board = Card();
  PutImage("0099");
  PutImage("0000");
  struct Case {
    int image;
    int result;
    std::string message;
  } cases[] = {{0, -1, "Clearing FPGA not supported for this platform"},
               {5, -1, "image DIAG (5) not supported"},
               {10, -1, "image image10 (10) not supported"}};
  for (const auto& c : cases) {
    card.SetWord(0x8160, 0);
    std::string message;
    EXPECT_EQ(board->PartialReconfigLoadImage(c.image, 0, message), c.result);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(card.Read(0x8160), 0xFFFFFFFFu);
  }
  std::string message;
  EXPECT_THROW((void)board->PartialReconfigLoadImage(15, 0, message), veva::VevaException);
  // A failing download leaves the signals unmasked.
  card.SetWord(0x8008, 2);
  EXPECT_THROW((void)board->PartialReconfigLoadImage(2, 0, message), veva::VevaException);
  EXPECT_EQ(VardexSignalHandler::Instance().MaskSignals(), 1);
  EXPECT_EQ(VardexSignalHandler::Instance().UnmaskSignals(), 0);
  card.SetWord(0x8008, 4);
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->PartialReconfigLoadImage(1, 0, message), 0);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(board->PartialReconfigGetImage(), 1u);
  // A registered location is loaded by path and leaves the image number.
  Put("/img/hdk.bit", BitFile("01021608", "\x12\x34\x56\x78"));
  static std::string location;  // the table keeps the pointer
  location = Full("/img/hdk.bit");
  ASSERT_TRUE(veva::VEVA_RegisterBitstream(12, "hdkimage1", location.c_str()));
  EXPECT_EQ(board->PartialReconfigLoadImage(12, 0, message), 0);
  EXPECT_TRUE(Logged("Downloading HW bitstream " + Full("/img/hdk.bit") + ", board 0: done"));
  EXPECT_EQ(board->PartialReconfigGetImage(), 1u);
}

TEST_F(AxiPrTest, PrologLeavesTheCardReadyForAReload) {
  auto board = Card();
  pr().control = 0xFFFF0001;
  card.SetWord(0x8160, 0x1234);
  card.SetWord(0x8164, 0xD16E);
  card.IndirectWrite(0x10000020, 0x0BA5E);
  unsigned mask = 0;
  unsigned version = 0;
  board->PartialReconfigProlog(mask, version);
  EXPECT_EQ(pr().control, 0u);
  EXPECT_EQ(card.Read(0x8160), 0xFFFF1234u);
  EXPECT_EQ(version, 0x0BA5Eu);
  EXPECT_EQ(board->ConfigGetReferenceDigest(), 0xD16Eu);
  EXPECT_EQ(board->ConfigGetCrc32cDigest(), 0u);
  EXPECT_EQ(board->GetConnectCount(), 0);
}

TEST_F(AxiPrTest, DetectionAfterLoadPublishesTheImageNumber) {
  auto board = Card();
  veva::SimChipInfo info;
  info.version = veva::SimChipInfo::VersionWithIp(31);
  card.SetChipInfo(info);
  board->DetectVardexArch2AfterPR();
  for (const char* key : {"hw-ip", "ip"}) {
    testing::internal::CaptureStdout();
    board->ConfigQuery(key);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "31\n");
  }
  board->PartialReconfigCrcError(7);
  EXPECT_EQ(board->PrCrcError(), 7u);
}

}  // namespace

// ------------------------------------------------------------ I2C bus and identity

namespace {

class AxiI2cTest : public AxiBoardTest {
 protected:
  void SetUp() override {
    AxiBoardTest::SetUp();
    i2c = std::make_shared<veva::SimI2cCore>();
    card.AddIndirectRegion(veva::SimI2cCore::kBase, veva::SimI2cCore::kSize, i2c);
    board = Card();
  }
  std::array<uint8_t, 256>& eeprom() { return i2c->Device(veva::SimI2cCore::kEeprom); }
  std::array<uint8_t, 256>& cpld() { return i2c->Device(veva::SimI2cCore::kCpld); }
  static bool FaultsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    return sigismember(&set, SIGSEGV) == 1;
  }

  std::shared_ptr<veva::SimI2cCore> i2c;
  std::unique_ptr<CardBoard> board;
};

TEST_F(AxiI2cTest, SerialNumberRoundTripWritesThirteenCharactersAndNeverOffset28) {
  eeprom()[28] = 0xEE;
  EXPECT_EQ(board->SetSerialNumber("ABC1234567890"), 1);
  EXPECT_EQ(std::string(eeprom().begin() + 15, eeprom().begin() + 28), "ABC1234567890");
  EXPECT_EQ(eeprom()[28], 0xEE);
  for (const char* wrong : {"ABC123456789", "ABC12345678901"}) {
    const unsigned before = i2c->Transactions();
    EXPECT_EQ(board->SetSerialNumber(wrong), 0) << wrong;
    EXPECT_EQ(i2c->Transactions(), before) << wrong;
  }
  // Offset 28 decides whether the serial number reads as 13 or 14 characters.
  const struct {
    uint8_t at28;
    const char* expected;
  } cases[] = {{0, "ABC1234567890"}, {'Z', "ABC1234567890Z"}};
  for (const auto& c : cases) {
    eeprom()[28] = c.at28;
    std::string serial = "old";
    EXPECT_EQ(board->GetSerialNumber(serial), 1);
    EXPECT_EQ(serial, c.expected);
  }
}

TEST_F(AxiI2cTest, PartNumberAndRevisionEndAtNulOrTheirLength) {
  const std::string part = "PN-0123456789AB";  // 15 bytes, no NUL
  std::copy(part.begin(), part.end(), eeprom().begin());
  eeprom()[15] = 0;
  eeprom()[29] = 'B';
  eeprom()[30] = '2';
  eeprom()[31] = 0;
  std::string text;
  EXPECT_EQ(board->GetProductNumber(text), 1);
  EXPECT_EQ(text, part);
  EXPECT_EQ(board->GetProductRev(text), 1);
  EXPECT_EQ(text, "B2");
}

TEST_F(AxiI2cTest, EEPromRangesReachByte255AndRefuseWhatPassesTheEnd) {
  for (int i = 0; i < 256; ++i) eeprom()[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> buf(8, 0);
  EXPECT_EQ(board->EEPromRead(250, buf.data(), 6), 1);
  EXPECT_THAT(std::vector<uint8_t>(buf.begin(), buf.begin() + 6), ElementsAre(250, 251, 252, 253, 254, 255));
  const unsigned before = i2c->Transactions();
  const struct {
    unsigned offset;
    unsigned length;
  } refused[] = {{250, 7}, {256, 0 + 1}, {1, 0xFFFFFFFFu}};
  for (const auto& r : refused) {
    EXPECT_EQ(board->EEPromRead(r.offset, buf.data(), r.length), 0) << r.offset << "+" << r.length;
    EXPECT_EQ(board->EEPromWrite(r.offset, buf.data(), r.length), 0) << r.offset << "+" << r.length;
  }
  EXPECT_EQ(i2c->Transactions(), before);
  const uint8_t last = 0x5A;
  EXPECT_EQ(board->EEPromWrite(255, &last, 1), 1);
  EXPECT_EQ(eeprom()[255], 0x5A);
  unsigned offset = 0, size = 0;
  EXPECT_EQ(board->EEPromGetTestArea(offset, size), 1);
  EXPECT_EQ(offset, 112u);
  EXPECT_EQ(size, 16u);
}

TEST_F(AxiI2cTest, FailedByteWriteFailsTheWriteStopsThereAndUnmasksSignals) {
  ASSERT_FALSE(FaultsBlocked());
  bool maskedDuringWrite = false;
  i2c->OnStatusRead([&] { maskedDuringWrite = maskedDuringWrite || FaultsBlocked(); });
  i2c->FailWriteTo(veva::SimI2cCore::kEeprom, 102);
  const uint8_t data[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(board->EEPromWrite(100, data, 5), 0);
  EXPECT_THAT(std::vector<uint8_t>(eeprom().begin() + 100, eeprom().begin() + 105), ElementsAre(1, 2, 0, 0, 0));
  EXPECT_THAT(Log(), testing::Contains("I2C write to device 0x57 offset 0x66 value 0x3 failed\n"));
  EXPECT_TRUE(maskedDuringWrite);
  EXPECT_FALSE(FaultsBlocked());
  // The serial number goes through the same write.
  i2c->FailWriteTo(veva::SimI2cCore::kEeprom, 20);
  EXPECT_EQ(board->SetSerialNumber("ABC1234567890"), 0);
  EXPECT_FALSE(FaultsBlocked());
  // Every byte written waits for the EEPROM's write cycle.
  const uint64_t slept = time.SleptUs();
  EXPECT_EQ(board->EEPromWrite(0, data, 2), 1);
  EXPECT_EQ(time.SleptUs() - slept, 20000u);
}

TEST_F(AxiI2cTest, CpldVersionBootImageAndLinkReset) {
  cpld()[0x08] = 1;
  cpld()[0x09] = 2;
  cpld()[0x0A] = 3;
  cpld()[0x0B] = 4;
  EXPECT_EQ(board->CpldGetVersion(), 0x01020304);
  EXPECT_EQ(board->CpldRead(0x09, 2), 0x0203);
  const unsigned before = i2c->Transactions();
  veva_test::ExpectVevaError([&] { (void)board->CpldRead(0x08, 9); }, kUnit,
                             "maxbytes <= 8 -- Exceeded maximum number of bytes, maxbytes=9");
  EXPECT_EQ(i2c->Transactions(), before);

  for (uint8_t image : {BoardOsprelAxi::kBootDefaultImage, BoardOsprelAxi::kBootBackupImage}) {
    cpld()[0x12] = image;
    EXPECT_EQ(board->BootGetImage(), image);
  }
  board->BootSelectBackupImage();
  EXPECT_EQ(cpld()[0x12], 10);
  EXPECT_THAT(Log(), testing::Contains("CPLD - Setting offset 18 to 10"));
  board->BootSelectDefaultImage();
  EXPECT_EQ(cpld()[0x12], 2);
  i2c->FailWriteTo(veva::SimI2cCore::kCpld, 0x12);
  veva_test::ExpectVevaError([&] { board->BootSelectImage(10); }, kUnit,
                             "Could not write value 0xa to CPLD register 0x12");
  EXPECT_EQ(cpld()[0x12], 2);

  testing::internal::CaptureStdout();
  board->PciResetLink();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(i2c->LinkResets(), 1u);
  EXPECT_EQ(cpld()[0x10], 0x44);
}

TEST_F(AxiI2cTest, EveryByteEntryResetsTheInterfaceFirst) {
  const unsigned before = i2c->EnableToggles();
  (void)board->CpldGetVersion();
  EXPECT_EQ(i2c->EnableToggles(), before + 1);
  (void)board->CpldGetVersion();
  EXPECT_EQ(i2c->EnableToggles(), before + 2);
}

TEST_F(AxiI2cTest, TimeoutAndTransmitErrorReportTheCoreStateOnStandardError) {
  const struct {
    std::function<void()> inject;
    std::string head;
  } cases[] = {
      {[&] { i2c->SetBusyStatusReads(1000); }, "ERROR: I2C transaction timeout\n"},
      {[&] { i2c->FailNextTransactions(1); }, "ERROR: I2C TX transaction error\n"},
  };
  for (const auto& c : cases) {
    c.inject();
    ClearLog();
    testing::internal::CaptureStderr();
    std::string out;
    const std::string what = veva_test::CaptureVevaError([&] { (void)board->CpldGetVersion(); }, &out);
    const std::string err = testing::internal::GetCapturedStderr();
    i2c->SetBusyStatusReads(0);
    EXPECT_THAT(what, testing::EndsWith("Invalid value read from I2C device: dev_addr=0x5f, reg=0x8, maxbytes=4"));
    ASSERT_THAT(err, testing::StartsWith(c.head)) << c.head;
    const std::string state = err.substr(c.head.size());
    EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 5) << state;
    EXPECT_THAT(state, testing::HasSubstr("I2C control register =000"));
    EXPECT_THAT(state, testing::HasSubstr("  irq pending=0, TX in progress="));
    EXPECT_THAT(Log(), testing::Contains(err));
  }
  // 999 busy reads end in time: the transaction goes through.
  i2c->SetBusyStatusReads(999);
  cpld()[0x08] = 7;
  EXPECT_EQ(board->CpldRead(0x08, 1), 7);
}

TEST_F(AxiI2cTest, EachBoardTakesTheLockOfItsOwnCard) {
  auto second = Card(1);
  std::vector<std::pair<bool, bool>> seen;  // lock of instance 0, of instance 1 free to others
  i2c->OnStatusRead([&] { seen.push_back(veva_test::FpgaLocksFreeToOthers()); });
  (void)second->CpldGetVersion();
  (void)second->I2cRead(0x51, 5, 1);
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) {
    EXPECT_TRUE(s.first);
    EXPECT_FALSE(s.second);
  }
}

}  // namespace

// ------------------------------------------------------------ temperature sensor and monitor

namespace {

// Chip status (write 1 to clear) and alarm mask.
class ChipStatusRegion : public veva::SimRegion {
 public:
  uint32_t Read(uint32_t offset) override { return offset == 0 ? status : mask; }
  void Write(uint32_t offset, uint32_t value) override {
    if (offset == 0) {
      status &= ~value;
      cleared.push_back(value);
    } else {
      mask = value;
    }
  }
  uint32_t status = 0;
  uint32_t mask = 0;
  std::vector<uint32_t> cleared;
};

class Lines : public veva::Board::MessageLogger {
 public:
  void Message(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

class AxiMonitorTest : public AxiI2cTest {
 protected:
  void SetUp() override {
    AxiI2cTest::SetUp();
    chip = std::make_shared<ChipStatusRegion>();
    card.AddRegion(BoardOsprelAxi::kRegChipStatus, 8, chip);
  }
  void Xadc(uint32_t reg, uint32_t value) { card.IndirectWrite(BoardOsprelAxi::kXadcBase + 8 * reg, value); }
  std::shared_ptr<ChipStatusRegion> chip;
};

TEST(HwMonitorConversions, CodesAndDegreesTruncateTowardZero) {
  EXPECT_EQ(veva::GetCelcius(0x9D40), 36);
  EXPECT_EQ(veva::GetCelcius(2910u << 4), 84);
  EXPECT_EQ(veva::GetAdcCode(100), 3032);
  EXPECT_EQ(veva::GetAdcCode(85), 2910);
  EXPECT_EQ(veva::GetCelcius(static_cast<uint32_t>(veva::GetAdcCode(85)) << 4), 84);
}

TEST_F(AxiMonitorTest, EnableProgramsTheThresholdsInOrderAndKeepsThem) {
  using W = std::pair<unsigned, uint32_t>;
  Xadc(0x41, 0x0F);
  card.ClearIndirectWrites();
  const uint64_t slept = time.SleptUs();
  board->HwMonitorEnable(75, 85, 100);
  EXPECT_THAT(card.IndirectWrites(),
              ElementsAre(W{0xF0000000, 1}, W{0xF0000608, 0x0F}, W{0xF0000680, 3032u << 4 | 3}, W{0xF0000000, 0},
                          W{0xF0000000, 1}, W{0xF0000608, 0x0D}, W{0xF0000070, 0}, W{0xF0000070, 2910u | 0x10000},
                          W{0xF0000078, static_cast<uint32_t>(veva::GetAdcCode(75))}));
  EXPECT_THAT(chip->cleared, ElementsAre(2u, 1u));
  EXPECT_EQ(time.SleptUs() - slept, 100000u);
  EXPECT_EQ(board->Thresholds().temperature, 75);
  EXPECT_EQ(board->Thresholds().softwareOverTemp, 85);
  EXPECT_EQ(board->Thresholds().hardwareOverTemp, 100);

  // Without thresholds the XADC alarm stays off and nothing kept changes.
  auto fresh = Card(1);
  card.ClearIndirectWrites();
  fresh->HwMonitorEnable(-999, -999, -999);
  EXPECT_THAT(card.IndirectWrites(), ElementsAre(W{0xF0000000, 1}, W{0xF0000608, 0x0F}, W{0xF0000070, 0}));
  EXPECT_EQ(fresh->Thresholds().hardwareOverTemp, -999);
}

TEST_F(AxiMonitorTest, AlarmChecksReportMaskAndGrade) {
  Xadc(0x00, 0x9D40);
  Xadc(0x20, 2910u << 4);
  Xadc(0x24, 0x9D40);
  board->HwMonitorEnable(-999, 85, 100);
  const struct {
    uint32_t status;
    int result;
    std::vector<std::string> lines;
    uint32_t masked;
  } cases[] = {
      {0x80000002, 3,
       {"FATAL: Zyrtan Processor hardware over temperature alarm has been triggered -- temp threshold: 100 "
        "(Chip status: 0x80000002)",
        "Current Zyrtan Processor temp: 36, Max temp: 84, Min temp: 36"},
       0},
      {0x80000084, 4, {"Board SPD over temperature alarm has been triggered", "Fan 0 alarm has been triggered"}, 0x84},
      {0x80000210, 1,
       {"FATAL: Power 0 alarm has been triggered (Chip status: 0x80000210)",
        "FATAL: SI5338 alarm has been triggered (Chip status: 0x80000210)"},
       0},
      {0x80000400, 1,
       {"FATAL: A chip status alarm has been set that is not handled by vardex_mond (Chip status: 0x80000400)"}, 0},
      {0x00000001, 0,
       {"WARNING: Zyrtan Processor software over temperature alarm has been triggered -- temp threshold: 85 "
        "(Chip status: 0x00000001)",
        "Current Zyrtan Processor temp: 36, Max temp: 84, Min temp: 36"},
       0},
  };
  for (const auto& c : cases) {
    chip->status = c.status;
    chip->mask = 0;
    Lines logger;
    EXPECT_EQ(board->HwMonitorCheckAlarms(&logger), c.result) << std::hex << c.status;
    EXPECT_EQ(logger.lines, c.lines) << std::hex << c.status;
    EXPECT_EQ(chip->mask, c.masked) << std::hex << c.status;
  }
}

TEST_F(AxiMonitorTest, UnknownOrZeroThresholdIsLeftOutOfTheReport) {
  // -999: neither the phrase nor the temperature lines; 0: no phrase.
  chip->status = 0x80000002;
  Lines none;
  EXPECT_EQ(board->HwMonitorCheckAlarms(&none), 3);
  EXPECT_THAT(none.lines, ElementsAre("FATAL: Zyrtan Processor hardware over temperature alarm has been triggered "
                                      "(Chip status: 0x80000002)"));
  board->HwMonitorEnable(-999, -999, 0);
  chip->status = 0x80000002;
  Lines zero;
  EXPECT_EQ(board->HwMonitorCheckAlarms(&zero), 3);
  ASSERT_EQ(zero.lines.size(), 2u);
  EXPECT_EQ(zero.lines[0],
            "FATAL: Zyrtan Processor hardware over temperature alarm has been triggered (Chip status: 0x80000002)");
}

TEST_F(AxiMonitorTest, ClearingWaitsUntilTheTemperatureIsBelowTheSoftwareThreshold) {
  chip->status = 1;
  card.IndirectWrite(0xF0000008, 1u << 16);
  EXPECT_EQ(board->HwMonitorClearAlarm(), 0);
  EXPECT_EQ(chip->status, 1u);
  card.IndirectWrite(0xF0000008, 0);
  EXPECT_EQ(board->HwMonitorClearAlarm(), 1);
  EXPECT_EQ(chip->status, 0u);
}

TEST_F(AxiMonitorTest, SensorReadsAndTheirRefusals) {
  Xadc(0x00, 0x9D40);
  Xadc(0x20, 2910u << 4);
  Xadc(0x24, 0x9000);
  EXPECT_EQ(board->SensorRead(0), 36);
  int cur = -1, min = -1, max = -1;
  board->SensorReadSet(0, cur, min, max);
  EXPECT_EQ(cur, 36);
  EXPECT_EQ(max, 84);
  EXPECT_EQ(min, veva::GetCelcius(0x9000));
  cur = min = max = -1;
  veva_test::ExpectVevaError([&] { board->SensorReadSet(1, cur, min, max); }, kUnit, "Sensor 1 not supported");
  EXPECT_EQ(cur, -1);
  veva_test::ExpectVevaError([&] { (void)board->SensorRead(2); }, kUnit, "Sensor 2 not supported");
  EXPECT_EQ(board->XAdcRead(0x24), 0x9000u);
  veva_test::ExpectVevaError([&] { board->SensorEnable(1); }, kUnit, "Sensor 1 not supported");
  board->HwMonitorDisable();
  EXPECT_EQ(card.IndirectRead(BoardOsprelAxi::kXadcCsrBase), 0u);
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(board->HwMonitorGetThresholds(a, b, c), 1);
  EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({75, 85, 100}));
}

TEST_F(AxiMonitorTest, ModuleSizeComesFromTheSpdByte) {
  for (const auto& [byte5, size] : std::vector<std::pair<uint8_t, uint64_t>>{{0x01, 8}, {0x02, 16}, {0x03, 8}}) {
    i2c->Device(veva::SimI2cCore::kSpd)[5] = byte5;
    EXPECT_EQ(board->EmbeddedMemoryGetModuleSize(), size) << int(byte5);
  }
}

}  // namespace

// ------------------------------------------------------------ PCI remove and rescan

namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(AxiBoardTest, RemoveThenRescanReopensTheDeviceAfterTwoSecondsOfLayerTime) {
  const auto& paths = veva::PlatformPaths::Instance();
  const std::string dir = paths.PciDeviceDir(0, 3, 0, 0);
  Put(dir.substr(root().size()) + "/remove", "");
  Put(paths.PciRescanFile().substr(root().size()), "");
  auto board = Mapped();
  const uint64_t size = board->BarSize();
  std::string message;
  ASSERT_TRUE(board->PciRemove(message)) << message;
  EXPECT_FALSE(board->IsOpen());
  EXPECT_EQ(Contents(dir + "/remove"), "1\n");
  // Removing a closed board only writes the file again.
  ASSERT_TRUE(board->PciRemove(message)) << message;

  const uint64_t slept = time.SleptUs();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(board->PciRescan(message)) << message;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  reload driver..\n");
  EXPECT_EQ(Contents(paths.PciRescanFile()), "1\n");
  EXPECT_EQ(time.SleptUs() - slept, 2000000u);
  EXPECT_TRUE(board->IsOpen());
  EXPECT_EQ(board->BarSize(), size);
}

TEST_F(AxiBoardTest, SysfsFilesReadHexAndReportWhatFailed) {
  const std::string dir = veva::PlatformPaths::Instance().PciDeviceDir(0, 3, 0, 0);
  auto board = Mapped();
  std::string error;
  for (const char* text : {"0x1234\n", "1234\n"}) {
    Put(dir.substr(root().size()) + "/vendor", text);
    uint32_t value = 0;
    ASSERT_TRUE(board->ReadPciSysFile("vendor", value, error)) << error;
    EXPECT_EQ(value, 0x1234u) << text;
  }
  uint32_t value = 0;
  EXPECT_FALSE(board->ReadPciSysFile("missing", value, error));
  EXPECT_EQ(error, "Failed to open " + dir + "/missing: No such file or directory");
  EXPECT_FALSE(board->WritePciSysFile("nodir/remove", 1, error));
  EXPECT_THAT(error, testing::StartsWith("Failed to open " + dir + "/nodir/remove: "));
  // A rescan file that cannot be written gives the bare system text.
  ASSERT_EQ(::mkdir(veva::PlatformPaths::Instance().PciRescanFile().c_str(), 0700), 0);
  std::string message;
  EXPECT_FALSE(board->PciRescan(message));
  EXPECT_EQ(message, "Is a directory");
}

}  // namespace

// ------------------------------------------------------------ configuration flash

namespace {

// The card's NOR flash controller, counting every access.
class CountedNor : public veva::SimRegion {
 public:
  CountedNor() : nor(std::make_shared<veva::SimNorFlash>(4)) {}
  uint32_t Read(uint32_t offset) override {
    ++accesses;
    return nor->Read(offset);
  }
  void Write(uint32_t offset, uint32_t value) override {
    ++accesses;
    nor->Write(offset, value);
  }
  std::shared_ptr<veva::SimNorFlash> nor;
  unsigned accesses = 0;
};

class AxiFlashTest : public AxiBoardTest {
 protected:
  void SetUp() override {
    AxiBoardTest::SetUp();
    flash = std::make_shared<CountedNor>();
    card.AddRegion(veva::SimNorFlash::kBase, veva::SimNorFlash::kSize, flash);
    board = Card();
  }
  // An MCS image of `bytes` bytes (i * 7 + 3), 16 bytes a record.
  std::string Image(size_t bytes) { return veva_test::WriteMcsImage(root() + "/image.mcs", bytes); }
  std::shared_ptr<CountedNor> flash;
  std::unique_ptr<CardBoard> board;
};

TEST_F(AxiFlashTest, FirstConfigurationHoldsUntilClose) {
  const std::string image = Image(1024);
  const std::string first = root() + "/first.csh";
  const std::string second = root() + "/second.csh";
  EXPECT_EQ(board->FlashParamConfig(-1, 0, false, first), 0);
  EXPECT_EQ(board->FlashParamConfig(-1, 0, false, second), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->FlashProgram(image), 0);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(board->FlashClose(), 0);
  EXPECT_FALSE(board->HasFlashProgrammer());
  EXPECT_GT(Contents(first).size(), 0u);
  EXPECT_FALSE(std::ifstream(second).good());
  EXPECT_EQ(flash->nor->Contents(0, 4)[0], 3);
}

TEST_F(AxiFlashTest, ProgramWithoutConfigurationWritesNoTranscriptAndValidationMismatchFails) {
  const std::string image = Image(1024);
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->FlashProgram(image), 0);
  EXPECT_EQ(board->FlashValidate(image), 0);
  EXPECT_EQ(board->FlashClose(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(root()))
    if (entry.path().extension() == ".csh") files.push_back(entry.path());
  EXPECT_TRUE(files.empty());
  // Another image of the same size reads back different words.
  const std::string changed = veva_test::WriteMcsImage(root() + "/changed.mcs", 1024, 0xFF);
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->FlashValidate(changed), -1);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(board->FlashClose(), 0);
}

TEST_F(AxiFlashTest, CloseWithoutProgrammerTouchesNoRegister) {
  EXPECT_EQ(board->FlashClose(), 0);
  EXPECT_EQ(flash->accesses, 0u);
}

}  // namespace

// ------------------------------------------------------------ card memory

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// A classic four-stream image whose stream 0 offers memory, on a card of
// 64 GiB (reference region: the first 32 GiB), with the board registered
// and the card's memory engine on stream 0. DMA buffers are host memory.
class AxiMemoryTest : public AxiEngineImageTest {
 protected:
  void SetUp() override {
    AxiEngineImageTest::SetUp();
    i2c = std::make_shared<veva::SimI2cCore>();
    card.AddIndirectRegion(veva::SimI2cCore::kBase, veva::SimI2cCore::kSize, i2c);
    card.SetWord(0x8044, 4);
    card.SetCardMemorySize(64 * kGiB);
    card.SetEngine(0, veva::SimCard::Engine::kMemory);
    card.SetHostMemory(&veva::HostBufferObjectMemory);
    Register(::getpid());
    (void)veva::DmaPool::Instance(&m_device);
    board = new CardBoard(0, kHardware, &id, card);
    board->SetArch(21);
    ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(board));
    config.txBufferSize = 0x100000;
    config.txNumBuffers = 4;
    config.rxBufferSize = 4096;
    config.rxNumBuffers = 4;
    veva_axi_test::KeepUpWithThePoller(time);
  }
  void TearDown() override {
    EXPECT_EQ(veva::HostBufferObjectsLive(), 0u) << "DMA buffers still held";
    veva::DmaPool::Shutdown();
    AxiEngineImageTest::TearDown();
  }
  void Open() {
    testing::internal::CaptureStdout();
    board->EmbeddedMemoryInit(config, 0);
    (void)testing::internal::GetCapturedStdout();
  }
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
  }

  std::shared_ptr<veva::SimI2cCore> i2c;
  CardBoard* board = nullptr;
  veva::rxtx_config_t config;

 private:
  int m_device = 0;
};

TEST_F(AxiMemoryTest, WritesAndReadsInPiecesLeaveTheCardMemoryEqualToTheData) {
  Open();
  veva::Connection* conn = board->GetMemoryConnection();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->GetVstreamId(), 0);
  EXPECT_EQ(conn->AfuId(), 8);
  EXPECT_EQ(board->EmbeddedMemoryGetSize(), 64 * kGiB);
  const uint64_t at = 40 * kGiB + 3;
  std::vector<uint8_t> data = Pattern(0x100001, 1);
  board->EmbeddedMemoryWriteData(data.data(), at, data.size());
  EXPECT_EQ(card.CardMemory(at, data.size()), data);
  EXPECT_EQ(board->MemBytesWritten(), 0x100000u + 8) << "the 1-byte piece goes as an 8-byte packet";
  EXPECT_EQ(board->MemPackets(), 2u);
  std::vector<uint8_t> back(data.size(), 0);
  board->EmbeddedMemoryReadData(back.data(), at, back.size());
  EXPECT_EQ(back, data);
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
  constexpr uint64_t kFromCard = 1ull << 60;
  constexpr uint64_t kEndOfJob = 1ull << 61;
  std::vector<std::pair<uint32_t, bool>> reads;  // size, last-piece flag
  for (const auto& m : card.MemoryCommands()) {
    if ((m.flags & kFromCard) != 0) reads.emplace_back(m.size, (m.flags & kEndOfJob) != 0);
  }
  EXPECT_THAT(reads, ElementsAre(std::pair<uint32_t, bool>{0x100000, false}, std::pair<uint32_t, bool>{1, true}));
  EXPECT_EQ(card.ReadJobFaults(), 0u);
  board->EmbeddedMemoryClose();
}

TEST_F(AxiMemoryTest, WritesAreCutToTheSendBufferSize) {
  config.txBufferSize = 4096;
  Open();
  const uint64_t at = 40 * kGiB;
  const std::vector<uint8_t> data = Pattern(0x10000, 5);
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
  board->EmbeddedMemoryReadData(byte, end - 4, 4);  // the last bytes are in range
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
  ClearLog();
  uint8_t data[16] = {1, 2, 3};
  board->EmbeddedMemoryWriteData(data, 0x1000, sizeof data);
  board->EmbeddedMemoryWriteData(data, 0x1000, sizeof data);
  board->EmbeddedMemoryWriteData(data, 40 * kGiB, sizeof data);
  EXPECT_THAT(LogStartingWith("VEVA: mark"),
              ElementsAre("VEVA: mark reference corruption because write to address 0x1000 for 16 bytes overlaps "
                          "with reference at 0x0-800000000"));
  EXPECT_TRUE(board->EmbeddedMemoryIsCorrupted());
  board->EmbeddedMemoryClose();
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
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryInit(config, 0); }, kUnit,
                             "Opening memory connection on stream 0 failed");
  EXPECT_EQ(board->GetMemoryConnection(), nullptr);
  EXPECT_EQ(card.Read(0x8160), 0u) << "the engines stay in reset";
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

}  // namespace

namespace {

TEST_F(AxiMemoryTest, MultiThreadedWriteLeavesTheCardMemoryEqualToTheData) {
  uint8_t none[1] = {};
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryWriteDataMultiThreaded(none, 0, 1); }, kUnit,
                             "m_memConn -- Memory Connection is not set");
  Open();
  for (const uint64_t size : {uint64_t{3 * 0x100000 + 5}, uint64_t{0x100001}, uint64_t{3}}) {
    const uint64_t at = 48 * kGiB + size;
    std::vector<uint8_t> data = Pattern(size, static_cast<uint8_t>(size));
    board->EmbeddedMemoryWriteDataMultiThreaded(data.data(), at, data.size());
    EXPECT_EQ(card.CardMemory(at, data.size()), data) << size;
  }
  EXPECT_EQ(board->MemBytesWritten(), 0u) << "the multi-threaded write keeps the counters";
  veva_test::ExpectVevaError([&] { board->EmbeddedMemoryWriteDataMultiThreaded(none, 64 * kGiB, 1); }, kUnit,
                             "Card memory range 0x1000000000 + 1 bytes exceeds the card memory of 68719476736 bytes");
  board->EmbeddedMemoryClose();
}

}  // namespace

namespace {

TEST_F(AxiMemoryTest, ControllerSetUpRunsInHardwareModeWithSixteenGibModulesOnly) {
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
  auto memc = veva::InstallMemoryControllers(slow, 2, 3);
  auto late = std::make_unique<CardBoard>(1, kHardware, &id, slow);
  testing::internal::CaptureStdout();
  late->EmbeddedMemoryWaitForMemc();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: MEMCs calibrated in 300ms\n");
  veva::SimCard never;
  auto stuck = veva::InstallMemoryControllers(never, 2);
  stuck.calibration->NeverCalibrate(1);
  auto bad = std::make_unique<CardBoard>(2, kHardware, &id, never);
  const std::string printed = veva_test::ExpectVevaError([&] { bad->EmbeddedMemoryWaitForMemc(); }, kUnit,
                                                         "MEMC calibration not complete after 3000ms with status 00000001");
  EXPECT_EQ(printed, "         FPGA hardware may be in a bad state\n"
                     "         If the problem persists, please contact Orbrey support\n");
}

TEST_F(AxiMemoryTest, AControllerCountOutsideOneToThirtyOneIsRefused) {
  for (const uint32_t count : {0u, 32u, 0xFFFFFFFFu}) {
    card.SetWord(0x800C, count);
    veva_test::ExpectVevaError([&] { board->EmbeddedMemoryWaitForMemc(); }, kUnit,
                               "Memory controller count " + std::to_string(count) + " is outside 1-31");
  }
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
    EXPECT_EQ(memc.engines[0]->singleRuns[0], static_cast<uint32_t>(c.expected) << 12 | 1u << 4 | 4u << 7);
  }
  memc.engines[0]->ErrorsInSingleRun(1, 3);
  memc.engines[0]->singleRuns.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(board->EmbeddedMemorySelfTest(veva::selftest_params_t{}), -1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("  3 ERRORS\n"));
}

}  // namespace

// ------------------------------------------------------------ boot images and debug aids

namespace {

TEST_F(AxiI2cTest, BackupImageIsToldByTheCpldAndBothBootImagesAreSelectedByName) {
  board->SetImage(5);
  cpld()[0x12] = 2;
  EXPECT_FALSE(board->ConfigBackupImageLoaded());
  EXPECT_EQ(board->PartialReconfigGetImage(), 5u);
  cpld()[0x12] = 10;
  ClearLog();
  EXPECT_TRUE(board->ConfigBackupImageLoaded());
  EXPECT_EQ(board->PartialReconfigGetImage(), 0u);
  EXPECT_EQ(LogStartingWith("WARNING"), std::vector<std::string>{"WARNING - backup image is loaded!!"});
  EXPECT_EQ(board->GetConnectCount(), 0) << "the connection taken for the read is given back";
  board->BootSelectDefaultImage();
  EXPECT_EQ(cpld()[0x12], 2);
  board->BootSelectBackupImage();
  EXPECT_EQ(cpld()[0x12], 10);
}

TEST_F(AxiBoardTest, DriverVersionComesFromThePoolFolder) {
  auto board = Card();
  std::string text;
  const std::string dir = veva::PlatformPaths::Instance().DriverPoolDir(0);
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/version") << "2.7.1\n";
  EXPECT_EQ(board->GetDmaDriverVersion(text), 1);
  EXPECT_EQ(text, "2.7.1");
  std::filesystem::remove(dir + "/version");
  text = "unset";
  EXPECT_EQ(board->GetDmaDriverVersion(text), 0);
  EXPECT_EQ(text, "unset");
  EXPECT_EQ(board->GetDmaDriverName(text), 1);
  EXPECT_EQ(text, "vardex_drv");
}

// The pool table keeps the first pool of an index, so a pool the driver
// filled with fewer buffers than the board wants is the one the board gets.
TEST_F(AxiBoardTest, APoolWithTooFewBuffersIsWarnedAbout) {
  struct Case {
    int instance;
    uint32_t buffers;
    uint32_t wanted;
    bool warned;
  };
  const std::vector<Case> cases = {{0, 3, 400, true}, {0, 400, 400, false}, {2, 199, 200, true}, {2, 200, 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "instance " << c.instance << ", " << c.buffers << " buffers");
    veva_test::FakeDmaHost host;
    veva_test::FakeSlotRegistry registry;
    veva::SetDmaHostForTesting(&host);
    veva::SetDmaSlotRegistry(&registry);
    const std::string dir = veva::PlatformPaths::Instance().DriverPoolDir(static_cast<unsigned>(c.instance));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/bufnr") << c.buffers << "\n";
    std::ofstream(dir + "/bufsize") << "4096\n";
    std::ofstream(dir + "/bufinfo");
    host.InstallDriverBuffers(c.buffers, 4096);
    veva::DmaPool* made = veva::DmaPool::Instance(c.instance, veva_test::FakeDmaHost::kDriverFd);
    ASSERT_EQ(made->GetNumBuffers(), c.buffers);
    auto board = Card(c.instance);
    testing::internal::CaptureStdout();
    EXPECT_EQ(board->GetDmaPool(), made);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string n = std::to_string(c.wanted);
    const std::string expected =
        "Warning: pool #" + std::to_string(c.instance) + " has " + std::to_string(c.buffers) +
        " buffers, was expecting at least " + n + "\n" +
        "  Try running commands manually:\n"
        "    $ echo 1 | sudo tee /proc/sys/vm/compact_memory\n"
        "    $ echo " + n + " | sudo tee " + dir + "/bufnr\n" +
        "    " + n + "\n" +
        "    cat " + dir + "/bufnr\n" +
        "    " + n + "\n" +
        "  If not outputing " + n + ", consider restarting the server or instance\n\n";
    EXPECT_EQ(out, c.warned ? expected : "");
    board.reset();
    testing::internal::CaptureStdout();
    veva::DmaPool::Shutdown();
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.LiveMappings(), 0u);
    veva::SetDmaSlotRegistry(nullptr);
    veva::SetDmaHostForTesting(nullptr);
  }
}

TEST_F(AxiBoardTest, RegisterPrintoutsReadEachRegisterInTurn) {
  auto board = Card();
  pr().control = 0x1234;
  testing::internal::CaptureStdout();
  board->printPRRegs();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Reg : 0x00009000 : 0x1234\nReg : 0x00009004 : 0x90\nReg : 0x0000900c : 0xc0de000c\n"
            "Reg : 0x00009018 : 0xc0de0018\nReg : 0x0000901c : 0xc0de001c\n");
  card.IndirectWrite(0x10000040, 0x5A);
  (void)board->PciIndirectRead(0x10000040, false);
  board->PciBarWrite(0xF004, 0xABC);
  testing::internal::CaptureStdout();
  board->printIndirectCtrlRegs();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::HasSubstr("Reg : 0x0000f004 : 0x00000abc\n"));
  EXPECT_THAT(out, testing::HasSubstr("Reg : 0x0000f00c : 0x0000005a\n"));
  EXPECT_THAT(out, testing::MatchesRegex("(Reg : 0x0000f0[01][0-9a-f] : 0x[0-9a-f]{8}\n){5}"));
  // A software queue block: eight rows of eight words.
  veva::axiqueue_t queue{};
  for (uint32_t i = 0; i < 64; ++i) queue.regs[i] = i * 0x01010101u;
  testing::internal::CaptureStdout();
  board->DebugDumpRegisters(&queue);
  const std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_THAT(dump, testing::StartsWith(" | 00000000 01010101 02020202 03030303 04040404 05050505 06060606 07070707\n"
                                        " | 08080808 09090909"));
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 9);
  EXPECT_THAT(dump, testing::EndsWith(" 3f3f3f3f\n\n"));
}

TEST_F(AxiEngineImageTest, RouteStreamAttachesToTheStreamItRouted) {
  MapperImage();
  Register(::getpid());
  auto* board = new CardBoard(0, kHardware, &id, card);
  board->SetVersionText("05.021.624");
  ASSERT_TRUE(veva::BoardManager::Instance()->AddBoard(board));
  (void)board->ConfigDetectAfu(-1);
  std::vector<int> attached;
  board->attach = [&](int afu, int stream, const veva::rxtx_config_t& config) -> veva::Connection* {
    attached.push_back(stream);
    return new veva::SimConnection(afu, stream, config);
  };
  veva::rxtx_config_t config;
  EXPECT_EQ(board->RouteStream(0, config, false), nullptr) << "routed only";
  veva::Connection* conn = board->RouteStream(0, config, true);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(attached, std::vector<int>{1});
  EXPECT_EQ(conn->GetVstreamId(), 1);
  EXPECT_EQ(Route(1), 0x01u);
  EXPECT_EQ(board->GetAttachedCount(), 1);
  EXPECT_EQ(board->RouteStream(0, config, true), nullptr) << "no mapper engine left";
  veva::Board::Detach(conn);
  EXPECT_EQ(board->GetAttachedCount(), 0);
}

}  // namespace
