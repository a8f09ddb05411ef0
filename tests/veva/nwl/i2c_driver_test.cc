// The NWL card's I2C driver over a register manager whose indirect window
// reaches the card through the stand-in kernel module: the once-per-process
// interface reset, byte reads and writes of the bus devices, the failure
// reports and texts, the bus lock of the manager's own card and the write
// cycle; the lock the manager's own window calls (sensors, memory
// controllers, mapper counters) hold on each of two cards.
#include "veva/nwl/i2c_driver.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "veva/nwl/dma.h"
#include "veva/nwl/fake_module/fake_dma_module.h"
#include "veva/nwl/register_mgr.h"
#include "veva/sim_board/sim_i2c.h"
#include "veva/veva_registry_support.h"
#include "veva/veva_test_support.h"
#include "veva/core/veva_time.h"

namespace {

using veva::I2CDriver;
using veva::SimI2cCore;
const std::string kUnit = "src/host/veva/nwl/i2c_driver";

class I2CDriverTest : public veva_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    locks = std::make_unique<veva_test::ScopedUniqueFpgaLocks>();
    veva::Dma::ResetGlobals();
    veva::ResetDmaDriverForTesting();
    I2CDriver::ResetInitForTesting();
    module = std::make_unique<veva::FakeDmaModule>();
    i2c = AddCard(0, dma, mgr);
    ClearLog();
  }
  void TearDown() override {
    mgr.reset();
    dma.reset();
    secondMgr.reset();
    secondDma.reset();
    module.reset();
    I2CDriver::ResetInitForTesting();
    veva::ResetDmaDriverForTesting();
    veva::Dma::ResetGlobals();
    locks.reset();
    RegistryTest::TearDown();
  }
  // Probed by the lock tests: no other test program may hold these names.
  std::unique_ptr<veva_test::ScopedUniqueFpgaLocks> locks;

  // A card of the module with its I2C core, connected, and its manager.
  std::shared_ptr<SimI2cCore> AddCard(unsigned instance, std::unique_ptr<veva::Dma>& cardDma,
                                      std::unique_ptr<veva::RegisterMgr>& cardMgr) {
    std::vector<uint64_t> caps(64, 0);
    caps[0] = 0x31;
    caps[1] = 0x13;
    module->AddCard(instance, caps);
    auto core = std::make_shared<SimI2cCore>();
    module->Decoder(instance).AddIndirectRegion(SimI2cCore::kBase, SimI2cCore::kSize, core);
    cardDma = std::make_unique<veva::Dma>(static_cast<int32_t>(instance), 0x10);
    cardDma->Connect();
    cardMgr = std::make_unique<veva::RegisterMgr>(cardDma.get());
    return core;
  }
  // At every status read of `core`: whether the FpgaLocks of instances 0 and
  // 1 were free to another thread.
  static void ProbeLocks(SimI2cCore& core, std::vector<std::pair<bool, bool>>& seen) {
    core.OnStatusRead([&seen] { seen.push_back(veva_test::FpgaLocksFreeToOthers()); });
  }
  std::array<uint8_t, 256>& cpld() { return i2c->Device(SimI2cCore::kCpld); }
  std::array<uint8_t, 256>& eeprom() { return i2c->Device(SimI2cCore::kEeprom); }

  veva::ScopedFakeLayerTime time;
  std::unique_ptr<veva::FakeDmaModule> module;
  std::shared_ptr<SimI2cCore> i2c;
  std::unique_ptr<veva::Dma> dma;
  std::unique_ptr<veva::RegisterMgr> mgr;
  std::unique_ptr<veva::Dma> secondDma;
  std::unique_ptr<veva::RegisterMgr> secondMgr;
};

TEST_F(I2CDriverTest, TheInterfaceIsResetOncePerProcessAndReadsGoOverTheWindow) {
  for (int i = 0; i < 4; ++i) cpld()[8 + i] = static_cast<uint8_t>(i + 1);
  cpld()[0xFE] = 0xA1;
  cpld()[0xFF] = 0xA2;
  cpld()[0x00] = 0xA3;
  cpld()[0x01] = 0xA4;
  EXPECT_FALSE(I2CDriver::InitDone());
  {
    I2CDriver first(mgr.get(), false);
    EXPECT_EQ(first.SlaveReadBytes(SimI2cCore::kCpld, 8, 4u), 0x01020304u);
    EXPECT_EQ(i2c->EnableToggles(), 1u);
    EXPECT_TRUE(I2CDriver::InitDone());
    // Register offsets wrap at 8 bits.
    EXPECT_EQ(first.SlaveReadBytes(SimI2cCore::kCpld, 0xFE, 4u), 0xA1A2A3A4u);
  }
  // A later driver object of the same process does not reset again.
  I2CDriver second(mgr.get(), false);
  uint8_t buffer[3] = {};
  EXPECT_EQ(second.SlaveReadBytes(SimI2cCore::kCpld, 9, buffer, 3), 3u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), std::vector<uint8_t>({2, 3, 4}));
  EXPECT_TRUE(second.SlaveWriteByte(SimI2cCore::kCpld, 0x10, 0x44));
  EXPECT_EQ(i2c->EnableToggles(), 1u);
  EXPECT_EQ(i2c->LinkResets(), 1u);
  // Nothing on the bus for empty requests; more than 8 bytes is refused first.
  const unsigned before = i2c->Transactions();
  EXPECT_EQ(second.SlaveReadBytes(SimI2cCore::kCpld, 8, 0u), 0u);
  EXPECT_EQ(second.SlaveReadBytes(SimI2cCore::kCpld, 8, buffer, 0), 0u);
  EXPECT_TRUE(second.SlaveWriteBytes(SimI2cCore::kEeprom, 0, buffer, 0));
  veva_test::ExpectVevaError([&] { (void)second.SlaveReadBytes(SimI2cCore::kCpld, 8, 9u); }, kUnit,
                             " line 333 -- maxbytes <= 8 -- Exceeded maximum number of bytes, maxbytes=9");
  EXPECT_EQ(i2c->Transactions(), before);
  // The multi-byte read: first byte most significant.
  EXPECT_EQ(second.ReadMultBytes(SimI2cCore::kCpld, 8, 1), 0x01u);
  EXPECT_EQ(second.ReadByte(SimI2cCore::kCpld, 0x0B), 4);
}

TEST_F(I2CDriverTest, FailedReadsAndWritesAreReportedWithTheirTexts) {
  I2CDriver driver(mgr.get(), false);
  // The core is off until the process's first reset.
  driver.Init();
  // A device that does not answer: each entry's own failure.
  constexpr uint8_t kAbsent = 0x20;
  testing::internal::CaptureStderr();
  EXPECT_EQ(driver.ReadByte(kAbsent, 0), -1);
  // The first poll failed: the control word stays as the start left it
  // (counts and start bit set, no acknowledge, no reset).
  EXPECT_EQ(i2c->Control(), 0x10311u);
  EXPECT_EQ(i2c->EnableToggles(), 1u);
  EXPECT_EQ(driver.ReadMultBytes(kAbsent, 0, 2), 0xFFFFFFFFu);
  (void)testing::internal::GetCapturedStderr();
  uint8_t buffer[4] = {};
  const struct {
    std::function<void()> call;
    std::string tail;
  } reads[] = {
      {[&] { (void)driver.SlaveReadBytes(kAbsent, 7, buffer, 4); },
       " line 317 -- Invalid value read from I2C device: dev_addr=0x20, reg=0x7, maxbytes=4"},
      {[&] { (void)driver.SlaveReadBytes(kAbsent, 0x1F, 2u); },
       " line 344 -- Invalid value read from I2C device: dev_addr=0x20, reg=0x1f, maxbytes=2"},
  };
  for (const auto& r : reads) {
    ClearLog();
    testing::internal::CaptureStderr();
    veva_test::ExpectVevaError(r.call, kUnit, r.tail);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::StartsWith("ERROR: I2C TX transaction error\nI2C control register =")) << r.tail;
    EXPECT_THAT(Log(), testing::Contains(r.tail.substr(r.tail.find("Invalid"))));
  }
  // A write stops at its first failed byte and logs it; every good byte
  // waits the EEPROM's write cycle in layer time.
  i2c->FailWriteTo(SimI2cCore::kEeprom, 102);
  const uint8_t data[] = {1, 2, 3, 4};
  const uint64_t slept = time.SleptUs();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(driver.SlaveWriteBytes(SimI2cCore::kEeprom, 100, data, 4));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<uint8_t>(eeprom().begin() + 100, eeprom().begin() + 104),
            std::vector<uint8_t>({1, 2, 0, 0}));
  EXPECT_EQ(time.SleptUs() - slept, 20000u);
  EXPECT_THAT(Log(), testing::Contains("I2C write to device 0x57 offset 0x66 value 0x3 failed\n"));
}

TEST_F(I2CDriverTest, ATimeOutDumpsTheStateAndABusyCoreWithinTheBoundIsWaitedFor) {
  I2CDriver driver(mgr.get(), false);
  driver.Init();
  cpld()[0x12] = 2;
  i2c->SetBusyStatusReads(1000);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(driver.ReadByte(SimI2cCore::kCpld, 0x12), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_THAT(err, testing::StartsWith("ERROR: I2C transaction timeout\n"));
  const std::string state = err.substr(std::string("ERROR: I2C transaction timeout\n").size());
  EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 5) << state;
  // The 1001st read found the core idle: a time-out all the same.
  EXPECT_THAT(state, testing::HasSubstr("  irq pending=0, TX in progress=0, TX error=0"));
  // Without the trace switch nothing reaches standard output.
  EXPECT_EQ(out, "");
  i2c->SetBusyStatusReads(999);
  EXPECT_EQ(driver.ReadByte(SimI2cCore::kCpld, 0x12), 2);
}

TEST_F(I2CDriverTest, AFailedCountClearingResetsTheInterfaceAndSaysSoOnStandardOutput) {
  I2CDriver driver(mgr.get(), false);
  driver.Init();
  cpld()[0x12] = 10;
  i2c->FailNextAcknowledges(1);
  const unsigned toggles = i2c->EnableToggles();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(driver.ReadByte(SimI2cCore::kCpld, 0x12), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("ERROR: I2C TX transaction error\n"));
  EXPECT_EQ(out, "I2C transaction aborted, interface reset\n");
  EXPECT_THAT(Log(), testing::Contains("I2C transaction aborted, interface reset"));
  EXPECT_EQ(i2c->EnableToggles(), toggles + 1);
  EXPECT_EQ(i2c->Control() & 1u, 1u);
  // The interface works again.
  EXPECT_EQ(driver.ReadByte(SimI2cCore::kCpld, 0x12), 10);
}

TEST_F(I2CDriverTest, TheTraceFollowsEveryStepAndTheBusLockIsTheOwnCards) {
  std::vector<std::pair<bool, bool>> seen;
  ProbeLocks(*i2c, seen);
  I2CDriver driver(mgr.get(), true);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(driver.SlaveWriteByte(SimI2cCore::kCpld, 0x10, 0x44));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::StartsWith("Running I2C init\n  indirect read @ 0x0\n"));
  EXPECT_THAT(out, testing::HasSubstr("I2C init done\nWrite byte, device=0x5f, register=0x10, value=0x44\n"
                                      "  indirect write @ 0x10, value = 0x1be\n  write done\n"));
  EXPECT_THAT(out, testing::HasSubstr("  Run transaction: 3 write(s) + 0 read(s)\n"));
  EXPECT_THAT(out, testing::HasSubstr("    Polling\n"));
  EXPECT_THAT(out, testing::HasSubstr("  Clear counts\n"));
  EXPECT_THAT(out, testing::EndsWith("  clear counts OK\n  write result = OK\n"));
  // Card 0's manager: instance 0's lock is held, instance 1's is not.
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s, std::make_pair(false, true));
}

TEST_F(I2CDriverTest, WithTwoCardsEachTransactionHoldsItsOwnCardsLockOnly) {
  auto second = AddCard(1, secondDma, secondMgr);
  second->Device(SimI2cCore::kCpld)[0x12] = 10;
  cpld()[0x12] = 2;
  const struct {
    veva::RegisterMgr* mgr;
    SimI2cCore* core;
    int image;
    std::pair<bool, bool> free;  // instance 0's lock, instance 1's, free to others
  } cards[] = {
      {secondMgr.get(), second.get(), 10, {true, false}},
      {mgr.get(), i2c.get(), 2, {false, true}},
  };
  for (const auto& c : cards) {
    std::vector<std::pair<bool, bool>> seen;
    ProbeLocks(*c.core, seen);
    I2CDriver driver(c.mgr, false);
    // The stand-in core starts switched off and the process's one interface
    // reset reaches only the first card used: switch each core on here.
    driver.ResetLink();
    EXPECT_EQ(driver.SlaveReadBytes(SimI2cCore::kCpld, 0x12, 1u), static_cast<uint64_t>(c.image));
    EXPECT_TRUE(driver.SlaveWriteByte(SimI2cCore::kEeprom, 0x40, 0x5A));
    EXPECT_EQ(c.core->Device(SimI2cCore::kEeprom)[0x40], 0x5A);
    c.core->OnStatusRead(nullptr);
    ASSERT_FALSE(seen.empty()) << c.image;
    for (const auto& s : seen) EXPECT_EQ(s, c.free) << c.image;
  }
}

// Indirect words of a card that note, at every access, which FpgaLocks
// another thread could take (FpgaLocksFreeToOthers).
class LockProbeRegion : public veva::SimRegion {
 public:
  uint32_t Read(uint32_t offset) override {
    seen.push_back(veva_test::FpgaLocksFreeToOthers());
    return words[offset];
  }
  void Write(uint32_t offset, uint32_t value) override {
    seen.push_back(veva_test::FpgaLocksFreeToOthers());
    words[offset] = value;
  }
  std::map<uint32_t, uint32_t> words;
  std::vector<std::pair<bool, bool>> seen;
};

// BAR register 0x8008 of an image with one engine cluster.
class OneCluster : public veva::SimRegion {
 public:
  uint32_t Read(uint32_t /*offset*/) override { return 1; }
  void Write(uint32_t /*offset*/, uint32_t /*value*/) override {}
};

// The window is one resource per card: the manager's own transactions must
// hold the lock the I2C driver and the board's indirect calls of that card
// hold, or a sensor read on card 1 could land in the middle of an I2C
// transaction there.
TEST_F(I2CDriverTest, TheManagersWindowCallsHoldTheirOwnCardsLock) {
  (void)AddCard(1, secondDma, secondMgr);
  const struct {
    unsigned instance;
    veva::RegisterMgr* mgr;
    std::pair<bool, bool> free;  // instance 0's lock, instance 1's, free to others
  } cards[] = {
      {1, secondMgr.get(), {true, false}},
      {0, mgr.get(), {false, true}},
  };
  constexpr uint32_t kXadc = 0xF0000000;
  constexpr uint32_t kMemoryControllers = 0x20000000;
  constexpr uint32_t kCluster0 = 0x10000000;
  for (const auto& c : cards) {
    auto xadc = std::make_shared<LockProbeRegion>();
    auto controllers = std::make_shared<LockProbeRegion>();
    auto mapper = std::make_shared<LockProbeRegion>();
    module->Decoder(c.instance).AddIndirectRegion(kXadc, 0x1000, xadc);
    module->Decoder(c.instance).AddIndirectRegion(kMemoryControllers, 0x4000000, controllers);
    module->Decoder(c.instance).AddIndirectRegion(kCluster0, 0x200000, mapper);
    module->Decoder(c.instance).AddRegion(0x8008, 4, std::make_shared<OneCluster>());
    xadc->words[0x400 + (3 << 3)] = 0x5A5A;
    mapper->words[8] = 1;  // the cluster has the mapper
    mapper->words[0x100018] = 7;
    const struct {
      const char* call;
      std::function<void()> run;
      LockProbeRegion* region;
    } calls[] = {
        {"Read_XADC", [&] { EXPECT_EQ(c.mgr->Read_XADC(3), 0x5A5Au); }, xadc.get()},
        {"Write_XADC_CSR", [&] { c.mgr->Write_XADC_CSR(0x40, 1); }, xadc.get()},
        {"mcRegWrite", [&] { c.mgr->mcRegWrite(8, 2, 5); }, controllers.get()},
        {"MapperTotalReadsProcessed", [&] { (void)c.mgr->MapperTotalReadsProcessed(); }, mapper.get()},
        {"ReadIndirectRegister", [&] { (void)c.mgr->ReadIndirectRegister(kXadc | 0x400, false); }, xadc.get()},
    };
    for (const auto& call : calls) {
      call.region->seen.clear();
      call.run();
      EXPECT_FALSE(call.region->seen.empty()) << call.call << " on card " << c.instance;
      for (const auto& s : call.region->seen) EXPECT_EQ(s, c.free) << call.call << " on card " << c.instance;
    }
  }
}

}  // namespace
