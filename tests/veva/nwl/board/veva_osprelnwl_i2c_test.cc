// The NWL board's operations on the card's I2C bus, in hardware mode over
// the stand-in kernel module and the card's I2C core (identity EEPROM,
// CPLD, memory-module SPD), and in software mode over the software
// driver's register map: card memory set-up and addressable mode, the
// identity EEPROM and texts, CPLD and boot image, link reset, chip id.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "veva/connection/veva_packet.h"
#include "veva/nwl/fake_module/fake_dma_module.h"
#include "veva/nwl/i2c_driver.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/sim_board/sim_i2c.h"
#include "veva/nwl/board/veva_osprelnwl_board.h"
#include "veva/veva_registry_support.h"
#include "veva/veva_test_support.h"
#include "veva/core/veva_time.h"

namespace {

using veva::BoardOsprelNwl;
using veva::SimI2cCore;
using veva_test::ExpectVevaError;
using Writes = std::vector<std::pair<unsigned, uint32_t>>;

// Unit names handed to ExpectVevaError together with each expected message tail: the board, the
// register manager and the I2C driver each raise under their own name.
const std::string kBoardUnit = "src/host/veva/veva_osprelnwl/veva_osprelnwl_board";
const std::string kMgrUnit = "src/host/veva/nwl/register_mgr";
const std::string kI2cUnit = "src/host/veva/nwl/i2c_driver";
// Mode flags passed as the board's second constructor argument; software mode runs on the mock
// driver, as the software test asserts, and hardware mode reaches the simulated I2C core.
constexpr int kSoftware = 0x20;
constexpr int kHardware = 0x10;

// The board with what the base keeps to itself in reach.
class ProbedBoard : public BoardOsprelNwl {
 public:
  using BoardOsprelNwl::BoardOsprelNwl;
  // CurrentImage and SetCurrentImage let a test seed m_currentImage and then see whether the
  // backup-image check reset it; DropFeatures clears feature bits so feature-gated calls can be
  // made to refuse.
  [[nodiscard]] uint32_t CurrentImage() const { return m_currentImage; }
  void SetCurrentImage(uint32_t image) { m_currentImage = image; }
  void DropFeatures(uint32_t mask) { m_features &= ~mask; }
};

class NwlI2cTest : public veva_test::RegistryTest {
 protected:
  // The DMA globals, both drivers and the I2C driver's init flag are reset before a new module is
  // built, so nothing carries over from an earlier test; then card 0 gets its capability words and
  // the simulated I2C core is mapped into its indirect region, so the board's bus transactions
  // land in `i2c`.
  void SetUp() override {
    RegistryTest::SetUp();
    locks = std::make_unique<veva_test::ScopedUniqueFpgaLocks>();
    veva::Dma::ResetGlobals();
    veva::ResetDmaDriverForTesting();
    veva::ResetMockDriverForTesting();
    veva::I2CDriver::ResetInitForTesting();
    module = std::make_unique<veva::FakeDmaModule>();
    // Only words 0 and 1 of the 64 capability words are set; the rest stay zero.
    std::vector<uint64_t> caps(64, 0);
    caps[0] = 0x31;  // send, addressable
    caps[1] = 0x13;  // receive
    module->AddCard(0, caps);
    i2c = std::make_shared<SimI2cCore>();
    card().AddIndirectRegion(SimI2cCore::kBase, SimI2cCore::kSize, i2c);
  }
  // Teardown runs in the reverse order of set-up: the boards go first, before the module they were
  // connected through, and the locks are released last.
  void TearDown() override {
    board.reset();
    secondBoard.reset();
    module.reset();
    veva::I2CDriver::ResetInitForTesting();
    veva::ResetMockDriverForTesting();
    veva::ResetDmaDriverForTesting();
    veva::Dma::ResetGlobals();
    locks.reset();
    RegistryTest::TearDown();
  }
  // Probed by the lock tests: no other test program may hold these names.
  std::unique_ptr<veva_test::ScopedUniqueFpgaLocks> locks;

  // Connect runs before ClearLog, so lines logged while connecting cannot satisfy a later Logged
  // check.
  ProbedBoard& Open(int mode) {
    board = std::make_unique<ProbedBoard>(0, mode, nullptr);
    board->Connect();
    ClearLog();
    return *board;
  }
  veva::SimCard& card() { return module->Decoder(0); }
  // Each device is a 256-byte array inside the simulated core; tests write it directly to set what
  // the board will read over the bus.
  std::array<uint8_t, 256>& eeprom() { return i2c->Device(SimI2cCore::kEeprom); }
  std::array<uint8_t, 256>& cpld() { return i2c->Device(SimI2cCore::kCpld); }
  std::array<uint8_t, 256>& spd() { return i2c->Device(SimI2cCore::kSpd); }
  // Indirect writes to the memory controllers.
  Writes ControllerWrites() {
    Writes w;
    // Only addresses whose top nibble is 2 are kept, e.g. 0x21000004 (controller 1, offset 4); the
    // cluster-version write at 0x10000020 would be dropped.
    for (const auto& [address, value] : card().IndirectWrites())
      if ((address & 0xF0000000u) == 0x20000000u) w.emplace_back(address, value);
    return w;
  }
  // Matches whole lines exactly, so a logged line that ends in a newline must be given with that
  // newline, as the EEPROM failure check does.
  bool Logged(const std::string& line) {
    for (const auto& l : Log())
      if (l == line) return true;
    return false;
  }

  // Held for the fixture's whole life, so every board call in a test sees the fake layer time.
  veva::ScopedFakeLayerTime time;
  std::unique_ptr<veva::FakeDmaModule> module;
  std::shared_ptr<SimI2cCore> i2c;
  std::unique_ptr<ProbedBoard> board;
  std::unique_ptr<ProbedBoard> secondBoard;
};

// ------------------------------------------------------------ card memory set-up

TEST_F(NwlI2cTest, MemorySetUpFollowsTheModuleSizeAndTheClusterCount) {
  ProbedBoard& b = Open(kHardware);
  veva::RegisterMgr& mgr = *b.GetRegisterMgr();
  // Expected writes for two controllers at 0x20000000 and 0x21000000 (controller index shifted
  // left by 24), five per controller in this order: +4←1, base←0, +8←11, base←1, +4←0.
  Writes two;
  for (uint32_t c = 0; c < 2; ++c) {
    const unsigned base = 0x20000000u | c << 24;
    for (const auto& w : Writes{{base + 4, 1}, {base, 0}, {base + 8, 11}, {base, 1}, {base + 4, 0}})
      two.push_back(w);
  }
  // SPD byte 5 selects the size: value 1 gives 8 and touches nothing, while value 2 gives 16,
  // writes mask 0xF to 0x810C, and writes the controllers only when the cluster count is non-zero.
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
    // Cluster count, mask register and the indirect-write record are reset on each pass, so every
    // case starts from the same card.
    card().SetWord(0x8008, c.clusters);
    card().SetWord(0x810C, 0);
    card().ClearIndirectWrites();
    EXPECT_EQ(mgr.ConfigureMemory(), c.result) << int(c.spdByte5) << "/" << c.clusters;
    EXPECT_EQ(card().Read(0x810C), c.maskHigh);
    EXPECT_EQ(ControllerWrites(), c.controllers);
    // The board's size query must agree with what the register manager's set-up returned.
    EXPECT_EQ(b.EmbeddedMemoryGetModuleSize(), c.result);
  }
  // A mask that does not hold stops before any controller is written.
  spd()[5] = 0x02;
  card().SetWord(0x810C, 0);
  // With bit 3 read-only, writing 0xF reads back 0x7, so the mask check fails before any
  // controller write.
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
  // One cluster means one controller, hence exactly one group of five writes.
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
  // In software mode no set-up happens: the result is 0 and 0x810C stays 0, while
  // EmbeddedMemoryInit below still sets 0x8110.
  EXPECT_EQ(mgr.ConfigureMemory(), 0u);
  EXPECT_EQ(b.PciBarRead(0x810C), 0u);
  b.EmbeddedMemoryInit(veva::rxtx_config_t{}, 0);
  EXPECT_EQ(b.PciBarRead(0x8110), 1u);
  // The software driver's register map reads a window command back as its
  // status, so a bus transaction meets the window's error bit.
  ExpectVevaError([&] { (void)b.EmbeddedMemoryGetModuleSize(); }, kMgrUnit,
                  " line 834 -- Indirect control register has an error -- register 0xf000 = 0x70034002");
  // The chip id is plain BAR words.
  b.PciBarWrite(0x804C, 0xBEEF);
  // The id is 0x804C then 0x8048, each as eight uppercase hex digits: 0xBEEF gives "0000BEEF" and
  // 0x12 gives "00000012".
  b.PciBarWrite(0x8048, 0x12);
  std::string id;
  EXPECT_EQ(b.GetChipId(id), 1);
  EXPECT_EQ(id, "0000BEEF00000012");
  // Nothing in software mode reached the simulated I2C core.
  EXPECT_EQ(i2c->Transactions(), 0u);
}

// ------------------------------------------------------------ features

TEST_F(NwlI2cTest, OperationsWithoutTheirFeatureTouchNothing) {
  // Clearing every feature bit must make each gated call raise before any bus transaction, which
  // the transaction count checks afterwards.
  ProbedBoard& b = Open(kHardware);
  b.DropFeatures(BoardOsprelNwl::kFeatures);
  uint8_t byte = 0;
  unsigned offset = 0, size = 0;
  const struct {
    std::function<void()> call;
    const char* tail;
  } cases[] = {
      {[&] { (void)b.EEPromGetSize(); }, " line 1222 -- Board doesn't support feature 'EEProm'"},
      {[&] { (void)b.EEPromWrite(0, &byte, 1); }, " line 1229 -- Board doesn't support feature 'EEProm'"},
      {[&] { (void)b.SetSerialNumber("ABC1234567890"); }, " line 1229 -- Board doesn't support feature 'EEProm'"},
      {[&] { (void)b.EEPromRead(0, &byte, 1); }, " line 1236 -- Board doesn't support feature 'EEProm'"},
      {[&] { (void)b.I2cRead(0x51, 5, 1); }, " line 1540 -- Board doesn't support feature 'I2c'"},
      {[&] { (void)b.CpldGetVersion(); }, " line 1586 -- Board doesn't support feature 'I2c'"},
      {[&] { (void)b.CpldRead(8, 1); }, " line 1594 -- Board doesn't support feature 'I2c'"},
      {[&] { b.PciResetLink(); }, " line 1724 -- Board doesn't support feature 'Pci'"},
      {[&] { (void)b.EmbeddedMemoryGetModuleSize(); }, " line 453 -- Board doesn't support feature 'EmbeddedMemory'"},
      {[&] { b.EmbeddedMemoryInit(veva::rxtx_config_t{}, 0); },
       " line 460 -- Board doesn't support feature 'EmbeddedMemory'"},
  };
  // SetSerialNumber raises the same error as EEPromWrite because it writes through that call.
  for (const auto& c : cases) ExpectVevaError(c.call, kBoardUnit, c.tail);
  EXPECT_EQ(i2c->Transactions(), 0u);
  // The test area and the identity reads ask for no feature.
  EXPECT_EQ(b.EEPromGetTestArea(offset, size), 1);
  EXPECT_EQ(offset, 112u);
  EXPECT_EQ(size, 16u);
  std::string text;
  EXPECT_EQ(b.GetProductNumber(text), 1);
}

// ------------------------------------------------------------ identity EEPROM

TEST_F(NwlI2cTest, SerialNumberRoundTripAndIdentityTexts) {
  ProbedBoard& b = Open(kHardware);
  // A sentinel at offset 28 shows that a 13-character write stops at offset 27.
  eeprom()[28] = 0xEE;
  // Twelve and fourteen characters are refused before any bus transaction.
  for (const char* wrong : {"ABC123456789", "ABC12345678901"}) {
    EXPECT_EQ(b.SetSerialNumber(wrong), 0) << wrong;
    EXPECT_EQ(i2c->Transactions(), 0u) << wrong;
  }
  EXPECT_EQ(b.SetSerialNumber("ABC1234567890"), 1);
  // The serial number occupies offsets 15 to 27.
  EXPECT_EQ(std::string(eeprom().begin() + 15, eeprom().begin() + 28), "ABC1234567890");
  EXPECT_EQ(eeprom()[28], 0xEE);
  EXPECT_TRUE(Logged("I2C - Writing EEPROM"));
  // Offset 28 decides whether the serial number reads as 13 or 14 characters.
  const struct {
    uint8_t at28;
    const char* expected;
  } serials[] = {{0, "ABC1234567890"}, {'Z', "ABC1234567890Z"}};
  for (const auto& c : serials) {
    eeprom()[28] = c.at28;
    // Starting from "old" shows that the result replaces the string rather than appending to it.
    std::string serial = "old";
    EXPECT_EQ(b.GetSerialNumber(serial), 1);
    EXPECT_EQ(serial, c.expected);
  }
  EXPECT_TRUE(Logged("I2C - Reading Board Serial Number"));
  // The part number ends at a NUL or after its 15 bytes.
  const std::string part = "PN-0123456789AB";
  // The 15-character part number fills offsets 0 to 14, and offset 15 holds the serial's 'A', so
  // getting exactly `part` back shows the read stops after 15 bytes without a NUL.
  std::copy(part.begin(), part.end(), eeprom().begin());
  std::string text;
  EXPECT_EQ(b.GetProductNumber(text), 1);
  EXPECT_EQ(text, part);
  eeprom()[3] = 0;
  EXPECT_EQ(b.GetProductNumber(text), 1);
  EXPECT_EQ(text, "PN-");
  // The revision starts at offset 29, and the NUL at 31 ends it after "B2".
  eeprom()[29] = 'B';
  eeprom()[30] = '2';
  eeprom()[31] = 0;
  EXPECT_EQ(b.GetProductRev(text), 1);
  EXPECT_EQ(text, "B2");
  EXPECT_TRUE(Logged("I2C - Reading Board Functional Revision"));
}

TEST_F(NwlI2cTest, EEPromRangesReachByte255AndAFailedByteFailsTheWrite) {
  ProbedBoard& b = Open(kHardware);
  EXPECT_EQ(b.EEPromGetSize(), 256u);
  // Each byte holds its own offset, so read data shows where it came from.
  for (int i = 0; i < 256; ++i) eeprom()[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> buf(64, 0);
  // 200 + 56 = 256 ends exactly at the last byte, so buf[55] is byte 255.
  EXPECT_EQ(b.EEPromRead(200, buf.data(), 56), 1);
  EXPECT_EQ(buf[55], 255);
  const unsigned before = i2c->Transactions();
  const struct {
    unsigned offset;
    unsigned length;
  } refused[] = {{200, 57}, {256, 1}, {1, 0xFFFFFFFFu}};
  for (const auto& r : refused) {
    EXPECT_EQ(b.EEPromRead(r.offset, buf.data(), r.length), 0) << r.offset << "+" << r.length;
    EXPECT_EQ(b.EEPromWrite(r.offset, buf.data(), r.length), 0) << r.offset << "+" << r.length;
  }
  // Refused ranges cost no bus transaction.
  EXPECT_EQ(i2c->Transactions(), before);
  const uint8_t last = 0x5A;
  EXPECT_EQ(b.EEPromWrite(255, &last, 1), 1);
  EXPECT_EQ(eeprom()[255], 0x5A);
  // A failed byte fails the write, and the bytes after it are not written.
  i2c->FailWriteTo(SimI2cCore::kEeprom, 102);
  const uint8_t data[] = {1, 2, 3, 4, 5};
  // Captured so the failure report stays out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(b.EEPromWrite(100, data, 5), 0);
  EXPECT_EQ(std::vector<uint8_t>(eeprom().begin() + 100, eeprom().begin() + 105),
            std::vector<uint8_t>({1, 2, 102, 103, 104}));
  EXPECT_TRUE(Logged("I2C write to device 0x57 offset 0x66 value 0x3 failed\n"));
  // The serial number goes through the same write.
  i2c->FailWriteTo(SimI2cCore::kEeprom, 20);
  EXPECT_EQ(b.SetSerialNumber("ABC1234567890"), 0);
  (void)testing::internal::GetCapturedStderr();
}

// ------------------------------------------------------------ CPLD, boot image, link

TEST_F(NwlI2cTest, CpldVersionRawReadsAndChipId) {
  ProbedBoard& b = Open(kHardware);
  // Bytes 1,2,3,4 at offsets 8..11 read most significant first as 0x01020304.
  for (int i = 0; i < 4; ++i) cpld()[8 + i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(b.CpldGetVersion(), 0x01020304);
  EXPECT_TRUE(Logged("CPLD: Reading 4 bytes from offset 8"));
  // Two bytes from offset 9 give 0x0203.
  EXPECT_EQ(b.CpldRead(0x09, 2), 0x0203);
  const unsigned before = i2c->Transactions();
  // More than 8 bytes is refused by the I2C driver before any transaction.
  ExpectVevaError([&] { (void)b.CpldRead(0x08, 9); }, kI2cUnit,
                  " line 333 -- maxbytes <= 8 -- Exceeded maximum number of bytes, maxbytes=9");
  EXPECT_EQ(i2c->Transactions(), before);
  spd()[5] = 0x02;
  EXPECT_EQ(b.I2cRead(SimI2cCore::kSpd, 5, 1), 2);
  testing::internal::CaptureStderr();
  // A failed raw read returns -1, all bits set, and reports on stderr.
  EXPECT_EQ(static_cast<uint32_t>(b.I2cRead(0x20, 0, 1)), 0xFFFFFFFFu);
  (void)testing::internal::GetCapturedStderr();
  // In hardware mode the chip id also comes from the BAR words, not the bus.
  card().SetWord(0x804C, 0x0123ABCD);
  card().SetWord(0x8048, 1);
  std::string id;
  EXPECT_EQ(b.GetChipId(id), 1);
  EXPECT_EQ(id, "0123ABCD00000001");
}

TEST_F(NwlI2cTest, EachBoardTakesTheLockOfItsOwnCard) {
  (void)Open(kHardware);
  // The second card gets the same capabilities and its own I2C core.
  std::vector<uint64_t> caps(64, 0);
  caps[0] = 0x31;
  caps[1] = 0x13;
  module->AddCard(1, caps);
  auto secondI2c = std::make_shared<SimI2cCore>();
  module->Decoder(1).AddIndirectRegion(SimI2cCore::kBase, SimI2cCore::kSize, secondI2c);
  secondBoard = std::make_unique<ProbedBoard>(1, kHardware, nullptr);
  secondBoard->Connect();
  for (int i = 0; i < 4; ++i) secondI2c->Device(SimI2cCore::kCpld)[8 + i] = static_cast<uint8_t>(i + 5);
  secondI2c->Device(SimI2cCore::kSpd)[5] = 0x03;
  std::vector<std::pair<bool, bool>> seen;  // instance 0's lock, instance 1's, free to others
  // Each status read on card 1 records, for each instance's lock, whether others could take it;
  // only instance 1's lock may be held.
  secondI2c->OnStatusRead([&] { seen.push_back(veva_test::FpgaLocksFreeToOthers()); });
  EXPECT_EQ(secondBoard->CpldGetVersion(), 0x05060708);
  EXPECT_EQ(secondBoard->I2cRead(SimI2cCore::kSpd, 5, 1), 3);
  // Board 0's card saw none of it.
  EXPECT_EQ(i2c->Transactions(), 0u);
  // Guards against the loop passing with no status reads at all.
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s, std::make_pair(true, false));
}

TEST_F(NwlI2cTest, BootImageSelectionAndTheBackupImageCheck) {
  ProbedBoard& b = Open(kHardware);
  for (uint8_t image : {uint8_t{2}, uint8_t{10}}) {
    // The image number lives at CPLD offset 0x12, logged as offset 18.
    cpld()[0x12] = image;
    EXPECT_EQ(b.BootGetImage(), image);
  }
  EXPECT_TRUE(Logged("CPLD - Reading offset 18 to determine FPGA configuration"));
  // Backup writes 10 and default writes 2 to that offset.
  b.BootSelectBackupImage();
  EXPECT_EQ(cpld()[0x12], 10);
  EXPECT_TRUE(Logged("CPLD - Setting offset 18 to 10"));
  b.BootSelectDefaultImage();
  EXPECT_EQ(cpld()[0x12], 2);
  i2c->FailWriteTo(SimI2cCore::kCpld, 0x12);
  testing::internal::CaptureStderr();
  ExpectVevaError([&] { b.BootSelectImage(10); }, kMgrUnit,
                  " line 190 -- Could not write value 0xa to CPLD register 0x12");
  EXPECT_TRUE(Logged("Could not write value 0xa to CPLD register 0x12"));
  // Booting to the backup image stops at that failure: the link stays.
  i2c->FailWriteTo(SimI2cCore::kCpld, 0x12);
  ExpectVevaError([&] { (void)b.GetRegisterMgr()->BootToBackup(); }, kMgrUnit, "to CPLD register 0x12");
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Logged("Confguring the CPLD to boot to the backup image"));
  // The image write failed first, so no link reset followed.
  EXPECT_EQ(i2c->LinkResets(), 0u);

  // The backup-image check: the default image is not the backup.
  const struct {
    uint8_t image;
    bool backup;
    uint32_t currentImage;
  } checks[] = {{2, false, 7}, {10, true, 0}};
  for (const auto& c : checks) {
    cpld()[0x12] = c.image;
    // Seeding 7 before each pass makes a reset to 0 visible.
    b.SetCurrentImage(7);
    ClearLog();
    EXPECT_EQ(b.ConfigBackupImageLoaded(), c.backup);
    EXPECT_EQ(b.CurrentImage(), c.currentImage);
    EXPECT_TRUE(Logged("CPLD - Reading offset 18 to determine if the backup image is loaded"));
    EXPECT_EQ(Logged("WARNING - backup image is loaded!!"), c.backup);
    EXPECT_EQ(b.GetConnectCount(), 1);
  }
}

TEST_F(NwlI2cTest, LinkResetsAndAWriteThatRaisesIsAbsorbed) {
  ProbedBoard& b = Open(kHardware);
  // Booting to the backup image: the image, then the link.
  EXPECT_TRUE(b.GetRegisterMgr()->BootToBackup());
  EXPECT_EQ(cpld()[0x12], 10);
  EXPECT_EQ(i2c->LinkResets(), 1u);
  // BootToBackup writes image 10 first, then resets the link; the last CPLD write went to register
  // 0x10.
  EXPECT_EQ(i2c->Writes().back().reg, 0x10);
  testing::internal::CaptureStdout();
  b.PciResetLink();
  // A successful reset prints nothing and leaves 0x44 in register 0x10.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(i2c->LinkResets(), 2u);
  EXPECT_EQ(cpld()[0x10], 0x44);
  // The link going down under the write shows as a failing window command.
  card().FailNextIndirectCommand();
  testing::internal::CaptureStdout();
  // The failing window command is absorbed: no error reaches the test, the reset message is
  // printed and logged, and the link-reset count does not grow.
  b.PciResetLink();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::EndsWith("BoardOsprelNwl - Reset PCIE Link\n"));
  EXPECT_TRUE(Logged("BoardOsprelNwl - Reset PCIE Link"));
  EXPECT_EQ(i2c->LinkResets(), 2u);
}

}  // namespace
