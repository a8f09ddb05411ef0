/*
 * Exercises the Xilinx board over a simulated card: the card-management mailbox and its record
 * decoding, the debug dump, EEPROM traffic over the I2C controller in plain and dynamic modes,
 * temperature sensing and alarms, identity fields and QSPI flash programming. Each test builds a
 * board with Make() and primes the simulated shell (shell->cmc, shell->iic, shell->qspi) or raw
 * card words. Some of that priming happens before Make, because the board reads the card at
 * construction. The tests then check the board's return values and what the simulators recorded:
 * page writes, bus transactions and mailbox messages. Printed output is captured with Stdout() and
 * matched as text.
 */
#include "veva/xilinx/veva_xilinx_board.h"


#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/connection/veva_poller.h"
#include "veva/dma/dma_pool.h"
#include "veva/dma/host_bo/host_buffer_objects.h"
#include "veva/layer/veva_layer_support.h"
#include "veva/flash/mcs_image_support.h"
#include "veva/public/platform_paths.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_memc.h"
#include "veva/sim_board/sim_spi_nor.h"
#include "veva/sim_board/sim_xilinx.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/xilinx/veva_xiic.h"
#include "veva/xilinx/veva_xilinx_cms.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/xilinx/xilinx_test_support.h"

namespace veva_xilinx_test {
namespace {

// ----------------------------------------------- card-management controller

std::string Tlv(uint8_t tag, const std::string& value) {
  // Builds one record as a tag byte, a one-byte length and the value, so Tlv(0x21, "SN1") gives
  // the five bytes 0x21, 0x03, 'S', 'N', '1'; the length is cast to char, so a value over 255
  // bytes would wrap.
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(value.size()) + value;
}

TEST_F(XilinxTest, CardInformationRecordsDecode) {
  CmsSubsystem::CardInformation info;
  info.macAddress3 = "kept";
  // Each tag feeds one field: the trailing NUL of the 0x27 name is dropped, the single bytes of
  // 0x29 and 0x2B become numbers, only the first byte of "1x" is kept, the unknown tag 0x77 is
  // stepped over by its length, and the empty 0x23 record sets macAddress1 to the empty string.
  const std::string payload = Tlv(0x27, std::string("u200\0", 5)) + Tlv(0x26, "A") + Tlv(0x21, "SN1") +
                              Tlv(0x22, "00:01") + Tlv(0x29, "\4") + Tlv(0x2A, "1x") + Tlv(0x2B, "\7") +
                              Tlv(0x28, "5.1") + Tlv(0x77, "skip") + Tlv(0x23, "");
  auto board = Make();
  CmsSubsystem cms(board.get());
  ASSERT_EQ(cms.ParseMessageBuffer(info, reinterpret_cast<const uint8_t*>(payload.data()),
                                   static_cast<uint32_t>(payload.size())),
            0u);
  EXPECT_EQ(info.boardName, "u200");
  EXPECT_EQ(info.boardRevision, "A");
  EXPECT_EQ(info.serialNumber, "SN1");
  EXPECT_EQ(info.macAddress0, "00:01");
  EXPECT_EQ(info.macAddress1, "");
  // No record named macAddress3, so its earlier value survives; the parse only overwrites the
  // fields it meets.
  EXPECT_EQ(info.macAddress3, "kept");
  EXPECT_EQ(info.totalPowerAvailable, 4u);
  EXPECT_EQ(info.fanPresence, "1");
  EXPECT_EQ(info.configMode, 7u);
  EXPECT_EQ(info.satVersion, "5.1");
  // A record running past the end stops the walk; one byte is too short.
  CmsSubsystem::CardInformation cut;
  // Eight bytes in two records; a length of 7 leaves the second record with its header and one
  // byte where its length claims 9, so that record is dropped, the first is kept and the result is
  // still 0.
  const std::string broken = Tlv(0x21, "AB") + "\x27\x09xy";
  EXPECT_EQ(cms.ParseMessageBuffer(cut, reinterpret_cast<const uint8_t*>(broken.data()), 7), 0u);
  EXPECT_EQ(cut.serialNumber, "AB");
  EXPECT_EQ(cut.boardName, "");
  // A one-byte buffer cannot hold even a tag and a length, and the parse returns 5 instead of 0.
  EXPECT_EQ(cms.ParseMessageBuffer(cut, reinterpret_cast<const uint8_t*>(broken.data()), 1), 5u);
}

TEST_F(XilinxTest, PowerAndConfigurationModeTexts) {
  // Code 3 has no text of its own and falls back to "Unknown <n>", as does mode 14; code 4 still
  // maps to 300W.
  const std::map<uint32_t, std::string> power{{0, "75W"}, {1, "150W"}, {2, "225W"}, {3, "Unknown 3"}, {4, "300W"}};
  for (const auto& [v, text] : power) EXPECT_EQ(CmsSubsystem::TotalPowerAvailableToString(v), text);
  const std::map<uint32_t, std::string> modes{
      {0, "Slave_Serial_x1"}, {4, "JTag_Boundary_Scan_x1"}, {7, "Master_SPI_x4"}, {13, "Master_Select_Map_x16"},
      {14, "Unknown 14"}};
  for (const auto& [v, text] : modes) EXPECT_EQ(CmsSubsystem::ConfigModeToString(v), text);
}

TEST_F(XilinxTest, CardInformationComesThroughTheMailbox) {
  auto board = Make();
  shell->cmc->SetCardInfo(Tlv(0x27, "u200") + Tlv(0x21, "XFL1"));
  CmsSubsystem cms(board.get());
  CmsSubsystem::CardInformation info;
  ASSERT_EQ(cms.GetCardInformation(info), 0u);
  EXPECT_EQ(info.boardName, "u200");
  EXPECT_EQ(info.serialNumber, "XFL1");
  // One complete exchange sends exactly one message through the mailbox.
  EXPECT_EQ(shell->cmc->Messages(), 1u);

  // The simulated faults stack up. Each added one stops the exchange at an earlier stage, and the
  // result falls from 4 (an error in the reply, printed to stderr) to 3 (no answer), 2 (message
  // not taken) and 1 (never ready).
  shell->cmc->SetHostMessageError(9);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cms.GetCardInformation(info), 4u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "CMS Subsystem host message error: 9\n");
  shell->cmc->SetHostMessageError(0);
  // The reply error is cleared first, so the failures that follow come from the mailbox stalling
  // and not from a reported error.
  shell->cmc->NeverAnswer(true);
  shell->cmc->SetCardInfo("");
  EXPECT_EQ(cms.GetCardInformation(info), 3u);
  shell->cmc->NeverTakeMessage(true);
  EXPECT_EQ(cms.GetCardInformation(info), 2u);
  shell->cmc->NeverReady(true);
  EXPECT_EQ(cms.GetCardInformation(info), 1u);
}

TEST_F(XilinxTest, DebugDumpListsTheSensorsAndTheBoardPower) {
  auto board = Make();
  for (const auto& s : CmsSubsystem::kSensors) {
    // Every sensor's words at offset, +4 and +8 get 100, 101 and 102. The dump prints them as max,
    // avg and cur, so the third word is the current reading overwritten below.
    for (uint32_t k = 0; k < 3; ++k) shell->cmc->SetMapWord(s.offset + 4 * k, 100 + k);
  }
  shell->cmc->SetMapWord(0x020 + 8, 12000);  // 12V_PEX current reading, mV
  shell->cmc->SetMapWord(0x0C8 + 8, 5000);   // 12VPEX_I_IN, mA
  shell->cmc->SetCardInfo(Tlv(0x27, "u200"));
  RecordingDumper dumper;
  const std::string out = Stdout([&] { board->DebugDumpMisc(dumper); });
  // 37 entries: the two section titles, the column header, one line for each of the 33 sensors and
  // the computed power line.
  ASSERT_EQ(dumper.entries.size(), 2u + 1 + 33 + 1) << "two sections, header, sensors, power";
  EXPECT_EQ(dumper.entries[0].second, "Auto Precharge Settings");
  EXPECT_EQ(dumper.entries[1].second, "Xilinx CMC");
  EXPECT_EQ(dumper.entries[2].second, "       max       avg       cur");
  EXPECT_EQ(dumper.entries[3], (std::pair<std::string, std::string>{"  12V_PEX (mV)      ",
                                                                     "       100       101     12000"}));
  EXPECT_EQ(dumper.entries.back().first, "  Calc Power (W)");
  // Only the cur column of the power line is computed: 12000 mV × 5000 mA = 60 W, while max and
  // avg stay 0.
  EXPECT_EQ(dumper.entries.back().second, "         0         0        60\n");
  // The register line and the board name go to stdout, not through the dumper.
  EXPECT_THAT(out, HasSubstr("Register 0x20000000: 0x0         DDR #0\n"));
  EXPECT_THAT(out, HasSubstr("SNSR_ID_BOARD_NAME: u200\n"));
}

TEST_F(XilinxTest, WithoutControllerOrAutoPrechargeTheDumpIsEmpty) {
  // The word at 0xD0008 is read when the board is built. With this value the board dumps neither
  // section, prints nothing and never releases the controller.
  card.SetWord(0xD0008, 0x18101307);
  auto board = Make();
  RecordingDumper dumper;
  EXPECT_EQ(Stdout([&] { board->DebugDumpMisc(dumper); }), "");
  EXPECT_TRUE(dumper.entries.empty());
  EXPECT_EQ(shell->cmc->Releases(), 0u);
}

TEST_F(XilinxTest, PrologRefreshesTheShellVersionAndTheReferenceDigest) {
  auto board = Make();
  // These words change after construction, so the prolog must reread them for HwVersion and the
  // reference digest to follow. The image id stays -1 and no connection is counted.
  card.SetWord(0xD0008, 0x21062216);
  card.SetWord(kAxi + 0x8164, 0xD16E57);
  unsigned capabilities = 0;
  unsigned status = 0;
  (void)Stdout([&] { board->PartialReconfigProlog(capabilities, status); });
  EXPECT_EQ(board->HwVersion(), 0x21062216u);
  EXPECT_EQ(board->PrImageId(), -1);
  EXPECT_EQ(board->ConfigGetReferenceDigest(), 0xD16E57u);
  EXPECT_EQ(board->GetConnectCount(), 0);
}

// --------------------------------------------------------- I2C and EEPROM

TEST_F(XilinxTest, EepromWritesGoOutInPagePieces) {
  auto board = Make();
  const std::string data = "ABCDEFGHIJKLMNOPQRST";
  // Twenty bytes at offset 10 are split at word 16: 6 bytes to word 10, then 14 bytes to word 16,
  // each as its own page write. The call returns 1 on success.
  ASSERT_EQ(board->EEPromWrite(10, reinterpret_cast<const uint8_t*>(data.data()), 20), 1);
  const auto& writes = shell->iic->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].word, 10);
  EXPECT_EQ(writes[0].bytes, 6u);
  EXPECT_EQ(writes[1].word, 16);
  EXPECT_EQ(writes[1].bytes, 14u);
  EXPECT_EQ(shell->iic->Eeprom(10, 20), data);
  uint8_t back[20] = {};
  ASSERT_EQ(board->EEPromRead(10, back, 20), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 20), data);
  // The EEPROM sits behind the bus multiplexer, which these accesses leave on channel 4.
  EXPECT_EQ(shell->iic->MuxChannel(), 4);
  // The last byte can be written, one past it cannot (and nothing moves).
  const unsigned before = shell->iic->Transactions();
  // Offset 1023 is the last byte. A one-byte write there succeeds, while a two-byte write, or a
  // five-byte read from 1020, runs past the end and returns 0.
  EXPECT_EQ(board->EEPromWrite(1023, back, 1), 1);
  EXPECT_EQ(board->EEPromWrite(1023, back, 2), 0);
  EXPECT_EQ(board->EEPromRead(1020, back, 5), 0);
  EXPECT_GT(shell->iic->Transactions(), before);
  const unsigned after = shell->iic->Transactions();
  // A range past the end is refused before any bus transaction, so the count does not move.
  EXPECT_EQ(board->EEPromWrite(1023, back, 2), 0);
  EXPECT_EQ(shell->iic->Transactions(), after);
}

TEST_F(XilinxTest, EepromOffsetsChooseTheDeviceAddress) {
  // The offset's 256-byte block picks the device and the remainder is sent as the word. For
  // example, 300 goes to 0x57 with word 0x2C (300 − 256), 600 goes to 0x55 with word 0x58 (600 −
  // 512), and offset 0 also goes to 0x55.
  EXPECT_EQ(BoardXilinxDefault::EepromDevice(0x54, 300), 0x57);
  EXPECT_EQ(BoardXilinxDefault::EepromDevice(0x54, 600), 0x55);
  EXPECT_EQ(BoardXilinxDefault::EepromDevice(0x54, 0), 0x55);
  auto board = Make();
  const uint8_t b = 0x42;
  ASSERT_EQ(board->EEPromWrite(300, &b, 1), 1);
  ASSERT_EQ(board->EEPromWrite(600, &b, 1), 1);
  EXPECT_EQ(shell->iic->Writes()[0].device, 0x57);
  EXPECT_EQ(shell->iic->Writes()[0].word, 0x2C);
  EXPECT_EQ(shell->iic->Writes()[1].device, 0x55);
  EXPECT_EQ(shell->iic->Writes()[1].word, 0x58);
}

TEST_F(XilinxTest, FieldCheck) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Only the bytes before the first NUL are checked. "AB\0\xff" passes although "AB\xff" fails, a
  // leading NUL passes at once, and a tab fails.
  for (const Case& c : {Case{std::string("\0xyz", 4), true}, Case{"ABCD", true}, Case{std::string("AB\xff", 3), false},
                        Case{std::string("AB\0\xff", 4), true}, Case{"A\tB", false}}) {
    EXPECT_EQ(veva::ValidateEepromField(c.text.data(), static_cast<uint8_t>(c.text.size())), c.ok) << c.text;
  }
}

TEST_F(XilinxTest, BusBusyAndMissingAcknowledgeFail) {
  auto board = Make();
  // Offset 0 lands on device 0x55, so both the write and the read there fail. Offset 300 goes to
  // 0x57 and fails only once the bus is held busy.
  shell->iic->NeverAcknowledge(0x55);
  const uint8_t b = 1;
  std::string out = Stdout([&] { EXPECT_EQ(board->EEPromWrite(0, &b, 1), 0); });
  EXPECT_THAT(out, HasSubstr("WARNING: I2C write failed\n"));
  uint8_t r = 0;
  out = Stdout([&] { EXPECT_EQ(board->EEPromRead(0, &r, 1), 0); });
  EXPECT_THAT(out, HasSubstr("WARNING: I2C read failed 0 != 1\n"));

  // A busy bus makes the read give up after the 100 ms idle wait, so it prints the timeout, the
  // bus-wait error and the failed read together.
  shell->iic->HoldBusBusy(true);
  out = Stdout([&] { EXPECT_EQ(board->EEPromRead(300, &r, 1), 0); });
  EXPECT_THAT(out, HasSubstr("I2C wait idle timeout after 100ms\n"));
  EXPECT_THAT(out, HasSubstr("ERROR: Xilinx I2C wait bus timeout, line 1517\n"));
  EXPECT_THAT(out, HasSubstr("WARNING: I2C read failed 0 != 1\n"));
}

TEST_F(XilinxTest, DynamicModeAndRegisterDump) {
  auto board = Make();
  EXPECT_EQ(veva::XIic_DynInit(board.get()), 0);
  EXPECT_EQ(veva::XIic_CheckIsBusBusy(board.get()), 0);
  EXPECT_EQ(veva::XIic_WaitBusFree(board.get()), 0);
  // Right after DynInit the status register reads 0xc0, which the dump spells out as both FIFOs
  // empty and every other flag clear.
  const std::string out = Stdout([&] { veva::XIic_DumpOneReg(board.get(), veva::XIic::kSr); });
  EXPECT_EQ(out,
            "  0x104: 000000c0\n         mastergc=0, as_slv=0, busbusy=0, master2slv=0, txfifofull=0, rxfifofull=0, "
            "rxfifoempty=1, txfifoempty=1\n");
  // Held busy, CheckIsBusBusy reports 1 and WaitBusFree gives up with the timeout message and
  // returns 1.
  shell->iic->HoldBusBusy(true);
  EXPECT_EQ(veva::XIic_CheckIsBusBusy(board.get()), 1);
  const std::string busy = Stdout([&] { EXPECT_EQ(veva::XIic_WaitBusFree(board.get()), 1); });
  EXPECT_EQ(busy, "ERROR: Xilinx I2C wait bus timeout, line 1517\n");
}

TEST_F(XilinxTest, ARepeatedStartReadsFromTheWordAddressJustSent) {
  auto board = Make();
  shell->iic->LoadEeprom(0x20, "abcd");
  const uint8_t channel = 4;
  // Option 0 sends and releases the bus; this one-byte send to the multiplexer selects channel 4,
  // where the EEPROM answers.
  ASSERT_EQ(veva::XIic_Send(board.get(), veva::SimXiic::kMux, &channel, 1, 0), 1u);
  const unsigned before = shell->iic->Transactions();
  const uint8_t word = 0x20;
  // Option 1 keeps the bus: the send ends with the repeated-start bit set.
  ASSERT_EQ(veva::XIic_Send(board.get(), 0x55, &word, 1, 1), 1u);
  EXPECT_NE(card.Read(0x80000 + veva::XIic::kCr) & veva::XIic::kCrRepeatedStart, 0u);
  uint8_t got[4] = {};
  // The receive continues the held bus and ends with a stop. It reads from word 0x20 in two
  // transactions in all: the address send and the read.
  ASSERT_EQ(veva::XIic_Recv(board.get(), 0x55, got, 4, 0), 4u);
  EXPECT_EQ(std::string(got, got + 4), "abcd");
  EXPECT_EQ(shell->iic->Transactions(), before + 2);
  EXPECT_TRUE(shell->iic->Writes().empty()) << "the word address is no page write";
  EXPECT_EQ(veva::XIic_CheckIsBusBusy(board.get()), 0) << "the read ends with a stop";
  // After the stop the control register is back to 0.
  EXPECT_EQ(card.Read(0x80000 + veva::XIic::kCr), 0u);
}

TEST_F(XilinxTest, DynamicTransfersWriteAPageAndReadItBack) {
  auto board = Make();
  ASSERT_EQ(veva::XIic_DynInit(board.get()), 0);
  const uint8_t channel = 4;
  ASSERT_EQ(veva::XIic_DynSend(board.get(), veva::SimXiic::kMux, &channel, 1, 0), 1u);
  EXPECT_EQ(shell->iic->MuxChannel(), 4);
  shell->iic->SetWriteCyclePolls(0);  // no acknowledge polling between the transfers here
  const uint8_t page[] = {0x40, 'w', 'x', 'y', 'z'};  // word address, then the data
  // With DynSend the first byte is the word address, so five bytes store four data bytes at 0x40,
  // recorded as one 4-byte page write.
  ASSERT_EQ(veva::XIic_DynSend(board.get(), 0x55, page, sizeof page, 0), sizeof page);
  EXPECT_EQ(shell->iic->Eeprom(0x40, 4), "wxyz");
  ASSERT_EQ(shell->iic->Writes().size(), 1u);
  EXPECT_EQ(shell->iic->Writes()[0].bytes, 4u);
  // Point at the word, then read from it.
  const uint8_t word = 0x41;
  // A one-byte dynamic send only moves the EEPROM's pointer to 0x41, and the read then returns the
  // three bytes from there.
  ASSERT_EQ(veva::XIic_DynSend(board.get(), 0x55, &word, 1, 0), 1u);
  uint8_t got[3] = {};
  ASSERT_EQ(veva::XIic_DynRecv(board.get(), 0x55, got, 3), 3u);
  EXPECT_EQ(std::string(got, got + 3), "xyz");
  EXPECT_EQ(veva::XIic_CheckIsBusBusy(board.get()), 0) << "the read stopped after its count";
  // A device that never answers: nothing is sent.
  shell->iic->NeverAcknowledge(0x56);
  EXPECT_EQ(veva::XIic_DynSend(board.get(), 0x56, page, sizeof page, 0), 0u);
}

// Transfers that keep the bus for a repeated start, and the dynamic
// address word that carries its own stop. Each case runs its steps in turn
// on EEPROM 0x55 holding "abcdefgh" at word 0x20.
TEST_F(XilinxTest, HeldBusesAndAddressOnlyTransfers) {
  // Each step names one of the four transfer calls. The address is 16 bits so that a dynamic send
  // can be given 0x55 | 0x200, the address word with its stop flag; the other calls cast it to 8
  // bits.
  enum Kind { kSend, kRecv, kDynSend, kDynRecv };
  struct Step {
    Kind kind;
    uint16_t address;
    std::string bytes;  // sent, or expected back
    uint8_t option;
    unsigned result;
    int cr;  // the control register after the step when the bus is held, -1: the bus is free
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Bus transactions counted over the whole case, not per step.
    unsigned transactions;
    std::string eeprom;  // at word 0x20 afterwards
  };
  const std::string word20("\x20", 1);
  // In the first case, the send with option 1 holds the bus (cr 0x2D), the receive with option 1
  // reads "ab" and still holds it (cr 0x25), and the last receive reads "cd" and frees it. That
  // makes three transactions and no data written. Only the third case, word20 + "XY" on a held
  // bus, changes the EEPROM.
  const std::vector<Case> cases = {
      {"a receive hands the held bus over, the next restarts it",
       {{kSend, 0x55, word20, 1, 1, 0x2D}, {kRecv, 0x55, "ab", 1, 2, 0x25}, {kRecv, 0x55, "cd", 0, 2, -1}},
       3,
       "abcdefgh"},
      {"a one-byte receive hands over as well",
       {{kSend, 0x55, word20, 1, 1, 0x2D}, {kRecv, 0x55, "a", 1, 1, 0x25}, {kRecv, 0x55, "bcd", 0, 3, -1}},
       3,
       "abcdefgh"},
      {"a send continues a held bus",
       {{kSend, 0x55, word20, 1, 1, 0x2D}, {kSend, 0x55, word20 + "XY", 0, 3, -1}},
       2,
       "XYcdefgh"},
      {"a dynamic send with option 1 keeps the bus for the read",
       {{kDynSend, 0x55, "\x22", 1, 1, 0x01}, {kDynRecv, 0x55, "cde", 0, 3, -1}},
       2,
       "abcdefgh"},
      {"an address word with the stop flag moves neither data nor the pointer",
       {{kDynSend, 0x55, "\x24", 0, 1, -1}, {kDynSend, 0x55 | 0x200, "", 0, 0, -1}, {kDynRecv, 0x55, "ef", 0, 2, -1}},
       3,
       "abcdefgh"},
  };
  auto board = Make();
  const uint8_t channel = 4;
  ASSERT_EQ(veva::XIic_Send(board.get(), veva::SimXiic::kMux, &channel, 1, 0), 1u);
  shell->iic->SetWriteCyclePolls(0);  // no acknowledge polling after the page write
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same EEPROM contents and a freshly initialised controller, and
    // counts transactions and writes from there.
    shell->iic->LoadEeprom(0x20, "abcdefgh");
    ASSERT_EQ(veva::XIic_DynInit(board.get()), 0);
    const unsigned before = shell->iic->Transactions();
    const size_t writesBefore = shell->iic->Writes().size();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& st = c.steps[i];
      const auto* out = reinterpret_cast<const uint8_t*>(st.bytes.data());
      const auto n = static_cast<uint8_t>(st.bytes.size());
      // Eight bytes cover the longest expected receive here (3); n also sets how many bytes a
      // receive asks for.
      uint8_t in[8] = {};
      unsigned result = 0;
      const std::string printed = Stdout([&] {
        switch (st.kind) {
          case kSend:
            result = veva::XIic_Send(board.get(), static_cast<uint8_t>(st.address), out, n, st.option);
            break;
          case kRecv:
            result = veva::XIic_Recv(board.get(), static_cast<uint8_t>(st.address), in, n, st.option);
            break;
          case kDynSend:
            result = veva::XIic_DynSend(board.get(), st.address, out, n, st.option);
            break;
          case kDynRecv:
            result = veva::XIic_DynRecv(board.get(), static_cast<uint8_t>(st.address), in, n);
            break;
        }
      });
      // Anything printed would mean a wait timed out.
      EXPECT_EQ(printed, "") << "no wait gave up";
      EXPECT_EQ(result, st.result);
      if (st.kind == kRecv || st.kind == kDynRecv) {
        EXPECT_EQ(std::string(in, in + n), st.bytes);
      }
      // A step with cr -1 must leave the bus free; any other step leaves it held, and the control
      // register must match.
      EXPECT_EQ(veva::XIic_CheckIsBusBusy(board.get()), st.cr >= 0 ? 1 : 0) << "bus held";
      if (st.cr >= 0) {
        EXPECT_EQ(card.Read(0x80000 + veva::XIic::kCr), static_cast<uint32_t>(st.cr));
      }
    }
    EXPECT_EQ(shell->iic->Transactions() - before, c.transactions);
    EXPECT_EQ(shell->iic->Eeprom(0x20, 8), c.eeprom);
    // A changed EEPROM means exactly one page write, and an unchanged one means none.
    EXPECT_EQ(shell->iic->Writes().size() - writesBefore, c.eeprom == "abcdefgh" ? 0u : 1u);
  }
}

TEST_F(XilinxTest, TheBusIsSetUpOnceUnlessForced) {
  auto board = Make();
  board->I2C_Init(false);
  board->I2C_Init(false);
  // The second unforced init finds the bus already set up and skips the reset; forcing it resets
  // again.
  EXPECT_EQ(shell->iic->Resets(), 1u);
  board->I2C_Init(true);
  EXPECT_EQ(shell->iic->Resets(), 2u);
  const std::string big(17, 'x');
  const std::string out = Stdout([&] {
    // 17 bytes is refused with 0 and a warning.
    EXPECT_EQ(board->I2C_SlaveWriteBytes(0x54, 0, reinterpret_cast<const uint8_t*>(big.data()), 17), 0);
  });
  EXPECT_EQ(out, "WARNING: I2C write with invalid size\n");
}

// --------------------------------------------------- sensors and identity

TEST_F(XilinxTest, TemperatureCodesAndAlarms) {
  // The code-to-degrees conversion is pinned at two points: 45056 is about 69.92 °C and 0 is about
  // −280.23 °C.
  EXPECT_NEAR(BoardXilinxDefault::GetCelcius(45056), 69.9225f, 1e-3);
  EXPECT_NEAR(BoardXilinxDefault::GetCelcius(0), -280.23087f, 1e-4);
  // GetAdcCount returns a count that converts back to just under the requested degrees, so the
  // alarm cases below add 1 to cross each threshold.
  EXPECT_EQ(BoardXilinxDefault::GetAdcCount(85), 46996);
  EXPECT_LT(BoardXilinxDefault::GetCelcius(46996), 85.0f);
  auto board = Make();
  card.SetWord(0x40400, 45056);
  // SensorRead drops the fraction, so 69.92 reads as 69; sensor 1 raises an error.
  EXPECT_EQ(board->SensorRead(0), 69);
  veva_test::ExpectVevaError([&] { (void)board->SensorRead(1); }, kUnit, "Sensor 1 not supported");
  struct Case {
    int degrees;
    int result;
    size_t lines;
  };
  // Just over 84 °C raises nothing. Just over 85 returns 2 with one message, and just over 95
  // returns 3 with the FATAL hardware line followed by the software warning.
  for (const Case& c : {Case{84, 0, 0}, Case{85, 2, 1}, Case{95, 3, 2}}) {
    card.SetWord(0x40400, static_cast<uint32_t>(BoardXilinxDefault::GetAdcCount(c.degrees) + 1));
    Messages log;
    EXPECT_EQ(board->HwMonitorCheckAlarms(&log), c.result) << c.degrees;
    ASSERT_EQ(log.lines.size(), c.lines);
    if (c.lines == 2) {
      EXPECT_EQ(log.lines[0],
                "FATAL: Zyrtan Processor hardware over temperature alarm has been triggered -- temp threshold: -999 "
                "(Chip status: 0x0000005f)");
      EXPECT_THAT(log.lines[1], testing::StartsWith("WARNING: Zyrtan Processor software"));
    }
  }
  // Only the software threshold is given here. Afterwards the lower threshold sits 5 below it (80
  // → 75) and the hardware threshold reads 95.
  board->HwMonitorEnable(-999, 80, -999);
  EXPECT_EQ(board->SoftwareThreshold(), 80);
  EXPECT_EQ(board->LowerThreshold(), 75);
  EXPECT_EQ(board->HardwareThreshold(), 95);
  card.SetWord(0x40400, 45056);
  // DumpStats prints two decimals, so the same 45056 shows as 69.92, and both power lines show
  // 0.00.
  EXPECT_EQ(board->DumpStats("temp"), "FPGA(C) 69.92\npwr1(W) 0.00\npwr2(W) 0.00\n");
}

TEST_F(XilinxTest, IdentityFieldsComeFromTheEeprom) {
  // The EEPROM as loaded here holds a 17-byte product number padded with NUL from offset 0, a
  // 3-byte revision from 17 and a 12-byte serial from 20.
  shell->iic->LoadEeprom(0, std::string("A-U200-P64G-PQ-G\0", 17) + "RV1" + "SER000123456");
  auto board = Make();
  std::string text;
  EXPECT_EQ(board->GetProductNumber(text), 1);
  EXPECT_EQ(text, "A-U200-P64G-PQ-G");
  EXPECT_EQ(board->GetProductRev(text), 1);
  EXPECT_EQ(text, "RV1");
  EXPECT_EQ(board->GetSerialNumber(text), 1);
  EXPECT_EQ(text, "SER000123456");
  // A 13-character serial is refused with 0; the 4-character one is written and read back.
  EXPECT_EQ(board->SetSerialNumber("1234567890123"), 0);
  EXPECT_EQ(board->SetSerialNumber("NEW1"), 1);
  EXPECT_EQ(board->GetSerialNumber(text), 1);
  EXPECT_EQ(text, "NEW1");
  // Overwriting the 12 serial bytes with 0xff makes the read fail with "Invalid board s/n" after a
  // warning that shows each byte as \xff.
  shell->iic->LoadEeprom(20, std::string(12, '\xff'));
  const std::string out =
      veva_test::ExpectVevaError([&] { (void)board->GetSerialNumber(text); }, kUnit, "Invalid board s/n");
  std::string escapes;
  for (int i = 0; i < 12; ++i) escapes += "\\xff";
  EXPECT_THAT(out, HasSubstr("WARNING: Board S/N contains non alphanumeric characters: " + escapes + "\n"));
  // The chip id is the word at kAxi + 0x804C followed by the one at kAxi + 0x8048, each as 8
  // upper-case hex digits.
  card.SetWord(kAxi + 0x804C, 0xABCDEF01);
  card.SetWord(kAxi + 0x8048, 0x2);
  EXPECT_EQ(board->GetChipId(text), 1);
  EXPECT_EQ(text, "ABCDEF0100000002");
}

// ------------------------------------------------------------------ flash

TEST_F(XilinxTest, GoldenImageDigestIsCheckedAgainstItsReference) {
  auto board = Make();
  const std::string dir = veva::PlatformPaths::Instance().BitstreamDir();
  const std::string host = dir.substr(root().size());
  // The reference sits under the bitstream directory, so the fixture root is cut off to give the
  // path Put expects. Its second field is the digest compared with the golden image's.
  Put(host + "golden_u200.md5", "4096 6ae59e64850377ee5470c854761551ea\n");
  std::string out = Stdout([&] { EXPECT_EQ(board->FlashValidateGolden(), 0); });
  EXPECT_THAT(out, HasSubstr("\nGolden image MD5 matches 6ae59e64850377ee5470c854761551ea\n"));
  // Changing one byte at address 0 alters the digest, so the check returns -1 and prints the
  // mismatch.
  shell->qspi->Device(0).Load(0, {0x00});
  out = Stdout([&] { EXPECT_EQ(static_cast<uint32_t>(board->FlashValidateGolden()), 0xFFFFFFFFu); });
  EXPECT_THAT(out, HasSubstr(", doesn't match expected 6ae59e64850377ee5470c854761551ea\n"));
}

// MCS text of `data` at `address` (one extended address record, 16-byte
// data records).
std::string Mcs(uint32_t address, const std::vector<uint8_t>& data) {
  // One extended linear address record sets the upper bits, and each data record carries only the
  // low 16 bits of its address, so the data must stay within one 64 KiB window. Every record
  // copies exactly 16 bytes, so data's size must be a multiple of 16.
  std::string text = veva_test::McsLinearAddress(address);
  for (size_t at = 0; at < data.size(); at += 16) {
    text += veva_test::McsRecordLine(0x00, static_cast<uint16_t>((address + at) & 0xFFFF),
                                     std::vector<uint8_t>(data.begin() + static_cast<long>(at),
                                                          data.begin() + static_cast<long>(at + 16)));
  }
  return text + veva_test::kMcsEnd;
}

TEST_F(XilinxTest, AFlashImageIsProgrammedAndValidatedThroughTheQspiWindow) {
  auto board = Make();
  std::vector<uint8_t> data(512);
  // 512 bytes of i*7+3, cut to 8 bits, at 0x04000000 become 32 data records.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string path = File("image.mcs", Mcs(0x04000000, data));
  (void)Stdout([&] { EXPECT_EQ(board->FlashProgram(path), 0); });
  EXPECT_EQ(shell->qspi->Device(0).Contents(0x04000000, data.size()), data);
  (void)Stdout([&] { EXPECT_EQ(board->FlashValidate(path), 0); });
  // Zeroing the byte at 0x04000010 makes validation fail.
  shell->qspi->Device(0).Load(0x04000010, {0});
  (void)Stdout([&] { EXPECT_NE(board->FlashValidate(path), 0); });
  // 0x8000000 bytes is 128 MiB.
  EXPECT_EQ(board->FlashGetSize(), 0x8000000u);
}

TEST_F(XilinxTest, EraseCoversEverythingAboveTheGoldenImage) {
  auto board = Make();
  auto& nor = shell->qspi->Device(0);
  nor.Load(0x3FFF000, {1, 2});
  nor.Load(0x4000000, {3, 4});
  nor.Load(0x7FFF000, {5, 6});
  (void)Stdout([&] { EXPECT_EQ(board->FlashErase(0, 0), 0); });
  EXPECT_EQ(nor.Contents(0x3FFF000, 2), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(nor.Contents(0x4000000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(nor.Contents(0x7FFF000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
  (void)Stdout([&] { EXPECT_EQ(board->FlashErase(0x3FFF000, 0x2000), -22); });
  EXPECT_EQ(nor.Contents(0x3FFF000, 2), (std::vector<uint8_t>{1, 2}));
}

}  // namespace

}  // namespace veva_xilinx_test
