// The NWL board's operations on the card's I2C bus, in hardware mode over
// the stand-in kernel module and the card's I2C core (identity EEPROM,
// CPLD, memory-module SPD), and in software mode over the software
// driver's register map: card memory set-up and addressable mode, the
// identity EEPROM and texts, CPLD and boot image, link reset, chip id.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veva/connection/veva_packet.h"
#include "veva/nwl/fake_module/fake_dma_module.h"
#include "veva/nwl/i2c_driver.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/sim_board/sim_i2c.h"
#include "veva/veva_osprelnwl/veva_osprelnwl_board.h"
#include "veva/veva_registry_support.h"
#include "veva/veva_test_support.h"
#include "veva/veva_time.h"

namespace {

using veva::BoardOsprelNwl;
using veva::SimI2cCore;
using veva_test::ExpectVevaError;
using Writes = std::vector<std::pair<unsigned, uint32_t>>;

const std::string kBoardUnit = "src/host/veva/veva_osprelnwl/veva_osprelnwl_board";
const std::string kMgrUnit = "src/host/veva/nwl/register_mgr";
const std::string kI2cUnit = "src/host/veva/nwl/i2c_driver";
constexpr int kSoftware = 0x20;
constexpr int kHardware = 0x10;

// The board with what the base keeps to itself in reach.
class ProbedBoard : public BoardOsprelNwl {
 public:
  using BoardOsprelNwl::BoardOsprelNwl;
  [[nodiscard]] uint32_t CurrentImage() const { return m_currentImage; }
  void SetCurrentImage(uint32_t image) { m_currentImage = image; }
  void DropFeatures(uint32_t mask) { m_features &= ~mask; }
};

class NwlI2cTest : public veva_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    veva::Dma::ResetGlobals();
    veva::ResetDmaDriverForTesting();
    veva::ResetMockDriverForTesting();
    veva::I2CDriver::ResetInitForTesting();
    module = std::make_unique<veva::FakeDmaModule>();
    std::vector<uint64_t> caps(64, 0);
    caps[0] = 0x31;  // send, addressable
    caps[1] = 0x13;  // receive
    module->AddCard(0, caps);
    i2c = std::make_shared<SimI2cCore>();
    card().AddIndirectRegion(SimI2cCore::kBase, SimI2cCore::kSize, i2c);
  }
  void TearDown() override {
    board.reset();
    module.reset();
    veva::I2CDriver::ResetInitForTesting();
    veva::ResetMockDriverForTesting();
    veva::ResetDmaDriverForTesting();
    veva::Dma::ResetGlobals();
    RegistryTest::TearDown();
  }
  ProbedBoard& Open(int mode) {
    board = std::make_unique<ProbedBoard>(0, mode, nullptr);
    board->Connect();
    ClearLog();
    return *board;
  }
  veva::SimCard& card() { return module->Decoder(0); }
  std::array<uint8_t, 256>& eeprom() { return i2c->Device(SimI2cCore::kEeprom); }
  std::array<uint8_t, 256>& cpld() { return i2c->Device(SimI2cCore::kCpld); }
  std::array<uint8_t, 256>& spd() { return i2c->Device(SimI2cCore::kSpd); }
  // Indirect writes to the memory controllers.
  Writes ControllerWrites() {
    Writes w;
    for (const auto& [address, value] : card().IndirectWrites())
      if ((address & 0xF0000000u) == 0x20000000u) w.emplace_back(address, value);
    return w;
  }
  bool Logged(const std::string& line) {
    for (const auto& l : Log())
      if (l == line) return true;
    return false;
  }

  veva::ScopedFakeLayerTime time;
  std::unique_ptr<veva::FakeDmaModule> module;
  std::shared_ptr<SimI2cCore> i2c;
  std::unique_ptr<ProbedBoard> board;
};

// ------------------------------------------------------------ card memory set-up

TEST_F(NwlI2cTest, MemorySetUpFollowsTheModuleSizeAndTheClusterCount) {
  ProbedBoard& b = Open(kHardware);
  veva::RegisterMgr& mgr = *b.GetRegisterMgr();
  Writes two;
  for (uint32_t c = 0; c < 2; ++c) {
    const unsigned base = 0x20000000u | c << 24;
    for (const auto& w : Writes{{base + 4, 1}, {base, 0}, {base + 8, 11}, {base, 1}, {base + 4, 0}})
      two.push_back(w);
  }
  const struct {
    uint8_t spdByte5;
    uint32_t clusters;
    uint32_t result;
    uint32_t maskHigh;
    Writes controllers;
  } cases[] = {
      {0x01, 2, 8, 0, {}},      // the small module: nothing written
      {0x02, 0, 16, 0xF, {}},   // no cluster: the mask only
      {0x02, 2, 16, 0xF, two},  // five writes per controller
  };
  for (const auto& c : cases) {
    spd()[5] = c.spdByte5;
    card().SetWord(0x8008, c.clusters);
    card().SetWord(0x810C, 0);
    card().ClearIndirectWrites();
    EXPECT_EQ(mgr.ConfigureMemory(), c.result) << int(c.spdByte5) << "/" << c.clusters;
    EXPECT_EQ(card().Read(0x810C), c.maskHigh);
    EXPECT_EQ(ControllerWrites(), c.controllers);
    EXPECT_EQ(b.EmbeddedMemoryGetModuleSize(), c.result);
  }
  // A mask that does not hold stops before any controller is written.
  spd()[5] = 0x02;
  card().SetWord(0x810C, 0);
  card().SetReadOnlyBits(0x810C, 0x8);
  card().ClearIndirectWrites();
  ExpectVevaError([&] { (void)mgr.ConfigureMemory(); }, kMgrUnit, " line 130 -- Could not write mask 810c");
  EXPECT_EQ(card().Read(0x810C), 0x7u);
  EXPECT_EQ(ControllerWrites(), Writes{});
}

TEST_F(NwlI2cTest, EmbeddedMemoryInitSetsUpTheMemoryThenTheAddressedMode) {
  ProbedBoard& b = Open(kHardware);
  spd()[5] = 0x02;
  card().SetWord(0x8008, 1);
  card().ClearIndirectWrites();
  b.EmbeddedMemoryInit(veva::rxtx_config_t{}, 0);
  EXPECT_EQ(ControllerWrites().size(), 5u);
  EXPECT_EQ(card().Read(0x8110), 1u);
  EXPECT_TRUE(Logged("Enabling addressable mode - setting register 0x8110 to 0x1"));
  // Receive engine 0 of the card is the module's engine 1.
  EXPECT_EQ(module->PacketMode(0, 1), veva::kPacketModeAddressable);
}

TEST_F(NwlI2cTest, SoftwareModeSetsUpNoMemoryAndHasNoBus) {
  ProbedBoard& b = Open(kSoftware);
  veva::RegisterMgr& mgr = *b.GetRegisterMgr();
  ASSERT_TRUE(b.GetDma()->IsMockDriver());
  EXPECT_EQ(mgr.ConfigureMemory(), 0u);
  EXPECT_EQ(b.PciBarRead(0x810C), 0u);
  b.EmbeddedMemoryInit(veva::rxtx_config_t{}, 0);
  EXPECT_EQ(b.PciBarRead(0x8110), 1u);
  // The software driver's register map reads a window command back as its
  // status, so a bus transaction meets the window's error bit.
  ExpectVevaError([&] { (void)b.EmbeddedMemoryGetModuleSize(); }, kMgrUnit,
                  " line 834 -- Indirect control register has an error -- register 0xf000 = 0x70034002");
  EXPECT_EQ(i2c->Transactions(), 0u);
}

}  // namespace
