// veva::SimBoard: a board family with no card behind it. Tests and software
// mode use it in place of a card: it has a type and instance, a feature mask,
// a fake IP driver that describes the loaded image (stream and cluster
// descriptors), the family's pure operations (serial number, configuration
// and status registers, connect / disconnect / attach), scripted results for
// reset, image loading and the PCI link operations, and the software card
// (sim_card.h) behind every register access: PciBarRead / PciBarWrite and
// their 64-bit forms (BAR 0; other BARs read 0), ConfigRead / ConfigWrite
// and StatusRead, all words of the card's BAR. ConfigEnableStream and
// ConfigDisableStream set and clear the stream's bit of the card's enable
// word. The indirect operations reach the card's indirect space directly.
// The flash window (FlashRegRead / FlashRegWrite) is a Quad SPI core region
// of the card at kFlashWindowBase in front of two 128 MiB SPI-NOR devices.
//
// Programs never build it: tests make it the family of a board type with
// RegisterSimBoardForTesting(type). As the board of type 0 (software mode)
// its factory builds a SimBoard only without a construction record and
// refuses a real device (a non-null record) with "SimBoard drives no device";
// for any other type it takes the record's PCI identity.
//
// Attach creates a SimConnection, a stream connection that carries no data
// (no buffers; sends and receives answer false), unless a test installed an
// attach factory (SetAttachFactory: the AXI connection over the software
// card and the DMA pool given with SetDmaPool); the attach bookkeeping and
// the registry reservations are the base's.
//
// Thread-safety: the scripted results and the call log are guarded by one
// mutex, so workers of the maintenance functions may run on several boards
// (and on the same board) at once; the card has a lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <functional>

#include "veva/connection/veva_connection.h"
#include "veva/public/veva_board.h"
#include "veva/public/veva_flash_window.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_ip_driver.h"
#include "veva/sim_board/sim_qspi.h"

namespace veva {

class SimBoard : public Board, public FlashWindow {
 public:
  // BAR 0 offset of the configuration-flash controller's register window.
  static constexpr uint32_t kFlashWindowBase = 0x90000;
  // Every feature of the table; a test may give fewer.
  static constexpr uint32_t kAllFeatures = 0x7FF;
  static constexpr unsigned kDefaultStreams = 4;
  static constexpr const char* kDefaultSerial = "SIM000000";

  SimBoard(uint32_t type, int index, int flags, uint32_t features = kAllFeatures,
           unsigned streams = kDefaultStreams);
  ~SimBoard() override;

  // Image description: stream i carries the AFUs of streamAfus[i]; one
  // cluster per entry of clusterAfus. Sets the loaded AFU mask to the union.
  void SetImage(const std::vector<uint32_t>& streamAfus, const std::vector<uint32_t>& clusterAfus);
  void SetAfuInUse(uint32_t mask) { m_afuInUse = mask; }
  void SetQuery(const std::string& key, const std::string& value) { m_queryMap[key] = value; }
  void SetPciIdentity(const std::string& path, uint16_t vendor, uint16_t device);
  // The architecture number of the loaded image (above 20: second
  // architecture).
  void SetArchVersion(int version) { m_archVersion = version; }
  // Per cluster, the AFU mask of each of its engines; replaces the clusters
  // of SetImage.
  void SetClusterEngines(const std::vector<std::vector<uint32_t>>& engineAfus);
  // The DMA pool GetDmaPool answers (not owned).
  void SetDmaPool(DmaPool* pool) { m_dmaPool = pool; }
  using AttachFactory =
      std::function<Connection*(SimBoard& board, int afu, int stream, const rxtx_config_t& config, bool option)>;
  void SetAttachFactory(AttachFactory factory);
  [[nodiscard]] SimCard& Card() { return m_card; }
  // The Quad SPI core of the flash window and its two flash devices; use
  // them only while no flash operation runs.
  [[nodiscard]] SimQspi& Qspi() { return *m_qspi; }

  // Scripts.
  void FailConnectWith(int code);
  void FailAttachOnStream(int stream);
  void SetLoadImageResult(int image, int result, const std::string& message);
  void SetPrologMask(unsigned mask);
  void FailPciRemove(const std::string& message);
  void FailPciRescan(const std::string& message);
  // Runs within ConfigReset, after the call is noted, on the resetting
  // thread; what it raises is the reset's outcome. Empty: the reset succeeds.
  using ResetScript = std::function<void(SimBoard& board, unsigned flags)>;
  void SetConfigResetScript(ResetScript script);
  // Register bits that ignore software writes (the card's SetReadOnlyBits).
  void SetReadOnlyBits(unsigned offset, uint32_t mask) { m_card.SetReadOnlyBits(offset, mask); }
  // Operations called so far, one entry each ("Attach 2 rx=5 tx=1",
  // "ConfigReset 7",
  // "LoadImage 3 0x4", "PciResetLink", "PciRemove", "PciRescan",
  // "DetectAfu", "EnableStream 2", "DisableStream 2", "Signal 16", "SimpleLoopback 3 2").
  [[nodiscard]] std::vector<std::string> Calls() const;

  int GetSerialNumber(std::string& serial) override;
  int SetSerialNumber(const std::string& serial) override;
  int ConfigRead(unsigned reg, uint32_t& value, void* context) override;
  int ConfigRead64(unsigned reg, uint64_t& value, void* context) override;
  int ConfigWrite(unsigned reg, uint32_t value, void* context) override;
  int ConfigWrite64(unsigned reg, uint64_t value, void* context) override;
  int StatusRead(unsigned reg, uint32_t& value, void* context) override;
  int StatusRead64(unsigned reg, uint64_t& value, void* context) override;
  uint32_t StatusReadClusterReg(unsigned reg) override;
  int DoConnect() override;
  int DoDisconnect() override;
  [[nodiscard]] Connection* DoAttach(int afu, int stream, const rxtx_config_t& config, bool option) override;

  void ConfigReset(unsigned flags) override;
  int ConfigDetectAfu(int afu) override;
  void PartialReconfigProlog(unsigned& afuMask, unsigned& other) override;
  int PartialReconfigLoadImage(int image, unsigned flags, std::string& error) override;
  void PciResetLink() override;
  [[nodiscard]] bool PciRemove(std::string& message) override;
  [[nodiscard]] bool PciRescan(std::string& message) override;
  [[nodiscard]] uint32_t PciBarRead(unsigned offset, unsigned bar = 0) override;
  void PciBarWrite(unsigned offset, unsigned value, unsigned bar = 0) override;
  [[nodiscard]] uint64_t PciBarRead64(unsigned offset, bool lock, unsigned bar = 0) override;
  void PciBarWrite64(unsigned offset, uint64_t value, bool lock, unsigned bar = 0) override;
  // The software card's engine registers; with `lock` under the board's FPGA
  // lock.
  [[nodiscard]] uint32_t PciIndirectRead(unsigned address, bool lock) override;
  void PciIndirectWrite(unsigned address, unsigned value, bool lock) override;
  [[nodiscard]] DmaPool* GetDmaPool() const override { return m_dmaPool; }
  [[nodiscard]] int ConfigGetNumClusters() override { return static_cast<int>(m_clustersInfo.size()); }
  // The AFU mask of the cluster from the image description; 0 past it.
  [[nodiscard]] uint32_t ConfigGetClusterCapabilities(int cluster) override {
    return cluster >= 0 && cluster < static_cast<int>(m_clustersInfo.size())
               ? m_clustersInfo[static_cast<size_t>(cluster)].capabilities
               : 0;
  }
  void ConfigEnableStream(int stream) override;
  void ConfigDisableStream(int stream) override;
  void ConfigSimpleLoopback(unsigned stream, unsigned factor) override;
  void Signal(unsigned signal, void* data) override;
  // The flash window: the Quad SPI core's registers at kFlashWindowBase.
  [[nodiscard]] uint32_t FlashRegRead(uint32_t offset) override;
  void FlashRegWrite(uint32_t offset, uint32_t value) override;

  // Whether the device is open (connect count went from 0 to 1).
  [[nodiscard]] bool IsOpen() const;

 private:
  void Record(const std::string& call);

  SimIpDriver m_simDriver;
  SimCard m_card;
  std::shared_ptr<SimQspi> m_qspi;
  DmaPool* m_dmaPool = nullptr;
  AttachFactory m_attachFactory;
  mutable std::mutex m_scriptMutex;
  std::string m_serial;
  int m_connectFailure = 0;
  bool m_open = false;
  std::set<int> m_failingStreams;
  std::map<int, std::pair<int, std::string>> m_loadResults;
  unsigned m_prologMask = 0;
  std::string m_removeFailure;
  std::string m_rescanFailure;
  ResetScript m_resetScript;
  std::vector<std::string> m_calls;
};

// A stream connection that carries no data: its buffer counts are those of
// its configuration, sends and receives answer false.
class SimConnection : public Connection {
 public:
  SimConnection(int afu, int vstream, const rxtx_config_t& config);
  [[nodiscard]] const rxtx_config_t& Config() const { return m_config; }

  [[nodiscard]] bool HasReceivedData() const override { return false; }
  [[nodiscard]] unsigned GetNumSendBuffers() const override { return 0; }
  [[nodiscard]] unsigned GetNumSendDescriptors() const override { return 0; }
  [[nodiscard]] unsigned GetSendBufferSize() const override { return 0; }
  [[nodiscard]] bool GetSendBuffer(packet_t&) override { return false; }
  [[nodiscard]] bool SendBuffer(packet_t&) override { return false; }
  void ReturnSendBuffer(buffer_t) override {}
  void WaitForSendBuffer() override {}
  void StopSender() override {}
  void StopAfterNextSend() override {}
  // The receive side as configured (a multi-stream connection sizes its
  // member queue from it); nothing is ever received.
  [[nodiscard]] unsigned GetNumReceiveBuffers() const override { return m_config.rxNumBuffers; }
  [[nodiscard]] unsigned GetNumReceiveDescriptors() const override { return m_config.rxNumBuffers; }
  [[nodiscard]] unsigned GetReceiveBufferSize() const override { return m_config.rxBufferSize; }
  [[nodiscard]] unsigned GetRxBufferPoolId() const override { return static_cast<unsigned>(GetVstreamId()); }
  void UseRxQueue(McReceiveQueue* queue) override { m_rxQueue = queue; }
  [[nodiscard]] bool ReceiveBuffer(packet_t&) override { return false; }
  void ReturnReceiveBuffer(buffer_t) override {}
  void StopReceiver() override {}
  void Signal(unsigned) override {}
  void ConfigTestMode(bool) override {}
  void ConfigLoopback(unsigned) override {}
  [[nodiscard]] Connection* DoAttach(const rxtx_config_t&) override { return this; }
  void DoDetach() override {}

 private:
  rxtx_config_t m_config;
  McReceiveQueue* m_rxQueue = nullptr;
};

// Registers SimBoard as the family of board type `type` (0 to 10); returns
// the factory registered before. For tests only.
BoardFactory RegisterSimBoardForTesting(uint32_t type);

}  // namespace veva
