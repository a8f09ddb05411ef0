// veva::BoardAlibaba: the board of an Alibaba cloud FPGA instance (board
// type 5). Registers, streams and detection are the AXI card's
// (BoardOsprelAxi); there is no flash, EEPROM or I2C, identity is synthetic
// ("ALIBABA-SN" and the instance), and images are loaded only by the cloud's
// FPGA service. The board always works on the instance's first FPGA.
//
// The cloud service is reached only through infra::CloudServices (instance
// metadata and the vendor's FPGA tool, run from an argument vector; ids from
// replies are checked there before use). Its failures pass through as
// infra::InfraException, except a download request whose run fails: that
// counts as a refused request, which the load retries (once a second, at
// most ten times) like any other refusal.
//
// Loads by image number hold the instance's FPGA lock and mask the process's
// signals; both are released on every way out, also when the cloud service
// raises. Every wait (the status polling of at most about 10 s, the prolog's
// and the shell version's retries) takes its time from the layer's time.
//
// Failures are the layer's (veva_error.h), in the unit
// "src/host/veva/veva_axi/veva_alibaba_board" (its header for the flash
// refusals).
#pragma once

#include <cstdint>
#include <string>

#include "veva/cloud/veva_cloud_board.h"
#include "veva/public/veva_error.h"

namespace veva {

class BoardAlibaba : public BoardCloud {
 public:
  // Embedded memory, partial reconfiguration and PCI.
  static constexpr uint32_t kFeatures = 0x105;
  static constexpr unsigned kMaxInstances = 8;
  static constexpr uint32_t kBoardType = 5;
  static constexpr uint64_t kCardMemoryBytes = 0x400000000ull;
  static constexpr uint64_t kModuleSize = 8;
  static constexpr int kStatusAttempts = 5;
  static constexpr uint32_t kShellRetryMs = 10;
  static constexpr uint32_t kPrologRetryMs = 1000;
  static constexpr uint32_t kFirstQueryMs = 100;
  static constexpr uint32_t kPollMs = 1000;
  static constexpr uint32_t kLoadLimitMs = 9999;
  // Every throughput of the "dma" summary is (value >> 4) << 7.
  static constexpr uint64_t kThroughputFactor = 8;

  static const Image g_bitstreams_private[kImages];
  static const Image g_bitstreams_public[kImages];

  // `instance` 0 to 7; the record (pci_id_t) of detection.
  BoardAlibaba(int instance, int flags, void* id);
  ~BoardAlibaba() override;

  [[nodiscard]] int Init(int mode, const pci_id_t* id);
  // The cloud image id of image `n` of the active table (name: its display
  // name); empty above 6 (unsigned), name then untouched.
  [[nodiscard]] std::string GetBitstreamId(int n, std::string* name) const;

  // ---- Identity ----------------------------------------------------------------
  // The UUID of the instance's first FPGA.
  int GetChipId(std::string& text) override;

  // ---- Images -----------------------------------------------------------------
  void PartialReconfigProlog(unsigned& afuMask, unsigned& baseVersion) override;
  int PartialReconfigLoadImage(const std::string& imageId, unsigned flags, std::string& message) override;
  int PartialReconfigLoadImage(int image, unsigned flags, std::string& message) override;
  void PartialReconfigCrcError(unsigned value) override;
  int ConfigDetectAfu(int route) override;
  // The shell version of the instance's FPGA.
  [[nodiscard]] uint32_t ConfigGetHwVersion() override;

  // ---- Statistics and fixed answers ---------------------------------------------
  [[nodiscard]] std::string DumpStats(const std::string& kind) override;
  void DebugDumpMisc(RegDumper&) override {}
  void ConfigReset(unsigned level) override { BoardOsprelAxi::ConfigReset(level); }
};

// The type-5 factory (board index, flags, pci_id_t record).
Board* MakeAlibabaCloudBoard(int boardIndex, int flags, void* id);
// Makes the Alibaba board known to detection; returns the factory
// registered for type 5 before.
BoardFactory RegisterAlibabaBoardFamily();

}  // namespace veva
