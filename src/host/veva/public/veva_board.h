// veva::Board: the abstract accelerator board, as far as the layer's public
// functions read it: identity (type and instance packed in the board id),
// features, card memory size, and the description of the loaded FPGA image
// (its architecture number, stream and engine-cluster records).
//
// Board families derive from it and fill the image description when they
// detect the loaded image. The board manager owns the objects.
//
// Board families are made known to detection through RegisterBoardFamily:
// detection builds a board of a type only through the factory registered for
// that type (a family that is not linked into the program has none).
//
// Thread-safety: the identity is constant; the image description is written
// by the board's own detection and read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>


namespace veva {

constexpr uint32_t kBoardTypes = 11;
// Board type names, indexed by board type 0 to 10.
extern const char* const g_board_type_name[kBoardTypes];

class Connection;
class DmaPool;
class PacketSettings;
struct Memory;
struct rxtx_config_t;
struct VardexRegister;
class VardexParameterList;
class Board;
// Settings of a card-memory self test: address bits (negative: from the
// memory size), memory controller, address pattern and data pattern.
struct selftest_params_t {
  int32_t addressBits = -1;
  int32_t bank = -1;
  int32_t addressPattern = -1;
  int32_t dataPattern = -1;
};

// veva::IpDriver: a board's view of the FPGA image loaded on it: how many
// engine clusters and DMA streams it has and what each offers, its
// Smith-Waterman job and result record codec, and its engine statistics.
// The records below are plain data the caller owns. The driver is a member of
// the board that hands it to the Board base; it reads the card only through
// that board's virtual register operations and keeps no lock of its own.
class IpDriver {
 public:
  // One DMA stream of the loaded image.
  struct stream_desc_t {
    uint32_t afumask = 0;     // AFUs the stream accepts
    uint32_t regaddr = 0;     // engine register address of the routed engine, 0 when none
    uint16_t cluster = 0;     // routed cluster
    uint16_t engine = 0;      // routed engine, kNotRouted when none
    uint32_t index = 0;       // stream index; kNoAfuNames: the stream's AFU names are not shown
  };
  static constexpr uint16_t kNotRouted = 0xFFFF;
  static constexpr uint32_t kNoAfuNames = 0xFFFFFFFFu;

  // One engine cluster of the loaded image.
  struct cluster_desc_t {
    uint32_t capabilities = 0;   // AFU mask of the cluster
    uint32_t version = 0;
    uint32_t word2 = 0;
    uint32_t numengines = 0;
    std::vector<uint32_t> engine_afus;       // per engine: AFU mask
    std::vector<uint32_t> engine_versions;   // per engine: version word
  };

  // Per-stream DMA counters.
  struct stream_stats_t {
    uint32_t active_ctr = 0;
    uint32_t iwait_desc = 0;
    uint32_t iwait_sys = 0;
    uint64_t ibytes = 0;
    uint32_t owait_buff = 0;
    uint32_t owait_queue = 0;
    uint32_t owait_sys = 0;
    uint64_t obytes = 0;
  };
  // Loopback-engine counters; their meaning is the image's.
  struct loopback_stats_t {
    uint32_t counters[8] = {};
  };
  // Adapter-trimmer histograms: pairs of counters, first for one mate and
  // second for the other.
  using counter_pair_t = std::pair<uint64_t, uint64_t>;
  struct trimmer_stats_t {
    uint8_t extended = 0;   // non-zero: the first three histograms are filled too
    std::vector<counter_pair_t> hist0, hist1, hist2, hist3, hist4, hist5;
  };
  // Bucket counts of the six trimmer histograms after clear().
  static constexpr size_t kTrimmerBuckets[6] = {64, 64, 16, 2, 4, 4};
  struct mapper_stats_t {
    uint64_t reads = 0;       // sum of the mapper units' read counters
    uint64_t aux_count = 0;   // sum of the units' second counter
    trimmer_stats_t trimmer;
    // Zeroes both counters and the extended flag and gives the histograms
    // their zeroed buckets.
    void clear();
  };
  struct smw_stats_t {
    uint16_t level0_pct = 0;
    uint16_t level1_pct = 0;
    uint32_t count0 = 0;
    uint32_t count1 = 0;
  };
  struct hmm_stats_t {
    uint16_t engines = 0;
    uint16_t mask0_bits = 0;
    uint16_t mask1_bits = 0;
    uint16_t sum9 = 0;
    uint16_t max6 = 0;
    uint16_t flags4 = 0;
    uint16_t level0_pct = 0;
    uint16_t level1_pct = 0;
    uint32_t delta = 0;
  };
  // Fields of the HMM configuration register (bits 0-7, 8-13, 14-19, 20-23).
  struct hmm_config_t {
    uint32_t config_low = 0;
    uint32_t width_a = 0;
    uint32_t width_b = 0;
    uint32_t count = 0;
  };
  // Read-quality histograms; an empty record has header 0xFFFFFFFF and each
  // list as many zeroed counters as its name says.
  static constexpr uint32_t kFastQcEmptyHeader = 0xFFFFFFFFu;
  struct fastqc_data_t {
    uint32_t header = kFastQcEmptyHeader;
    std::vector<uint64_t> counts64;
    uint64_t flags = 0;
    std::vector<uint64_t> counts1024;
    std::vector<uint64_t> counts1280;
    std::vector<uint64_t> counts256;
    std::vector<uint64_t> counts101a;
    std::vector<uint64_t> counts101b;
    std::vector<uint64_t> counts16;
    std::vector<uint64_t> counts4096;
    std::vector<uint64_t> counts16384;
  };

  IpDriver(const std::string& name, Board* board, bool flag) : m_name(name), m_board(board), m_flag(flag) {}
  virtual ~IpDriver();
  IpDriver(const IpDriver&) = delete;
  IpDriver& operator=(const IpDriver&) = delete;

  [[nodiscard]] const std::string& GetName() const { return m_name; }
  [[nodiscard]] Board* GetBoard() const { return m_board; }

  virtual void Detect() = 0;
  [[nodiscard]] virtual int GetNumClusters() const = 0;
  [[nodiscard]] virtual int GetNumStreams() const = 0;
  [[nodiscard]] virtual bool IsHmmRecord(uint32_t word) = 0;
  [[nodiscard]] virtual bool IsSmwRecord(uint32_t word) = 0;
  // Defaults: no list; empty masks.
  [[nodiscard]] virtual VardexParameterList* GetParameterList() const;
  [[nodiscard]] virtual uint32_t GetClusterCapabilities(int cluster);
  [[nodiscard]] virtual uint32_t GetStreamCapabilities(int stream);
  // Defaults: a cleared record; an empty quality record; zeroed HMM and SmW
  // records. The HMM configuration has no default.
  virtual void GetMapperStats(mapper_stats_t& stats, uint32_t clusterMask);
  virtual void GetFastQcData(fastqc_data_t& data, bool clear, uint32_t cluster);
  virtual void GetHmmConfig(hmm_config_t& config, int cluster) = 0;
  virtual void GetHmmStats(hmm_stats_t& stats, uint32_t clusterMask);
  virtual void GetSmwStats(smw_stats_t& stats, uint32_t clusterMask);
  // Default: writes nothing.
  virtual void DumpSmwDebugState(std::ostream& os, const std::string& prefix);
  // Smith-Waterman record codec (see VintrakDriver for the record layouts).
  [[nodiscard]] virtual uint32_t GetSmwJobSize(const uint8_t* buffer, uint32_t length) const = 0;
  [[nodiscard]] virtual uint32_t ReadSmwJob(const uint8_t* buffer, uint32_t length, uint32_t& jobId,
                                            const uint8_t*& second, std::string& seq1,
                                            std::string& seq2) const = 0;
  [[nodiscard]] virtual bool WriteSmwJob(uint8_t* buffer, uint32_t length, uint32_t jobId) const = 0;
  [[nodiscard]] virtual uint32_t GetSmwResultSize(const uint8_t* buffer, uint32_t length) const = 0;
  [[nodiscard]] virtual bool ReadSmwResultHeader(const uint8_t* buffer, uint32_t length, uint32_t& jobId,
                                                 uint32_t& subcode, uint32_t& level0Pct, uint32_t& level1Pct,
                                                 uint16_t& aux0, uint16_t& aux1, uint16_t& aux2,
                                                 uint16_t& aux3) const = 0;
  [[nodiscard]] virtual const uint8_t* ReadSmwResultData(const uint8_t* buffer, uint32_t& length, int& value20,
                                                         uint32_t& numOpcodes, uint32_t*& opcodes) const = 0;
  [[nodiscard]] virtual bool WriteSmwResult(uint8_t* buffer, uint32_t length, uint32_t jobId, uint32_t subcode,
                                            uint32_t level0, uint32_t level1) const = 0;
  [[nodiscard]] virtual bool AppendSmwResult(uint32_t jobId, int value20, const uint32_t* opcodes,
                                             uint32_t numOpcodes, std::string& out) const = 0;

 protected:
  std::string m_name;
  Board* m_board;
  bool m_flag;
};

class Board {
 public:
  // Bits of the feature mask.
  enum Feature : uint32_t {
    kFeatureEmbeddedMemory = 1u << 0,
    kFeatureBufferMemory = 1u << 1,
    kFeaturePartialReconfig = 1u << 2,
    kFeatureEEProm = 1u << 3,
    kFeatureSensor = 1u << 4,
    kFeatureHwMonitor = 1u << 5,
    kFeatureI2c = 1u << 6,
    kFeatureCpld = 1u << 7,
    kFeaturePci = 1u << 8,
    kFeatureBoot = 1u << 9,
    kFeatureFlash = 1u << 10,
  };
  // Image architecture numbers above this one describe per-engine clusters
  // and routed streams.
  static constexpr int kLastClassicArchitecture = 20;
  // Highest AFU id; AFUs 8 to 10 (memory, DNA and RNA configuration) attach
  // without being in the loaded mask.
  static constexpr int kMaxAfuId = 31;
  // Modes of the construction flags (bits 4 and 5).
  static constexpr uint32_t kModeHardware = 0x10;
  static constexpr uint32_t kModeSoftware = 0x20;
  // Value of the simulated sensor before its first read.
  static constexpr int kSensorNotStarted = -999;

  // Sink of register dumps.
  class RegDumper {
   public:
    virtual ~RegDumper() = default;
    virtual void BeginSection(const std::string& title) = 0;
    virtual void NamedValue(const std::string& name, const std::string& value) = 0;
    virtual void Register(uint32_t address, uint32_t value, const std::string& name) = 0;
    // Also the blocks a dump passes over by default.
    bool m_dumpAll = false;
  };
  // Sink of hardware-monitor alarm messages.
  class MessageLogger {
   public:
    virtual ~MessageLogger() = default;
    virtual void Message(const std::string& text) = 0;
  };

  // Fails on a type above 10 ("Invalid type in board ID <id>") and on a null
  // driver (condition "m_driver != NULL").
  Board(uint32_t boardId, uint32_t features, IpDriver* driver, int flags);
  virtual ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // (type << 4 & 0xFF0) | (instance & 15); a type above 10 fails.
  [[nodiscard]] static uint32_t MakeId(uint32_t type, uint32_t instance);
  [[nodiscard]] static bool ValidType(uint32_t type);
  // The name a feature failure shows ("Pci", "Sensor", ...).
  [[nodiscard]] static const char* FeatureName(Feature feature);

  // Slot of the inter-process registry's mutex table that holds system lock
  // n (0 to 3) of board instance `board` (0 to 7): 16 + 4 x board + n. Slots
  // 0 to 15 are the registry's own (slot 0 is its lock), so negative boards
  // are refused like boards past the table: "Invalid syslock <n>" or
  // "Invalid VEVA mutex <slot>, board <board>, n=<n>".
  static constexpr int kFirstBoardMutexSlot = 16;
  static constexpr int kSystemMutexesPerBoard = 4;
  static constexpr int kMutexSlots = 48;
  [[nodiscard]] static int GetSystemMutexForBoard(int board, int n);

  [[nodiscard]] uint32_t GetId() const { return m_id; }
  [[nodiscard]] uint32_t GetType() const { return (m_id >> 4) & 0xFFu; }
  [[nodiscard]] uint32_t GetInstance() const { return m_id & 15u; }
  [[nodiscard]] const std::string& GetName() const { return m_name; }
  // The type's name from g_board_type_name, "?" past the table.
  [[nodiscard]] std::string GetTypeName() const;
  [[nodiscard]] uint32_t GetMode() const { return m_mode; }
  [[nodiscard]] bool IsTraceOn() const { return m_trace; }
  [[nodiscard]] bool HasFeatureEmbeddedMemory() const { return (m_features & kFeatureEmbeddedMemory) != 0; }
  [[nodiscard]] bool HasFeatureBufferMemory() const { return (m_features & kFeatureBufferMemory) != 0; }
  [[nodiscard]] bool HasFeaturePartialReconfig() const { return (m_features & kFeaturePartialReconfig) != 0; }
  [[nodiscard]] bool HasFeatureEEProm() const { return (m_features & kFeatureEEProm) != 0; }
  [[nodiscard]] bool HasFeatureSensor() const { return (m_features & kFeatureSensor) != 0; }
  [[nodiscard]] bool HasFeatureHwMonitor() const { return (m_features & kFeatureHwMonitor) != 0; }
  [[nodiscard]] bool HasFeatureI2c() const { return (m_features & kFeatureI2c) != 0; }
  [[nodiscard]] bool HasFeatureCpld() const { return (m_features & kFeatureCpld) != 0; }
  [[nodiscard]] bool HasFeaturePci() const { return (m_features & kFeaturePci) != 0; }
  [[nodiscard]] bool HasFeatureBoot() const { return (m_features & kFeatureBoot) != 0; }
  [[nodiscard]] bool HasFeatureFlash() const { return (m_features & kFeatureFlash) != 0; }

  // ---- Connects and connections -----------------------------------------
  // Reference-counted opening around DoConnect / DoDisconnect, under the
  // connection lock. A family's failure code is printed ("Connect to board
  // 0x<id> failed with code <n>"), never thrown; the count then stays.
  void Connect();
  void Disconnect();
  [[nodiscard]] int GetConnectCount() const;
  [[nodiscard]] int GetAttachedCount() const;
  // Attaches AFU `afu` to one stream (vstream = instance x 16 + stream) of
  // the board VEVA_GetBoard(vstream / 16) finds. The stream is reserved in
  // the registry before the family's DoAttach runs: a stream another running
  // process holds is refused before the card's queue, enable bit or buffers
  // are touched. When DoAttach fails or gives null the reservation is
  // released again and nothing is counted.
  [[nodiscard]] static Connection* Attach(int afu, int vstream, const rxtx_config_t& config, bool option);
  // Several streams used as one (a MultiConnection the caller owns); every
  // member gets the configuration's buffer counts divided by the number of
  // streams (at least 1). When one stream fails, the members already attached
  // are detached and their reservations released before the failure passes on.
  [[nodiscard]] static Connection* Attach(int afu, const std::vector<int>& vstreams, const rxtx_config_t& config,
                                          bool option);
  // Detaches (and destroys) a stream connection through its board, or every
  // member of a multi-stream connection (which stays with the caller).
  static void Detach(Connection* conn);
  void DoDetach(Connection* conn);
  // The bookkeeping halves of attach and detach, for families that create
  // connections themselves. Null connections are ignored.
  void UpdateAfuDataForOpen(Connection* conn);
  void UpdateAfuDataForClose(Connection* conn);

  // ---- Streams and AFU masks ---------------------------------------------
  void AllocateStream(unsigned stream, int owner);
  void DeallocateStream(unsigned stream);
  [[nodiscard]] bool IsStreamAllocated(unsigned stream);
  // Releases the board's sixteen vstreams in the registry.
  void ClearAfuData();
  [[nodiscard]] bool ConfigHasAfu(int afu) const;
  [[nodiscard]] bool ConfigHasAfuMask(unsigned mask) const;
  [[nodiscard]] unsigned GetClusterMaskForAfuList(int afuMask) const;
  [[nodiscard]] unsigned GetStreamMaskForAfuList(int afuMask) const;
  [[nodiscard]] uint32_t GetLoadedAfuMask() const { return m_afuMask; }
  [[nodiscard]] uint32_t GetAfuInUse() const { return m_afuInUse; }
  // -1 until the board has detected its loaded image.
  [[nodiscard]] int GetArchVersion() const { return m_archVersion; }
  // Second-architecture image (per-engine clusters, routed streams, hardware
  // queues that report ready): the image's architecture number is above 20.
  [[nodiscard]] bool IsVardexArch2() const { return m_archVersion > kLastClassicArchitecture; }
  [[nodiscard]] const std::vector<IpDriver::stream_desc_t>& ConfigGetStreamsInfo() const { return m_streamsInfo; }
  [[nodiscard]] const std::vector<IpDriver::cluster_desc_t>& ConfigGetClustersInfo() const {
    return m_clustersInfo;
  }
  // Writes "Board <name>", the type/instance/features line and the AFU line,
  // each behind `prefix`.
  void Dump(std::ostream& os, const std::string& prefix) const;

  // The IP driver given at construction, kept for the board's life.
  [[nodiscard]] IpDriver* GetIpDriver() const { return m_driver; }
  // Factor by which a connection stretches its AFU waits: 1 unless the board
  // family's initialisation slows the card down (emulation).
  [[nodiscard]] uint32_t GetAfuWaitScale() const { return m_afuWaitScale; }
  void SetAfuWaitScale(uint32_t scale) { m_afuWaitScale = scale; }

  // ---- Files, paths and configuration queries ------------------------------
  [[nodiscard]] std::string GetBitstreamPathPrefix(int image, unsigned clusters) const;
  [[nodiscard]] std::string GetBlankBitstreamPathPrefix() const;
  [[nodiscard]] std::string GetMcsDirectory() const;
  [[nodiscard]] const std::string& GetPciDevicePath() const { return m_pciDevicePath; }
  void GetPciInfo(uint16_t& vendor, uint16_t& device) const;
  // One whitespace-delimited word, or one hexadecimal number, of dir/name;
  // false with a "Can't open file" line when it cannot be opened.
  [[nodiscard]] static bool ReadSysFile(const std::string& dir, const char* name, std::string& value);
  [[nodiscard]] static bool ReadSysFile(const std::string& dir, const char* name, uint32_t& value);
  // Writes (address + 4k, value k) little-endian pairs of every register.
  // The file is created 0644 and never through a symbolic link.
  static void ConfigMakeConfigFile(const std::vector<VardexRegister>* regs, const std::string& path);
  // "list": the keys; "all": "key: value" lines; otherwise the key's value.
  void ConfigQuery(const std::string& key) const;
  [[nodiscard]] int PartialReconfigReloadImage();
  [[nodiscard]] bool PciBarIsWritable(unsigned offset, unsigned mask);

  // ---- Simulated sensor ------------------------------------------------------
  [[nodiscard]] int SensorReadFake(int sensor);
  void SensorReadSetFake(int sensor, int& a, int& b, int& c);

  // ---- Virtual interface ------------------------------------------------------
  // Stream routing and senders.
  [[nodiscard]] virtual int GetSystemMutex(int n);
  virtual void RouteClear();
  // The stream routed for the AFU, -1 when none could be.
  virtual int RouteOneStream(int afu);
  [[nodiscard]] virtual Connection* RouteStream(int afu, const rxtx_config_t& config, bool attach);
  [[nodiscard]] virtual int RouteStreamToEngine(unsigned stream, unsigned cluster, unsigned engine, unsigned afu);
  virtual void RouteClearOneStream(unsigned stream);
  virtual void StopSender(bool all);
  // Identity.
  virtual int GetSerialNumber(std::string& serial) = 0;
  virtual int SetSerialNumber(const std::string& serial) = 0;
  virtual int GetProductNumber(std::string& text);
  virtual int GetProductRev(std::string& text);
  virtual int GetChipId(std::string& text);
  virtual int GetDmaDriverName(std::string& text) const;
  virtual int GetDmaDriverVersion(std::string& text) const;
  [[nodiscard]] virtual DmaPool* GetDmaPool() const;
  // Card memory.
  [[nodiscard]] virtual uint64_t EmbeddedMemoryGetSize();
  [[nodiscard]] virtual uint64_t EmbeddedMemoryGetModuleSize();
  [[nodiscard]] virtual bool EmbeddedMemorySelfRefreshSupported() const;
  virtual void EmbeddedMemoryMarkCorrupted();
  virtual void EmbeddedMemoryInit(const rxtx_config_t& config, unsigned flags);
  virtual void EmbeddedMemoryReadData(uint8_t* data, uint64_t address, uint64_t size);
  virtual void EmbeddedMemoryWriteData(uint8_t* data, uint64_t address, uint64_t size);
  virtual void EmbeddedMemoryWriteDataMultiThreaded(uint8_t* data, uint64_t address, uint64_t size);
  virtual void EmbeddedMemoryClose();
  virtual void EmbeddedMemoryControllerInit();
  [[nodiscard]] virtual Connection* GetMemoryConnection() const;
  virtual int EmbeddedMemorySelfTest(const selftest_params_t& params);
  [[nodiscard]] virtual uint64_t BufferMemoryGetSize() const;
  [[nodiscard]] bool EmbeddedMemoryIsCorrupted() const { return m_memoryCorrupted; }
  // Partial reconfiguration.
  [[nodiscard]] virtual uint32_t PartialReconfigGetImage();
  virtual void PartialReconfigProlog(unsigned& afuMask, unsigned& other);
  virtual int PartialReconfigLoadImage(int image, unsigned flags, std::string& error);
  virtual int PartialReconfigLoadImage(const std::string& file, unsigned flags, std::string& error);
  virtual void PartialReconfigCrcError(unsigned count);
  // EEPROM.
  [[nodiscard]] virtual unsigned EEPromGetSize() const;
  virtual int EEPromWrite(unsigned offset, const uint8_t* data, unsigned length);
  virtual int EEPromRead(unsigned offset, uint8_t* data, unsigned length);
  virtual int EEPromGetTestArea(unsigned& offset, unsigned& size);
  // Sensors and hardware monitor.
  virtual void SensorEnable(int sensor);
  virtual void SensorDisable(int sensor);
  virtual int SensorRead(int sensor);
  virtual void SensorReadSet(int sensor, int& a, int& b, int& c);
  virtual int HwMonitorGetThresholds(int& a, int& b, int& c);
  virtual void HwMonitorEnable(int a, int b, int c);
  virtual int HwMonitorCheckAlarms(MessageLogger* logger);
  virtual int HwMonitorClearAlarm();
  virtual void HwMonitorDisable();
  // I2C, statistics text and CPLD.
  virtual int I2cRead(uint8_t device, uint8_t reg, int bus);
  [[nodiscard]] virtual std::string DumpStats(const std::string& kind);
  virtual int CpldGetVersion();
  virtual int CpldRead(uint8_t reg, int bus);
  // PCI.
  [[nodiscard]] virtual uint32_t PciBarRead(unsigned offset, unsigned bar = 0);
  [[nodiscard]] virtual uint64_t PciBarRead64(unsigned offset, bool lock, unsigned bar = 0);
  virtual void PciBarWrite(unsigned offset, unsigned value, unsigned bar = 0);
  virtual void PciBarWrite64(unsigned offset, uint64_t value, bool lock, unsigned bar = 0);
  [[nodiscard]] virtual uint64_t PciBarGetHwQueueBase(unsigned stream);
  [[nodiscard]] virtual uint32_t PciIndirectRead(unsigned address, bool lock);
  [[nodiscard]] virtual uint64_t PciIndirectRead64(unsigned address, bool lock);
  virtual void PciIndirectWrite(unsigned address, unsigned value, bool lock);
  virtual void PciIndirectWrite64(unsigned address, uint64_t value, bool lock);
  virtual void PciResetLink();
  [[nodiscard]] virtual bool PciRemove(std::string& message);
  [[nodiscard]] virtual bool PciRescan(std::string& message);
  // Boot image.
  virtual int BootGetImage();
  virtual void BootSelectImage(uint8_t image);
  virtual void BootSelectBackupImage();
  virtual void BootSelectDefaultImage();
  // Configuration flash.
  [[nodiscard]] virtual uint64_t FlashGetSize() const;
  virtual int FlashParamConfig(int a, int b, bool c, const std::string& text);
  virtual int FlashProgram(const std::string& file);
  virtual int FlashValidate(const std::string& file);
  virtual int FlashClose();
  virtual int FlashErase(uint64_t offset, uint64_t size);
  virtual int FlashValidateGolden();
  // Debug.
  virtual void DebugDisableVerboseSysLog();
  virtual void DebugDumpCommonRegisters(RegDumper& dumper);
  virtual void DebugDumpClusterRegisters(int cluster, RegDumper& dumper);
  virtual void DebugGetHmmStats(const std::string& kind, unsigned& a, unsigned& b);
  virtual void DebugGetSmwStats(const std::string& kind, unsigned& a, unsigned& b);
  virtual void DebugDumpMisc(RegDumper& dumper);
  virtual int DebugGetLoopbackStats(IpDriver::loopback_stats_t& stats, unsigned stream);
  virtual int DebugGetStreamStats(IpDriver::stream_stats_t& stats, unsigned stream);
  virtual void PrepareForAbnormalExit();
  // Engine configuration.
  virtual void ConfigReset(unsigned flags);
  virtual void ConfigEnableHardware();
  [[nodiscard]] virtual bool ConfigBackupImageLoaded();
  virtual int ConfigDetectAfu(int afu);
  [[nodiscard]] virtual uint32_t ConfigGetHwVersion();
  [[nodiscard]] virtual unsigned ConfigGetNumStreams();
  // Appends instance x 16 + stream for every stream that carries `afu`;
  // returns the number of streams examined.
  virtual int ConfigGetStreamsForAfu(int afu, std::vector<int>& vstreams) const;
  [[nodiscard]] virtual std::vector<VardexRegister>* ConfigGetRegistersList() const;
  [[nodiscard]] virtual VardexRegister* ConfigGetRegister(const std::string& name) const;
  virtual void ConfigSendConfig(const std::string& file, int cluster, bool verify);
  [[nodiscard]] virtual uint32_t ConfigGetReferenceDigest();
  virtual void ConfigSetReferenceDigest(unsigned digest);
  [[nodiscard]] virtual uint32_t ConfigGetCrc32cDigest();
  virtual void ConfigSetCrc32cDigest(unsigned digest);
  [[nodiscard]] virtual int ConfigGetNumClusters();
  virtual void ConfigEnableClusters(int mask);
  [[nodiscard]] virtual uint32_t ConfigGetClusterCapabilities(int cluster);
  [[nodiscard]] virtual uint32_t ConfigGetEngineVersion(int engine);
  [[nodiscard]] virtual int ConfigGetClusterNumEngines(int cluster);
  virtual void ConfigEnableStream(int stream);
  // Engine ids (cluster x 16 + engine), in cluster and engine order, of the
  // engines whose AFU mask meets `afuMask`, from the cluster records.
  [[nodiscard]] virtual std::vector<unsigned> FindEnginesForAfuMask(uint32_t afuMask, uint32_t flags) const;
  // Puts a stream into loopback test mode with the given factor.
  virtual void ConfigSimpleLoopback(unsigned stream, unsigned factor);
  virtual void ConfigDisableStream(int stream);
  virtual int ConfigDisableAllStreams();
  virtual void ConfigEnablePublicBitstream(bool enable);
  virtual void ConfigPreserveMapAlignOrder(bool on);
  virtual void ConfigUseNewInputVBAMFormat(bool on);
  virtual void ConfigEnableEnTags(bool on);
  virtual void ConfigPhase1(const PacketSettings& settings);
  virtual void ConfigMapOrientation(unsigned value);
  virtual void ConfigSupplementaryAlignments(unsigned value);
  virtual void ConfigSecondaryAlignments(unsigned value);
  virtual void ConfigRouteStreams(int value);
  virtual int ConfigRead(unsigned reg, uint32_t& value, void* context) = 0;
  virtual int ConfigRead64(unsigned reg, uint64_t& value, void* context) = 0;
  virtual int ConfigWrite(unsigned reg, uint32_t value, void* context) = 0;
  virtual int ConfigWrite64(unsigned reg, uint64_t value, void* context) = 0;
  virtual int StatusRead(unsigned reg, uint32_t& value, void* context) = 0;
  virtual int StatusRead64(unsigned reg, uint64_t& value, void* context) = 0;
  virtual uint32_t StatusReadClusterReg(unsigned reg) = 0;
  // Statistics from the image driver.
  virtual void GetMapperStats(IpDriver::mapper_stats_t& stats, int cluster);
  virtual void GetFastQcData(IpDriver::fastqc_data_t& data, bool clear, int cluster);
  virtual void GetHmmConfig(IpDriver::hmm_config_t& config, int cluster);
  virtual void GetHmmStats(IpDriver::hmm_stats_t& stats, int cluster);
  virtual void GetSmwStats(IpDriver::smw_stats_t& stats, int cluster);
  // Other hooks.
  virtual void Signal(unsigned signal, void* data);
  virtual int SyncToDevice(const Memory& memory);
  virtual int SyncFromDevice(const Memory& memory);
  // Family hooks: open / close the device (0 = success; they see the connect
  // count before it changes) and create one stream connection or null.
  virtual int DoConnect() = 0;
  virtual int DoDisconnect() = 0;
  [[nodiscard]] virtual Connection* DoAttach(int afu, int stream, const rxtx_config_t& config, bool option) = 0;

 protected:
  // One counted connection to the board for a sequence, also when it throws.
  class ConnectScope {
   public:
    explicit ConnectScope(Board& board) : m_board(board) { m_board.Connect(); }
    ~ConnectScope() { m_board.Disconnect(); }
    ConnectScope(const ConnectScope&) = delete;
    ConnectScope& operator=(const ConnectScope&) = delete;

   private:
    Board& m_board;
  };
  // Fails with "Board doesn't support feature '<name>'" unless the board has
  // the feature.
  void RequireFeature(Feature feature) const;
  // "VEVA stub file src/host/veva/veva_board, line <n>: function <name> not
  // implemented".
  static void StubNotice(const char* function);
  // Bring the owner table in line with the stream descriptors; check range.
  void SyncStreamTable();
  void CheckStream(unsigned stream) const;

  uint32_t m_mode;
  bool m_flagBit0;
  bool m_trace;
  bool m_model;
  int m_archVersion = -1;
  uint32_t m_id;
  std::string m_name;
  uint32_t m_features;
  mutable std::recursive_mutex m_connectionLock;
  int m_numConnects = 0;
  int m_numAttached = 0;
  uint32_t m_currentImage = 0;
  uint32_t m_afuWaitScale = 1;
  std::string m_pciDevicePath;
  uint32_t m_pciVendor = 0;
  uint32_t m_pciDevice = 0;
  uint32_t m_afuMask = 0;
  uint32_t m_afuInUse = 0;
  std::vector<IpDriver::stream_desc_t> m_streamsInfo;
  std::vector<IpDriver::cluster_desc_t> m_clustersInfo;
  IpDriver* m_driver;
  std::vector<int> m_streamOwners;
  std::map<std::string, std::string> m_queryMap;
  int m_sensorValue = kSensorNotStarted;
  int m_sensorStep = 0;
  int m_sensorMax = kSensorNotStarted;
  uint32_t m_referenceDigest = 0;
  bool m_memoryCorrupted = false;
  mutable std::recursive_mutex m_registerLock;
};

// Board construction record handed (as an untyped pointer) to a board
// constructor; valid during that call only.
struct pci_id_t {
  uint16_t vendor;
  uint16_t device;
  const char* syspath;
};

// Builds one board of a family: (board index, initialisation flags, id record
// or null). Returns the new board (the caller owns it) or throws.
using BoardFactory = Board* (*)(int boardIndex, int flags, void* id);

// Makes a family's factory known for a board type (0 to 10); a null factory
// removes it. Returns the factory registered before. Families register before
// detection runs.
BoardFactory RegisterBoardFamily(uint32_t boardType, BoardFactory factory);
// The factory registered for the type, or null.
[[nodiscard]] BoardFactory BoardFamilyFor(uint32_t boardType);

}  // namespace veva
