// veva::BoardOsprelAxi: the board of the AXI-bus accelerator cards (board
// type 3). One object per card: it owns the card's register node (or, with
// VFIO, the device's "resource0" file) and the shared mapping of BAR 0, and
// every operation of the card goes through the register access below.
//
// Register access is layered. The higher operations (configuration, stream
// enable, routing, queue flushes, partial reconfiguration) reach the card
// only through the virtual PciBar* / PciIndirect* operations; those, the
// direct reads and writes of route and queue words, and the hardware queue
// base all reach the mapping only through the virtual ConfigRead /
// ConfigWrite and their 64-bit forms. A board derived for a card without a
// kernel mapping (or a test back-end) overrides that one seam. Without a
// mapping PciBarGetHwQueueBase answers 0, so connections use the board's
// PciBarRead / PciBarWrite.
//
// Every BAR register offset is taken relative to the register-block offset
// (0 on this card; derived boards whose shell sits in front of the block set
// it before any access).
//
// Life cycle: closed -> open (Init / OpenDevice) -> closed (CloseDevice,
// Deinit, destruction; both may be repeated). A closed board refuses every
// register access with the offset check: the mapping length is cleared with
// the mapping. A failed mapping closes the descriptor it opened. Init answers
// -1 when the device cannot be opened (the reason has been printed); the
// detected-card constructor then raises with that reason.
//
// Failures are the layer's (veva_error.h), in the unit
// "src/host/veva/veva_axi/veva_osprelaxi_board".
//
// Locks: the board mutex (stream enable and disable, connects) before the
// inter-process FpgaLock of the instance before the register mutex. Single
// BAR accesses hold the register mutex; 64-bit and indirect sequences hold it
// for the whole sequence, after the FpgaLock when their lock flag is set.
// ConfigRead / ConfigWrite take no lock. Everything that changes the card's
// mode for a sequence (signal mask, PR mode, clamp, cluster reset, connects)
// is put back on every exit, also when a step throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "veva/internal/error_sites.h"
#include "veva/registers/mapper_register.h"
#include "veva/public/veva_board.h"
#include "veva/ipdriver/veva_hw_monitor.h"
#include "veva/ipdriver/veva_i2c_master.h"
#include "veva/ipdriver/veva_ipdriver_vintrak.h"

namespace veva {

struct axiqueue_t;
class FlashProgrammer;

// What answers BAR 0 in place of the device's mapping (a card model in
// tests). Offsets are BAR offsets, the register-block offset included; the
// board still opens and maps its device, so a closed board keeps refusing.
class BarPort {
 public:
  virtual ~BarPort() = default;
  [[nodiscard]] virtual uint32_t Read(uint64_t offset) = 0;
  virtual void Write(uint64_t offset, uint32_t value) = 0;
  // Process memory standing for BAR 0 at `offset` (a mapped queue block),
  // or null when that part of the BAR is not memory.
  [[nodiscard]] virtual uint8_t* Map(uint64_t offset) = 0;
};

class BoardOsprelAxi : public Board {
 public:
  // Embedded memory, partial reconfiguration, EEPROM, sensor, hardware
  // monitor, I2C, CPLD, PCI, boot and flash; no buffer memory.
  static constexpr uint32_t kDetectedFeatures = 0x7FD;
  static constexpr unsigned kMaxInstances = 4;
  static constexpr uint32_t kInitFlagResetTool = 0x40;
  static constexpr int kInitFlagVerbose = 0x2;
  // BAR 0 registers.
  static constexpr uint32_t kRegVersion = 0x8000;
  static constexpr uint32_t kRegNumClusters = 0x8008;
  static constexpr uint32_t kRegCapabilities = 0x8014;
  static constexpr uint32_t kRegNumStreams = 0x8044;
  static constexpr uint32_t kRegDnaLow = 0x8048;
  static constexpr uint32_t kRegDnaHigh = 0x804C;
  static constexpr uint32_t kRegC2SPacketSize0 = 0x8104;
  static constexpr uint32_t kRegStreamEnable = 0x8110;
  static constexpr uint32_t kRegSoftReset = 0x8160;
  static constexpr uint32_t kRegMemoryDigest = 0x8164;
  static constexpr uint32_t kRegChipStatus = 0x8180;
  static constexpr uint32_t kRegChipStatusMask = 0x8184;
  static constexpr uint32_t kRegS2CPacketSize = 0x81A0;
  static constexpr uint32_t kRegS2CAllocation = 0x81A8;
  static constexpr uint32_t kRegS2CBufferStatus = 0x81B0;
  static constexpr uint32_t kRegC2SPacketSize1 = 0x81C0;
  static constexpr uint32_t kRegC2SDescriptors0 = 0x81E0;
  static constexpr uint32_t kRegPrControl = 0x9000;
  static constexpr uint32_t kRegPrData = 0x9004;
  static constexpr uint32_t kRegIndirectControl = 0xF000;
  static constexpr uint32_t kRegIndirectWriteData = 0xF004;
  static constexpr uint32_t kRegIndirectReadData = 0xF00C;
  // Per-stream hardware queue blocks.
  static constexpr uint32_t kQueueBase = 0x2000;
  static constexpr uint32_t kQueueStride = 0x100;
  static constexpr uint32_t kQueueRoute = 0xD8;
  static constexpr uint32_t kQueueCrc32c = 0xDC;
  static constexpr unsigned kMaxStreams = 16;
  // Indirect addresses.
  static constexpr uint32_t kEngineRegisterBase = 0x10000000;
  static constexpr uint32_t kEngineCrc32c = 0x088;
  static constexpr uint32_t kLoopbackMode = 0x100FF020;
  static constexpr uint32_t kPrFence = 0xF0000418;
  static constexpr uint32_t kDownloadFence = 0xF0000018;
  // Engine registers (from an engine's base) and the cluster probe.
  static constexpr uint32_t kEngineType = 0xFF000;
  static constexpr uint32_t kEngineSubType = 0xFF004;
  static constexpr uint32_t kEngineVersion = 0xFF010;
  static constexpr uint32_t kEngineVersion2 = 0xFF014;
  static constexpr uint32_t kEngineEnable = 0xFF020;
  static constexpr uint32_t kEngineConfig = 0xFF024;
  static constexpr uint32_t kEngineHmmThreshold = 0xFF028;
  static constexpr uint32_t kEngineCount = 0xFF040;
  static constexpr uint32_t kEngineCaps = 0xFF044;
  static constexpr uint32_t kEngineDigest = 0xFF088;
  static constexpr uint32_t kEngineEnTag = 0xC033C;
  static constexpr uint32_t kAbsent = 0xDEADBEEF;
  static constexpr unsigned kMaxClusters = 16;
  static constexpr unsigned kMaxEngines = 16;
  // Classic-layout cluster registers (from a cluster's base).
  static constexpr uint32_t kClusterEngines = 0x04;
  static constexpr uint32_t kClusterVersion = 0x20;
  static constexpr uint32_t kClusterVersion2 = 0x24;
  static constexpr uint32_t kClusterEnTag = 0x1C033C;
  // Classic-layout engine control words.
  static constexpr uint32_t kRegClusterEnable = 0x8100;
  static constexpr uint32_t kRegHmmThreshold = 0x8104;
  static constexpr uint32_t kRegMapperControl = 0x814C;
  static constexpr uint32_t kRegSmwControl = 0x8150;
  static constexpr uint32_t kRegSmwAutoFlush = 0x8154;
  static constexpr uint32_t kRegHmmAutoFlush = 0x8158;
  // Indirect window polls and their pause.
  static constexpr int kIndirectPolls = 50;
  static constexpr uint32_t kIndirectPollPauseUs = 50;

  // The detected-card form: type 3, `instance` 0 to 3 (anything else, a
  // negative one too, is refused), the record (pci_id_t) of detection.
  BoardOsprelAxi(int instance, int flags, void* id);
  // The base form for derived boards: no instance check, no device opened.
  BoardOsprelAxi(uint32_t boardId, uint32_t features, int flags);
  ~BoardOsprelAxi() override;

  // ---- Device -------------------------------------------------------------
  // Mode 16, 32 or 48; the record must carry a sysfs path. 0 when the device
  // is open and mapped, -1 when it could not be (reason printed and kept).
  [[nodiscard]] int Init(int mode, const pci_id_t* id, uint64_t barSize);
  // Why the last Init could not open the device (its failure text without
  // the location prefix); empty after a successful Init.
  [[nodiscard]] std::string InitFailureCause() const;
  // Opens and maps BAR 0; raises on every failure.
  bool OpenDevice(uint64_t barSize);
  bool CloseDevice();
  int Deinit();
  [[nodiscard]] const std::string& DevicePath() const { return m_devicePath; }
  [[nodiscard]] uint64_t BarSize() const { return m_barSize; }
  [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }
  [[nodiscard]] uint64_t RegisterBlockOffset() const { return m_regBlockOffset; }

  // ---- Register access -------------------------------------------------------
  int ConfigRead(unsigned reg, uint32_t& value, void* context) override;
  int ConfigRead64(unsigned reg, uint64_t& value, void* context) override;
  int ConfigWrite(unsigned reg, uint32_t value, void* context) override;
  int ConfigWrite64(unsigned reg, uint64_t value, void* context) override;
  int StatusRead(unsigned reg, uint32_t& value, void* context) override;
  int StatusRead64(unsigned reg, uint64_t& value, void* context) override;
  [[nodiscard]] uint32_t PciBarRead(unsigned offset, unsigned bar = 0) override;
  [[nodiscard]] uint64_t PciBarRead64(unsigned offset, bool lock, unsigned bar = 0) override;
  void PciBarWrite(unsigned offset, unsigned value, unsigned bar = 0) override;
  void PciBarWrite64(unsigned offset, uint64_t value, bool lock, unsigned bar = 0) override;
  [[nodiscard]] uint64_t PciBarGetHwQueueBase(unsigned stream) override;
  [[nodiscard]] uint32_t PciIndirectRead(unsigned address, bool lock) override;
  [[nodiscard]] uint64_t PciIndirectRead64(unsigned address, bool lock) override;
  void PciIndirectWrite(unsigned address, unsigned value, bool lock) override;
  void PciIndirectWrite64(unsigned address, uint64_t value, bool lock) override;
  uint32_t StatusReadClusterReg(unsigned reg) override;
  // A BAR register read or written straight through the seam: no lock, no
  // feature check (route words, queue words, counters).
  [[nodiscard]] uint32_t DirectRead(unsigned reg);
  void DirectWrite(unsigned reg, uint32_t value);

  // ---- Small fixed answers -----------------------------------------------------
  int DoConnect() override { return 0; }
  int DoDisconnect() override { return 0; }
  void StopSender(bool) override {}
  void DebugDisableVerboseSysLog() override {}
  [[nodiscard]] uint64_t FlashGetSize() const override { return 0x8000000; }
  [[nodiscard]] bool EmbeddedMemorySelfRefreshSupported() const override { return true; }
  [[nodiscard]] Connection* GetMemoryConnection() const override { return m_memConn; }
  [[nodiscard]] std::vector<VardexRegister>* ConfigGetRegistersList() const override;
  int GetDmaDriverName(std::string& text) const override;
  int GetDmaDriverVersion(std::string& text) const override;
  [[nodiscard]] DmaPool* GetDmaPool() const override;
  // ---- I2C bus (core at indirect kI2cBase), identity EEPROM and CPLD -----------
  // Identity answers 1 when read; a failed byte read raises. SetSerialNumber
  // takes exactly 13 characters (offsets 15-27) and answers EEPromWrite's
  // result.
  int GetSerialNumber(std::string& serial) override;
  int SetSerialNumber(const std::string& serial) override;
  int GetProductNumber(std::string& text) override;
  int GetProductRev(std::string& text) override;
  [[nodiscard]] unsigned EEPromGetSize() const override;
  int EEPromGetTestArea(unsigned& offset, unsigned& size) override;
  // 1 when the range (offset + length <= 256, no wrap-around) was read or
  // every byte written, 0 otherwise. A write stops at its first failed byte
  // and runs with signals masked.
  int EEPromWrite(unsigned offset, const uint8_t* data, unsigned length) override;
  int EEPromRead(unsigned offset, uint8_t* data, unsigned length) override;
  int I2cRead(uint8_t device, uint8_t reg, int count) override;
  int CpldGetVersion() override;
  int CpldRead(uint8_t reg, int count) override;
  int BootGetImage() override;
  void BootSelectImage(uint8_t image) override;
  // Boot images 10 and 2; both need the Boot feature.
  void BootSelectBackupImage() override;
  void BootSelectDefaultImage() override;
  // True (and the current image becomes 0) unless the CPLD's boot-image
  // register names the default image.
  [[nodiscard]] bool ConfigBackupImageLoaded() override;
  void PciResetLink() override;

  // ---- Temperature sensor (XADC) and hardware monitor -----------------------------
  // Only sensor 0, the FPGA die. Every XADC access takes the FPGA lock.
  void SensorEnable(int sensor) override;
  void SensorDisable(int sensor) override;
  int SensorRead(int sensor) override;
  void SensorReadSet(int sensor, int& current, int& minimum, int& maximum) override;
  // The default thresholds: 75, 85 and 100 degrees.
  int HwMonitorGetThresholds(int& temperature, int& softwareOverTemp, int& hardwareOverTemp) override;
  void HwMonitorEnable(int temperature, int softwareOverTemp, int hardwareOverTemp) override;
  int HwMonitorCheckAlarms(MessageLogger* logger) override;
  int HwMonitorClearAlarm() override;
  void HwMonitorDisable() override;
  [[nodiscard]] const HwMonitorThresholds& Thresholds() const { return m_thresholds; }
  // Control register at offset o, XADC register r.
  [[nodiscard]] uint32_t XAdcCsrRead(uint32_t offset);
  void XAdcCsrWrite(uint32_t offset, uint32_t value);
  [[nodiscard]] uint32_t XAdcRead(uint32_t reg);
  void XAdcWrite(uint32_t reg, uint32_t value);
  static constexpr uint32_t kXadcCsrBase = 0xF0000000;
  static constexpr uint32_t kXadcBase = 0xF0000400;
  // 8 or 16 (GiB) by bit 0 of the memory module's SPD byte 5.
  [[nodiscard]] uint64_t EmbeddedMemoryGetModuleSize() override;

  // ---- Card memory ------------------------------------------------------------------
  // The card memory is reached through one connection of the memory AFU
  // (m_memConn), opened by EmbeddedMemoryInit on the first stream that
  // offers memory and closed by EmbeddedMemoryClose. Reads and writes need
  // it open, go in pieces of at most 1 MiB (one send buffer each, answered
  // by one acknowledgement; a write's pieces are never longer than the
  // connection's send buffer) and are refused when the range does not lie
  // inside EmbeddedMemoryGetSize. Callers serialise their use of the
  // memory stream. A write that starts in the reference region logs it
  // once and marks the reference corrupted (which needs the reference
  // size set, as every reference-region question does).
  static constexpr uint32_t kRegNumMemc = 0x800C;
  static constexpr uint32_t kRegDramAddressMask = 0x8108;
  static constexpr uint32_t kRegMemcCalibration = 0x8120;
  static constexpr uint32_t kMemcBase = 0x20000000;
  static constexpr uint32_t kMemcStride = 0x01000000;
  static constexpr uint64_t kMemPieceBytes = 0x100000;
  // Calibration gives up after this many milliseconds, polling every 100.
  static constexpr uint32_t kMemcCalibrationMs = 2999;
  [[nodiscard]] uint64_t EmbeddedMemoryGetSize() override;
  // Attaches m_memConn (detection first when no stream is known), ORs the
  // option bits into it and sets up the memory controllers; a failed set-up
  // detaches it again.
  void EmbeddedMemoryInit(const rxtx_config_t& config, unsigned flags) override;
  // Hardware mode with 16 GiB modules only: the address mask's high word
  // and the controllers' initialisation writes.
  void EmbeddedMemoryControllerInit() override;
  // Waits (100 ms polls of layer time) until every controller reports
  // calibration; raises when that takes longer than kMemcCalibrationMs, or
  // at once when the card reports a controller count outside 1-31.
  void EmbeddedMemoryWaitForMemc();
  void EmbeddedMemoryReadData(uint8_t* data, uint64_t address, uint64_t size) override;
  void EmbeddedMemoryWriteData(uint8_t* data, uint64_t address, uint64_t size) override;
  // The same write with up to 32 buffers in flight (MultiThreadedDataSender);
  // a failure on one of its threads is raised here once all have ended.
  // The transfer counters do not change.
  void EmbeddedMemoryWriteDataMultiThreaded(uint8_t* data, uint64_t address, uint64_t size) override;
  void EmbeddedMemoryClose() override;
  // The memory tester over every controller (address bits from the size
  // when not given: 31 above 64 GiB - 1, else 30), under the FPGA lock.
  // Its dump goes to the run log's folder.
  int EmbeddedMemorySelfTest(const selftest_params_t& params) override;
  [[nodiscard]] uint64_t MemBytesWritten() const { return m_memBytesWritten; }
  [[nodiscard]] uint64_t MemBytesRead() const { return m_memBytesRead; }
  [[nodiscard]] uint32_t MemPackets() const { return m_memPackets; }

  // ---- PCI remove and rescan --------------------------------------------------------
  // One value in a file of the device's sysfs folder (found through the
  // platform paths from the detected device address): written in decimal
  // with a line break, read in hexadecimal. False with the reason in `error`.
  [[nodiscard]] bool WritePciSysFile(const std::string& name, uint32_t value, std::string& error);
  [[nodiscard]] bool ReadPciSysFile(const std::string& name, uint32_t& value, std::string& error);
  // Unmaps and closes the device, then writes "remove"; the mapped length is
  // kept for the rescan.
  [[nodiscard]] bool PciRemove(std::string& message) override;
  // Writes the bus rescan file, waits two seconds of layer time for the
  // device to come back and reopens it with the length it had.
  [[nodiscard]] bool PciRescan(std::string& message) override;

  // ---- Configuration flash ------------------------------------------------------------
  // One programmer, made by the first of these (FlashParamConfig's
  // settings only when it makes it) and dropped by FlashClose or the
  // board's end. Program and Validate answer 0 on success, -1 otherwise.
  int FlashParamConfig(int blockCount, int unused, bool verbose, const std::string& transcript) override;
  int FlashProgram(const std::string& file) override;
  int FlashValidate(const std::string& file) override;
  int FlashClose() override;
  [[nodiscard]] bool HasFlashProgrammer() const { return m_flashProgrammer != nullptr; }

  static constexpr uint32_t kI2cBase = 0xF0034000;
  static constexpr uint8_t kI2cEeprom = 0x57;
  static constexpr uint8_t kI2cCpld = 0x5F;
  static constexpr uint8_t kI2cSpd = 0x51;
  static constexpr uint8_t kBootDefaultImage = 2;
  static constexpr uint8_t kBootBackupImage = 10;
  static constexpr unsigned kEEPromSize = 256;

  // The core's driver: the shared I2cMaster (veva_i2c_master.h) over the
  // board's 64-bit indirect access without the FPGA lock; the byte-level
  // entries take this board's FPGA lock and reset the interface at every
  // call, and SlaveWriteBytes masks signals. Reads that fail raise; byte
  // writes answer false and log.
  [[nodiscard]] uint64_t I2C_Read(unsigned reg);
  void I2C_Write(unsigned reg, uint64_t value);
  void I2C_ResetLink();
  std::ostream& I2C_PrintState(std::ostream& out, const std::string& prefix);
  [[nodiscard]] bool I2C_PollBusy();
  [[nodiscard]] bool I2C_RunTransaction(int writes, int reads);
  [[nodiscard]] int I2C_ReadByte(uint8_t device, uint8_t reg);
  [[nodiscard]] uint64_t I2C_ReadMultBytes(uint8_t device, uint8_t reg, uint8_t count);
  unsigned I2C_SlaveReadBytes(uint8_t device, uint8_t reg, uint8_t* buffer, unsigned length);
  [[nodiscard]] uint64_t I2C_SlaveReadBytes(uint8_t device, uint8_t reg, unsigned count);
  [[nodiscard]] bool I2C_SlaveWriteByte(uint8_t device, uint8_t reg, uint8_t value);
  [[nodiscard]] bool I2C_SlaveWriteBytes(uint8_t device, uint8_t reg, const uint8_t* buffer, unsigned length);
  [[nodiscard]] Connection* DoAttach(int afu, int stream, const rxtx_config_t& config, bool option) override;

  // ---- Configuration, reset and query keys ---------------------------------------
  void SetQueryDefaults();
  [[nodiscard]] uint32_t ConfigGetHwVersion() override;
  [[nodiscard]] int ConfigGetNumClusters() override;
  // The card's stream count, bounded by the queue blocks the mapping holds.
  [[nodiscard]] unsigned ConfigGetNumStreams() override;
  int GetChipId(std::string& text) override;
  [[nodiscard]] static uint32_t ConvertCapabilities(uint32_t cluster, uint32_t stream);
  [[nodiscard]] bool GetArch2StreamInfo(unsigned stream, unsigned& cluster, unsigned& engine);
  void ConfigEnableHardware() override;
  void ConfigReset(unsigned level) override;
  void DoConfigReset(unsigned level);
  [[nodiscard]] uint32_t ConfigGetReferenceDigest() override { return m_referenceDigest; }
  void ConfigSetReferenceDigest(unsigned digest) override;
  void ConfigSetCrc32cDigest(unsigned digest) override;
  void MaskAlarm(uint32_t mask);
  void ConfigPhase1(const PacketSettings& settings) override;
  void SetS2CPacketSize(uint32_t bytes);
  void SetS2CPacketAllocation(uint32_t value);
  void SetC2SPacketSize(unsigned stream, uint32_t bytes);
  void SetC2SNumDescriptors(unsigned stream, uint32_t count);
  [[nodiscard]] bool IsResetMode() const { return m_resetMode; }

  // ---- Streams, routes and hardware queues ----------------------------------------
  void ConfigEnableStream(int stream) override;
  void ConfigDisableStream(int stream) override;
  // The streams enabled through ConfigEnableStream, which it clears.
  int ConfigDisableAllStreams() override;
  void RouteClear() override;
  void RouteClearOneStream(unsigned stream) override;
  void FlushAllHwQueues(uint32_t mask, const std::string& reason);
  void ConfigSimpleLoopback(unsigned stream, unsigned mode) override;
  // Sends the file to every mapper stream over configuration connections;
  // a failure detaches the connection it had attached. A file that cannot
  // be read, or is empty, fails before anything is attached.
  void ConfigSendConfig(const std::string& file, int ignored, bool rna) override;
  [[nodiscard]] uint32_t OpenedStreamMask() const { return m_openedStreamMask; }
  // Routes the first free stream to an engine of the AFU and attaches a
  // connection to it when asked.
  [[nodiscard]] Connection* RouteStream(int afu, const rxtx_config_t& config, bool attach) override;

  // ---- Image generation, accelerator detection and engines ---------------------
  // Cluster above 15 or engine above 15 fail.
  [[nodiscard]] static uint32_t MAKE_ENGINEID(unsigned cluster, unsigned engine);
  [[nodiscard]] static uint32_t ClusterBase(unsigned cluster) { return kEngineRegisterBase | (cluster & 0xF) << 24; }
  [[nodiscard]] static uint32_t EngineBase(unsigned cluster, unsigned engine) {
    return ClusterBase(cluster) | (engine & 0xF) << 20;
  }
  // The AFU of an engine type and sub-type, -1 for a type without one.
  [[nodiscard]] static int EngineAfu(uint32_t type, uint32_t subType);
  // The generation of the loaded image from the board type's version text.
  // The image generation a version text names (its middle group without the
  // first digit; 11 for "02x" when cluster 0 has no engine count); a text
  // not of the form a.b.c fails at `site` with the format message.
  // The buffers of a mapper configuration upload: one 1 KiB receive buffer
  // and one send buffer of the card's largest send packet.
  [[nodiscard]] static rxtx_config_t MapperConfigUploadBuffers(uint32_t maxPacket);
  // Detaches `conn` while another failure is on its way to the caller: a
  // failure of the detach itself goes to the system log (error level) and
  // is dropped, so that it neither replaces nor, from a destructor, ends
  // the program instead of the failure the caller needs.
  static void DetachAfterFailure(Connection* conn) noexcept;
  [[nodiscard]] static int GenerationFromVersionText(const std::string& versionText,
                                                     const std::function<bool()>& clusterZeroAbsent, Site site);
  [[nodiscard]] int GenerationFromVersion(const std::string& versionText);
  void DetectVardexArch2();
  // The current image number a loaded AFU mask stands for.
  [[nodiscard]] static uint32_t ImageForAfuMask(uint32_t loaded);
  void DoConfigDetectAfu(int route);
  int ConfigDetectAfu(int route) override;
  [[nodiscard]] uint32_t ConfigGetClusterCapabilities(int cluster) override;
  [[nodiscard]] uint32_t ConfigGetEngineVersion(int afu) override;
  [[nodiscard]] int ConfigGetClusterNumEngines(int cluster) override;
  void ConfigEnableClusters(int clusters) override;
  [[nodiscard]] VardexRegister* ConfigGetRegister(const std::string& name) const override;
  [[nodiscard]] std::vector<unsigned> FindEnginesForAfuMask(uint32_t afuMask, uint32_t firstCluster) const override;
  [[nodiscard]] uint32_t SmwClusterMask() const { return m_smwClusterMask; }

  // ---- Stream routing and engine control ------------------------------------------
  void ConfigDetectStreams();
  int RouteStreamToEngine(unsigned stream, unsigned engine, unsigned cluster, unsigned afu) override;
  int RouteOneStream(int afu) override;
  void ConfigRouteStreamsForMask(uint32_t mask, uint32_t& nextStream);
  void ConfigRouteStreams(int afu) override;
  void WriteSmwControl(uint32_t value, bool flag);
  void WriteSmwAutoFlushControl(uint32_t timeout);
  void SmwControlOff();
  void WriteHmmAutoFlushControl(uint32_t timeout, uint32_t threshold);
  void Signal(unsigned bits, void* argument) override;
  void ConfigPreserveMapAlignOrder(bool on) override;
  void ConfigUseNewInputVBAMFormat(bool on) override;
  void ConfigEnableEnTags(bool on) override;
  [[nodiscard]] uint32_t MapperControl() const { return m_mapperControl; }
  [[nodiscard]] const std::map<uint32_t, uint32_t>& EngineStreamMap() const { return m_engineStreamMap; }
  // min(t, 1000000) x 250: the auto-flush register value of a time-out.
  [[nodiscard]] static uint32_t AutoFlushValue(uint32_t timeout);

  // ---- Statistics and register dumps -------------------------------------------------
  int DebugGetStreamStats(IpDriver::stream_stats_t& stats, unsigned stream) override;
  // "dma2labels" and "dma2"; any other kind gives the empty text.
  [[nodiscard]] std::string DumpStreamStats(const std::string& kind);
  [[nodiscard]] std::string DumpStats(const std::string& kind) override;
  [[nodiscard]] std::string DumpMapperValue(const std::string& name);
  [[nodiscard]] std::string DoDumpMapperValue(const std::string& name, bool lock);
  // The named BAR registers, then the software or hardware queue words.
  // The queue blocks' word 0xC0 is never read.
  void DebugDumpCommonRegisters(RegDumper& dumper) override;
  void DebugDumpRegisters(axiqueue_t* queue);
  void DebugDumpRegisters(unsigned first, unsigned last);
  void DebugGetHmmStats(const std::string& file, unsigned& a, unsigned& b) override;
  void DebugGetSmwStats(const std::string& file, unsigned& a, unsigned& b) override;
  void GetMapperStats(IpDriver::mapper_stats_t& stats, int mask) override;
  void GetFastQcData(IpDriver::fastqc_data_t& data, bool firstMate, int mask) override;
  void GetHmmConfig(IpDriver::hmm_config_t& config, int cluster) override;
  int DebugGetLoopbackStats(IpDriver::loopback_stats_t& stats, unsigned stream) override;
  virtual void GetTrimmerStats(IpDriver::trimmer_stats_t& stats, uint32_t base);
  virtual void GetTrimmerStatsForMate(IpDriver::trimmer_stats_t& stats, uint32_t base, bool firstMate);
  virtual size_t ReadTrimmerStats(std::vector<IpDriver::counter_pair_t>& counters, uint32_t address, bool first,
                                  bool lock);

  // Register dumps of one engine cluster: sections of the registers that
  // exist (absent ones read 0xDEADBEEF).
  void DebugDumpClusterRegisters(int cluster, RegDumper& dumper) override;
  void DebugDumpMapperRegisters(uint32_t base, RegDumper& dumper);
  void DebugDumpMapperRegisters(uint32_t base, RegDumper& dumper, const MapperRegister& row);
  void DebugDumpSwmRegisters(uint32_t base, RegDumper& dumper);
  void DebugDumpHmmRegisters(uint32_t base, RegDumper& dumper);
  void DebugDumpRansRegisters(uint32_t base, RegDumper& dumper);

  // ---- Loading by image number ------------------------------------------------------
  int PartialReconfigLoadImage(int image, unsigned flags, std::string& error) override;
  void PartialReconfigProlog(unsigned& afuMask, unsigned& baseVersion) override;
  [[nodiscard]] uint32_t ConfigGetCrc32cDigest() override;

  // ---- Partial reconfiguration ------------------------------------------------------
  void EnablePrMode();
  void DisablePrMode();
  void EnablePrClamp();
  void DisablePrClamp();
  void EnableEngineClustersReset();
  void DisableEngineClustersReset();
  void ResetEngineClusters();
  void WritePrIcapeRegister(uint32_t word);
  uint32_t ReadPrIcapeRegister();
  [[nodiscard]] static uint32_t SwapBits(uint32_t word);
  // Loads one bitstream file: 0, or the reader's code with `error` set. The
  // card is back in normal mode whatever happened; a file that cannot be
  // read raises after that, with its cause.
  int PartialReconfigLoadImage(const std::string& file, unsigned flags, std::string& error) override;
  // 0 when written, 1 when refused (nothing reaches the ICAP then). Raises
  // for a file that cannot be read or is not safely owned.
  [[nodiscard]] uint32_t loadPartialReconfigBitFile(const std::string& path);
  [[nodiscard]] bool PRConfigError();
  void DetectVardexArch2AfterPR();
  void PartialReconfigCrcError(unsigned value) override;
  [[nodiscard]] uint32_t PrCrcError() const { return m_prCrcError; }
  void printPRRegs();
  void printIndirectCtrlRegs();
  // Image downloads (one blank and one image file per engine cluster).
  [[nodiscard]] uint32_t loadBitFile(const std::string& path);
  int downloadEngineBlackBoxBitstreams(int clusters);
  int downloadDnaMapAlignBitstream();
  int downloadRnaMapAlignBitstream();
  int downloadHmmBitstream();
  int downloadZipBitstream();
  [[nodiscard]] const std::string& BitstreamPath() const { return m_bitstreamPath; }

 protected:
  // The "dma" statistics summary of `streams` streams: stream 0's input
  // side, then each stream's output side, throughputs scaled by `factor` x
  // 16; with `outputFromStreamOne` every stream's activity and output
  // throughput are read from stream 1's counters.
  [[nodiscard]] std::string DmaSummary(unsigned streams, uint64_t factor, bool outputFromStreamOne);
  // Values as "0x" and at least 8 lower-case digits, one a line.
  [[nodiscard]] static std::string DumpNumbers(const std::vector<uint64_t>& values);
  // The image's IP driver, which derived boards ask for capabilities.
  [[nodiscard]] VintrakDriver& Vintrak() { return m_ipDriver; }
  // Derived boards whose register block sits behind a shell.
  void SetRegisterBlockOffset(uint64_t offset) { m_regBlockOffset = offset; }
  // Every BAR access of the mapping seam goes to `port` (null: the mapping).
  void UseBarPort(BarPort* port) { m_barPort = port; }
  // Every pause of the board goes through the layer's time.
  static void Sleep(uint32_t microseconds);
  // The hardware version text of the board type, whose middle field tells
  // the image generation.
  [[nodiscard]] virtual std::string HardwareVersionText() const;
  // Raises unless the image file and its folder are owned by root or the
  // running user and writable by nobody else.
  static void CheckImageOwnership(const std::string& path);
  // Raises "Board doesn't support feature '<name>'" in this board's unit.
  void RequireBoardFeature(Site site, Feature feature) const;

 private:
  struct Download {
    int image;
    const char* banner;
    uint32_t endFence;
    bool marksMemory;
  };

  [[nodiscard]] bool ReadIdentity(unsigned offset, unsigned length, std::string& text);
  [[nodiscard]] bool PciSysPath(const std::string& name, std::string& path, std::string& error) const;
  void CheckCardRange(uint64_t address, uint64_t size);
  void CheckReferenceOverlap(uint64_t address, uint64_t size);
  // Polls the memory connection for one acknowledgement; after more than
  // `seconds` whole seconds signals it and raises `text` at `site`.
  void WaitForMemoryAck(Site site, uint64_t seconds, const char* text);
  void CheckRange(Site site, unsigned reg, unsigned width, bool hexOffset, const char* text) const;
  void IndirectRegisterPoll(unsigned address);
  [[nodiscard]] uint32_t IndirectReadLocked(unsigned address);
  void IndirectWriteLocked(unsigned address, uint32_t value);
  [[nodiscard]] bool IsNewImage() const { return m_archVersion > kLastClassicArchitecture; }
  [[nodiscard]] uint32_t QueueReg(unsigned stream, uint32_t reg) const { return kQueueBase + stream * kQueueStride + reg; }
  void ClearStreamEntry(IpDriver::stream_desc_t& entry) const;
  int RunDownload(const Download& download);
  struct EngineInfo {
    uint32_t subType;
    uint32_t type;
    uint32_t caps;
  };
  [[nodiscard]] EngineInfo ReadEngine(unsigned cluster, unsigned engine);
  [[nodiscard]] static uint32_t EngineMask(const EngineInfo& info);
  // Engines of the cluster per its probe word; 0 for a cluster without any.
  [[nodiscard]] uint32_t ClusterEngineCount(unsigned cluster);
  // Walks the attachable engines no stream is routed to, in cluster and
  // engine order, until the visitor answers true (then true).
  using EngineVisitor = std::function<bool(unsigned cluster, unsigned engine, const EngineInfo& info)>;
  bool WalkFreeEngines(Site typeSite, const EngineVisitor& visit);
  void SetRoute(unsigned stream, unsigned cluster, unsigned engine, uint32_t afuMask);
  void WriteEngineWords(uint32_t afuMask, uint32_t reg, uint32_t value);
  // Walks [first, last] in steps of 4 and passes the registers that exist;
  // with `stopAtAbsent` the first absent register ends the walk. `skip`
  // words are never read.
  void DumpRange(RegDumper& dumper, uint32_t first, uint32_t last, bool lock, bool stopAtAbsent,
                 uint32_t skip = 0xFFFFFFFFu);
  void DumpKind(RegDumper& dumper, uint32_t base, const char* common, const char* own,
                const std::vector<std::pair<uint32_t, uint32_t>>& blocks);
  // Adds bits to the mapper control word and writes the whole word.
  void AddMapperControl(uint32_t bits);
  void LoadClusterFiles(const std::string& prefix, const char* variant, int clusters);

  VintrakDriver m_ipDriver;
  unsigned m_instance = 0;
  std::string m_devicePath;
  int m_fd = -1;
  uint64_t m_barSize = 0;
  uint8_t* m_bar = nullptr;
  uint64_t m_regBlockOffset = 0;
  BarPort* m_barPort = nullptr;
  uint32_t m_mapperControl = 0;
  uint32_t m_smwClusterMask = 0;
  Connection* m_memConn = nullptr;
  uint64_t m_memBytesWritten = 0;
  uint64_t m_memBytesRead = 0;
  uint32_t m_memPackets = 0;
  uint32_t m_openedStreamMask = 0;
  bool m_resetMode = false;
  bool m_i2cTrace = false;
  // The I2C core's registers: the board's 64-bit indirect access without
  // the FPGA lock (the byte-level entries hold it).
  class I2cRegisters : public I2cMaster::Registers {
   public:
    explicit I2cRegisters(BoardOsprelAxi& board) : m_board(board) {}
    [[nodiscard]] uint64_t Read(uint32_t address) override;
    void Write(uint32_t address, uint64_t value) override;

   private:
    BoardOsprelAxi& m_board;
  };
  I2cRegisters m_i2cRegisters{*this};
  // The shared master as this card uses it, for one operation.
  [[nodiscard]] I2cMaster Bus();
  uint64_t m_rescanBarSize = 0;
  std::unique_ptr<FlashProgrammer> m_flashProgrammer;
  FlashProgrammer& Programmer();
  HwMonitorThresholds m_thresholds;
  std::map<uint32_t, uint32_t> m_engineStreamMap;
  std::string m_prName;
  std::string m_bitstreamPath;
  uint32_t m_prCrcError = 0;
  std::string m_openError;
};

// Engine-window dump helpers shared by the boards that walk engine blocks
// through PciIndirectRead.
// Walks [first, last] in steps of 4 and passes the registers that exist;
// with `stopAtAbsent` the first absent register ends the walk. `skip` words
// are never read.
void DumpIndirectRange(Board& board, Board::RegDumper& dumper, uint32_t first, uint32_t last, bool lock,
                       bool stopAtAbsent, uint32_t skip = 0xFFFFFFFFu);
// An engine block: on an ARCH2 image first the 64 common words under
// `common`, then each of `ranges` (inclusive, from `base`) under `own`.
void DumpEngineBlock(Board& board, Board::RegDumper& dumper, uint32_t base, bool arch2, const char* common,
                     const char* own, const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
// One row of the mapper register table for the engine at `base`; the
// configuration tables, CRC tables and skipped titles only with m_dumpAll.
void DumpMapperRegisterRow(Board& board, Board::RegDumper& dumper, uint32_t base, const MapperRegister& row);

// The type-3 factory (board index, flags, pci_id_t record).
Board* MakeOsprelAxiBoard(int boardIndex, int flags, void* id);
// Makes the AXI card family known to detection; returns the factory
// registered for type 3 before.
BoardFactory RegisterAxiBoardFamily();

}  // namespace veva
