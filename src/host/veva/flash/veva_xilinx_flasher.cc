/*
 * Drives a QSPI configuration flash through an AXI Quad SPI core, using the FlashWindow's
 * FlashRegRead and FlashRegWrite. finalTransfer carries out one SPI transaction, and every flash
 * command is built on it: status, ID, write enable, bank select, erase, register access, page
 * program and page read. Page commands pass through setSector, which keeps the selected 16 MiB
 * bank in mSelectedBank. Programming reads the MCS stream twice. ReadImage checks every line and
 * records each block's address range and stream position; programXSpi then erases the blocks'
 * subsectors and re-reads each block from its position, writing or comparing it page by page.
 * XilinxFlasher checks its arguments, makes a new XSPI_Flasher for each call, and turns exceptions
 * into -1.
 */
#include "veva/flash/veva_xilinx_flasher.h"

#include <algorithm>
#include <atomic>
#include <boost/timer/progress_display.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "infra/crypto/digest.h"
#include "veva/internal/console.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_time.h"
#include "veva/flash/veva_mcs_reader.h"

namespace veva {

namespace {

// AXI Quad SPI core registers.
constexpr uint32_t kControl = 0x60;
constexpr uint32_t kStatus = 0x64;
constexpr uint32_t kTransmit = 0x68;
constexpr uint32_t kReceive = 0x6C;
constexpr uint32_t kSlaveSelect = 0x70;
constexpr uint32_t kTransmitOccupancy = 0x74;
constexpr uint32_t kStatusRxEmpty = 0x1;
constexpr uint32_t kStatusTxEmpty = 0x4;
constexpr uint32_t kStatusTxFull = 0x8;
constexpr uint32_t kStatusError = 0x400;
// Enable, master, both FIFO resets, manual slave select, inhibit.
constexpr uint32_t kControlBase = 0x1E6;
// These are both FIFO reset bits. kControlRxReset alone is set after a page read.
constexpr uint32_t kControlFifoResets = 0x60;
constexpr uint32_t kControlRxReset = 0x40;
constexpr uint32_t kControlInhibit = 0x100;
// A cleared bit selects a device: flash 0 clears bit 0 and flash 1 clears bit 1. kSelectNone sets
// both bits.
constexpr uint32_t kSelectFlash0 = 0xFFFFFFFE;
constexpr uint32_t kSelectFlash1 = 0xFFFFFFFD;
constexpr uint32_t kSelectNone = 0x3;

// Flash commands.
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kReadId = 0x9F;
constexpr uint8_t kWriteExtendedAddress = 0xC5;
constexpr uint8_t kReadExtendedAddress = 0xC8;
constexpr uint8_t kReadFlagStatus = 0x70;
constexpr uint8_t kReadNonVolatileConfig = 0xB5;
constexpr uint8_t kReadVolatileConfig = 0x85;
constexpr uint8_t kReadEnhancedVolatileConfig = 0x65;
constexpr uint8_t kNoDataCommand = 0xE9;
constexpr uint8_t kSubsectorErase = 0x20;
constexpr uint8_t kBulkErase = 0xC7;
constexpr uint8_t kPageProgramMacronix = 0x02;
constexpr uint8_t kPageProgram = 0x32;
constexpr uint8_t kPageRead = 0x6B;
// This bit is tested in reply byte 1 of a kReadStatus transfer. Byte 0 arrives while the command
// byte is sent.
constexpr uint8_t kWriteInProgress = 0x01;
// These manufacturer byte values are compared in getFlashId. For kMacronix, writePage chooses a
// different page-program opcode.
constexpr int kMicron = 0x20;
constexpr int kMacronix = 0xC2;

// A quad-output page read transfers 4 command and address bytes, 4 dummy bytes and then the page.
// The page's data therefore begins at receive offset kPageDataOffset.
constexpr unsigned kPageReadLength = 136;
constexpr unsigned kPageDataOffset = 8;
// A page write sends 4 command and address bytes and then the page. The caller places the page at
// mSendBuffer + kSendData.
constexpr unsigned kPageWriteLength = 132;
constexpr unsigned kSendData = 4;

// About 30 s of polls 5 us apart, as the flash's slowest erase needs.
constexpr long kPollAttempts = 6000000;
constexpr uint64_t kPollPauseUs = 5;
constexpr uint64_t kWaitBudgetUs = 30000000;
constexpr uint64_t kFifoPauseUs = 1;
constexpr uint64_t kAfterStepUs = 20;
constexpr uint64_t kAfterRangeEraseUs = 10;

constexpr uint8_t kBitstreamGuard[48] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xBB, 0x11, 0x22, 0x00, 0x44, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
    0x30, 0x02, 0x20, 0x01, 0x40, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
};

// Pages are cut at record ends (no record may cross one), which records of
// at most 16 bytes make possible.
constexpr unsigned kMaxRecordBytes = 16;
// Each bank is 16 MiB, addressed through the extended address register.
constexpr uint64_t kBankBytes = 16ull << 20;

// Holds -1 until getFlashId reads a Micron or Macronix manufacturer byte. It is shared by every
// XSPI_Flasher in the process, and an unrecognised manufacturer leaves the earlier value in place.
std::atomic<int> g_flashVendor{-1};

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Each message is flushed immediately so that it appears before any register wait that follows.
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

// std::cout is flushed first so that earlier text comes before the bar.
std::unique_ptr<boost::timer::progress_display> Bar(unsigned long units) {
  std::cout.flush();
  return std::make_unique<boost::timer::progress_display>(units, std::cout);
}

// The result is cut to 32 bits. Worked example: RoundUp(0x1234, 0x1000) = 0x2000.
uint32_t RoundUp(uint64_t value, uint64_t unit) { return static_cast<uint32_t>((value + unit - 1) / unit * unit); }

}  // namespace

// The digest accumulates across every page that this object writes, reads or hashes. XilinxFlasher
// therefore makes a new driver for each operation.
XSPI_Flasher::XSPI_Flasher(FlashWindow* window, bool validateOnly)
    : mBoard(window), mValidateOnly(validateOnly), mImageDigest(std::make_unique<infra::DigestContext>(0)) {}

XSPI_Flasher::~XSPI_Flasher() = default;

int XSPI_Flasher::FlashVendor() { return g_flashVendor.load(); }

void XSPI_Flasher::configureGoldenSpace(uint64_t start, uint64_t size) {
  mGoldenStart = start;
  mGoldenSize = size;
}

// Both ranges are half-open, and a golden size of 0 turns the check off. Worked example: with
// golden 0x0 to 0x1000000, start 0xFFF000 with length 0x1000 overlaps, but start 0x1000000 does
// not.
bool XSPI_Flasher::overlapsWithGoldenRange(uint64_t start, uint64_t length) const {
  if (mGoldenSize == 0) return false;
  return start < mGoldenStart + mGoldenSize && mGoldenStart < start + length;
}

void XSPI_Flasher::SelectFlash(int flashIndex) {
  // The other device's extended address register may hold another bank, so the cached bank is
  // dropped whenever the device changes.
  if (flashIndex != mFlashSelect) mSelectedBank = -1;
  mFlashSelect = flashIndex;
}

// The count is clamped so that a large n cannot run past the buffer.
void XSPI_Flasher::clearReadBuffer(unsigned n) { std::memset(mReceiveBuffer, 0, std::min<size_t>(n, sizeof mReceiveBuffer)); }
void XSPI_Flasher::clearWriteBuffer(unsigned n) { std::memset(mSendBuffer, 0, std::min<size_t>(n, sizeof mSendBuffer)); }
void XSPI_Flasher::clearBuffers() {
  clearReadBuffer(sizeof mReceiveBuffer);
  clearWriteBuffer(sizeof mSendBuffer);
}

uint32_t XSPI_Flasher::readReg(uint32_t offset) { return mBoard->FlashRegRead(offset); }
void XSPI_Flasher::writeReg(uint32_t offset, uint32_t value) { mBoard->FlashRegWrite(offset, value); }

void XSPI_Flasher::Trace(uint32_t control, uint32_t status) {
  if (mTestMode) Say("Control/Status %x/%x\n", control, status);
}

// Sends length bytes from send and receives the same number of bytes. receive may be null when the
// reply is not needed. Every error or timeout path returns false.
bool XSPI_Flasher::finalTransfer(const uint8_t* send, uint8_t* receive, unsigned length) {
  const uint32_t select = mFlashSelect == 0 ? kSelectFlash0 : mFlashSelect == 1 ? kSelectFlash1 : 0;
  Trace(readReg(kControl), readReg(kStatus));
  uint32_t status = readReg(kStatus);
  if ((status & kStatusError) != 0) {
    PrintLine("status reg in error situation (1) ");
    return false;
  }
  unsigned sent = 0;
  // The transmit FIFO is loaded while inhibit is still set, so clocking starts with bytes already
  // queued.
  while (sent < length && (status & kStatusTxFull) == 0) {
    writeReg(kTransmit, send[sent++]);
    status = readReg(kStatus);
    if ((status & kStatusError) != 0) {
      PrintLine("Write command caused created error");
      return false;
    }
  }
  // Chip select is asserted only after the FIFO has been loaded.
  writeReg(kSlaveSelect, select);
  const uint32_t selectedControl = readReg(kControl);
  status = readReg(kStatus);
  Trace(selectedControl, status);
  if ((status & kStatusError) != 0) {
    PrintLine("status reg in error situation: 2 ");
    return false;
  }
  // Clearing inhibit starts the core clocking the queued bytes.
  uint32_t control = readReg(kControl) & ~kControlInhibit;
  writeReg(kControl, control);
  Trace(control, status);

  // A core whose FIFOs stop moving ends the transaction at the budget.
  const uint64_t deadline = LayerNowUs() + kWaitBudgetUs;
  unsigned received = 0;
  while (received < length) {
    status = readReg(kStatus);
    // An empty transmit FIFO means every queued byte has been clocked out, so all of their reply
    // bytes are waiting in the receive FIFO.
    while ((status & kStatusTxEmpty) == 0) {
      if (LayerNowUs() > deadline) {
        PrintLine("ERROR: Flash transmit FIFO did not drain");
        writeReg(kControl, readReg(kControl) | kControlInhibit);
        writeReg(kSlaveSelect, kSelectNone);
        return false;
      }
      LayerSleepUs(kFifoPauseUs);
      status = readReg(kStatus);
    }
    // Inhibit is set again while the receive FIFO is drained and the transmit FIFO is refilled, so
    // no byte moves meanwhile.
    control = readReg(kControl) | kControlInhibit;
    writeReg(kControl, control);
    Trace(control, status);
    bool moved = false;
    while ((status & kStatusRxEmpty) == 0) {
      const auto byte = static_cast<uint8_t>(readReg(kReceive));
      // Bytes are counted even when receive is null, so the loop ends after exactly length
      // replies. Reply byte i arrives while send byte i goes out.
      if (receive != nullptr && received < length) receive[received] = byte;
      ++received;
      moved = true;
      status = readReg(kStatus);
      if ((status & kStatusError) != 0) {
        PrintLine("status reg in error situation (3) ");
        return false;
      }
    }
    if (sent < length) {
      while ((status & kStatusTxFull) == 0 && sent < length) {
        writeReg(kTransmit, send[sent++]);
        status = readReg(kStatus);
        if ((status & kStatusError) != 0) {
          PrintLine("status reg in error situation (4)");
          return false;
        }
      }
      writeReg(kControl, readReg(kControl) & ~kControlInhibit);
      moved = true;
    }
    // moved stays false only when nothing arrived and nothing was left to send. Only then does the
    // loop pause and check the deadline.
    if (!moved) {
      if (LayerNowUs() > deadline) {
        PrintLine("ERROR: Flash receive FIFO stayed empty");
        writeReg(kSlaveSelect, kSelectNone);
        return false;
      }
      LayerSleepUs(kFifoPauseUs);
    }
  }
  // Raising chip select ends the flash command.
  writeReg(kControl, readReg(kControl) | kControlInhibit);
  writeReg(kSlaveSelect, kSelectNone);
  return true;
}

bool XSPI_Flasher::isFlashReady() {
  const uint64_t deadline = LayerNowUs() + kWaitBudgetUs;
  // Each poll is a complete two-byte status transaction, and the loop returns as soon as the
  // write-in-progress bit reads clear.
  for (long attempt = 0; attempt < kPollAttempts && LayerNowUs() <= deadline; ++attempt) {
    mSendBuffer[0] = kReadStatus;
    if (!finalTransfer(mSendBuffer, mReceiveBuffer, 2)) return false;
    if ((mReceiveBuffer[1] & kWriteInProgress) == 0) return true;
    LayerSleepUs(kPollPauseUs);
  }
  Say("Unable to get Flash Ready\n");
  return false;
}

bool XSPI_Flasher::waitTxEmpty() {
  const uint64_t deadline = LayerNowUs() + kWaitBudgetUs;
  for (long attempt = 0; attempt < kPollAttempts && LayerNowUs() <= deadline; ++attempt) {
    if ((readReg(kStatus) & kStatusTxEmpty) != 0) return true;
    // While it waits, the loop prints the transmit FIFO occupancy on every poll.
    Say("%x\n", readReg(kTransmitOccupancy));
    LayerSleepUs(kPollPauseUs);
  }
  Say("Unable to get Tx Empty\n");
  return false;
}

bool XSPI_Flasher::writeEnable() {
  if ((readReg(kStatus) & kStatusTxFull) != 0) {
    PrintLine("Tx fifo fill during WriteEnable");
    return false;
  }
  // OR-ing kControlBase sets the FIFO resets and inhibit before the single-byte command is sent.
  writeReg(kControl, readReg(kControl) | kControlBase);
  const uint8_t command = kWriteEnable;
  if (!finalTransfer(&command, nullptr, 1)) return false;
  return waitTxEmpty();
}

bool XSPI_Flasher::getFlashId() {
  if (!isFlashReady()) {
    PrintLine("Unable to get flash ready ");
    return false;
  }
  // The bytes sent after the command are zeroed, so only the command byte carries meaning.
  clearWriteBuffer(5);
  mSendBuffer[0] = kReadId;
  if (!finalTransfer(mSendBuffer, mReceiveBuffer, 5)) return false;
  // Reply byte 1 is the manufacturer and byte 3 sets the bank count. Worked example: 0x21 gives 8
  // banks, which is 128 MiB in WithinFlash. On any failure mBankCount keeps its earlier value.
  const int manufacturer = mReceiveBuffer[1];
  if (manufacturer == kMicron || manufacturer == kMacronix) g_flashVendor = manufacturer;
  int banks = 0;
  switch (mReceiveBuffer[3]) {
    case 0x17:
    case 0x18:
      banks = 1;
      break;
    case 0x19:
      banks = 2;
      break;
    case 0x20:
      banks = 4;
      break;
    case 0x21:
      banks = 8;
      break;
    case 0x22:
      banks = 16;
      break;
    case 0xFF:
      return false;
    default:
      PrintLine("ERROR: Unrecognized sector field! Exiting...");
      return false;
  }
  mBankCount = banks;
  clearReadBuffer(5);
  return true;
}

bool XSPI_Flasher::prepareXSpi() {
  // Only xclTestXSpi sets mTestMode; while it is set, this method skips the controller reset and
  // the ID read.
  if (mTestMode) return true;
  (void)readReg(kControl);
  (void)readReg(kStatus);
  // Writing kControlBase resets both FIFOs and leaves manual select and inhibit on.
  writeReg(kControl, kControlBase);
  (void)readReg(kControl);
  (void)readReg(kStatus);
  if (!getFlashId()) {
    PrintLine("Exiting now, as could not get correct idcode");
    return false;
  }
  return true;
}

bool XSPI_Flasher::setSector(uint32_t address) {
  const int bank = getSector(address);
  // The cached bank is used only after the range check. Selecting a bank needs a write enable
  // first, and mSelectedBank changes only after the command succeeds, so a failure leaves the old
  // cache in place.
  if (bank >= mBankCount) {
    PrintLine("ERROR: Invalid sector encountered");
    Say("ERROR: Bad address 0x%x\n", address);
    return false;
  }
  if (bank == mSelectedBank) return true;
  if (!isFlashReady() || !writeEnable()) return false;
  writeReg(kControl, readReg(kControl) | kControlFifoResets);
  const uint8_t command[2] = {kWriteExtendedAddress, static_cast<uint8_t>(bank)};
  if (!finalTransfer(command, nullptr, 2) || !waitTxEmpty()) return false;
  mSelectedBank = bank;
  return true;
}

bool XSPI_Flasher::writePage(uint32_t address, uint8_t opcode) {
  if (!isFlashReady()) return false;
  if (!setSector(address)) {
    PrintLine("ERROR: Unable to set sector for writePage cmd");
    return false;
  }
  if (!writeEnable()) return false;
  writeReg(kControl, kControlBase);
  // kDefaultOpcode becomes 0x02 for Macronix and 0x32 otherwise, including when no vendor has been
  // detected (-1).
  if (opcode == kDefaultOpcode) opcode = g_flashVendor == kMacronix ? kPageProgramMacronix : kPageProgram;
  mSendBuffer[0] = opcode;
  // Only the low 24 address bits are sent; the bank comes from setSector. Worked example:
  // 0x01234567 is sent as 23 45 67.
  mSendBuffer[1] = static_cast<uint8_t>(address >> 16);
  mSendBuffer[2] = static_cast<uint8_t>(address >> 8);
  mSendBuffer[3] = static_cast<uint8_t>(address);
  if (!finalTransfer(mSendBuffer, mReceiveBuffer, kPageWriteLength)) return false;
  return waitTxEmpty();
}

bool XSPI_Flasher::readPage(uint32_t address, uint8_t opcode) {
  if (!isFlashReady() || !setSector(address)) return false;
  writeReg(kControl, kControlBase);
  unsigned length = 132;
  if (opcode == kDefaultOpcode) opcode = kPageRead;
  // Dummy bytes between the address and the data: quad I/O (0xEB) five,
  // quad output (0x6B, 0x6C) four, dual output (0x3B, 0xBB) two, none else.
  if (opcode == 0xEB) {
    length = 137;
  } else if ((opcode & 0x7F) == 0x3B) {
    length = 134;
  } else if ((opcode & 0x7F) == 0x6B || (opcode & 0x7F) == 0x6C) {
    length = kPageReadLength;
  }
  mSendBuffer[0] = opcode;
  mSendBuffer[1] = static_cast<uint8_t>(address >> 16);
  mSendBuffer[2] = static_cast<uint8_t>(address >> 8);
  mSendBuffer[3] = static_cast<uint8_t>(address);
  if (!finalTransfer(mSendBuffer, mReceiveBuffer, length) || !waitTxEmpty()) return false;
  // The receive FIFO is reset after the page has been copied out.
  writeReg(kControl, readReg(kControl) | kControlRxReset);
  return true;
}

bool XSPI_Flasher::sectorErase(uint32_t address, uint8_t opcode) {
  if (!isFlashReady()) return false;
  if (!setSector(address)) {
    PrintLine("ERROR: Unable to set sector for sectorErase cmd");
    return false;
  }
  if (!writeEnable()) return false;
  if (mTestMode) {
    PrintLine("Testing COMMAND_FLAG_STATUSREG_READ");
    // In test mode, the flag status register is read between the write enable and the erase.
    if (!readRegister(kReadFlagStatus, 2)) return false;
  }
  writeReg(kControl, readReg(kControl) | kControlFifoResets);
  // The erase command is the opcode followed by the low 24 address bits, high byte first.
  const uint8_t command[4] = {opcode, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address)};
  if (!finalTransfer(command, nullptr, 4)) return false;
  return waitTxEmpty();
}

bool XSPI_Flasher::bulkErase() {
  if (!isFlashReady() || !writeEnable()) return false;
  writeReg(kControl, kControlBase);
  (void)readReg(kControl);
  (void)readReg(kStatus);
  const uint8_t command = kBulkErase;
  if (!finalTransfer(&command, nullptr, 1)) return false;
  return waitTxEmpty();
}

bool XSPI_Flasher::readRegister(uint8_t opcode, unsigned length) {
  if (!isFlashReady()) return false;
  clearWriteBuffer(length);
  mSendBuffer[0] = opcode;
  if (!finalTransfer(mSendBuffer, mReceiveBuffer, length)) return false;
  clearReadBuffer(5);
  writeReg(kControl, readReg(kControl) | kControlFifoResets);
  return true;
}

bool XSPI_Flasher::writeRegister(uint8_t opcode, uint32_t value, unsigned count) {
  if (count > 2) {
    PrintLine("ERROR: Setting more than 2 bytes");
    // A count above 2 is reported and then fails the layer's way.
    VEVA_CHECK(Site::kXspiRegisterBytes, count <= 2);
  }
  if (!isFlashReady() || !writeEnable()) return false;
  writeReg(kControl, readReg(kControl) | kControlFifoResets);
  mSendBuffer[0] = opcode;
  // A two-byte value goes out high byte first, so 0x1234 is sent as 12 34. A count of 0 sends only
  // the opcode, as xclTestXSpi does with kNoDataCommand.
  if (count == 1) mSendBuffer[1] = static_cast<uint8_t>(value);
  if (count == 2) {
    mSendBuffer[1] = static_cast<uint8_t>(value >> 8);
    mSendBuffer[2] = static_cast<uint8_t>(value);
  }
  if (!finalTransfer(mSendBuffer, nullptr, count + 1)) return false;
  return waitTxEmpty();
}

// The mask rounds the address down to the start of its subsector.
bool XSPI_Flasher::clearBitstreamGuard(uint32_t address) { return sectorErase(address & ~(kSubsectorBytes - 1), kSubsectorErase); }

bool XSPI_Flasher::writeBitstreamGuard(uint32_t address) {
  if (!clearBitstreamGuard(address)) return false;
  std::memcpy(mSendBuffer + kSendData, kBitstreamGuard, sizeof kBitstreamGuard);
  // The guard bytes are padded with 0xFF to a full page and written one page past address.
  std::memset(mSendBuffer + kSendData + sizeof kBitstreamGuard, 0xFF, kPageBytes - sizeof kBitstreamGuard);
  return writePage(address + kPageBytes);
}

int XSPI_Flasher::xclTestXSpi(int flashIndex) {
  // Test mode traces every transaction of this object until the test ends.
  struct TestMode {
    bool& on;
    explicit TestMode(bool& flag) : on(flag) { on = true; }
    ~TestMode() { on = false; }
  } testMode(mTestMode);
  SelectFlash(flashIndex);
  uint32_t control = readReg(kControl);
  Say("Boot IP Control/Status %x/%x\n", control, readReg(kStatus));
  writeReg(kControl, kControlBase);
  control = readReg(kControl);
  Say("Reset IP Control/Status %x/%x\n", control, readReg(kStatus));
  PrintLine("Testing id code ");
  if (!getFlashId()) {
    PrintLine("Exiting now, as could not get correct idcode");
    return kNoFlashId;
  }
  PrintLine("id code successful (please verify the idcode output too");
  PrintLine("Now reading various flash registers");
  const std::pair<const char*, std::pair<uint8_t, unsigned>> reads[] = {
      {"Testing COMMAND_STATUSREG_READ", {kReadStatus, 2}},
      {"Testing COMMAND_FLAG_STATUSREG_READ", {kReadFlagStatus, 2}},
      {"Testing COMMAND_NON_VOLATILE_CFGREG_READ", {kReadNonVolatileConfig, 4}},
      {"Testing COMMAND_VOLATILE_CFGREG_READ", {kReadVolatileConfig, 2}},
      {"Testing COMMAND_ENH_VOLATILE_CFGREG_READ", {kReadEnhancedVolatileConfig, 2}},
      {"Testing COMMAND_EXTENDED_ADDRESS_REG_READ", {kReadExtendedAddress, 2}},
  };
  for (const auto& [title, reg] : reads) {
    PrintLine(title);
    if (!readRegister(reg.first, reg.second)) return kIoError;
  }
  PrintLine("Testing read and write of 16 bytes");
  if (!writeRegister(kNoDataCommand, 0, 0)) return kIoError;
  PrintLine("Testing COMMAND_FLAG_STATUSREG_READ");
  if (!readRegister(kReadFlagStatus, 2)) return kIoError;

  // The bank register is written directly here, so the cache must not
  // claim a bank the flash no longer has selected.
  const auto selectBank = [&](uint8_t bank) {
    clearBuffers();
    mSelectedBank = -1;
    if (!writeRegister(kWriteExtendedAddress, bank, 1)) return false;
    mSelectedBank = bank;
    PrintLine("Testing COMMAND_EXTENDED_ADDRESS_REG_READ");
    return readRegister(kReadExtendedAddress, 2);
  };
  // Banks 2 and 3 start at bank << 24, 16 MiB apart. The first subsector of each is erased, and
  // then four pages are written to it.
  for (uint8_t bank : {2, 3}) {
    if (!selectBank(bank) || !isFlashReady()) return kIoError;
    if (!sectorErase(static_cast<uint32_t>(bank) << 24, kSubsectorErase)) return kIoError;
    if (!isFlashReady()) {
      PrintLine("Unable to get flash ready");
      return kIoError;
    }
    // The erased page is read back only in validate-only mode.
    if (mValidateOnly && !readPage(static_cast<uint32_t>(bank) << 24)) return kIoError;
  }
  for (uint8_t bank : {2, 3}) {
    if (!selectBank(bank)) return kIoError;
    for (uint32_t p = 0; p < 4; ++p) {
      clearBuffers();
      // Each byte is bank + page + index, truncated to 8 bits; for example, bank 2, page 1, byte 5
      // holds 8.
      for (uint32_t k = 0; k < kPageBytes; ++k) mSendBuffer[kSendData + k] = static_cast<uint8_t>(bank + p + k);
      if (!writePage((static_cast<uint32_t>(bank) << 24) + p * kPageBytes)) {
        PrintLine("Write page unsuccessful, returning");
        return kIoError;
      }
    }
  }
  for (uint8_t bank : {2, 3}) {
    if (!selectBank(bank)) return kIoError;
    for (uint32_t p = 0; p < 4; ++p) {
      clearBuffers();
      if (mValidateOnly && !readPage((static_cast<uint32_t>(bank) << 24) + p * kPageBytes)) {
        PrintLine("Read page unsuccessful, returning");
        return kIoError;
      }
    }
    Say("Done reading sector: %d\n", bank);
  }
  return 0;
}

// ---- Images --------------------------------------------------------------------

namespace {

// The line number counts from 1 and includes empty lines.
int RefuseLine(size_t number, const std::string& wrong) {
  Say("ERROR: MCS image line %zu %s\n", number, wrong.c_str());
  return XSPI_Flasher::kInvalid;
}

// The end is computed in 64 bits, so a block that ends at 4 GiB does not wrap to 0.
uint64_t EndOf(const XSPI_Flasher::ELARecord& block) { return uint64_t{block.mStartAddress} + block.mDataCount; }

}  // namespace

// Builds mImageBlocks with one ELARecord per extended linear address record, holding its start,
// end, byte count and the stream position of its first data line. The flash is not touched here.
int XSPI_Flasher::ReadImage(std::istream& image) {
  ELARecord block;
  bool sawLinear = false;
  bool sawEnd = false;
  bool sawEmptyEnd = false;   // an end record before any block
  std::string line;
  McsRecord record;
  size_t number = 0;
  // Every line is read whole and checked here, before the flash is touched.
  while (std::getline(image, line)) {
    ++number;
    // Empty lines are skipped, so blank lines, including trailing ones, are accepted.
    if (line.empty()) continue;
    const std::string wrong = ReadMcsRecord(line, record);
    if (!wrong.empty()) return RefuseLine(number, wrong);
    if (record.type == McsRecord::kEndOfFile) {
      // An end record that comes before any extended linear address record is noted and reading
      // continues. If no block forms later, the image fails as holding no block rather than as
      // having no end record.
      sawEmptyEnd = true;
      if (!sawLinear) continue;
      // An end record closes the open block, and any lines after it are ignored.
      mImageBlocks.push_back(block);
      sawEnd = true;
      break;
    }
    if (record.type == McsRecord::kExtendedSegmentAddress) {
      Say("ERROR: extended segment address records are not supported\n");
      return kInvalid;
    }
    if (record.type == McsRecord::kExtendedLinearAddress) {
      // The record must carry two bytes, which become the upper 16 address bits. Worked example:
      // data 01 23 gives a start of 0x01230000.
      if (record.offset != 0 || record.count != 2) {
        return RefuseLine(number, "is not an extended linear address record of 2 bytes at offset 0");
      }
      // A new extended linear address record closes the previous block, even when that block holds
      // no data.
      if (sawLinear) mImageBlocks.push_back(block);
      sawLinear = true;
      block = ELARecord{};
      block.mStartAddress = uint32_t{record.data[0]} << 24 | uint32_t{record.data[1]} << 16;
      block.mEndAddress = block.mStartAddress;
      // tellg here is the position of the line after the record, which is where programXSpi
      // resumes reading for this block.
      block.mDataPos = image.tellg();
      continue;
    }
    // Record types other than data, end of file and the two address types are skipped.
    if (record.type != McsRecord::kData) continue;
    if (record.count > kMaxRecordBytes) {
      return RefuseLine(number, gen_string_("holds ", static_cast<unsigned>(record.count), " data bytes, more than ",
                                            kMaxRecordBytes));
    }
    if (!sawLinear) {
      Say("ERROR: data record before the first extended linear address record\n");
      return kInvalid;
    }
    // The first data record may start at any offset, which moves the block's start forward. Worked
    // example: base 0x00010000 with offset 0x0100 gives 0x00010100. Every later record must
    // continue exactly where the block's data ends.
    if (record.offset != (block.mStartAddress & 0xFFFF) + block.mDataCount) {
      if (block.mDataCount != 0) {
        PrintLine("Address is not contiguous ! ");
        return kInvalid;
      }
      block.mStartAddress += record.offset;
      block.mEndAddress += record.offset;
    }
    // Pages are cut at record ends, so no record may cross one.
    const uint32_t inPage = block.mDataCount % kPageBytes;
    if (inPage + record.count > kPageBytes) {
      Say("ERROR: data record at 0x%08x crosses a page boundary\n", block.mEndAddress);
      return kInvalid;
    }
    block.mDataCount += record.count;
    block.mEndAddress += record.count;
  }
  if (!sawEnd && !sawEmptyEnd) {
    Say("ERROR: MCS image has no end-of-file record\n");
    mImageBlocks.clear();
    return kInvalid;
  }
  if (mImageBlocks.empty()) {
    Say("ERROR: MCS image holds no block\n");
    return kInvalid;
  }
  // Programming only clears bits: a byte two blocks write would end as the
  // AND of both.
  std::vector<const ELARecord*> order;
  for (const ELARecord& b : mImageBlocks) {
    // Empty blocks are left out of the overlap check.
    if (b.mDataCount != 0) order.push_back(&b);
  }
  std::sort(order.begin(), order.end(),
            [](const ELARecord* a, const ELARecord* b) { return a->mStartAddress < b->mStartAddress; });
  for (size_t i = 1; i < order.size(); ++i) {
    // After sorting, only neighbours need checking. Worked example: 0x0 to 0x100 followed by a
    // block starting at 0x80 overlaps.
    if (order[i]->mStartAddress < EndOf(*order[i - 1])) {
      Say("ERROR: MCS image blocks 0x%08x-0x%08" PRIx64 " and 0x%08x-0x%08" PRIx64 " overlap\n",
          order[i - 1]->mStartAddress, EndOf(*order[i - 1]), order[i]->mStartAddress, EndOf(*order[i]));
      return kInvalid;
    }
  }
  return 0;
}

bool XSPI_Flasher::WithinFlash(uint64_t start, uint64_t length) {
  const uint64_t flashBytes = static_cast<uint64_t>(mBankCount) * kBankBytes;
  // The test is written as length <= size - start so that the sum cannot overflow. Worked example:
  // with 2 banks (0x2000000 bytes), start 0x1FFFF00 with length 0x200 is refused.
  if (start <= flashBytes && length <= flashBytes - start) return true;
  Say("ERROR: range 0x%" PRIx64 "-0x%" PRIx64 " lies past the end of the flash (0x%" PRIx64 " bytes)\n", start,
      start + length, flashBytes);
  return false;
}

int XSPI_Flasher::xclUpgradeFirmwareXSpi(std::istream& image, int flashIndex) {
  clearBuffers();
  // The block list and the selected device are reset for each image.
  mImageBlocks.clear();
  SelectFlash(flashIndex);
  const int read = ReadImage(image);
  if (read != 0) return read;
  // ReadImage may leave the stream at end of file, so the flags are cleared before the rewind.
  image.clear();
  image.seekg(0);
  // Blocks may come in any address order.
  uint64_t start = UINT64_MAX;
  uint64_t end = 0;
  for (const ELARecord& block : mImageBlocks) {
    if (block.mDataCount == 0) continue;
    start = std::min<uint64_t>(start, block.mStartAddress);
    end = std::max(end, EndOf(block));
  }
  // If every block is empty, the range collapses to the first block's start.
  if (start == UINT64_MAX) start = end = mImageBlocks.front().mStartAddress;
  Say("INFO: program range 0x%08" PRIx64 " to 0x%08" PRIx64 "\n", start, end);
  if (!mValidateOnly) {
    // What programming touches: the blocks' subsectors.
    for (const ELARecord& block : mImageBlocks) {
      // The golden range is checked only when programming; validation never changes the flash.
      const uint64_t eraseStart = block.mStartAddress & ~(kSubsectorBytes - 1);
      // Worked example: with subsector size S, a block from 1.5 S to 2.2 S erases from S to 3 S.
      const uint64_t eraseEnd = (EndOf(block) + kSubsectorBytes - 1) / kSubsectorBytes * kSubsectorBytes;
      if (overlapsWithGoldenRange(eraseStart, eraseEnd - eraseStart)) {
        Say("ERROR: range to flash 0x%" PRIx64 "-0x%" PRIx64 " overlaps with golden image range 0x%" PRIx64
            "-0x%" PRIx64 "\n",
            eraseStart, eraseEnd, mGoldenStart, mGoldenStart + mGoldenSize);
        return kInvalid;
      }
    }
  }
  return programXSpi(image);
}

int XSPI_Flasher::xclUpgradeFirmware2(std::istream& first, std::istream& second) {
  // The second device is programmed only after the first one succeeds, and each image starts with
  // cleared buffers and blocks.
  const int result = xclUpgradeFirmwareXSpi(first, 0);
  if (result != 0) return result;
  clearBuffers();
  mImageBlocks.clear();
  return xclUpgradeFirmwareXSpi(second, 1);
}

bool XSPI_Flasher::EraseSubsector(uint32_t address) { return sectorErase(address, kSubsectorErase); }

bool XSPI_Flasher::ReadyOrSay(const char* line) {
  if (isFlashReady()) return true;
  PrintLine(line);
  return false;
}

int XSPI_Flasher::programXSpi(std::istream& image) {
  // prepareXSpi reads the ID, which sets the mBankCount that WithinFlash checks against.
  if (!mTestMode && !prepareXSpi()) {
    Say("ERROR: Unable to prepare the XSpi\n");
    return kInvalid;
  }
  LayerSleepUs(kAfterStepUs);
  // Past the flash's end an address would wrap into its first banks.
  for (const ELARecord& block : mImageBlocks) {
    if (!mTestMode && block.mDataCount != 0 && !WithinFlash(block.mStartAddress, block.mDataCount)) return kInvalid;
  }
  if (!mValidateOnly) {
    // Blocks may come in any address order and share subsectors: each
    // subsector is erased once, before anything is programmed.
    std::vector<uint32_t> subsectors;
    for (const ELARecord& block : mImageBlocks) {
      // Each block contributes the subsectors from its rounded-down start up to its exclusive end
      // address.
      for (uint32_t a = block.mStartAddress & ~(kSubsectorBytes - 1); a < block.mEndAddress; a += kSubsectorBytes) {
        subsectors.push_back(a);
      }
    }
    std::sort(subsectors.begin(), subsectors.end());
    // After sorting, unique removes duplicates, so two blocks that share a subsector erase it only
    // once.
    subsectors.erase(std::unique(subsectors.begin(), subsectors.end()), subsectors.end());
    for (const ELARecord& block : mImageBlocks) {
      Say("INFO: erase range 0x%08x to 0x%08x\n", block.mStartAddress & ~(kSubsectorBytes - 1),
          RoundUp(block.mEndAddress, kSubsectorBytes));
    }
    auto bar = Bar(subsectors.size());
    for (uint32_t a : subsectors) {
      if (!EraseSubsector(a)) {
        PrintLine("\nERROR: Failed to erase subsector!");
        return kInvalid;
      }
      ++*bar;
      LayerSleepUs(kAfterStepUs);
    }
  }
  auto bar = Bar(mImageBlocks.size());
  for (const ELARecord& block : mImageBlocks) {
    ++*bar;
    if (!ReadyOrSay("\nERROR: Unable to get flash ready")) return kInvalid;
    clearBuffers();
    // The overload re-reads this block's lines from its saved stream position.
    if (programXSpi(image, block) != 0) {
      PrintLine("\nERROR: Could not programXSpi the block");
      return kInvalid;
    }
    LayerSleepUs(kAfterStepUs);
  }
  Say("\n");
  if (mValidateOnly) {
    std::string digest;
    (void)mImageDigest->FinalAscii(digest);
    Say("INFO: MD5 %s\n", digest.c_str());
  }
  return 0;
}

namespace {

void Report(uint32_t address, unsigned page, const uint8_t* actual, const uint8_t* expected, bool finalPage) {
  Say("\nVALIDATE FAIL at address %08lx (page %u):\n", static_cast<unsigned long>(address), page);
  Say("  actual  :");
  for (unsigned i = 0; i < XSPI_Flasher::kPageBytes; ++i) Say(" %02x", actual[i]);
  Say("\n");
  Say(finalPage ? "  expected:\n" : "  expected:");
  for (unsigned i = 0; i < XSPI_Flasher::kPageBytes; ++i) Say(" %02x", expected[i]);
  Say("\n");
}

}  // namespace

// Gathers the data bytes that follow the block's position into pages and writes or compares each
// page as soon as it is full. remaining stops reading at the block's byte count, before the next
// block's records.
int XSPI_Flasher::programXSpi(std::istream& image, const ELARecord& block) {
  image.clear();
  image.seekg(block.mDataPos);
  uint32_t remaining = block.mDataCount;
  if (remaining == 0) return 0;
  unsigned page = 0;
  unsigned filled = 0;
  uint8_t* data = mSendBuffer + kSendData;
  std::string line;
  McsRecord record;
  while (remaining > 0 && std::getline(image, line)) {
    if (line.empty()) continue;
    // The image was checked whole before the flash was touched; a line that
    // reads otherwise now means the file changed meanwhile.
    if (!ReadMcsRecord(line, record).empty()) break;
    if (record.type != McsRecord::kData) continue;
    // A record larger than the bytes left, or a line that no longer parses, ends the loop with
    // remaining above 0, which is then reported as the file having changed.
    if (record.count > remaining) break;
    remaining -= record.count;
    for (unsigned i = 0; i < record.count; ++i) {
      data[filled++] = record.data[i];
      if (filled < kPageBytes) continue;
      const uint32_t address = block.mStartAddress + page * kPageBytes;
      if (!mValidateOnly) {
        if (!writePage(address)) return kIoError;
        // The digest receives each page after it has been written.
        mImageDigest->Update(data, kPageBytes);
      } else {
        uint8_t expected[kPageBytes];
        std::memcpy(expected, data, kPageBytes);
        if (!readPage(address)) return kIoError;
        // The page data starts at kPageDataOffset in the reply, after the header and the dummy
        // bytes.
        if (std::memcmp(mReceiveBuffer + kPageDataOffset, expected, kPageBytes) != 0) {
          Report(address, page, mReceiveBuffer + kPageDataOffset, expected, false);
          return kIoError;
        }
        mImageDigest->Update(expected, kPageBytes);
      }
      // The buffers are cleared so that the next page fills a zeroed buffer.
      clearBuffers();
      LayerSleepUs(kAfterStepUs);
      ++page;
      filled = 0;
    }
  }
  if (remaining != 0) {
    Say("ERROR: MCS image changed while the block at 0x%08x was programmed\n", block.mStartAddress);
    return kInvalid;
  }
  if (filled == 0) return 0;
  // Worked example: with 40 bytes filled, bytes 40 onward become 0xFF. Because programming only
  // clears bits, those flash bytes stay erased.
  std::memset(data + filled, 0xFF, kPageBytes - filled);
  const uint32_t address = block.mStartAddress + page * kPageBytes;
  uint8_t expected[kPageBytes];
  std::memcpy(expected, data, kPageBytes);
  if (!mValidateOnly) {
    if (!writePage(address)) return kIoError;
    LayerSleepUs(kAfterStepUs);
  } else {
    if (!readPage(address)) return -1;
    if (std::memcmp(mReceiveBuffer + kPageDataOffset, expected, kPageBytes) != 0) {
      Report(address, page, mReceiveBuffer + kPageDataOffset, expected, true);
      return kIoError;
    }
  }
  // Only the filled bytes go into the digest, not the padding, so the digest covers exactly the
  // image's data.
  mImageDigest->Update(expected, filled);
  clearBuffers();
  return 0;
}

int XSPI_Flasher::Erase(int flashIndex, uint64_t offset, uint64_t size) {
  SelectFlash(flashIndex);
  // This is the same half-open overlap test as overlapsWithGoldenRange.
  if (mGoldenSize != 0 && offset < mGoldenStart + mGoldenSize && offset + size > mGoldenStart) {
    Say("ERROR: range to erase 0x%" PRIx64 "-0x%" PRIx64 " overlaps with golden image range 0x%" PRIx64 "-0x%" PRIx64
        "\n",
        offset, offset + size, mGoldenStart, mGoldenStart + mGoldenSize);
    return kInvalid;
  }
  if (!mTestMode && !prepareXSpi()) {
    Say("ERROR: Unable to prepare the XSpi\n");
    return kInvalid;
  }
  LayerSleepUs(kAfterStepUs);
  if (!WithinFlash(offset, size)) return kInvalid;
  auto bar = Bar(static_cast<unsigned long>(static_cast<int32_t>(size / kSubsectorBytes)));
  // XilinxFlasher::Erase has already checked that the offset and size are whole subsectors, so the
  // loop erases size / S subsectors.
  for (uint64_t a = offset; a < offset + size; a += kSubsectorBytes) {
    if (!EraseSubsector(static_cast<uint32_t>(a))) {
      PrintLine("\nERROR: Failed to erase subsector!");
      return kInvalid;
    }
    ++*bar;
    // Each erase is waited for by isFlashReady at the start of the next sectorErase.
    LayerSleepUs(kAfterRangeEraseUs);
  }
  return 0;
}

int XSPI_Flasher::ComputeMd5(int flashIndex, uint64_t offset, uint64_t length, std::string& digest) {
  SelectFlash(flashIndex);
  if (!mTestMode && !prepareXSpi()) {
    Say("ERROR: Unable to prepare the XSpi\n");
    return kInvalid;
  }
  LayerSleepUs(kAfterStepUs);
  if (!WithinFlash(offset, length)) return kInvalid;
  auto bar = Bar(static_cast<unsigned long>(static_cast<int32_t>(length / kPageBytes)));
  for (uint64_t a = offset; a < offset + length; a += kPageBytes) {
    if (!ReadyOrSay("\nERROR: Unable to get flash ready")) return kInvalid;
    clearBuffers();
    const auto address = static_cast<uint32_t>(a);
    if (!isFlashReady() || !setSector(address) || !readPage(address)) {
      Say("\nERROR: Could not read the block at address 0x%x\n", address);
      return kIoError;
    }
    LayerSleepUs(kPollPauseUs);
    // The last page adds only the bytes inside the range. Worked example: a length of one page
    // plus 10 bytes takes 10 bytes from the second page.
    mImageDigest->Update(mReceiveBuffer + kPageDataOffset,
                         static_cast<uint32_t>(std::min<uint64_t>(offset + length - a, kPageBytes)));
    ++*bar;
  }
  (void)mImageDigest->FinalAscii(digest);
  return 0;
}

// ---- The boards' flasher ------------------------------------------------------

XilinxFlasher::XilinxFlasher(FlashWindow* board, uint64_t goldenStart, uint64_t goldenSize)
    : m_board(board), m_goldenStart(goldenStart), m_goldenSize(goldenSize) {
  // A null board fails here, at construction.
  VEVA_CHECK(Site::kXilinxNoBoard, m_board);
}

std::unique_ptr<XSPI_Flasher> XilinxFlasher::Driver(bool validateOnly) const {
  // A new driver starts with an empty digest and no cached bank.
  auto driver = std::make_unique<XSPI_Flasher>(m_board, validateOnly);
  driver->configureGoldenSpace(m_goldenStart, m_goldenSize);
  return driver;
}

namespace {

bool IsFlashIndex(int flashIndex) { return flashIndex == 0 || flashIndex == 1; }

// A failure thrown below (a board's register access, memory) ends the
// operation with -1 and its message rather than leaving the flasher.
template <typename Operation>
int Guarded(Operation operation) {
  try {
    return operation();
  } catch (const std::exception& e) {
    Say("ERROR: flash operation failed: %s\n", e.what());
    return -1;
  }
}

}  // namespace

int XilinxFlasher::Flash(const std::string& path, int flashIndex, bool validateOnly) {
  return Guarded([&] {
    const auto driver = Driver(validateOnly);
    std::ifstream file(path);
    if (!file.is_open()) {
      Say("ERROR: file %s can't be opened, %s\n", path.c_str(), std::strerror(errno));
      return -1;
    }
    // The file is opened before the index is checked, and a bad index returns -1 without a
    // message.
    if (!IsFlashIndex(flashIndex)) return -1;
    return driver->xclUpgradeFirmwareXSpi(file, flashIndex);
  });
}

int XilinxFlasher::Erase(int flashIndex, uint64_t offset, uint64_t size) {
  // Both the offset and the size must be whole subsectors; ComputeMd5 below checks only the
  // offset.
  if (offset % XSPI_Flasher::kSubsectorBytes != 0) {
    Say("ERROR: flash erase offset %x_%08x not aligned on page size (%d bytes)\n", static_cast<uint32_t>(offset >> 32),
        static_cast<uint32_t>(offset), XSPI_Flasher::kSubsectorBytes);
    return -1;
  }
  if (size % XSPI_Flasher::kSubsectorBytes != 0) {
    Say("ERROR: flash erase size %x_%08x not aligned on page size (%d bytes)\n", static_cast<uint32_t>(size >> 32),
        static_cast<uint32_t>(size), XSPI_Flasher::kSubsectorBytes);
    return -1;
  }
  // Another index would select both devices at once.
  if (!IsFlashIndex(flashIndex)) return -1;
  return Guarded([&] {
    const auto driver = Driver(false);
    Say("INFO: erase range 0x%" PRIx64 " to 0x%" PRIx64 "\n", offset, offset + size);
    return driver->Erase(flashIndex, offset, size);
  });
}

int XilinxFlasher::ComputeMd5(int flashIndex, uint64_t offset, uint64_t length, std::string& digest) {
  if (offset % XSPI_Flasher::kSubsectorBytes != 0) {
    Say("ERROR: flash MD5 offset %x_%08x not aligned on page size (%d bytes)\n", static_cast<uint32_t>(offset >> 32),
        static_cast<uint32_t>(offset), XSPI_Flasher::kSubsectorBytes);
    return -1;
  }
  if (!IsFlashIndex(flashIndex)) return -1;
  // The temporary driver lives until the end of the full expression, which covers the whole digest
  // computation.
  return Guarded([&] { return Driver(false)->ComputeMd5(flashIndex, offset, length, digest); });
}

}  // namespace veva
