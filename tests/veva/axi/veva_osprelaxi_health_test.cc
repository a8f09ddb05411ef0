// The AXI board's I2C bus and identity, temperature sensor and monitor, PCI
// remove and rescan, configuration flash, boot images and debug aids, over
// the software card.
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

// ------------------------------------------------------------ I2C bus and identity


class AxiI2cTest : public AxiBoardTest {
 protected:
  // Builds the simulated I2C core and maps it as an indirect region of the card before Card()
  // makes the board, so every EEPROM, CPLD and SPD access of the board lands in the sim, where
  // tests can count or fail it.
  void SetUp() override {
    AxiBoardTest::SetUp();
    i2c = std::make_shared<veva::SimI2cCore>();
    card.AddIndirectRegion(veva::SimI2cCore::kBase, veva::SimI2cCore::kSize, i2c);
    board = Card();
  }
  // Returns a reference into the sim's 256-byte EEPROM array, so tests seed and inspect bytes
  // directly without adding to the transaction count.
  std::array<uint8_t, 256>& eeprom() { return i2c->Device(veva::SimI2cCore::kEeprom); }
  std::array<uint8_t, 256>& cpld() { return i2c->Device(veva::SimI2cCore::kCpld); }
  // Fetches the calling thread's signal mask without changing it, since SIG_BLOCK with a null new
  // set only reads the current mask, and reports whether SIGSEGV is blocked; tests check it during
  // and after I2C writes.
  static bool FaultsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    return sigismember(&set, SIGSEGV) == 1;
  }

  // Shared with the card's region table, so the test and the board see the same device arrays and
  // counters.
  std::shared_ptr<veva::SimI2cCore> i2c;
  std::unique_ptr<CardBoard> board;
};

// The serial number sits at EEPROM bytes 15 to 27; byte 28 is seeded with 0xEE to show that a
// 13-character write stops short of it.
TEST_F(AxiI2cTest, SerialNumberRoundTripWritesThirteenCharactersAndNeverOffset28) {
  eeprom()[28] = 0xEE;
  EXPECT_EQ(board->SetSerialNumber("ABC1234567890"), 1);
  EXPECT_EQ(std::string(eeprom().begin() + 15, eeprom().begin() + 28), "ABC1234567890");
  EXPECT_EQ(eeprom()[28], 0xEE);
  for (const char* wrong : {"ABC123456789", "ABC12345678901"}) {
    // Comparing the transaction count before and after shows that lengths of 12 and 14 are refused
    // before the bus is touched.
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
    // Starting from "old" shows that a successful read replaces the string rather than appending
    // to it.
    std::string serial = "old";
    EXPECT_EQ(board->GetSerialNumber(serial), 1);
    EXPECT_EQ(serial, c.expected);
  }
}

// The part number field is bytes 0 to 14, so the 15-byte text with no NUL inside the field reads
// back at full length, while the revision at bytes 29 and 30 stops at the NUL in byte 31.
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

// Byte i holds i, so a 6-byte read at 250 returns 250 to 255, showing that a range may end exactly
// at 256.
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
  // None of the six refused reads and writes reached the bus.
  EXPECT_EQ(i2c->Transactions(), before);
  const uint8_t last = 0x5A;
  EXPECT_EQ(board->EEPromWrite(255, &last, 1), 1);
  EXPECT_EQ(eeprom()[255], 0x5A);
  // The test area is expected at offset 112, 16 bytes long.
  unsigned offset = 0, size = 0;
  EXPECT_EQ(board->EEPromGetTestArea(offset, size), 1);
  EXPECT_EQ(offset, 112u);
  EXPECT_EQ(size, 16u);
}

TEST_F(AxiI2cTest, FailedByteWriteFailsTheWriteStopsThereAndUnmasksSignals) {
  ASSERT_FALSE(FaultsBlocked());
  bool maskedDuringWrite = false;
  // The hook runs on each status poll inside the write, so it samples whether SIGSEGV is blocked
  // while a transaction is in flight.
  i2c->OnStatusRead([&] { maskedDuringWrite = maskedDuringWrite || FaultsBlocked(); });
  i2c->FailWriteTo(veva::SimI2cCore::kEeprom, 102);
  const uint8_t data[] = {1, 2, 3, 4, 5};
  // The five-byte write at 100 meets the injected failure at 102: bytes 100 and 101 land, the
  // write stops, and 103 and 104 stay 0. The log names offset 102 as 0x66 and its value data[2] as
  // 0x3.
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

// The version is bytes 0x08 to 0x0B taken most significant first, so 1,2,3,4 gives 0x01020304, and
// two bytes from 0x09 give 0x0203. A request for more than 8 bytes is refused before any
// transaction.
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

  // BootGetImage returns the raw byte at CPLD offset 0x12, whichever image constant is stored
  // there.
  for (uint8_t image : {BoardOsprelAxi::kBootDefaultImage, BoardOsprelAxi::kBootBackupImage}) {
    cpld()[0x12] = image;
    EXPECT_EQ(board->BootGetImage(), image);
  }
  // The backup selection stores 10 at offset 0x12, which the log prints in decimal as offset 18.
  board->BootSelectBackupImage();
  EXPECT_EQ(cpld()[0x12], 10);
  EXPECT_THAT(Log(), testing::Contains("CPLD - Setting offset 18 to 10"));
  board->BootSelectDefaultImage();
  EXPECT_EQ(cpld()[0x12], 2);
  // With writes to 0x12 failing, BootSelectImage raises an error, and the register keeps the 2
  // left by the default selection above.
  i2c->FailWriteTo(veva::SimI2cCore::kCpld, 0x12);
  veva_test::ExpectVevaError([&] { board->BootSelectImage(10); }, kUnit,
                             "Could not write value 0xa to CPLD register 0x12");
  EXPECT_EQ(cpld()[0x12], 2);

  // The link reset prints nothing to stdout, counts one reset in the sim and leaves 0x44 at CPLD
  // offset 0x10.
  testing::internal::CaptureStdout();
  board->PciResetLink();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(i2c->LinkResets(), 1u);
  EXPECT_EQ(cpld()[0x10], 0x44);
}

// Each call toggles the core enable once before its transaction, even though a version read
// fetches four bytes.
TEST_F(AxiI2cTest, EveryByteEntryResetsTheInterfaceFirst) {
  const unsigned before = i2c->EnableToggles();
  (void)board->CpldGetVersion();
  EXPECT_EQ(i2c->EnableToggles(), before + 1);
  (void)board->CpldGetVersion();
  EXPECT_EQ(i2c->EnableToggles(), before + 2);
}

// Two injected faults: 1000 busy status polls end in a timeout, and one failed transaction ends in
// a TX error. Each prints a head line and a core state dump to stderr, logs the same text, and
// raises an error naming device 0x5f, register 0x8 and 4 bytes.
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
    // The busy count is reset so that polls left over from one case cannot leak into the next one
    // or into the 999-poll check below.
    i2c->SetBusyStatusReads(0);
    EXPECT_THAT(what, testing::EndsWith("Invalid value read from I2C device: dev_addr=0x5f, reg=0x8, maxbytes=4"));
    ASSERT_THAT(err, testing::StartsWith(c.head)) << c.head;
    const std::string state = err.substr(c.head.size());
    // The state dump after the head line must be exactly five newline-ended lines.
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

// A second board sits on card instance 1. While its transactions poll status, instance 0's lock
// stays free and instance 1's lock is held, so each board locks only its own card.
TEST_F(AxiI2cTest, EachBoardTakesTheLockOfItsOwnCard) {
  auto second = Card(1);
  std::vector<std::pair<bool, bool>> seen;  // lock of instance 0, of instance 1 free to others
  i2c->OnStatusRead([&] { seen.push_back(veva_test::FpgaLocksFreeToOthers()); });
  (void)second->CpldGetVersion();
  (void)second->I2cRead(0x51, 5, 1);
  // Guards that the hook ran at all; with no samples the loop below would pass without checking
  // anything.
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) {
    EXPECT_TRUE(s.first);
    EXPECT_FALSE(s.second);
  }
}


// ------------------------------------------------------------ temperature sensor and monitor


// Chip status (write 1 to clear) and alarm mask.
class ChipStatusRegion : public veva::SimRegion {
 public:
  // Offset 0 reads the status word; any other offset reads the mask.
  uint32_t Read(uint32_t offset) override { return offset == 0 ? status : mask; }
  // A write to offset 0 clears the written bits and records the value, so tests can check which
  // bits were cleared and in what order; any other offset replaces the mask.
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

// Collects each logger message in order, so tests can compare the exact lines produced.
class Lines : public veva::Board::MessageLogger {
 public:
  void Message(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

class AxiMonitorTest : public AxiI2cTest {
 protected:
  // Adds the chip status region at kRegChipStatus over 8 bytes, with status at offset 0 and mask
  // at offset 4, on top of the I2C fixture.
  void SetUp() override {
    AxiI2cTest::SetUp();
    chip = std::make_shared<ChipStatusRegion>();
    card.AddRegion(BoardOsprelAxi::kRegChipStatus, 8, chip);
  }
  void Xadc(uint32_t reg, uint32_t value) { card.IndirectWrite(BoardOsprelAxi::kXadcBase + 8 * reg, value); }
  std::shared_ptr<ChipStatusRegion> chip;
};

// Both conversions truncate: GetAdcCode(85) is 2910, and 2910 shifted left 4 converts back to 84,
// not 85.
TEST(HwMonitorConversions, CodesAndDegreesTruncateTowardZero) {
  EXPECT_EQ(veva::GetCelcius(0x9D40), 36);
  EXPECT_EQ(veva::GetCelcius(2910u << 4), 84);
  EXPECT_EQ(veva::GetAdcCode(100), 3032);
  EXPECT_EQ(veva::GetAdcCode(85), 2910);
  EXPECT_EQ(veva::GetCelcius(static_cast<uint32_t>(veva::GetAdcCode(85)) << 4), 84);
}

// Enabling with 75, 85 and 100 writes in a fixed order. It programs the 100-degree code 3032
// shifted left 4 with low bits 3, then the 85-degree code 2910 with bit 16 set, then the 75-degree
// code. It clears chip status bits 2 and then 1, sleeps 100000 us and keeps the three values.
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
  // Results are 3 for the hardware over-temperature bit, 4 for the two bits of 0x84, 1 for the
  // other fatal bits including an unhandled one, and 0 for the software warning. Register 0x00
  // gives current 36, 0x20 gives max 84 and 0x24 gives min 36.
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
  // The mask starts at 0 in each case; only the non-fatal 0x84 case leaves its two bits masked
  // afterwards.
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
  // This fixture never calls HwMonitorEnable before this check, and the report drops both the
  // threshold phrase and the temperature line.
  Lines none;
  EXPECT_EQ(board->HwMonitorCheckAlarms(&none), 3);
  EXPECT_THAT(none.lines, ElementsAre("FATAL: Zyrtan Processor hardware over temperature alarm has been triggered "
                                      "(Chip status: 0x80000002)"));
  // A zero threshold keeps the temperature line as the second of two lines but still drops the
  // threshold phrase.
  board->HwMonitorEnable(-999, -999, 0);
  chip->status = 0x80000002;
  Lines zero;
  EXPECT_EQ(board->HwMonitorCheckAlarms(&zero), 3);
  ASSERT_EQ(zero.lines.size(), 2u);
  EXPECT_EQ(zero.lines[0],
            "FATAL: Zyrtan Processor hardware over temperature alarm has been triggered (Chip status: 0x80000002)");
}

// While 0xF0000008 has bit 16 set, the clear is refused: it returns 0 and leaves the status alone.
// Once that word is 0, the status bit is written off and the call returns 1.
TEST_F(AxiMonitorTest, ClearingWaitsUntilTheTemperatureIsBelowTheSoftwareThreshold) {
  chip->status = 1;
  card.IndirectWrite(0xF0000008, 1u << 16);
  EXPECT_EQ(board->HwMonitorClearAlarm(), 0);
  EXPECT_EQ(chip->status, 1u);
  card.IndirectWrite(0xF0000008, 0);
  EXPECT_EQ(board->HwMonitorClearAlarm(), 1);
  EXPECT_EQ(chip->status, 0u);
}

// Only sensor 0 exists. SensorReadSet takes current from reg 0x00, maximum from 0x20 and minimum
// from 0x24, and refuses any other sensor before writing its outputs.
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
  // Disabling leaves 0 in the XADC control word.
  board->HwMonitorDisable();
  EXPECT_EQ(card.IndirectRead(BoardOsprelAxi::kXadcCsrBase), 0u);
  // The getter reports 75, 85 and 100 even though this test never called HwMonitorEnable.
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(board->HwMonitorGetThresholds(a, b, c), 1);
  EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({75, 85, 100}));
}

// SPD byte 5 decides the module size: of the three values tried, only 0x02 gives 16, while 0x01
// and 0x03 give 8.
TEST_F(AxiMonitorTest, ModuleSizeComesFromTheSpdByte) {
  for (const auto& [byte5, size] : std::vector<std::pair<uint8_t, uint64_t>>{{0x01, 8}, {0x02, 16}, {0x03, 8}}) {
    i2c->Device(veva::SimI2cCore::kSpd)[5] = byte5;
    EXPECT_EQ(board->EmbeddedMemoryGetModuleSize(), size) << int(byte5);
  }
}


// ------------------------------------------------------------ PCI remove and rescan


std::string Contents(const std::string& path) {
  // A file that cannot be opened reads as an empty string, because the failed stream yields no
  // characters.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Put takes paths relative to root(), so the root prefix is cut off; the remove and rescan files
// exist, empty, before the board is mapped.
TEST_F(AxiBoardTest, RemoveThenRescanReopensTheDeviceAfterTwoSecondsOfLayerTime) {
  const auto& paths = veva::PlatformPaths::Instance();
  const std::string dir = paths.PciDeviceDir(0, 3, 0, 0);
  Put(dir.substr(root().size()) + "/remove", "");
  Put(paths.PciRescanFile().substr(root().size()), "");
  auto board = Mapped();
  const uint64_t size = board->BarSize();
  std::string message;
  // PciRemove writes "1\n" to the device's remove file and closes the board.
  ASSERT_TRUE(board->PciRemove(message)) << message;
  EXPECT_FALSE(board->IsOpen());
  EXPECT_EQ(Contents(dir + "/remove"), "1\n");
  // Removing a closed board only writes the file again.
  ASSERT_TRUE(board->PciRemove(message)) << message;

  // Rescan writes "1\n" to the rescan file, waits 2000000 us of layer time, then reopens the
  // device with the same BAR size.
  const uint64_t slept = time.SleptUs();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(board->PciRescan(message)) << message;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  reload driver..\n");
  EXPECT_EQ(Contents(paths.PciRescanFile()), "1\n");
  EXPECT_EQ(time.SleptUs() - slept, 2000000u);
  EXPECT_TRUE(board->IsOpen());
  EXPECT_EQ(board->BarSize(), size);
}

// Both "0x1234" and "1234" parse as 0x1234, so a value without a prefix is still read as hex.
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
  // An absent file gives "Failed to open <path>: " followed by the system error text.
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


// ------------------------------------------------------------ configuration flash


// The card's NOR flash controller, counting every access.
class CountedNor : public veva::SimRegion {
 public:
  // Wraps a simulated NOR flash and counts every register read and write, so tests can prove that
  // an operation touched no register.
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
  // Maps the counted flash at the NOR base before the board is made.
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

// Only the first FlashParamConfig path is kept. After program and close, the first transcript has
// content and the second file never appears. Flash byte 0 holds 3, the image's first byte 0*7+3.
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
  // Closing drops the programmer.
  EXPECT_FALSE(board->HasFlashProgrammer());
  EXPECT_GT(Contents(first).size(), 0u);
  EXPECT_FALSE(std::ifstream(second).good());
  EXPECT_EQ(flash->nor->Contents(0, 4)[0], 3);
}

// Without FlashParamConfig, no .csh transcript appears in root() after program, validate and
// close.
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
  // Validation returns -1 when the flash content differs from the image.
  EXPECT_EQ(board->FlashValidate(changed), -1);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(board->FlashClose(), 0);
}

// Closing with no programmer returns 0 and reaches the NOR controller zero times.
TEST_F(AxiFlashTest, CloseWithoutProgrammerTouchesNoRegister) {
  EXPECT_EQ(board->FlashClose(), 0);
  EXPECT_EQ(flash->accesses, 0u);
}

// ------------------------------------------------------------ boot images and debug aids


TEST_F(AxiI2cTest, BackupImageIsToldByTheCpldAndBothBootImagesAreSelectedByName) {
  // CPLD offset 0x12 holding 2 means the default image, so the partial reconfiguration image set
  // to 5 is reported. With 10 there, the backup is loaded, one warning is logged and the image
  // reads as 0.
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
  // Selection by name writes 2 for the default image and 10 for the backup at offset 0x12.
  board->BootSelectDefaultImage();
  EXPECT_EQ(cpld()[0x12], 2);
  board->BootSelectBackupImage();
  EXPECT_EQ(cpld()[0x12], 10);
}

// The version comes from the pool folder's version file with the trailing newline dropped. With no
// file the call returns 0 and leaves text as it was, while the driver name does not depend on the
// folder.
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
  // Instance 0 expects 400 buffers and instance 2 expects 200; one buffer short gives the warning,
  // and exactly the expected count is silent.
  const std::vector<Case> cases = {{0, 3, 400, true}, {0, 400, 400, false}, {2, 199, 200, true}, {2, 200, 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "instance " << c.instance << ", " << c.buffers << " buffers");
    veva_test::FakeDmaHost host;
    veva_test::FakeSlotRegistry registry;
    // Each case installs fresh fakes and writes the pool's sysfs files before DmaPool::Instance,
    // so the pool the board fetches later is this one.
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
    // The board is dropped before Shutdown and the fakes are unhooked afterwards, so no mapping
    // outlives the case and the next case starts from empty hooks.
    board.reset();
    testing::internal::CaptureStdout();
    veva::DmaPool::Shutdown();
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.LiveMappings(), 0u);
    veva::SetDmaSlotRegistry(nullptr);
    veva::SetDmaHostForTesting(nullptr);
  }
}

// printPRRegs prints five PR registers in address order, one per line; 0x1234 comes from the
// seeded control word and the rest are the sim's values.
TEST_F(AxiBoardTest, RegisterPrintoutsReadEachRegisterInTurn) {
  auto board = Card();
  pr().control = 0x1234;
  testing::internal::CaptureStdout();
  board->printPRRegs();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Reg : 0x00009000 : 0x1234\nReg : 0x00009004 : 0x90\nReg : 0x0000900c : 0xc0de000c\n"
            "Reg : 0x00009018 : 0xc0de0018\nReg : 0x0000901c : 0xc0de001c\n");
  // After the indirect read of 0x10000040, its data 0x5A shows at 0xF00C and the BAR write shows
  // at 0xF004. The dump lists five control registers of 8 hex digits each.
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

// RouteStream without attach only routes and returns null. With attach it calls the hook for
// stream 1, sets route 1 to 0x01 and counts one attachment. A second attach finds no mapper
// engine, and Detach brings the count back to 0.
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
}  // namespace axi_board_test
