// veva::BoardAws: the board of one FPGA slot of a cloud FPGA instance (board
// type 4). Registers are reached as on the AXI card (BoardOsprelAxi), but
// every BAR and indirect access takes the slot's inter-process FPGA lock,
// whatever the caller's lock flag says, so that several processes can drive
// the same slot. Images are cloud images named by cloud image ids, loaded by
// the slot's shell through the management mailbox (AwsFpga) of the node
// PlatformPaths::BoardMgmtNode(instance).
//
// Each operation that speaks to the mailbox makes its own client, attaches
// it, uses it and detaches it (also when a step throws); nothing of the
// mailbox stays open between operations. An attach failure is a result
// (status 8, shell version 0, a skipped step), not a raised failure.
//
// Loads by image number run under the FPGA lock with the process's signals
// masked, both released on every way out. A failed attempt is retried up to
// five times, each after waiting (at most 299 s of layer time) for the slot
// to leave the busy state. The card memory does not survive a load (the
// shell keeps no self-refresh), so its reference is marked corrupted.
//
// Identity (serial, product number, revision) is synthetic: "AWS-SN", "AWS-PN"
// and "AWS-PR" followed by the instance. No flash, EEPROM, sensor or I2C.
//
// Failures are the layer's (veva_error.h), in the unit
// "src/host/veva/veva_axi/veva_aws_board". Lock order: the FPGA lock before
// the register mutex, always (PciIndirectRead64 without its lock flag takes
// the FPGA lock as well, so the pair never holds the register mutex while it
// waits for the FPGA lock).
#pragma once

#include <cstdint>
#include <string>

#include "veva/cloud/veva_cloud_board.h"
#include "veva/public/veva_error.h"

namespace veva {

class AwsFpga;

class BoardAws : public BoardCloud {
 public:
  // Embedded memory, partial reconfiguration and PCI.
  static constexpr uint32_t kFeatures = 0x105;
  static constexpr unsigned kMaxInstances = 8;
  static constexpr uint32_t kBoardType = 4;
  static constexpr uint32_t kRegDramMaskHigh = 0x810C;
  static constexpr uint32_t kDramMask = 0xF;
  static constexpr uint32_t kRegReferenceClock = 0x8168;
  static constexpr uint32_t kReferenceClockHz = 300000000;
  static constexpr uint64_t kCardMemoryBytes = 0x1000000000ull;
  static constexpr uint64_t kModuleSize = 8;
  static constexpr int kLoadAttempts = 5;
  static constexpr int kLastBusyQuery = 299;
  static constexpr uint32_t kBusyPauseMs = 1000;
  static constexpr int kPrologAttempts = 5;
  static constexpr uint32_t kNoStatus = 8;
  // Mailbox load flags.
  static constexpr uint32_t kLoadShellReload = 8;
  static constexpr uint32_t kLoadRetention = 16;

  static const Image g_bitstreams_private[kImages];
  static const Image g_bitstreams_public[kImages];

  // `instance` 0 to 7; the record (pci_id_t) of detection.
  BoardAws(int instance, int flags, void* id);
  ~BoardAws() override;

  // The AXI board's open, then the management node must be a regular file.
  [[nodiscard]] int Init(int mode, const pci_id_t* id);
  // Refreshes the slot's status and shell version from the mailbox.
  void GetFpgaInfo(std::string& imageId, std::string& error);
  // The cloud image id of an image kind of the selected table (name: its
  // display name); empty outside 0 to 6, name then untouched.
  [[nodiscard]] std::string GetBitstreamAgfi(int image, std::string* name) const;
  [[nodiscard]] uint32_t FpgaStatus() const { return m_fpgaStatus; }
  [[nodiscard]] uint32_t ShellVersion() const { return m_shellVersion; }
  [[nodiscard]] const std::string& MgmtPath() const { return m_mgmtPath; }

  // ---- Card memory -------------------------------------------------------------
  [[nodiscard]] bool EmbeddedMemorySelfRefreshSupported() const override { return false; }
  void EmbeddedMemoryInit(const rxtx_config_t& config, unsigned flags) override;

  // ---- Images ---------------------------------------------------------------------
  void PartialReconfigProlog(unsigned& afuMask, unsigned& imageVersion) override;
  int PartialReconfigLoadImage(int image, unsigned prFlags, std::string& error) override;
  int PartialReconfigLoadImage(const std::string& imageId, unsigned prFlags, std::string& error) override;
  void PartialReconfigCrcError(unsigned value) override;
  int ConfigDetectAfu(int cluster) override;
  [[nodiscard]] uint32_t ConfigGetHwVersion() override;

  // ---- Register access, always under the FPGA lock ----------------------------------
  [[nodiscard]] uint32_t PciBarRead(unsigned offset, unsigned bar = 0) override;
  [[nodiscard]] uint64_t PciBarRead64(unsigned offset, bool lock, unsigned bar = 0) override;
  void PciBarWrite(unsigned offset, unsigned value, unsigned bar = 0) override;
  void PciBarWrite64(unsigned offset, uint64_t value, bool lock, unsigned bar = 0) override;
  [[nodiscard]] uint32_t PciIndirectRead(unsigned address, bool lock) override;
  [[nodiscard]] uint64_t PciIndirectRead64(unsigned address, bool lock) override;
  void PciIndirectWrite(unsigned address, unsigned value, bool lock) override;
  void PciIndirectWrite64(unsigned address, uint64_t value, bool lock) override;
  void PciResetLink() override {}

  // ---- Diagnostics, reset and attach -------------------------------------------------------
  // The slot's metrics from the mailbox, under the title "AWS FPGA instance
  // #<n> metrics".
  void DebugDumpMisc(RegDumper& dumper) override;
  // The AXI board's reset; levels with bit 1 also reset the slot's metrics.
  void ConfigReset(unsigned level) override;
  // The first connection of the board sets the reference clock (300 MHz).
  [[nodiscard]] Connection* DoAttach(int afu, int stream, const rxtx_config_t& config, bool option) override;

 private:
  // Attaches `client` to the management node; false when it could not be
  // (the client has printed why).
  [[nodiscard]] bool AttachMailbox(AwsFpga& client);
  // One status refresh of m_fpgaStatus and m_shellVersion.
  void RefreshStatus(std::string& imageId, std::string& error);
  // Waits (at most 300 queries, a second apart) for the slot to leave the
  // busy state after a failed attempt.
  void WaitWhileBusy(AwsFpga& client, const std::string& imageId);

  std::string m_mgmtPath;
  uint32_t m_fpgaStatus = kNoStatus;
  uint32_t m_shellVersion = 0;
  bool m_resetToolMode = false;
};

// The type-4 factory (board index, flags, pci_id_t record).
Board* MakeAwsCloudBoard(int boardIndex, int flags, void* id);
// Makes the cloud instance board known to detection; returns the factory
// registered for type 4 before.
BoardFactory RegisterAwsBoardFamily();

}  // namespace veva
