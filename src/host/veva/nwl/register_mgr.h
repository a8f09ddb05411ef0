// RegisterMgr: the register manager of one NWL card, over the card's Dma
// (not owned). Every access is a 32-bit BAR 0 read or write through the
// Dma's ReadBarRegister / WriteBarRegister. It turns board requests (enable
// the hardware, start or stop a stream, partial reconfiguration, packet
// sizes, SmW control, interrupts) into register accesses, and reaches the
// card's internal bus through the indirect window at 0xF000..0xF010 (XADC,
// memory controllers, mapper counters, the DMA register dump).
//
// Guards of the stream-enable register 0x8110: EnableStreaming never writes
// a value without bit 4, StopStream never writes 0 or a value without bit 4;
// DisableAllStreams is the only writer of 0.
//
// Indirect window: a transaction polls 0xF000 up to 49 times, 50 us apart
// through the layer's sleep seam; a window still busy after that is not an
// error, an error bit is. The locking forms hold the FPGA lock of the
// manager's own card (its Dma's board) for one transaction, the lock the I2C
// driver and the board's indirect calls of that card take: the window is one
// resource per card. The no-lock forms leave the lock to the caller. Four process-wide one-shot flags limit the window's log lines.
//
// The manager creates no named semaphore, so it removes none: a semaphore of
// that name belongs to whoever created it.
//
// Thread-safety: StartStream and StopStream hold the manager's recursive
// mutex; every other operation takes no lock and relies on its caller (the
// board's register mutex). Failures print "VEVA error: ..." and throw.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "veva/internal/error_sites.h"
#include "veva/nwl/dma.h"

namespace veva {

class RegisterMgr {
 public:
  static constexpr uint64_t BAR_STREAM_CAP_ADDRS[3] = {0x81CC, 0x81D0, 0x81D4};
  static constexpr int kIndirectPolls = 49;
  static constexpr uint64_t kIndirectPollUs = 50;

  explicit RegisterMgr(Dma* dma);
  ~RegisterMgr() = default;
  RegisterMgr(const RegisterMgr&) = delete;
  RegisterMgr& operator=(const RegisterMgr&) = delete;

  // BAR 0 registers.
  [[nodiscard]] uint32_t ReadRegister(uint64_t offset) const;
  void WriteRegister(uint64_t offset, uint32_t value) const;

  void EnableHardware();
  void ResetEngineClusters();
  void EnableEngineClusters(uint32_t mask);
  [[nodiscard]] uint32_t ReadEnabledClustersMask() const;
  [[nodiscard]] uint32_t GetNumClusters() const;

  void EnablePrMode();
  void DisablePrMode();
  void DisablePrClamp();
  [[nodiscard]] bool PRConfigError() const;

  uint32_t DisableAllStreams();
  void EnableStreaming(uint32_t value);
  void StartStream(int stream);
  void StopStream(int stream);
  void SetC2SPacketSize(int stream, uint32_t size);
  void SetC2SNumDescriptors(int stream, uint32_t count);
  [[nodiscard]] uint8_t ReadStreamCapabilities(int stream);

  void WriteSmwControl(uint32_t clusterMask, bool on);
  void WriteSmwAutoFlushControl(uint32_t interval);
  void ClearDmaInterrupts();

  // Indirect window.
  [[nodiscard]] uint64_t ReadIndirectRegisterNoLock(uint64_t address, bool is64);
  void WriteIndirectRegisterNoLock(uint64_t address, uint64_t value, bool is64);
  [[nodiscard]] uint64_t ReadIndirectRegister(uint64_t address, bool is64);
  void WriteIndirectRegister(uint64_t address, uint64_t value, bool is64);

  [[nodiscard]] uint64_t Read_XADC_CSR(uint64_t offset);
  void Write_XADC_CSR(uint64_t offset, uint64_t value);
  [[nodiscard]] uint64_t Read_XADC(uint64_t offset);
  void Write_XADC(uint64_t offset, uint64_t value);
  void mcRegWrite(uint32_t reg, uint32_t controller, uint32_t value);
  [[nodiscard]] uint64_t MapperTotalReadsProcessed();
  [[nodiscard]] uint64_t MapperTotalReadBases();
  void DumpDmaRegisters(const std::string& title, uint32_t unused);
  // Uploads the mapper configuration file (at most 16 kernel pages) through
  // Dma::SendMapperConfig; the flags go there unchanged. On the software
  // driver the file is read and nothing is sent. A file that cannot be
  // opened or sized is refused before anything is sent.
  void SendMapConfig(const std::string& path, int streamFieldFlag, bool rnaMapper);
  void SendConfig(const std::string& path, int streamFieldFlag, bool rnaMapper) {
    SendMapConfig(path, streamFieldFlag, rnaMapper);
  }

  // ---- Card memory set-up, CPLD, identity EEPROM, chip id ---------------------
  // (register_mgr_memory_setup.cc, register_mgr_i2c.cc.) Each I2C operation makes its own I2CDriver with
  // the trace switch m_debug. I2C read failures raise; byte writes fail by
  // their result.
  //
  // SPD byte 5 of device 0x51: bit 0 set 8, clear 16.
  [[nodiscard]] uint8_t GetSodimmSize();
  // 0 on the software driver (nothing touched); 8 for the small module
  // (nothing written); otherwise the high mask word 0x810C := 0xF (checked)
  // and the five controller writes of each cluster, then 16.
  uint32_t ConfigureMemory();
  // ConfigureMemory, then stream 0 alone enabled for addressed transfers.
  void EnableAddrMode();
  // CPLD register 0x12: 2 the default image, 10 the backup image.
  [[nodiscard]] uint32_t GetFPGAConfig();
  bool SetFPGAConfig(uint8_t value);
  [[nodiscard]] bool IsBackupImageLoaded();
  // Selects the backup image, then resets the PCIe link (an error of that
  // last write is expected and absorbed).
  bool BootToBackup();
  // `count` (at most 8) CPLD registers from `offset`, the first most
  // significant.
  [[nodiscard]] uint64_t ReadCPLDRegister(uint32_t offset, uint32_t count);
  // Identity texts: part number (15 bytes at 0), serial number (14 at 15),
  // functional revision (3 at 29), each ending at its first NUL.
  bool ReadBoardRefId(std::string& text);
  bool ReadBoardHwId(std::string& text);
  bool ReadBoardFuncRev(std::string& text);
  // False without a transfer unless offset + length <= 256 (no wrap-around).
  // A write stops at its first failed byte and then answers false.
  [[nodiscard]] bool ReadEEPROM(uint32_t offset, uint8_t* buffer, uint32_t length);
  [[nodiscard]] bool WriteEEPROM(uint32_t offset, const uint8_t* data, uint32_t length);
  // `count` bytes from the device register, first most significant;
  // 0xFFFFFFFF when the transaction failed.
  [[nodiscard]] uint64_t ReadI2CRegister(uint8_t device, uint8_t reg, int count);
  // 16 upper-case hex digits: BAR 0x804C, then 0x8048.
  bool GetChipId(std::string& text) const;
  static constexpr uint8_t kCpldDevice = 0x5F;
  static constexpr uint8_t kEepromDevice = 0x57;
  static constexpr uint8_t kSpdDevice = 0x51;
  static constexpr uint8_t kCpldConfig = 0x12;
  static constexpr uint8_t kCpldControl = 0x10;
  static constexpr uint8_t kCpldLinkReset = 0x44;
  static constexpr uint8_t kBackupImage = 10;
  static constexpr uint8_t kDefaultImage = 2;
  // ---- end of card memory set-up, CPLD and identity --------------------------

  void DebugDisableVerboseSysLog() { m_verboseSysLog = false; }
  [[nodiscard]] Dma* GetDma() const { return m_dma; }
  // The board instance whose FpgaLock guards this card's indirect window and
  // I2C bus.
  [[nodiscard]] int WindowLockInstance() const { return static_cast<int>(m_dma->Board()); }
  uint32_t& MapperControl() { return m_mapperControl; }

  // Tests: the one-shot log flags back to their state at start.
  static void ResetLogFlagsForTesting();
  void SetDebugForTesting(bool on) { m_debug = on; }

 private:
  void CheckStream(int stream, Site high, Site low) const;
  void WaitNotBusy();
  [[nodiscard]] uint64_t MapperCounter(uint64_t lowOffset, uint64_t highOffset);

  Dma* m_dma;
  std::recursive_mutex m_mutex;
  bool m_verboseSysLog = true;
  bool m_debug = false;
  uint32_t m_mapperControl = 0;
};

}  // namespace veva
