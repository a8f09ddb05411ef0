// veva::BoardXrt: board type 9, a card reached through the accelerator
// runtime's device library instead of through its PCI BAR. It opens runtime
// device 0, holds a shared context on the image loaded on the card (its id
// read from the runtime's query tool), reaches every card register through
// the runtime's register calls, loads images through the runtime, and
// attaches streams as ConnectionAxi descriptor-queue connections over its
// own register access.
//
// The runtime is reached only through veva/xrt/runtime_device.h:
// programs link veva_xrt_runtime, tests veva_xrt_card (the software card).
//
// Contract:
// - Construction fails ("numDevices > 0") when the runtime reports no device
//   and ("Unable to open device") when device 0 cannot be opened. An image id
//   that cannot be read, or a context the runtime refuses, only logs a
//   warning: the board is then usable without a context.
// - A failing runtime register call is logged ("Warning: xclRegRead(...)")
//   and the access goes on; reads then answer what the runtime stored, or 0.
// - Every direct and indirect register access holds the board instance's
//   inter-process FpgaLock; image loads and the engine reset run with the
//   process's handled signals masked, unmasked again on every path.
// - Failures are raised the layer's way (VevaException, "Assertion failed in
//   src/host/veva/veva_axi/veva_xrt_board line <n> -- ...").
// Threads: the board adds no mutex beyond the base's register lock and the
// FpgaLock; the layer serialises connects and attaches.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "veva/internal/error_sites.h"
#include "veva/registers/mapper_register.h"
#include "veva/public/veva_board.h"
#include "veva/xrt/runtime_device.h"
#include "veva/ipdriver/veva_ipdriver_vintrak.h"

namespace veva {

// Engine id of engine `engine` of cluster `cluster` (cluster << 4 | engine);
// either above 15 fails ("Cluster ID <c> too large" / "Engine ID <e> too
// large").
[[nodiscard]] uint32_t MAKE_ENGINEID(uint32_t cluster, uint32_t engine);

class BoardXrt : public Board {
 public:
  static constexpr uint32_t kBoardType = 9;
  static constexpr uint32_t kFeatures = kFeatureEmbeddedMemory | kFeaturePartialReconfig | kFeatureSensor | kFeaturePci;
  static constexpr int kInitFlagResetCall = 0x40;
  // Registers.
  static constexpr uint32_t kRegNumClusters = 0x8008;
  static constexpr uint32_t kRegNumMemc = 0x800C;
  static constexpr uint32_t kRegNumStreams = 0x8044;
  static constexpr uint32_t kRegDnaLow = 0x8048;
  static constexpr uint32_t kRegDnaHigh = 0x804C;
  static constexpr uint32_t kRegStreamEnable = 0x8110;
  static constexpr uint32_t kRegMemcStatus = 0x8120;
  static constexpr uint32_t kRegAzurePlugin = 0x8124;
  static constexpr uint32_t kRegSoftReset = 0x8160;
  static constexpr uint32_t kRegMemoryDigest = 0x8164;
  static constexpr uint32_t kRegRefClock = 0x8168;
  static constexpr uint32_t kRegS2CPacketSize = 0x81A0;
  static constexpr uint32_t kRegS2CAllocation = 0x81A8;
  static constexpr uint32_t kRegS2CBufferStatus = 0x81B0;
  static constexpr uint32_t kRegIndirectControl = 0xF000;
  static constexpr uint32_t kRegIndirectWriteData = 0xF004;
  static constexpr uint32_t kRegIndirectReadData = 0xF00C;
  static constexpr uint32_t kQueueBase = 0x2000;
  static constexpr uint32_t kQueueStride = 0x100;
  static constexpr uint32_t kQueueRoute = 0xD8;
  static constexpr uint32_t kQueuePop = 0xC0;
  static constexpr uint32_t kEngineCommonWords = 128;
  static constexpr uint32_t kGraphWords = 1024;
  static constexpr uint32_t kDeepPages = 15;
  static constexpr uint32_t kDeepPageWords = 256;
  static constexpr uint32_t kDeepEmpty = 0xFADED007;
  // Engine register window and its registers.
  static constexpr uint32_t kEngineWindow = 0x10000000;
  static constexpr uint32_t kEngineType = 0xFF000;
  static constexpr uint32_t kEngineVariant = 0xFF004;
  static constexpr uint32_t kEngineVersion = 0xFF010;
  static constexpr uint32_t kEngineWord = 0xFF014;
  static constexpr uint32_t kEngineControl = 0xFF020;
  static constexpr uint32_t kEngineConfig = 0xFF024;
  static constexpr uint32_t kEngineHmmParameter = 0xFF028;
  static constexpr uint32_t kEngineCount = 0xFF040;
  static constexpr uint32_t kEngineCapability = 0xFF044;
  static constexpr uint32_t kEngineCrc32c = 0xFF088;
  static constexpr uint32_t kEngineTagId = 0xC033C;
  static constexpr uint32_t kAbsent = 0xDEADBEEF;
  static constexpr unsigned kMaxStreams = 16;
  static constexpr int kIndirectPolls = 50;
  static constexpr uint32_t kIndirectPollPauseUs = 50;
  static constexpr int kLoadAttempts = 10;
  static constexpr int kRuntimeLoadCalls = 5;
  static constexpr uint64_t kMemcWaitMs = 2999;
  static constexpr uint32_t kMemcPollMs = 100;
  static constexpr int kSendDrainPolls = 101;
  static constexpr uint32_t kSendDrainPollMs = 10;

  // `pciIds` (the detected vendor and device ids) is not used.
  BoardXrt(int instance, int flags, void* pciIds);
  ~BoardXrt() override;

  // ---- Device, context, identity (the runtime's side) ------------------------
  void OpenDevice();
  void CloseDevice();
  // 0, or the runtime's refusal (logged); no image id means no context.
  int OpenContext();
  void CloseContext();
  void GetLoadedXclbinId(runtime_device::ImageId id);
  // The line after the "Xclbin UUID" header line of the query tool's output
  // (at most 36 characters), or "" when there is none.
  static void ReadXclbinIdFromQuery(FILE* file, char text[37]);
  [[nodiscard]] bool HasContextImage() const;
  [[nodiscard]] runtime_device::Handle DeviceHandle() const { return m_xclDeviceHandle; }

  int GetSerialNumber(std::string& serial) override;
  int SetSerialNumber(const std::string& serial) override;
  int GetProductNumber(std::string& text) override;
  int GetProductRev(std::string& text) override;
  int GetChipId(std::string& text) override;
  [[nodiscard]] uint32_t ConfigGetHwVersion() override;
  [[nodiscard]] int GetFpgaTempInCelcius();
  void SensorEnable(int sensor) override;
  void SensorDisable(int sensor) override;
  int SensorRead(int sensor) override;
  void SensorReadSet(int sensor, int& value, int& second, int& third) override;
  int SyncToDevice(const Memory& memory) override;
  int SyncFromDevice(const Memory& memory) override;
  [[nodiscard]] DmaPool* GetDmaPool() const override;
  [[nodiscard]] Connection* GetMemoryConnection() const override { return m_memConn; }
  int DoConnect() override { return 0; }
  int DoDisconnect() override { return 0; }
  void StopSender(bool) override {}
  void DebugDisableVerboseSysLog() override {}
  void PrepareForAbnormalExit() override {}

  // ---- Register access -----------------------------------------------------------
  [[nodiscard]] uint32_t RegRead(uint32_t offset);
  void RegWrite(uint32_t offset, uint32_t value);
  [[nodiscard]] uint32_t PciBarRead(unsigned offset, unsigned bar = 0) override;
  [[nodiscard]] uint64_t PciBarRead64(unsigned offset, bool lock, unsigned bar = 0) override;
  void PciBarWrite(unsigned offset, unsigned value, unsigned bar = 0) override;
  void PciBarWrite64(unsigned offset, uint64_t value, bool lock, unsigned bar = 0) override;
  void PciIndirectReadControl(uint32_t address);
  void PciIndirectWriteControl(uint32_t address);
  void IndirectRegisterPoll(uint32_t address);
  [[nodiscard]] uint32_t PciIndirectRead(unsigned address, bool lock) override;
  [[nodiscard]] uint64_t PciIndirectRead64(unsigned address, bool lock) override;
  void PciIndirectWrite(unsigned address, unsigned value, bool lock) override;
  void PciIndirectWrite64(unsigned address, uint64_t value, bool lock) override;
  int ConfigRead(unsigned reg, uint32_t& value, void* context) override;
  int ConfigRead64(unsigned reg, uint64_t& value, void* context) override;
  int ConfigWrite(unsigned reg, uint32_t value, void* context) override;
  int ConfigWrite64(unsigned reg, uint64_t value, void* context) override;
  int StatusRead(unsigned reg, uint32_t& value, void* context) override;
  int StatusRead64(unsigned reg, uint64_t& value, void* context) override;
  uint32_t StatusReadClusterReg(unsigned address) override;

  // ---- Image loading ----------------------------------------------------------------
  void PartialReconfigProlog(unsigned& afuMask, unsigned& clusterRegister) override;
  int PartialReconfigLoadImage(int image, unsigned flags, std::string& error) override;
  int PartialReconfigLoadImage(const std::string& path, unsigned flags, std::string& error) override;
  static void DisplayPrBanner(const std::string& path);

  // ---- Configuration --------------------------------------------------------------
  [[nodiscard]] std::vector<unsigned> FindEnginesForAfuMask(uint32_t afuMask, uint32_t firstCluster) const override;
  [[nodiscard]] unsigned ConfigGetNumStreams() override;
  [[nodiscard]] int ConfigGetNumClusters() override;
  void ConfigPhase1(const PacketSettings& settings) override;
  void SetS2CPacketSize(uint32_t bytes);
  void SetS2CPacketAllocation(uint32_t value);
  void ConfigEnableHardware() override;
  void ConfigEnableStream(int stream) override;
  void ConfigDisableStream(int stream) override;
  int ConfigDisableAllStreams() override;
  void ConfigReset(unsigned level) override;
  // Fails ("MEMC calibration not complete ...") when the memory controllers
  // do not report calibration within 3 s of layer time, and at once when the
  // card reports a controller count outside 1-31.
  void EmbeddedMemoryWaitForMemc();
  void FlushAllHwQueues(uint32_t streamMask, const std::string& reason);
  [[nodiscard]] uint32_t ConfigGetReferenceDigest() override { return m_referenceDigest; }
  void ConfigSetReferenceDigest(unsigned digest) override;
  [[nodiscard]] uint32_t ConfigGetCrc32cDigest() override;
  void ConfigSetCrc32cDigest(unsigned digest) override;
  void WriteSmwControl(uint32_t on, bool unused);
  void WriteSmwAutoFlushControl(uint32_t period);
  void SmwControlOff();
  void WriteHmmAutoFlushControl(uint32_t period, uint32_t parameter);
  void Signal(unsigned bits, void* unused) override;
  void ConfigEnableEnTags(bool on) override;
  void ConfigEnableClusters(int count) override;
  void ConfigPreserveMapAlignOrder(bool on) override;
  void ConfigUseNewInputVBAMFormat(bool on) override;
  void ConfigSimpleLoopback(unsigned stream, unsigned value) override;
  // Sends the mapper configuration file once over every DNA (or RNA) mapper
  // stream, one packet of at most the send packet size in flight at a time;
  // the int is not used. An empty file fails naming it before anything is
  // attached. Each stream's connection is detached on every path: a failed
  // detach after a transfer reaches the caller; after another failure it
  // goes to the system log and the transfer's failure is raised.
  void ConfigSendConfig(const std::string& path, int unused, bool rna) override;
  [[nodiscard]] bool EmbeddedMemorySelfRefreshSupported() const override { return false; }
  [[nodiscard]] uint64_t PciBarGetHwQueueBase(unsigned stream) override;
  [[nodiscard]] std::vector<VardexRegister>* ConfigGetRegistersList() const override;
  [[nodiscard]] VardexRegister* ConfigGetRegister(const std::string& name) const override;
  [[nodiscard]] uint32_t MapperConfig() const { return m_mapperConfig; }
  [[nodiscard]] uint32_t EnabledStreams() const { return m_enabledStreams; }

  // ---- Detection and routing ----------------------------------------------------------------
  void DetectVardexArch2();
  int ConfigDetectAfu(int afu) override;
  void ConfigDetectStreams();
  void RouteClear() override;
  void RouteClearOneStream(unsigned stream) override;
  int RouteOneStream(int afu) override;
  [[nodiscard]] Connection* RouteStream(int afu, const rxtx_config_t& config, bool attach) override;
  // True when routed; refusals are printed and answer false.
  int RouteStreamToEngine(unsigned stream, unsigned engine, unsigned cluster, unsigned afu) override;
  void ConfigRouteStreams(int afu) override;
  void ConfigRouteStreamsForMask(uint32_t afuMask, uint32_t& nextStream);
  // The AFU masks ConfigRouteStreams routes, in order, for an image and AFU.
  [[nodiscard]] static std::vector<uint32_t> RoutingPlan(uint32_t image, int afu);
  [[nodiscard]] bool GetArch2StreamInfo(unsigned stream, unsigned& cluster, unsigned& engine);
  [[nodiscard]] uint32_t ConfigGetEngineVersion(int afu) override;
  // The engines of the cluster, as its engine-count register reports them.
  [[nodiscard]] int ConfigGetClusterNumEngines(int cluster) override;
  [[nodiscard]] uint32_t ConfigGetClusterCapabilities(int cluster) override;
  [[nodiscard]] const std::map<uint32_t, uint32_t>& EngineStreams() const { return m_engineStreams; }
  [[nodiscard]] uint32_t SmwClusterMask() const { return m_smwClusterMask; }

  // ---- Card memory -------------------------------------------------------------------------
  static constexpr uint64_t kCardMemoryBytes = 0x1000000000ull;
  static constexpr uint64_t kModuleGiB = 16;
  static constexpr uint32_t kRegMemcMask = 0x810C;
  [[nodiscard]] uint64_t EmbeddedMemoryGetSize() override;
  [[nodiscard]] uint64_t EmbeddedMemoryGetModuleSize() override;
  void EmbeddedMemoryInit(const rxtx_config_t& config, unsigned flags) override;
  void EmbeddedMemoryClose() override;
  void EmbeddedMemoryWriteData(uint8_t* data, uint64_t address, uint64_t size) override;
  void EmbeddedMemoryReadData(uint8_t* data, uint64_t address, uint64_t size) override;
  // Fails with the first failure of the writer's threads, after every
  // thread has ended and every send buffer is back.
  void EmbeddedMemoryWriteDataMultiThreaded(uint8_t* data, uint64_t address, uint64_t size) override;
  void EmbeddedMemoryControllerInit() override;
  int EmbeddedMemorySelfTest(const selftest_params_t& params) override;

  // ---- Statistics and dumps ------------------------------------------------------------------
  int DebugGetStreamStats(IpDriver::stream_stats_t& stats, unsigned stream) override;
  int DebugGetLoopbackStats(IpDriver::loopback_stats_t& stats, unsigned stream) override;
  void GetHmmStats(IpDriver::hmm_stats_t& stats, int clusterMask) override;
  void GetSmwStats(IpDriver::smw_stats_t& stats, int clusterMask) override;
  void DebugGetHmmStats(const std::string& file, unsigned& first, unsigned& second) override;
  void DebugGetSmwStats(const std::string& file, unsigned& first, unsigned& second) override;
  void GetMapperStats(IpDriver::mapper_stats_t& stats, int engineMask) override;
  void GetFastQcData(IpDriver::fastqc_data_t& data, bool firstMate, int engineMask) override;
  void GetHmmConfig(IpDriver::hmm_config_t& config, int unused) override;
  virtual void GetTrimmerStats(IpDriver::trimmer_stats_t& stats, uint32_t base);
  virtual void GetTrimmerStatsForMate(IpDriver::trimmer_stats_t& stats, uint32_t base, bool firstMate);
  virtual void ReadTrimmerStats(std::vector<IpDriver::counter_pair_t>& counters, uint32_t address, bool firstMate,
                                bool lock);
  [[nodiscard]] std::string DumpStreamStats(const std::string& kind);
  [[nodiscard]] std::string DumpStats(const std::string& kind) override;
  [[nodiscard]] std::string DoDumpMapperValue(const std::string& kind, bool lock);
  [[nodiscard]] std::string DumpMapperValue(const std::string& kind) { return DoDumpMapperValue(kind, true); }
  // BAR words [first, end) eight to a line on standard output.
  void DebugDumpRegisters(unsigned first, unsigned end);
  // Stream `stream`'s 64 queue-block words eight to a line on standard
  // output; nothing for a negative stream.
  void DebugDumpQcbRegisters(int stream);
  // The BAR register table, then every stream's queue block; never reads a
  // queue block's word 0xC0 (that pops a descriptor).
  void DebugDumpCommonRegisters(RegDumper& dumper) override;
  // Every engine of the cluster: its common words, then its AFU's block.
  // Holds the board's FpgaLock throughout; a cluster past the card's count,
  // or one without engines, dumps nothing.
  void DebugDumpClusterRegisters(int cluster, RegDumper& dumper) override;
  void DebugDumpMapperRegisters(uint32_t base, RegDumper& dumper, const MapperRegister& row);
  void DebugDumpMapperRegisters(uint32_t base, RegDumper& dumper);
  void DebugDumpHmmRegisters(uint32_t base, RegDumper& dumper);
  void DebugDumpSwmRegisters(uint32_t base, RegDumper& dumper);
  void DebugDumpRansRegisters(uint32_t base, RegDumper& dumper);

  // ---- Attach ----------------------------------------------------------------------------
  // Sets the engine clock, then attaches a ConnectionAxi. A connection whose
  // queue set-up fails (its cause printed as the layer's error) is destroyed
  // with nothing left enabled or held, "Attach failed" is printed and the
  // result is null; the clock write stays.
  [[nodiscard]] Connection* DoAttach(int afu, int stream, const rxtx_config_t& config, bool flag) override;

 protected:
  // Engine window base of engine `engine` of cluster `cluster`.
  [[nodiscard]] static uint32_t EngineBase(uint32_t cluster, uint32_t engine) {
    return kEngineWindow | (cluster << 24 & 0x0F000000u) | (engine << 20 & 0x00F00000u);
  }
  void RequireBoardFeature(Site site, Feature feature) const;
  // Writes `value` to register `offset` of every engine in `engines`.
  void WriteEngines(const std::vector<unsigned>& engines, uint32_t offset, uint32_t value);
  // Engine id routed to stream `stream` (the stream's route register).
  [[nodiscard]] uint32_t StreamRoute(unsigned stream);
  void SetStreamRoute(unsigned stream, uint32_t engineId);
  struct EngineRegs {
    uint32_t variant;
    uint32_t type;
    uint32_t capability;
  };
  // Variant, type and capability, read in that order.
  [[nodiscard]] EngineRegs ReadEngine(uint32_t cluster, uint32_t engine);
  // Fails ("type < AFUS_COUNT_MAX") for a type past the AFU table.
  static void CheckEngineType(uint32_t type);
  // False for an engine already routed or one that cannot be routed (its
  // registers read into `r` then only when it is not routed).
  [[nodiscard]] bool FreeRoutableEngine(uint32_t id, EngineRegs& r);
  [[nodiscard]] uint32_t ClusterEngineCount(uint32_t cluster);
  void RouteEntry(unsigned stream, uint32_t cluster, uint32_t engine, uint32_t afuMask);
  // The card's stream count, at most the streams the board can address.
  [[nodiscard]] unsigned AddressableStreams();
  // The 64-bit value of two indirect words, low word (read first) at `address`.
  [[nodiscard]] uint64_t TwoWords(uint32_t address, bool lock);
  // Marks the reference corrupted (once) when a write starts inside it.
  void CheckReferenceOverlap(uint64_t address, uint64_t size);
  // Waits for one acknowledgement of the memory stream; after `seconds`
  // signals the connection to stop and fails at `site` with `text`.
  void WaitForMemoryAck(Site site, uint64_t seconds, const char* text);
  // Polls the connection's send status until nothing is queued or in use
  // (10 ms apart); the 101st busy poll fails.
  void WaitForSendDrained(Connection& conn);

  runtime_device::Handle m_xclDeviceHandle = nullptr;
  runtime_device::ImageId m_xclbinId = {};
  VintrakDriver m_vintrakDriver;
  uint32_t m_mapperConfig = 0;
  uint32_t m_smwClusterMask = 0;
  Connection* m_memConn = nullptr;
  uint32_t m_enabledStreams = 0;
  bool m_resetCall = false;
  std::map<uint32_t, uint32_t> m_engineStreams;
};

// Makes the board manager build a BoardXrt for board type 9; returns the
// factory registered before.
BoardFactory RegisterXrtBoardFamily();

}  // namespace veva
