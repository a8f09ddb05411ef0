// The Xilinx data-centre cards (board types 6 "u200", 7 "kcu1500" and 10
// "u250-fat"): AXI-bus boards whose FPGA shell puts its own peripherals in
// front of the AXI register block, which sits at 0x100000 of a 4 MiB BAR 0.
//
//  - BoardXilinx: the interface of every Xilinx card. It adds the device
//    register space (BAR 0 offsets from 0x10000 up), the flash controller's
//    window (it is the FlashWindow of the flash drivers, at BAR 0x90000) and
//    the I2C controller's registers, and declares pure again what the AXI
//    board's forms do not fit.
//  - BoardXilinxCRTP<Card>: that interface, written once; card-specific
//    register sequences are non-virtual members of Card reached by static
//    dispatch.
//  - BoardXilinxDefault: the one card class (shell register map, the
//    card-management controller, the card's sequences).
//
// Construction initialises: BAR 0 is opened and mapped, the card type comes
// from its PCI ids (the board id follows it), the reconfigurable region is
// released from isolation and the card-management controller is started.
// A board whose Init fails raises "BoardXilinx init failed with error <n>".
//
// Locks: the inter-process FpgaLock of the instance, then the register
// mutex. Every device register operation takes a lock flag: true takes the
// FpgaLock around the access, false leaves it to the caller. Card-changing
// sequences (image loads, engine reset, isolation, EEPROM and flash writes)
// run with the process's signals masked; the mask, the isolation switch and
// the reset switch are put back on every path, also when a step throws.
//
// Every wait is bounded and paced through the layer's time (veva_time.h).
// Failures are the layer's (veva_error.h), unit
// "src/host/veva/veva_axi/veva_xilinx_board".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "veva/public/veva_flash_window.h"
#include "veva/axi/veva_osprelaxi_board.h"

namespace veva {

class BoardXilinx : public BoardOsprelAxi, public FlashWindow {
 public:
  // Embedded memory, partial reconfiguration, EEPROM, sensor, hardware
  // monitor, I2C, PCI, boot and flash.
  static constexpr uint32_t kFeatures = 0x77D;
  static constexpr unsigned kMaxInstances = 8;
  static constexpr uint64_t kBarBytes = 0x400000;
  static constexpr uint64_t kAxiBlockOffset = 0x100000;
  // Offsets below this one are the AXI register block's; the rest is the
  // shell's device space.
  static constexpr uint32_t kDeviceSpace = 0x10000;

  BoardXilinx(int instance, int flags, void* device);
  BoardXilinx(int type, int instance, int flags, void* device);

  // ---- Device register space ----------------------------------------------
  [[nodiscard]] virtual uint32_t DeviceRead(uint32_t offset, bool lock) = 0;
  [[nodiscard]] virtual uint64_t DeviceRead64(uint32_t offset, bool lock) = 0;
  virtual void DeviceWrite(uint32_t offset, uint32_t value, bool lock) = 0;
  virtual void DeviceWrite64(uint32_t offset, uint64_t value, bool lock) = 0;
  // The flash controller's registers (FlashWindow) and the I2C controller's.
  [[nodiscard]] uint32_t FlashRegRead(uint32_t offset) override = 0;
  void FlashRegWrite(uint32_t offset, uint32_t value) override = 0;
  virtual void I2C_WriteReg(uint32_t reg, uint32_t value) = 0;
  [[nodiscard]] virtual uint32_t I2C_ReadReg(uint32_t reg) = 0;

  // ---- What the AXI board's forms do not fit --------------------------------
  int GetSerialNumber(std::string& serial) override = 0;
  int SetSerialNumber(const std::string& serial) override = 0;
  int GetProductNumber(std::string& text) override = 0;
  int GetProductRev(std::string& text) override = 0;
  int GetChipId(std::string& text) override = 0;
  [[nodiscard]] uint64_t EmbeddedMemoryGetSize() override = 0;
  [[nodiscard]] uint64_t EmbeddedMemoryGetModuleSize() override = 0;
  [[nodiscard]] bool EmbeddedMemorySelfRefreshSupported() const override = 0;
  void PartialReconfigProlog(unsigned& capabilities, unsigned& status) override = 0;
  int PartialReconfigLoadImage(int image, unsigned flags, std::string& error) override = 0;
  int PartialReconfigLoadImage(const std::string& file, unsigned flags, std::string& error) override = 0;
  void PartialReconfigCrcError(unsigned crc) override = 0;
  [[nodiscard]] unsigned EEPromGetSize() const override = 0;
  int EEPromWrite(unsigned offset, const uint8_t* data, unsigned length) override = 0;
  int EEPromRead(unsigned offset, uint8_t* data, unsigned length) override = 0;
  int EEPromGetTestArea(unsigned& offset, unsigned& size) override = 0;
  void SensorEnable(int sensor) override = 0;
  void SensorDisable(int sensor) override = 0;
  int SensorRead(int sensor) override = 0;
  void SensorReadSet(int sensor, int& current, int& minimum, int& maximum) override = 0;
  int HwMonitorGetThresholds(int& lower, int& software, int& hardware) override = 0;
  void HwMonitorEnable(int lower, int software, int hardware) override = 0;
  int HwMonitorCheckAlarms(MessageLogger* logger) override = 0;
  int HwMonitorClearAlarm() override = 0;
  void HwMonitorDisable() override = 0;
  [[nodiscard]] std::string DumpStats(const std::string& kind) override = 0;
  [[nodiscard]] uint32_t PciBarRead(unsigned offset, unsigned bar = 0) override = 0;
  void PciBarWrite(unsigned offset, unsigned value, unsigned bar = 0) override = 0;
  [[nodiscard]] uint64_t PciIndirectRead64(unsigned address, bool lock) override = 0;
  void PciResetLink() override = 0;
  int BootGetImage() override = 0;
  void BootSelectImage(uint8_t image) override = 0;
  void BootSelectBackupImage() override = 0;
  void BootSelectDefaultImage() override = 0;
  [[nodiscard]] uint64_t FlashGetSize() const override = 0;
  int FlashParamConfig(int a, int b, bool verbose, const std::string& text) override = 0;
  int FlashProgram(const std::string& file) override = 0;
  int FlashValidate(const std::string& file) override = 0;
  int FlashClose() override = 0;
  int FlashErase(uint64_t start, uint64_t size) override = 0;
  int FlashValidateGolden() override = 0;
  [[nodiscard]] bool ConfigBackupImageLoaded() override = 0;
  void DebugDumpMisc(RegDumper& dumper) override = 0;
  void ConfigReset(unsigned level) override = 0;
  int ConfigDetectAfu(int afu) override = 0;
  [[nodiscard]] uint32_t ConfigGetHwVersion() override = 0;
  [[nodiscard]] Connection* DoAttach(int afu, int stream, const rxtx_config_t& config, bool flag) override = 0;
};

template <typename Card>
class BoardXilinxCRTP : public BoardXilinx {
 public:
  // Shell versions that matter: the one with ICAP CRC registers, the
  // card-management controller and the auto-precharge registers, and the
  // last one that needs 54 extra no-operation words before a reprogram.
  static constexpr uint32_t kShellCmc = 0x21062215;
  static constexpr uint32_t kShellOld = 0x18101307;
  // Device registers.
  static constexpr uint32_t kIsolation = 0x10000;
  static constexpr uint32_t kIsolationStatus = 0x10008;
  static constexpr uint32_t kTimerControl = 0x13000;
  static constexpr uint32_t kTimerLoad = 0x13004;
  static constexpr uint32_t kTimerCounter = 0x13008;
  static constexpr uint32_t kIcapCrcReset = 0x18000;
  static constexpr uint32_t kIcapCrc = 0x18008;
  static constexpr uint32_t kIcapFifo = 0x30100;
  static constexpr uint32_t kIcapControl = 0x3010C;
  static constexpr uint32_t kIcapStatus = 0x30110;
  static constexpr uint32_t kIcapVacancy = 0x30114;
  static constexpr uint32_t kTempCurrent = 0x40400;
  static constexpr uint32_t kTempMax = 0x41C80;
  static constexpr uint32_t kTempMin = 0x41C90;
  static constexpr uint32_t kI2cBase = 0x80000;
  static constexpr uint32_t kFlashBase = 0x90000;
  static constexpr uint32_t kResetSwitch = 0xC0000;
  static constexpr uint32_t kResetReadBack = 0xC0008;
  static constexpr uint32_t kShellVersion = 0xD0008;
  static constexpr uint32_t kCmcReset = 0x220000;
  static constexpr uint32_t kCmcMap = 0x228000;
  // AXI register block words the cards use.
  static constexpr uint32_t kRegPcieSettings = 0x8128;
  static constexpr uint32_t kRegAxiClock = 0x8168;
  static constexpr uint32_t kAxiClockHz = 300000000;
  // Image loading.
  static constexpr int kLoadAttempts = 5;
  static constexpr uint32_t kBurstBytes = 240;
  static constexpr uint32_t kFifoEmpty = 63;
  static constexpr uint32_t kIcapResetDone = 5;
  static constexpr uint32_t kSivOpcode = 0x30016004;
  // Flash.
  static constexpr uint64_t kFlashBytes = 0x8000000;
  static constexpr uint64_t kGoldenBytes = 0x4000000;
  // DDR calibration windows and their size in words.
  static constexpr uint32_t kCalibrationWords = 4096;
  // EEPROM.
  static constexpr unsigned kEepromBytes = 1024;
  static constexpr unsigned kEepromPage = 16;
  static constexpr uint8_t kEepromBase = 0x54;
  static constexpr uint8_t kMuxAddress = 0x74;
  static constexpr uint8_t kMuxEepromChannel = 0x04;
  // The maker's own PCI vendor id.
  static uint16_t OwnVendor();

  BoardXilinxCRTP(int instance, int flags, void* device);
  BoardXilinxCRTP(int type, int instance, int flags, void* device);
  ~BoardXilinxCRTP() override;

  // ---- Construction, device space, isolation (card board) -------------------
  // 0, or the AXI board's code. Types the card from its PCI ids and releases
  // the region from isolation.
  [[nodiscard]] int Init(int mode, void* device);
  [[nodiscard]] uint32_t ConfigGetHwVersion() override;
  void Isolate(bool lock);
  void Deisolate(bool lock);
  int ConfigDetectAfu(int afu) override;
  [[nodiscard]] uint32_t PciBarRead(unsigned offset, unsigned bar = 0) override;
  void PciBarWrite(unsigned offset, unsigned value, unsigned bar = 0) override;
  [[nodiscard]] uint64_t PciIndirectRead64(unsigned address, bool lock) override;
  [[nodiscard]] Connection* DoAttach(int afu, int stream, const rxtx_config_t& config, bool flag) override;
  // Placeholders: a card class provides them.
  [[nodiscard]] uint32_t DeviceRead(uint32_t offset, bool lock) override;
  [[nodiscard]] uint64_t DeviceRead64(uint32_t offset, bool lock) override;
  void DeviceWrite(uint32_t offset, uint32_t value, bool lock) override;
  void DeviceWrite64(uint32_t offset, uint64_t value, bool lock) override;
  void I2C_WriteReg(uint32_t reg, uint32_t value) override;
  [[nodiscard]] uint32_t I2C_ReadReg(uint32_t reg) override;
  void DebugDumpMisc(RegDumper& dumper) override;

  [[nodiscard]] uint32_t HwVersion() const { return m_hwVersion; }
  [[nodiscard]] bool HasIcapCrc() const { return m_icapCrc; }
  [[nodiscard]] bool HasCmc() const { return m_cmc; }
  [[nodiscard]] bool HasResetStatus() const { return m_resetStat; }
  [[nodiscard]] bool HasAutoPrecharge() const { return m_autoPrecharge; }
  [[nodiscard]] bool RetentionFlag() const { return m_selfRefresh; }

  // ---- Image loading ------------------------------------------------------------
  void PartialReconfigProlog(unsigned& capabilities, unsigned& status) override;
  int PartialReconfigLoadImage(int image, unsigned prflags, std::string& error) override;
  int PartialReconfigLoadImage(const std::string& path, unsigned prflags, std::string& error) override;
  void PartialReconfigCrcError(unsigned crc) override;
  void PciResetLink() override;
  // 0, -1 (missing file, five failed attempts), -2 (blank image unreadable
  // or of bad size, image unreadable or empty), -3 (image not whole words).
  [[nodiscard]] int LoadBitFile(const std::string& path, unsigned prflags, std::string& error, bool banner);
  [[nodiscard]] int LoadBitFileData(const std::string& words, std::string& error, bool quiet);
  [[nodiscard]] static uint64_t FindSivOpcode(const std::string& words);
  [[nodiscard]] bool ICAP_Reset(bool lock);
  void ICAP_WaitFinished(bool lock);
  void ResetIcapCrc();
  [[nodiscard]] uint32_t ReadIcapCrc();
  [[nodiscard]] int PrImageId() const { return m_prImageId; }
  [[nodiscard]] const std::string& BlankBitstream() const { return m_blankBitstream; }

  // ---- Memory and engine reset ------------------------------------------------
  void EnginesResetOn();
  void EnginesResetOff();
  void SetDDR4ResetGate();
  void UnsetDDR4ResetGate();
  void ConfigureAutoPrecharge();
  void EnableSelfRefresh();
  void DisableSelfRefresh();
  void SetSrefReg(uint32_t bits);
  void ConfigReset(unsigned level) override;
  [[nodiscard]] bool EmbeddedMemorySelfRefreshSupported() const override;
  [[nodiscard]] uint64_t EmbeddedMemoryGetSize() override;
  [[nodiscard]] uint64_t EmbeddedMemoryGetModuleSize() override;
  [[nodiscard]] bool MemoryCalibrated(uint32_t instance) const;
  void SetMemoryCalibrated(uint32_t instance);
  void ClearMemoryCalibrated(uint32_t instance);
  void SaveCalibrationData();
  void SaveCalibrationData(uint32_t offset, std::vector<uint32_t>& words);
  void RestoreCalibrationData();
  void RestoreCalibrationData(uint32_t offset, const std::vector<uint32_t>& words);
  [[nodiscard]] const std::vector<uint32_t>& CalibrationWords(unsigned bank) const { return m_ddrCalibration[bank]; }

  // ---- I2C bus and EEPROM ---------------------------------------------------------
  void I2C_Init(bool force);
  void I2C_WaitIdle();
  void I2C_ResetTxFifo();
  void I2C_MuxSelectEeprom();
  // Data bytes written (at most 16), 0 on failure.
  uint16_t I2C_SlaveWriteBytes(uint8_t base, uint16_t offset, const uint8_t* data, uint16_t length);
  // Bytes read, 0 on failure.
  uint16_t I2C_SlaveReadBytes(uint8_t base, uint16_t offset, uint8_t* buffer, uint16_t length);
  // The 7-bit device address of an EEPROM offset.
  [[nodiscard]] static uint8_t EepromDevice(uint8_t base, uint16_t offset) {
    return static_cast<uint8_t>((base | ((offset >> 7) & 0x0E) | 1) & 0xFF);
  }
  [[nodiscard]] unsigned EEPromGetSize() const override;
  int EEPromGetTestArea(unsigned& offset, unsigned& size) override;
  // 1 when every byte of the range was read / written, 0 otherwise.
  int EEPromRead(unsigned offset, uint8_t* data, unsigned length) override;
  int EEPromWrite(unsigned offset, const uint8_t* data, unsigned length) override;
  [[nodiscard]] bool I2cReady() const { return (m_i2cInit.load() & 1u) != 0; }

  // ---- Sensors, monitor, identity, boot, flash, timer ----------------------------
  [[nodiscard]] static float GetCelcius(uint32_t code);
  [[nodiscard]] static float GetCelciusMax(uint32_t code);
  [[nodiscard]] static int64_t GetAdcCount(int32_t degrees);
  [[nodiscard]] static int64_t GetAdcCountMax(int32_t degrees);
  void SensorEnable(int sensor) override;
  void SensorDisable(int sensor) override;
  int SensorRead(int sensor) override;
  void SensorReadSet(int sensor, int& current, int& minimum, int& maximum) override;
  int HwMonitorGetThresholds(int& lower, int& software, int& hardware) override;
  void HwMonitorEnable(int lower, int software, int hardware) override;
  int HwMonitorCheckAlarms(MessageLogger* logger) override;
  int HwMonitorClearAlarm() override;
  void HwMonitorDisable() override;
  // Lower, software and hardware thresholds as kept.
  [[nodiscard]] int LowerThreshold() const { return m_lowerThreshold; }
  [[nodiscard]] int SoftwareThreshold() const { return m_softwareThreshold; }
  [[nodiscard]] int HardwareThreshold() const { return m_hardwareThreshold; }
  int GetSerialNumber(std::string& serial) override;
  int SetSerialNumber(const std::string& serial) override;
  int GetProductNumber(std::string& text) override;
  int GetProductRev(std::string& text) override;
  int GetChipId(std::string& text) override;
  int BootGetImage() override;
  void BootSelectImage(uint8_t image) override;
  void BootSelectBackupImage() override;
  void BootSelectDefaultImage() override;
  [[nodiscard]] bool ConfigBackupImageLoaded() override { return false; }
  [[nodiscard]] uint64_t FlashGetSize() const override { return kFlashBytes; }
  int FlashParamConfig(int a, int b, bool verbose, const std::string& text) override;
  int FlashProgram(const std::string& file) override;
  int FlashValidate(const std::string& file) override;
  int FlashClose() override { return 0; }
  int FlashErase(uint64_t start, uint64_t size) override;
  int FlashValidateGolden() override;
  [[nodiscard]] uint32_t FlashRegRead(uint32_t offset) override;
  void FlashRegWrite(uint32_t offset, uint32_t value) override;
  [[nodiscard]] uint32_t TMR0_ReadCounter(bool lock);
  void TMR0_StartIfNotRunning(bool lock);
  void TMR0_StartForRescan(uint32_t milliseconds);
  [[nodiscard]] std::string DumpStats(const std::string& kind) override;

 protected:
  Card& Self() { return static_cast<Card&>(*this); }

  uint32_t m_hwVersion = 0;
  bool m_icapCrc = false;
  bool m_cmc = false;
  bool m_resetStat = false;
  bool m_autoPrecharge = false;
  bool m_selfRefresh = false;
  int m_prImageId = -1;
  uint32_t m_bootImage = 0;
  std::vector<uint32_t> m_ddrCalibration[4];
  std::atomic<uint32_t> m_i2cInit{0};
  std::string m_blankBitstream;
  int32_t m_memorySizeGB = -1;
  int m_lowerThreshold = 75;
  int m_softwareThreshold = 85;
  int m_hardwareThreshold = 95;

 private:
  void FillQueryTable();
  [[nodiscard]] bool ReadIdentity(unsigned row, std::string& text);
  void LogChipstatError(MessageLogger& logger, const std::string& text, uint32_t status, int32_t threshold);
  void WriteTimer(uint32_t load, bool lock);
};

class BoardXilinxDefault : public BoardXilinxCRTP<BoardXilinxDefault> {
 public:
  // Type 6, or the type given (6, 7 or 10); instance 0 to 7; the board
  // construction flags; the detected-device record (pci_id_t). `port`, when
  // given, answers BAR 0 in place of the device's mapping (a card model).
  BoardXilinxDefault(int instance, int flags, void* device, BarPort* port = nullptr);
  BoardXilinxDefault(int type, int instance, int flags, void* device, BarPort* port = nullptr);
  ~BoardXilinxDefault() override;

  [[nodiscard]] uint32_t DeviceRead(uint32_t offset, bool lock) override;
  [[nodiscard]] uint64_t DeviceRead64(uint32_t offset, bool lock) override;
  void DeviceWrite(uint32_t offset, uint32_t value, bool lock) override;
  void DeviceWrite64(uint32_t offset, uint64_t value, bool lock) override;
  void I2C_WriteReg(uint32_t reg, uint32_t value) override;
  [[nodiscard]] uint32_t I2C_ReadReg(uint32_t reg) override;
  void DebugDumpMisc(RegDumper& dumper) override;

  // Card sequences reached by static dispatch.
  [[nodiscard]] bool DeisolateDone(bool lock);
  // True when the card-management controller runs (started within 1 s).
  [[nodiscard]] bool CMC_Enable(bool lock);
  void EnginesResetOn();
  void EnginesResetOff();
  void SetDDR4ResetGate();
  void UnsetDDR4ResetGate();
  void ConfigureAutoPrecharge();
  void EnableSelfRefresh();
  void DisableSelfRefresh();
  void SetSrefReg(uint32_t bits);
  void ResetIcapCrc();
  [[nodiscard]] uint32_t ReadIcapCrc();

  // Golden-image reference of a board type: false for a type without one.
  // It is supplied with the released golden image of the card: the line
  // "<length in bytes> <md5>" in BitstreamDir() + "golden_<type name>.md5".
  struct GoldenImage {
    uint64_t length = 0;
    std::string md5;
  };
  [[nodiscard]] static bool GoldenImageOf(uint32_t type, GoldenImage& golden);

 private:
  void Construct(int type, int flags, void* device, BarPort* port);
};

// Factories of the family: types 6 and 7 (three-argument form) and type 10.
Board* MakeXilinxBoard(int boardIndex, int flags, void* id);
Board* MakeXilinxFatBoard(int boardIndex, int flags, void* id);
// Registers the family for types 6 and 10 (type 7 is built through type 6's
// factory); returns the factory registered for type 6 before.
BoardFactory RegisterXilinxBoardFamily();

// True when the field holds printable characters up to its first zero byte
// or its length.
[[nodiscard]] bool ValidateEepromField(const char* text, uint8_t length);
// Prints the field's bytes up to its first zero byte or `length`, a
// non-printable one as \xNN, and a line end.
void DumpBuffer(const char* text, uint16_t length);

}  // namespace veva
