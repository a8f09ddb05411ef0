/*
 * Reads card information from the card-management controller through a mailbox in its register
 * map, and holds the sensor table that the board's debug dump walks. Register access goes through
 * the board's DeviceRead and DeviceWrite at kMapBase without locking. For that reason
 * GetCardInformation holds the FPGA lock across the whole exchange: wait for the ready bit, read
 * the mailbox offset, write the request and set the busy bit, wait for it to clear, poll for a
 * reply length, copy the payload out and parse its records. Failures return codes: 1 not ready, 2
 * busy, 3 no reply, 4 controller error, 5 short payload.
 */
#include "veva/xilinx/veva_xilinx_cms.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <vector>

#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/public/veva_error.h"
#include "veva/xilinx/veva_xilinx_board.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_time.h"

namespace veva {

// Offsets are relative to the CMC map and mostly step by 12, since each sensor has three words.
// Labels are padded so the columns line up.
const CmsSubsystem::Sensor CmsSubsystem::kSensors[33] = {
    {0x020, "12V_PEX (mV)      "}, {0x02C, "3V3_PEX (mV)      "}, {0x038, "3V3_AUX (mV)      "},
    {0x044, "12V_AUX (mV)      "}, {0x050, "DDR4_VPP (mV)     "}, {0x05C, "SYS_5V5 (mV)      "},
    {0x068, "VCC1V2_TOP (mV)   "}, {0x074, "VCC1V8 (mV)       "}, {0x080, "VCC0V85 (mV)      "},
    {0x08C, "DDR4_VPP_TOP (mV) "}, {0x098, "MGT0V9AVCC (mV)   "}, {0x0A4, "12V_SW (mV)       "},
    {0x0B0, "MGTAVTT (mV)      "}, {0x0BC, "VCC1C2_BTM (mV)   "}, {0x0C8, "12VPEX_I_IN (mA)  "},
    {0x0D4, "12V_AUX_I_IN (mA) "}, {0x0E0, "VCCINT (mV)       "}, {0x0EC, "VCCINT_I (mA)     "},
    {0x0F8, "FPGA_TEMP (C)     "}, {0x104, "FAN_TEMP (C)      "}, {0x110, "DIMM_TEMP0 (C)    "},
    {0x11C, "DIMM_TEMP1 (C)    "}, {0x128, "DIMM_TEMP2 (C)    "}, {0x134, "DIMM_TEMP3 (C)    "},
    {0x140, "SE98_TEMP0 (C)    "}, {0x14C, "SE98_TEMP1 (C)    "}, {0x158, "SE98_TEMP2 (C)    "},
    {0x164, "FAN_SPEED (rpm)   "}, {0x170, "CAGE_TEMP0 (C)    "}, {0x17C, "CAGE_TEMP1 (C)    "},
    {0x188, "CAGE_TEMP2 (C)    "}, {0x194, "CAGE_TEMP3 (C)    "}, {0x260, "HBM_TEMP (C)      "},
};

CmsSubsystem::CmsSubsystem(BoardXilinxDefault* board) : m_board(board) {
  VEVA_CHECK(Site::kCmsNullBoard, board != nullptr);
}

// Offsets are relative to kMapBase, and no lock is taken here.
uint32_t CmsSubsystem::Read(uint32_t offset) const { return m_board->DeviceRead(kMapBase + offset, false); }

void CmsSubsystem::Write(uint32_t offset, uint32_t value) const {
  m_board->DeviceWrite(kMapBase + offset, value, false);
}

// Ready once bit 0 of kStatus2 is set. Polls kPolls times, 100 us apart, and returns 1 on timeout.
uint32_t CmsSubsystem::WaitForMailboxReady() const {
  for (int i = 0; i < kPolls; ++i) {
    if ((Read(kStatus2) & 1u) != 0) return 0;
    LayerSleepUs(100);
  }
  return 1;
}

// Returns 0 once the busy bit is clear, or 2 after kPolls tries 1 us apart.
uint32_t CmsSubsystem::WaitForMailboxBuffer() const {
  for (int i = 0; i < kPolls; ++i) {
    if ((Read(kControl) & kMessageBusy) == 0) return 0;
    LayerSleepUs(1);
  }
  return 2;
}

// Relies on m_mailboxOffset, which GetCardInformation reads first. Setting the busy bit hands the
// header over, and the final wait returns when the busy bit clears again.
uint32_t CmsSubsystem::SendMailboxMessage(const MailboxMessageHeader& header) const {
  if (WaitForMailboxBuffer() != 0) return 2;
  Write(m_mailboxOffset, header.word);
  Write(kControl, Read(kControl) | kMessageBusy);
  return WaitForMailboxBuffer();
}

// A reply shows as the low 12 bits of the mailbox header turning non-zero. Those bits are the
// payload length in bytes. The error register is checked even after a timeout, so code 4 takes
// precedence over code 3.
uint32_t CmsSubsystem::WaitForMessageResponse(uint32_t& length) const {
  length = 0;
  uint32_t header = 0;
  bool answered = false;
  for (int i = 0; i < kPolls && !answered; ++i) {
    header = Read(m_mailboxOffset);
    answered = (header & 0xFFF) != 0;
    if (!answered) LayerSleepUs(100);
  }
  const uint32_t error = Read(kHostMessageError);
  if (error != 0) {
    const std::string text = gen_string_("CMS Subsystem host message error: ", error);
    std::fprintf(stderr, "%s\n", text.c_str());
    SysLogger::Instance()->LogInfo(text, false);
    return 4;
  }
  if (!answered) return 3;
  length = header & 0xFFF;
  return 0;
}

uint32_t CmsSubsystem::GetCardInformation(CardInformation& info) {
  FpgaLock fpga(static_cast<int>(m_board->GetInstance()), infra::SharedRecursiveLock::WAIT);
  if (WaitForMailboxReady() != 0) return 1;
  m_mailboxOffset = Read(kMailboxOffset);
  MailboxMessageHeader request;
  request.word = kCardInfoRequest;
  if (const uint32_t r = SendMailboxMessage(request); r != 0) return r;
  uint32_t length = 0;
  if (const uint32_t r = WaitForMessageResponse(length); r != 0) return r;
  // Rounded up to whole words because the copy moves 4 bytes at a time. For example, a length of
  // 13 gives 16 bytes and four reads. The payload starts one word past the header.
  const uint32_t size = (length + 3) & ~3u;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  VEVA_CHECK(Site::kCmsAllocation, buffer, "Unable to allocate messageBuffer -- size ", size);
  for (uint32_t i = 0; i < length; i += 4) {
    const uint32_t word = Read(4 + m_mailboxOffset + i);
    std::memcpy(buffer.get() + i, &word, 4);
  }
  (void)ParseMessageBuffer(info, buffer.get(), length);
  return 0;
}

// Each record is a tag byte, a length byte and that many value bytes, and text stops at the first
// NUL. For bytes 0x21 0x03 'A' 'B' 'C', the serial becomes "ABC" and parsing continues at offset
// 5. A truncated record ends parsing, and unknown tags are skipped.
uint32_t CmsSubsystem::ParseMessageBuffer(CardInformation& info, const uint8_t* buffer, uint32_t length) const {
  VEVA_CHECK(Site::kCmsNullBuffer, buffer != nullptr);
  if (length < 2) return 5;
  uint32_t at = 0;
  while (at < length) {
    if (at + 2 > length) break;
    const uint8_t tag = buffer[at];
    const uint32_t n = buffer[at + 1];
    const uint32_t value = at + 2;
    if (value + n > length) break;
    const char* text = reinterpret_cast<const char*>(buffer + value);
    const std::string str(text, strnlen(text, n));
    switch (tag) {
      case 0x21: info.serialNumber = str; break;
      case 0x22: info.macAddress0 = str; break;
      case 0x23: info.macAddress1 = str; break;
      case 0x24: info.macAddress2 = str; break;
      case 0x25: info.macAddress3 = str; break;
      case 0x26: info.boardRevision = str; break;
      case 0x27: info.boardName = str; break;
      case 0x28: info.satVersion = str; break;
      case 0x29:
        // Power and config mode are single raw bytes, not text.
        if (n > 0) info.totalPowerAvailable = buffer[value];
        break;
      // Only the first character of the fan-presence value is kept.
      case 0x2A: info.fanPresence = str.substr(0, 1); break;
      case 0x2B:
        if (n > 0) info.configMode = buffer[value];
        break;
      default: break;
    }
    at = value + n;
  }
  return 0;
}

// Code 3 has no mapping and prints as "Unknown 3".
std::string CmsSubsystem::TotalPowerAvailableToString(CardInfoTotalPowerAvailable value) {
  switch (value) {
    case 0: return "75W";
    case 1: return "150W";
    case 2: return "225W";
    case 4: return "300W";
    default: return gen_string_("Unknown ", value);
  }
}

std::string CmsSubsystem::ConfigModeToString(CardInfoConfigMode value) {
  static const char* const kModes[] = {"Slave_Serial_x1",       "Slave_Select_Map_x8",  "Slave_Map_x16",
                                       "Slave_Select_Map_x32",  "JTag_Boundary_Scan_x1", "Master_SPI_x1",
                                       "Master_SPI_x2",         "Master_SPI_x4",        "Master_SPI_x8",
                                       "Master_BPI_x8",         "Master_BPI_x16",       "Master_Serial_x1",
                                       "Master_Select_Map_x8",  "Master_Select_Map_x16"};
  // Codes past the table's 14 entries print as Unknown.
  if (value < sizeof(kModes) / sizeof(kModes[0])) return kModes[value];
  return gen_string_("Unknown ", value);
}

// When info is null, the card is queried first. A failed query prints its code to stderr and
// nothing else. The text is built in one string and written to stdout at once.
void CmsSubsystem::Dump(const CardInformation* info) {
  CardInformation fetched;
  if (info == nullptr) {
    const uint32_t r = GetCardInformation(fetched);
    if (r != 0) {
      std::fprintf(stderr, "Unable to get card information from CMS Subsystem -- %u\n", r);
      return;
    }
    info = &fetched;
  }
  std::string out;
  auto line = [&out](const char* label, const std::string& value) { out += std::string(label) + value + "\n"; };
  line("SNSR_ID_BOARD_NAME: ", info->boardName);
  line("SNSR_ID_BOARD_REV: ", info->boardRevision);
  line("SNSR_ID_SAT_VERSION: ", info->satVersion);
  line("SNSR_ID_BOARD_SN: ", info->serialNumber);
  line("SNSR_ID_MAC_ADDRESS0: ", info->macAddress0);
  line("SNSR_ID_MAC_ADDRESS1: ", info->macAddress1);
  line("SNSR_ID_MAC_ADDRESS2: ", info->macAddress2);
  line("SNSR_ID_MAC_ADDRESS3: ", info->macAddress3);
  line("SNSR_ID_TOTAL_POWER_AVAIL: ", TotalPowerAvailableToString(info->totalPowerAvailable));
  line("SNSR_ID_FAN_PRESENCE: ", info->fanPresence);
  line("SNSR_ID_CONFIG_MODE: ", ConfigModeToString(info->configMode));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace veva
