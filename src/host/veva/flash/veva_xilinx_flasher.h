// The configuration flash of the Xilinx cards: QSPI NOR devices behind an
// AXI Quad SPI core, reached one 32-bit register at a time through the
// board's flash window (veva::FlashWindow).
//
// XSPI_Flasher is the driver: one SPI transaction at a time through the
// core's FIFOs (a byte per register access), flash identification, bank
// selection (16 MiB banks through the extended address register, cached per
// object and forgotten when another flash device is selected), write enable,
// 128-byte page program and read, 4 KiB subsector and bulk erase, register
// reads and writes, the bitstream guard page and a destructive self test.
// On top of them: programming or validating an MCS image (Intel HEX text)
// block by block, with the MD5 of the image data, erasing an address range
// and computing the MD5 of one. A protected golden range is never erased or
// programmed: an image's erase covers only its own blocks, rounded to 4 KiB
// subsectors, and that range is checked against the golden one. The image is
// read and checked whole (every record, through ReadMcsRecord; blocks that
// would overlap) before the first erase; its blocks may come in any address
// order. No range or block may reach past the identified flash's end
// (banks x 16 MiB), where an address would wrap into the first banks.
//
// Results are ints: 0 success, -22 refused input or range, or a preparation,
// erase or ready failure, -6 a page read, program or validation failure,
// -95 a flash that cannot be identified. Primitives answer bool. Every wait
// (flash ready, transmit FIFO) has a time budget of 30 s, paused and
// measured through the layer's time (veva_time.h). Diagnostics, progress
// bars and INFO lines go to standard output.
//
// A driver object serves one operation on one board and is then destroyed
// (XilinxFlasher builds one per call). Neither class takes a lock: the
// caller holds the board's FPGA lock and runs one driver at a time.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "veva/public/veva_flash_window.h"

namespace infra {
class DigestContext;
}  // namespace infra

namespace veva {

class XSPI_Flasher {
 public:
  struct ELARecord {
    uint32_t mStartAddress = 0;
    uint32_t mEndAddress = 0;
    uint32_t mDataCount = 0;
    std::streampos mDataPos = 0;
  };
  static constexpr uint32_t kPageBytes = 128;
  static constexpr uint32_t kSubsectorBytes = 4096;
  static constexpr int kInvalid = -22;
  static constexpr int kIoError = -6;
  static constexpr int kNoFlashId = -95;
  static constexpr uint8_t kDefaultOpcode = 0xFF;

  XSPI_Flasher(FlashWindow* window, bool validateOnly);
  ~XSPI_Flasher();
  XSPI_Flasher(const XSPI_Flasher&) = delete;
  XSPI_Flasher& operator=(const XSPI_Flasher&) = delete;

  void configureGoldenSpace(uint64_t start, uint64_t size);
  [[nodiscard]] bool overlapsWithGoldenRange(uint64_t start, uint64_t length) const;
  [[nodiscard]] static int getSector(uint32_t address) { return static_cast<int>((address >> 24) & 0xF); }

  // ---- Primitives ------------------------------------------------------------
  void clearReadBuffer(unsigned n);
  void clearWriteBuffer(unsigned n);
  void clearBuffers();
  [[nodiscard]] uint32_t readReg(uint32_t offset);
  void writeReg(uint32_t offset, uint32_t value);
  [[nodiscard]] bool finalTransfer(const uint8_t* send, uint8_t* receive, unsigned length);
  [[nodiscard]] bool waitTxEmpty();
  [[nodiscard]] bool isFlashReady();
  [[nodiscard]] bool writeEnable();
  [[nodiscard]] bool getFlashId();
  [[nodiscard]] bool prepareXSpi();
  [[nodiscard]] bool setSector(uint32_t address);
  // Programs the 128 data bytes at send-buffer bytes 4-131.
  [[nodiscard]] bool writePage(uint32_t address, uint8_t opcode = kDefaultOpcode);
  // The default read leaves the page's data at receive bytes 8-135.
  [[nodiscard]] bool readPage(uint32_t address, uint8_t opcode = kDefaultOpcode);
  [[nodiscard]] bool sectorErase(uint32_t address, uint8_t opcode);
  [[nodiscard]] bool bulkErase();
  [[nodiscard]] bool readRegister(uint8_t opcode, unsigned length);
  [[nodiscard]] bool writeRegister(uint8_t opcode, uint32_t value, unsigned count);
  [[nodiscard]] bool clearBitstreamGuard(uint32_t address);
  [[nodiscard]] bool writeBitstreamGuard(uint32_t address);
  // Destructive: erases and writes test pages in banks 2 and 3.
  [[nodiscard]] int xclTestXSpi(int flashIndex);

  // ---- Images and ranges --------------------------------------------------------
  [[nodiscard]] int xclUpgradeFirmwareXSpi(std::istream& image, int flashIndex);
  [[nodiscard]] int xclUpgradeFirmware2(std::istream& first, std::istream& second);
  [[nodiscard]] int programXSpi(std::istream& image);
  [[nodiscard]] int programXSpi(std::istream& image, const ELARecord& block);
  [[nodiscard]] int Erase(int flashIndex, uint64_t offset, uint64_t size);
  [[nodiscard]] int ComputeMd5(int flashIndex, uint64_t offset, uint64_t length, std::string& digest);

  [[nodiscard]] const std::vector<ELARecord>& Blocks() const { return mImageBlocks; }
  [[nodiscard]] const uint8_t* ReceiveBuffer() const { return mReceiveBuffer; }
  [[nodiscard]] uint8_t* SendBuffer() { return mSendBuffer; }
  [[nodiscard]] int BankCount() const { return mBankCount; }
  [[nodiscard]] int SelectedBank() const { return mSelectedBank; }
  [[nodiscard]] bool TestMode() const { return mTestMode; }
  // The manufacturer id last recognised in this process (-1: none yet).
  [[nodiscard]] static int FlashVendor();

 private:
  // Selects a flash device; the bank cache belongs to the device.
  void SelectFlash(int flashIndex);
  // Reads and checks the whole image into mImageBlocks: 0, or -22 after a
  // message naming what is wrong (a line, overlapping blocks).
  [[nodiscard]] int ReadImage(std::istream& image);
  // True when [start, start + length) lies inside the identified flash;
  // otherwise says so.
  [[nodiscard]] bool WithinFlash(uint64_t start, uint64_t length);
  [[nodiscard]] bool EraseSubsector(uint32_t address);
  [[nodiscard]] bool ReadyOrSay(const char* line);
  void Trace(uint32_t control, uint32_t status);

  std::vector<ELARecord> mImageBlocks;
  FlashWindow* mBoard;
  int mFlashSelect = 0;
  bool mValidateOnly;
  uint8_t mSendBuffer[260] = {};
  uint8_t mReceiveBuffer[264] = {};
  int mBankCount = 0;
  int mSelectedBank = -1;
  uint64_t mGoldenStart = 0;
  uint64_t mGoldenSize = 0;
  std::unique_ptr<infra::DigestContext> mImageDigest;
  bool mTestMode = false;
};

// What a Xilinx card board creates for one flash call: holds the flash
// window and the golden range, and runs one fresh driver per call.
class XilinxFlasher {
 public:
  // A null window fails the layer's way.
  XilinxFlasher(FlashWindow* board, uint64_t goldenStart, uint64_t goldenSize);

  // Each operation addresses flash 0 or 1 (any other index: -1 without a
  // message, as it would select both devices) and throws nothing: a failure
  // thrown below it prints "ERROR: flash operation failed: <what>" and gives
  // -1.
  //
  // Programs (or validates) the MCS file: 0, -1 (the file cannot be opened)
  // or the driver's result.
  [[nodiscard]] int Flash(const std::string& path, int flashIndex, bool validateOnly);
  // Both offset and size must be 4 KiB aligned (-1 otherwise).
  [[nodiscard]] int Erase(int flashIndex, uint64_t offset, uint64_t size);
  // The offset must be 4 KiB aligned (-1 otherwise); the length need not.
  [[nodiscard]] int ComputeMd5(int flashIndex, uint64_t offset, uint64_t length, std::string& digest);

 private:
  std::unique_ptr<XSPI_Flasher> Driver(bool validateOnly) const;

  FlashWindow* m_board;
  uint64_t m_goldenStart;
  uint64_t m_goldenSize;
};

}  // namespace veva
