// veva::BoardOsprelNwl: the board of the NWL-DMA cards (board type 0), and
// the one board of software mode (flag 0x20, instance 0, no device). It owns
// the card's Dma (the software driver in software mode, the kernel driver
// library otherwise), the RegisterMgr over it and the image's VintrakDriver,
// and holds the card's one DmaSender from the first attached connection
// until StopSender deletes it.
//
// Register access: BAR words through the Dma, the card's internal bus
// through the register manager's indirect window. The card has no
// configuration space: ConfigRead answers 0 and ConfigWrite does nothing.
//
// Connecting: the Dma connects with the board's first Connect and
// disconnects with its last Disconnect (the base counts). DoAttach makes a
// ConnectionOsprelNwl on (instance << 4 | stream).
//
// Programs that drive cards call RegisterNwlBoardFamily() before detection.
//
// Failures are the layer's (veva_error.h), in the unit
// "src/host/veva/veva_osprelnwl/veva_osprelnwl_board".
//
// Locks: the board mutex (connects, SmW control) before the inter-process
// FpgaLock of the instance before the register mutex. Single BAR accesses
// hold the register mutex; 64-bit and indirect accesses hold it for the
// whole access, after the FpgaLock when their lock flag is set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "veva/connection/packet_settings.h"
#include "veva/registers/mapper_register.h"
#include "veva/nwl/dma.h"
#include "veva/nwl/dma_sender.h"
#include "veva/nwl/register_mgr.h"
#include "veva/public/veva_board.h"
#include "veva/ipdriver/veva_hw_monitor.h"
#include "veva/ipdriver/veva_ipdriver_vintrak.h"

namespace veva {

class FlashProgrammer;

class BoardOsprelNwl : public Board {
 public:
  // Features 0 to 10: embedded and buffer memory, partial reconfiguration,
  // EEPROM, sensor, hardware monitor, I2C, CPLD, PCI, boot and flash.
  static constexpr uint32_t kFeatures = 0x7FF;
  static constexpr uint32_t kBoardType = 0;
  static constexpr unsigned kMaxInstances = 4;
  static constexpr int kThresholdUnset = -999;

  BoardOsprelNwl(int instance, int flags, void* id);
  ~BoardOsprelNwl() override;

  // ---- Register access ---------------------------------------------------
  int ConfigRead(unsigned reg, uint32_t& value, void* context) override;
  int ConfigRead64(unsigned reg, uint64_t& value, void* context) override;
  int ConfigWrite(unsigned reg, uint32_t value, void* context) override;
  int ConfigWrite64(unsigned reg, uint64_t value, void* context) override;
  int StatusRead(unsigned reg, uint32_t& value, void* context) override;
  int StatusRead64(unsigned reg, uint64_t& value, void* context) override;
  uint32_t StatusReadClusterReg(unsigned reg) override;
  [[nodiscard]] uint32_t PciBarRead(unsigned offset, unsigned bar = 0) override;
  [[nodiscard]] uint64_t PciBarRead64(unsigned offset, bool lock, unsigned bar = 0) override;
  void PciBarWrite(unsigned offset, unsigned value, unsigned bar = 0) override;
  void PciBarWrite64(unsigned offset, uint64_t value, bool lock, unsigned bar = 0) override;
  [[nodiscard]] uint32_t PciIndirectRead(unsigned address, bool lock) override;
  [[nodiscard]] uint64_t PciIndirectRead64(unsigned address, bool lock) override;
  void PciIndirectWrite(unsigned address, unsigned value, bool lock) override;
  void PciIndirectWrite64(unsigned address, uint64_t value, bool lock) override;

  // ---- Connections, reset and the sender -----------------------------------
  int DoConnect() override;
  int DoDisconnect() override;
  [[nodiscard]] Connection* DoAttach(int afu, int stream, const rxtx_config_t& config, bool option) override;
  // Mask 0 or 1: the Dma's instance table only. Above 1 also a soft reset of
  // the card (streams off, engines out of packet mode, hardware enabled
  // again); bit 2 also clears the DMA interrupts.
  void ConfigReset(unsigned mask) override;
  // Ends the sender's thread (keep-alive off, running mask cleared, joined)
  // and empties the four streams' token tables; with `deleteSender` the
  // sender is deleted too.
  void StopSender(bool deleteSender) override;
  // Stores a sender; a sender stored before is deleted (after its thread was
  // stopped and joined), so a board never loses one. Null deletes the
  // stored sender.
  void SetSender(DmaSender* sender);
  [[nodiscard]] Dma* GetDma() const { return m_dma; }
  [[nodiscard]] RegisterMgr* GetRegisterMgr() const { return m_regMgr; }
  [[nodiscard]] DmaSender* GetSender() const { return m_sender; }
  // Bit 1: SmW control on for the SmW clusters; other bits are ignored.
  void Signal(unsigned signal, void* data) override;
  // Auto-flush off, then SmW control off, under the board mutex.
  void SmwControlOff();

  // ---- Configuration: AFU detection, clusters, streams ---------------------------
  // AFU mask of a cluster's capability word and stream capability byte.
  [[nodiscard]] static uint32_t ConvertCapabilities(uint32_t caps, uint32_t streamCaps);
  // Refreshes the loaded AFU mask, the cluster and stream tables and the SmW
  // cluster mask (software mode: no register access). Refused while an AFU
  // is in use.
  int ConfigDetectAfu(int afu) override;
  [[nodiscard]] uint32_t ConfigGetClusterCapabilities(int cluster) override;
  [[nodiscard]] int ConfigGetClusterNumEngines(int cluster) override;
  [[nodiscard]] int ConfigGetNumClusters() override;
  void ConfigEnableClusters(int count) override;
  [[nodiscard]] uint32_t ConfigGetEngineVersion(int cluster) override;
  [[nodiscard]] uint32_t ConfigGetHwVersion() override;
  [[nodiscard]] uint32_t ConfigGetReferenceDigest() override;
  void ConfigSetReferenceDigest(unsigned digest) override;
  [[nodiscard]] uint32_t ConfigGetCrc32cDigest() override { return 0; }
  void ConfigSetCrc32cDigest(unsigned /*digest*/) override {}
  void ConfigEnableEnTags(bool /*on*/) override {}
  void ConfigPreserveMapAlignOrder(bool on) override;
  void ConfigUseNewInputVBAMFormat(bool on) override;
  void ConfigSendConfig(const std::string& file, int cluster, bool verify) override;
  // Packet sizes, descriptor counts and S2C packet counts of the streams in
  // the settings, then streaming on for them.
  void ConfigPhase1(const PacketSettings& settings) override;
  // Starts the stream; the board's sender (when there is one) forgets the
  // stream's packets in flight.
  void ConfigEnableStream(int stream) override;
  int ConfigDisableAllStreams() override;
  void ConfigEnableHardware() override;

  // ---- Card memory ---------------------------------------------------------------
  [[nodiscard]] uint64_t EmbeddedMemoryGetSize() override;
  void EmbeddedMemoryReadData(uint8_t* data, uint64_t address, uint64_t size) override;
  void EmbeddedMemoryWriteData(uint8_t* data, uint64_t address, uint64_t size) override;
  void EmbeddedMemoryClose() override;
  [[nodiscard]] uint64_t BufferMemoryGetSize() const override;

  // ---- Partial reconfiguration ---------------------------------------------------------
  // Takes the card out of PR mode with clusters out of reset and unclamped;
  // gives cluster 0's AFU mask (with stream 1's capabilities) and version.
  void PartialReconfigProlog(unsigned& afuMask, unsigned& version) override;
  // Kept only (nothing reads it).
  void PartialReconfigCrcError(unsigned count) override;
  [[nodiscard]] uint32_t PrCrcError() const { return m_prCrcError; }

  // ---- Image loading -----------------------------------------------------------------
  // Each engine cluster gets its black box, then the image's own file:
  // <bitstream dir><prefix>.<0005|0006>.<cluster>.bit (3 or 4 clusters;
  // prefixes 0000 DNA, 0010 RNA, 0020 HMM, 0099 black box). Every file
  // passes the image-file ownership check before it is read. Whatever
  // fails once the card is clamped, the card leaves PR mode, its clusters
  // are reset and unclamped, the fence is raised and the board
  // disconnected before the failure goes on; the signal mask and the FPGA
  // lock are released on every path.
  using Board::PartialReconfigLoadImage;
  // Image 1 DNA mapper, 2 RNA mapper, 3 HMM; any other id fails. Holds the
  // instance's FPGA lock and masks signals for the whole download, then
  // records the image as loaded (also in software mode, where nothing is
  // loaded).
  virtual void PartialReconfigLoadImage(int image);
  // One .bit file with the whole load sequence; 0 loaded, 1 refused.
  [[nodiscard]] virtual int PartialReconfigLoadImage(const std::string& path);
  // The downloads (hardware mode only; other modes return 0 at once).
  int downloadDnaMapAlignBitstream();
  int downloadRnaMapAlignBitstream();
  int downloadHmmBitstream();
  int downloadEngineBlackBoxBitstreams(int clusters);
  // loadPartialReconfigBitFile, reloaded (twice per attempt) while the
  // configuration port reports an error: the first result, or a failure
  // when the fifth attempt leaves the error.
  [[nodiscard]] uint32_t loadBitFile(const std::string& path);
  // Writes one file's configuration words: 0, or 1 (and a system-log error)
  // when it cannot be read, has no sync word or another user id than the
  // base design's.
  [[nodiscard]] uint32_t loadPartialReconfigBitFile(const std::string& path);
  [[nodiscard]] static uint32_t SwapBits(uint32_t word);
  [[nodiscard]] const std::string& BitFilePath() const { return m_bitFilePath; }

 private:
  struct DownloadSites;
  class PrRestore;
  int RunDownload(const char* banner, const char* prefix, const DownloadSites& sites);
  void LoadClusterFiles(const std::string& prefix, int clusters, const DownloadSites& sites);
  // PR mode off, clusters reset twice, clamp off, fence raised.
  void EndPrLoad();

 public:
  // ---- Temperature sensor (sensor 0 only) and hardware monitor ----------------------
  void SensorEnable(int sensor) override;
  void SensorDisable(int sensor) override;
  int SensorRead(int sensor) override;
  void SensorReadSet(int sensor, int& current, int& minimum, int& maximum) override;
  // Thresholds in degrees Celsius, -999 for none (that alarm stays off).
  void HwMonitorEnable(int temperature, int softwareOverTemp, int hardwareOverTemp) override;
  // 0 nothing (or only the software over-temperature warning), 4 a masked
  // warning handled, 1 a fatal alarm, 3 a fatal hardware over-temperature.
  int HwMonitorCheckAlarms(MessageLogger* logger) override;
  int HwMonitorClearAlarm() override;
  void HwMonitorDisable() override;
  // Masks the alarms and clears them.
  void MaskAlarm(uint32_t bits);
  [[nodiscard]] const HwMonitorThresholds& Thresholds() const { return m_thresholds; }

  // ---- Configuration flash ------------------------------------------------------------
  // This card's own figure (no feature check).
  static constexpr uint64_t kFlashSize = 10240;
  [[nodiscard]] uint64_t FlashGetSize() const override { return kFlashSize; }
  // The first call makes the programmer: block count (-1: the whole image),
  // verbose, and a transcript the programmer writes alongside programming
  // (one that cannot be opened is not written). The parameter has no
  // effect. Later calls change nothing until FlashClose.
  int FlashParamConfig(int blockCount, int parameter, bool verbose, const std::string& transcript) override;
  // 0 on success, -1 on failure (Validate: a mismatch is a failure).
  int FlashProgram(const std::string& file) override;
  int FlashValidate(const std::string& file) override;
  // Flash back to reads, programmer gone.
  int FlashClose() override;
  [[nodiscard]] bool HasFlashProgrammer() const { return m_flashProgrammer != nullptr; }

  // ---- Statistics and register dumps ------------------------------------------------
  // "dma" or a leading part of it (at most 4 characters compared): the DMA
  // counters, 15 lines "0x%08x". Any other kind: "Option <kind> not
  // supported" on standard error and an empty text.
  //
  // This is a virtual of the NWL board's own, not an override: calls through
  // a Board keep the base's fixed text. Hiding the base's overload is meant:
  // `using Board::DumpStats` (or a second overload) would make every direct
  // call with a string ambiguous, and an override would change what calls
  // through a Board answer.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
  [[nodiscard]] virtual std::string DumpStats(std::string kind);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  void DebugDumpCommonRegisters(RegDumper& dumper) override;
  void DebugDumpClusterRegisters(int cluster, RegDumper& dumper) override;
  void DebugDumpMapperRegisters(int cluster, RegDumper& dumper, const MapperRegister& block);
  void DebugDumpMapperRegisters(int cluster, RegDumper& dumper);
  void DebugDumpHmmRegisters(int cluster, RegDumper& dumper);
  void DebugGetHmmStats(const std::string& file, unsigned& a, unsigned& b) override;
  void DebugGetSmwStats(const std::string& file, unsigned& a, unsigned& b) override;
  void DebugDisableVerboseSysLog() override;

  // ---- Lookups ---------------------------------------------------------------
  [[nodiscard]] VardexRegister* ConfigGetRegister(const std::string& name) const override;
  [[nodiscard]] std::vector<VardexRegister>* ConfigGetRegistersList() const override;

  // ---- Card memory module, identity EEPROM, CPLD, boot image, link reset ----------
  // (veva_osprelnwl_memory_setup.cc, veva_osprelnwl_identity.cc.) The I2C
  // bus is the register manager's (one I2CDriver per operation); in
  // software mode its accesses meet the software driver's register map.
  //
  // 8 or 16 from the module's SPD.
  [[nodiscard]] uint64_t EmbeddedMemoryGetModuleSize() override;
  // Card memory set up and addressable mode on, then the receive engine 0
  // in addressed packet mode. Both arguments are ignored.
  void EmbeddedMemoryInit(const rxtx_config_t& config, unsigned flags) override;
  [[nodiscard]] unsigned EEPromGetSize() const override;
  // 1 when done. Ranges must keep offset + length <= 256; a write answers 0
  // when any byte failed (it stops there).
  int EEPromRead(unsigned offset, uint8_t* data, unsigned length) override;
  int EEPromWrite(unsigned offset, const uint8_t* data, unsigned length) override;
  // 112, 16.
  int EEPromGetTestArea(unsigned& offset, unsigned& size) override;
  // Exactly 13 characters at offset 15 through EEPromWrite; anything else
  // answers 0 untouched. GetSerialNumber reads 14 bytes (ends at a NUL).
  int SetSerialNumber(const std::string& serial) override;
  int GetSerialNumber(std::string& serial) override;
  int GetProductNumber(std::string& text) override;
  int GetProductRev(std::string& text) override;
  // 16 upper-case hex digits of the FPGA's device id.
  int GetChipId(std::string& text) override;
  int I2cRead(uint8_t device, uint8_t reg, int count) override;
  int CpldGetVersion() override;
  int CpldRead(uint8_t reg, int count) override;
  // CPLD register 0x12: 2 the default image, 10 the backup image. A failed
  // selection raises.
  int BootGetImage() override;
  void BootSelectImage(uint8_t image) override;
  void BootSelectBackupImage() override;
  void BootSelectDefaultImage() override;
  // True (and no image counts as loaded) unless the CPLD names the default
  // image.
  [[nodiscard]] bool ConfigBackupImageLoaded() override;
  // 0x44 to CPLD register 0x10; an error of that write (the link goes down
  // under it) is absorbed and reported.
  void PciResetLink() override;
  static constexpr unsigned kEEPromSize = 256;
  // ---- end of card memory module, identity, CPLD, boot image, link reset ----------

  [[nodiscard]] const std::string& BitstreamDir() const { return m_bitstreamDir; }
  [[nodiscard]] uint32_t SmwClusterMask() const { return m_smwClusterMask; }

 protected:
  VintrakDriver m_ipDriver;
  Dma* m_dma = nullptr;
  RegisterMgr* m_regMgr = nullptr;
  DmaSender* m_sender = nullptr;
  uint32_t m_smwClusterMask = 0;
  FlashProgrammer* m_flashProgrammer = nullptr;
  std::string m_bitstreamDir;
  std::string m_bitFilePath;
  uint32_t m_prCrcError = 0;
  // Temperature, software and hardware over-temperature thresholds.
  HwMonitorThresholds m_thresholds;

 private:
  void RequirePci(Site site) const;
  void RequireEmbeddedMemory(Site site) const;
  void RequireSensor(Site feature, Site number, int sensor) const;
  FlashProgrammer& Programmer();
  // Sets or clears bits of the kept mapper configuration word and writes it.
  void WriteMapperConfigBits(uint32_t bits, bool on);
  // One section of indirect registers from `first`, `count` words; stops at
  // a missing register. `skip` is left out.
  void DumpIndirectSection(RegDumper& dumper, const char* title, uint32_t first, int count, uint32_t skip);
  // Stops the stored sender's thread and deletes it.
  void DeleteSender();
};

// Builds a board of this family: (instance, flags, ignored).
Board* MakeOsprelNwlBoard(int boardIndex, int flags, void* id);
// Makes the NWL card family the family of board type 0; returns the factory
// registered before.
BoardFactory RegisterNwlBoardFamily();

}  // namespace veva
