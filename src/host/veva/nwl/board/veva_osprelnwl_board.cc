/*
 * Drives one NWL-based Osprel card. The constructor builds a Dma and a RegisterMgr that the board
 * owns until its destructor. Register access goes either straight to a BAR through the Dma or
 * indirectly through the register manager, always under m_registerLock and, when the caller asks,
 * under the card's FPGA lock taken first. ConfigDetectAfu fills the cluster and stream tables that
 * later calls read: engine counts, HMM and SMW statistics, and the SMW cluster mask that DoAttach
 * and Signal use. Temperature monitoring, lazy flash programming and register dumps are layered on
 * the same access methods.
 */
#include "veva/nwl/board/veva_osprelnwl_board.h"

#include <cstdio>
#include <iostream>
#include <set>
#include <memory>
#include <mutex>

#include "infra/util/sys_logger.h"
#include "veva/connection/refcounted_token.h"
#include "veva/flash/flash_programmer.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/ipdriver/bar_register.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_time.h"
#include "veva/nwl/board/veva_osprelnwl_connection.h"
#include "veva/core/veva_state.h"

namespace veva {
namespace {

// AFU numbers compared with the afu argument of DoAttach.
constexpr int kAfuHmm = 4;
constexpr int kAfuUnzip = 5;
constexpr int kAfuSmw = 7;
// Offsets below 0x10000000 are BAR offsets for PciBarRead and PciBarWrite. The cluster offsets
// further down are added to ClusterBase for indirect reads.
constexpr uint32_t kSoftResetRegister = 0x8160;
constexpr uint32_t kIndirectControl = 0xF000;
constexpr uint32_t kSmwAutoFlushInterval = 1000;
constexpr unsigned kSignalSmw = 1u << 1;
constexpr unsigned kResetClearInterrupts = 1u << 2;
constexpr uint32_t kHwVersionRegister = 0x8000;
constexpr uint32_t kMemSizeLow = 0x8108;
constexpr uint32_t kMemSizeHigh = 0x810C;
constexpr uint32_t kMapperConfigRegister = 0x814C;
constexpr uint32_t kReferenceDigest = 0x8164;
constexpr uint32_t kS2CPacketSize = 0x81A0;
constexpr uint32_t kBufferMemorySize = 0x81A4;
constexpr uint32_t kS2CPacketCounts = 0x81A8;
constexpr uint32_t kClusterBase = 0x10000000;
constexpr uint32_t kClusterNumEngines = 0x4;
constexpr uint32_t kClusterCaps = 0x8;
constexpr uint32_t kClusterVersion = 0x20;
constexpr uint32_t kClusterVersion2 = 0x24;
constexpr uint32_t kMapperPreserveOrder = 1u << 0;
constexpr uint32_t kMapperNewVbamFormat = 1u << 16;
constexpr uint32_t kStreamingOn = 0x10;
constexpr int kDescriptorBytes = 4096;

// Puts the cluster number in bits 24 and up over kClusterBase, so cluster 2 gives 0x12000000.
// DumpBase below differs in keeping only the low four bits of the cluster.
uint32_t ClusterBase(int cluster) { return (static_cast<uint32_t>(cluster) << 24) | kClusterBase; }

// Returns null when the caller already holds the FPGA lock or does not want it. Otherwise the
// returned lock is released when the caller's scope ends.
std::unique_ptr<FpgaLock> MaybeLock(bool lock, uint32_t instance) {
  if (!lock) return nullptr;
  return std::make_unique<FpgaLock>(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
}

}  // namespace

// The base is built before m_ipDriver, so it receives only the driver's address and must not use
// the driver while it is being constructed.
BoardOsprelNwl::BoardOsprelNwl(int instance, int flags, void* /*id*/)
    : Board(MakeId(kBoardType, static_cast<uint32_t>(instance)), kFeatures, &m_ipDriver, flags),
      m_ipDriver(this, false) {
  // The cast to unsigned makes negative instances fail this check as well.
  if (static_cast<unsigned>(instance) >= kMaxInstances) {
    veva_fail(Site::kNwlBoardInstances, "BoardOsprelNwl only supports 4 instances\n");
  }
  // Owned until the end of the constructor, so a refused mode leaves the
  // Dma's instance slot free for the next board.
  auto dma = std::make_unique<Dma>(instance, flags);
  // Both objects stay in unique_ptrs until every check has passed. A veva_fail thrown by the mode
  // check therefore frees them both.
  auto regMgr = std::make_unique<RegisterMgr>(dma.get());
  m_bitstreamDir = PlatformPaths::Instance().BitstreamDir();
  // m_mode is already set by the Board base at this point. Only hardware and software mode get
  // past this check.
  if (m_mode != kModeHardware && m_mode != kModeSoftware) {
    veva_fail(Site::kNwlBoardMode, "BoardOsprelNwl doesn't support mode ", m_mode);
  }
  m_queryMap["board-name"] = "Osprel";
  m_queryMap["ip"] = "NWL";
  // Ownership passes to raw members only after the last check; the destructor deletes them.
  m_dma = dma.release();
  m_regMgr = regMgr.release();
}

BoardOsprelNwl::~BoardOsprelNwl() {
  try {
    // A sender thread still running would use the Dma freed below.
    if (m_sender != nullptr) StopSender(true);
    if (m_flashProgrammer != nullptr) m_flashProgrammer->Reset();
  } catch (const std::exception&) {
    // Printed where it was raised; the board goes all the same.
  }
  // The register manager is deleted before the Dma, because it was built holding the Dma's
  // pointer.
  delete m_flashProgrammer;
  delete m_regMgr;
  delete m_dma;
}

// ---- Register access ---------------------------------------------------------

int BoardOsprelNwl::ConfigRead(unsigned /*reg*/, uint32_t& value, void* /*context*/) {
  // Configuration space is not used on this card. Reads always yield 0 and success, so StatusRead
  // and StatusRead64 also always return zeros.
  value = 0;
  return 0;
}

int BoardOsprelNwl::ConfigRead64(unsigned /*reg*/, uint64_t& value, void* /*context*/) {
  value = 0;
  return 0;
}

int BoardOsprelNwl::ConfigWrite(unsigned /*reg*/, uint32_t /*value*/, void* /*context*/) { return 0; }

int BoardOsprelNwl::ConfigWrite64(unsigned /*reg*/, uint64_t /*value*/, void* /*context*/) { return 0; }

int BoardOsprelNwl::StatusRead(unsigned reg, uint32_t& value, void* /*context*/) {
  return ConfigRead(reg, value, nullptr);
}

int BoardOsprelNwl::StatusRead64(unsigned reg, uint64_t& value, void* /*context*/) {
  uint32_t high = 0, low = 0;
  // The high word at reg + 4 is read first; any non-zero result is returned and value is left as
  // it was.
  int result = ConfigRead(reg + 4, high, nullptr);
  if (result != 0) return result;
  result = ConfigRead(reg, low, nullptr);
  if (result != 0) return result;
  value = static_cast<uint64_t>(high) << 32 | low;
  return 0;
}

uint32_t BoardOsprelNwl::StatusReadClusterReg(unsigned reg) {
  // Uses the register manager's own locking read, not the NoLock variant used by the Pci methods
  // below.
  return static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(reg, false));
}

void BoardOsprelNwl::RequirePci(Site site) const {
  if (!HasFeaturePci()) veva_fail(site, "Board doesn't support feature 'Pci'");
}

uint32_t BoardOsprelNwl::PciBarRead(unsigned offset, unsigned bar) {
  // Takes only the register lock, never the FPGA lock. Callers such as ConfigReset and
  // SmwControlOff hold the FPGA lock themselves when they need it.
  std::lock_guard<std::recursive_mutex> lock(m_registerLock);
  RequirePci(Site::kNwlBoardPciBarRead);
  return m_dma->ReadBarRegister(offset, bar);
}

void BoardOsprelNwl::PciBarWrite(unsigned offset, unsigned value, unsigned bar) {
  std::lock_guard<std::recursive_mutex> lock(m_registerLock);
  RequirePci(Site::kNwlBoardPciBarWrite);
  m_dma->WriteBarRegister(offset, value, bar);
}

uint64_t BoardOsprelNwl::PciBarRead64(unsigned offset, bool lock, unsigned bar) {
  RequirePci(Site::kNwlBoardPciBarRead64);
  // Lock order is FPGA lock first, register lock second, as SmwControlOff explains. Both halves
  // are read under one register lock, so no other register-locked access on this board falls
  // between them.
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  const uint64_t high = m_dma->ReadBarRegister(offset + 4, bar);
  // The high word at offset + 4 is read first. For example, high 0x1 and low 0x20 give
  // 0x100000020.
  const uint64_t low = m_dma->ReadBarRegister(offset, bar);
  return high << 32 | low;
}

void BoardOsprelNwl::PciBarWrite64(unsigned offset, uint64_t value, bool lock, unsigned bar) {
  RequirePci(Site::kNwlBoardPciBarWrite64);
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  // The high word is written before the low word, mirroring the read order of PciBarRead64.
  m_dma->WriteBarRegister(offset + 4, static_cast<uint32_t>(value >> 32), bar);
  m_dma->WriteBarRegister(offset, static_cast<uint32_t>(value), bar);
}

uint32_t BoardOsprelNwl::PciIndirectRead(unsigned address, bool lock) {
  RequirePci(Site::kNwlBoardPciIndirectRead);
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  // The NoLock variant is used because this method already holds both locks.
  return static_cast<uint32_t>(m_regMgr->ReadIndirectRegisterNoLock(address, false));
}

uint64_t BoardOsprelNwl::PciIndirectRead64(unsigned address, bool lock) {
  RequirePci(Site::kNwlBoardPciIndirectRead64);
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  // The masks keep 32 bits of each indirect read before the two halves are joined.
  const uint64_t high = m_regMgr->ReadIndirectRegisterNoLock(address + 4, false) & 0xFFFFFFFFu;
  const uint64_t low = m_regMgr->ReadIndirectRegisterNoLock(address, false) & 0xFFFFFFFFu;
  return high << 32 | low;
}

void BoardOsprelNwl::PciIndirectWrite(unsigned address, unsigned value, bool lock) {
  RequirePci(Site::kNwlBoardPciIndirectWrite);
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  m_regMgr->WriteIndirectRegisterNoLock(address, value, false);
}

void BoardOsprelNwl::PciIndirectWrite64(unsigned address, uint64_t value, bool lock) {
  RequirePci(Site::kNwlBoardPciIndirectWrite64);
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  // A single call with the wide flag set, where the 64-bit read above needs two 32-bit reads.
  m_regMgr->WriteIndirectRegisterNoLock(address, value, true);
}

// ---- Connections, reset and the sender ---------------------------------------

int BoardOsprelNwl::DoConnect() {
  // The Dma connects only when no connection is counted yet, and DoDisconnect releases it only at
  // a count of 1. The base's connection count therefore decides when the Dma is really opened and
  // closed.
  if (m_numConnects == 0) m_dma->Connect();
  return 0;
}

int BoardOsprelNwl::DoDisconnect() {
  if (m_numConnects == 1) m_dma->Disconnect();
  return 0;
}

Connection* BoardOsprelNwl::DoAttach(int afu, int stream, const rxtx_config_t& config, bool option) {
  // Packs the board instance above the low four bits of the stream: instance 2, stream 3 gives
  // 0x23. Stream numbers above 15 lose their upper bits.
  const int vstream = static_cast<int>(GetInstance() << 4) | (stream & 0xF);
  const unsigned options = option ? 3u : 0u;
  // If the attach throws, the unique_ptr frees the connection. On success the raw pointer is
  // handed to the caller.
  std::unique_ptr<ConnectionOsprelNwl> conn = std::make_unique<ConnectionOsprelNwl>(afu, vstream, options);
  // The decompressor's CRC is armed before the connection attaches, not after.
  if (afu == kAfuUnzip) {
    m_dma->ArmDecompressorCrc(stream);
    (void)conn->DoAttach(config);
  } else {
    (void)conn->DoAttach(config);
    if (afu == kAfuHmm || afu == kAfuSmw) {
      // For HMM or SMW, the currently enabled clusters minus the SMW clusters are re-enabled. SMW
      // control is then written with the SMW mask and auto-flush set to 1000.
      m_regMgr->EnableEngineClusters(m_regMgr->ReadEnabledClustersMask() & ~m_smwClusterMask);
      m_regMgr->WriteSmwControl(m_smwClusterMask, false);
      m_regMgr->WriteSmwAutoFlushControl(kSmwAutoFlushInterval);
    }
  }
  // The IP driver re-detects after every attach, whatever the AFU.
  m_ipDriver.Detect();
  return conn.release();
}

// The FPGA lock covers the whole reset. Dma globals are reset for every mask, but a mask of 0 or 1
// stops there. For example, mask 5 runs the full reset and also clears the DMA interrupts, since
// it contains bit 2.
void BoardOsprelNwl::ConfigReset(unsigned mask) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  Dma::ResetGlobals();
  if (mask <= 1) return;
  Connect();
  // Guard object that disconnects when the scope ends, so the Connect above is balanced even if a
  // later step throws.
  struct Disconnector {
    Board* board;
    ~Disconnector() { board->Disconnect(); }
  } disconnect{this};
  // The stream count is read before streams are disabled and the Dma is reset with it. Then come
  // the soft reset, the hardware re-enable and the indirect-control write, in that order.
  const int streams = m_ipDriver.GetNumStreams();
  (void)m_regMgr->DisableAllStreams();
  m_dma->Reset(streams);
  SysLogger::Instance()->LogInfo("Performing a hardware soft reset", false);
  PciBarWrite(kSoftResetRegister, 0);
  m_regMgr->EnableHardware();
  PciBarWrite(kIndirectControl, 1);
  if ((mask & kResetClearInterrupts) != 0) m_regMgr->ClearDmaInterrupts();
}

void BoardOsprelNwl::StopSender(bool deleteSender) {
  // Keep-alive is cleared before StopAll, and the thread is joined before the per-stream token
  // counts are cleared. No count changes after the sender has stopped. With deleteSender false the
  // stopped object stays installed.
  if (m_sender != nullptr) {
    m_sender->SetKeepAlive(false);
    m_sender->StopAll();
    m_sender->JoinThread();
    for (uint8_t slot = 0; slot < NWL_MAX_STREAMS; ++slot) TokenRefcounts::Instance(slot)->ClearCounts();
  }
  if (deleteSender) {
    delete m_sender;
    m_sender = nullptr;
  }
}

void BoardOsprelNwl::DeleteSender() {
  // Unlike StopSender, this neither clears keep-alive nor resets the token counts.
  if (m_sender == nullptr) return;
  m_sender->StopAll();
  m_sender->JoinThread();
  delete m_sender;
  m_sender = nullptr;
}

void BoardOsprelNwl::SetSender(DmaSender* sender) {
  // Installing the current sender again is a no-op, so the object being installed is never
  // deleted. Any other previous sender is stopped, joined and deleted, and the board owns the new
  // one.
  if (sender == m_sender) return;
  DeleteSender();
  m_sender = sender;
}

void BoardOsprelNwl::Signal(unsigned signal, void* /*data*/) {
  // Only bit 1 of the signal word is acted on; all other bits are ignored.
  if ((signal & kSignalSmw) != 0) m_regMgr->WriteSmwControl(m_smwClusterMask, true);
}

void BoardOsprelNwl::SmwControlOff() {
  // FPGA lock first, board lock second, as on the reset path: the register
  // writes below take the FPGA lock, and the other order deadlocks against
  // a thread resetting the card.
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  m_regMgr->WriteSmwAutoFlushControl(0);
  m_regMgr->WriteSmwControl(0, false);
}

// ---- Configuration ---------------------------------------------------------------

uint32_t BoardOsprelNwl::ConvertCapabilities(uint32_t caps, uint32_t streamCaps) {
  // Maps cluster and stream capability bits onto the AFU mask bits used elsewhere. When caps has
  // bit 0 and both 0x20 and 0x10, only 0x20 counts. For example, caps 0x0A with streamCaps 0x1
  // gives 0x10 | 0x4 | 0x40 | 0x8 = 0x5C.
  uint32_t mask = 0;
  if ((caps & 0x1) != 0) {
    if ((caps & 0x20) != 0) {
      mask |= 1u << 1;
    } else if ((caps & 0x10) != 0) {
      mask |= 1u << 0;
    }
  }
  if ((caps & 0x8) != 0) mask |= 1u << 4;
  if ((caps & 0x40) != 0) mask |= 1u << 7;
  if ((caps & 0x2) != 0) mask |= 1u << 2;
  if ((streamCaps & 0x2) != 0) mask |= 1u << 5;
  if ((streamCaps & 0x3) != 0) mask |= 1u << 6;
  if ((streamCaps & 0x1) != 0) mask |= 1u << 3;
  return mask;
}

uint32_t BoardOsprelNwl::ConfigGetClusterCapabilities(int cluster) {
  const uint32_t caps = static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(ClusterBase(cluster) + kClusterCaps, false));
  // Cluster 0 and negative clusters read the stream capabilities of cluster 1. ConfigDetectAfu
  // instead passes 0 for cluster 0.
  return ConvertCapabilities(caps, m_regMgr->ReadStreamCapabilities(cluster < 1 ? 1 : cluster));
}

int BoardOsprelNwl::ConfigDetectAfu(int /*afu*/) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  // Re-detection while an AFU is in use fails, because the tables below would change under the
  // running AFU.
  if (m_afuInUse != 0) {
    veva_check_failed_(Site::kNwlBoardDetectInUse, "m_afuInUse == 0", "AFU detection requested while AFU in use");
  }
  if (m_mode == kModeHardware) {
    m_afuMask = 0;
    Connect();
    const int n = static_cast<int>(m_regMgr->GetNumClusters());
    // A negative cluster count is clamped to an empty table, and the loop then does not run.
    m_clustersInfo.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
    for (int c = 0; c < n; ++c) {
      const uint32_t base = ClusterBase(c);
      const auto caps = static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(base + kClusterCaps, false));
      // Cluster 0 always uses stream capabilities 0.
      const uint32_t streamCaps = c == 0 ? 0 : m_regMgr->ReadStreamCapabilities(c);
      IpDriver::cluster_desc_t& entry = m_clustersInfo[static_cast<std::size_t>(c)];
      entry.capabilities = ConvertCapabilities(caps, streamCaps);
      entry.version = static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(base + kClusterVersion, false));
      entry.word2 = static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(base + kClusterVersion2, false));
      entry.numengines =
          static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(ClusterBase(c & 0xF) + kClusterNumEngines, false));
      // m_afuMask is the OR of the capabilities of all clusters.
      m_afuMask |= entry.capabilities;
    }
    Disconnect();
  } else {
    // Software mode reports a fixed mask without touching the card, and m_clustersInfo is left as
    // it was.
    m_afuMask = 0x7;
  }
  m_streamsInfo.assign(4, IpDriver::stream_desc_t{});
  // Stream 0 keeps only bits 0, 1 and 4 of the detected mask and adds 0x1C. With the software mask
  // 0x7 this gives 0x3 | 0x1C = 0x1F. Streams 1 to 3 get fixed masks.
  m_streamsInfo[0].afumask = (m_afuMask & 0x13) | 0x1C;
  m_streamsInfo[1].afumask = 0x6C;
  m_streamsInfo[2].afumask = 0x6C;
  m_streamsInfo[3].afumask = 0xCC;
  // Clusters offering AFU bit 7 become the SMW mask used by DoAttach, Signal and SmwControlOff.
  // ConvertCapabilities sets that bit from cluster capability bit 0x40.
  m_smwClusterMask = GetClusterMaskForAfuList(0x80);
  return 0;
}

int BoardOsprelNwl::ConfigGetClusterNumEngines(int cluster) {
  // The table is filled only by hardware-mode ConfigDetectAfu, so before that every cluster number
  // fails.
  if (cluster < 0 || static_cast<std::size_t>(cluster) >= m_clustersInfo.size())
    veva_fail(Site::kNwlBoardNumEngines, "Invalid clusterid ", cluster);
  return static_cast<int>(m_clustersInfo[static_cast<std::size_t>(cluster)].numengines);
}

// Read live from the register manager, not from the detected table.
int BoardOsprelNwl::ConfigGetNumClusters() { return static_cast<int>(m_regMgr->GetNumClusters()); }

void BoardOsprelNwl::ConfigEnableClusters(int count) {
  // Enables the low count clusters, narrowed to the mapper clusters when there are any. For
  // example, count 3 gives 0x7, and with mappers 0x5 the result is 0x5.
  uint32_t mask = (1u << count) - 1;
  const unsigned mappers = GetClusterMaskForAfuList(0x3);
  if (mappers != 0) mask &= mappers;
  m_regMgr->EnableEngineClusters(mask);
}

uint32_t BoardOsprelNwl::ConfigGetEngineVersion(int cluster) {
  return static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(ClusterBase(cluster) + kClusterVersion, false));
}

uint32_t BoardOsprelNwl::ConfigGetHwVersion() { return PciBarRead(kHwVersionRegister); }

uint32_t BoardOsprelNwl::ConfigGetReferenceDigest() { return PciBarRead(kReferenceDigest); }

void BoardOsprelNwl::ConfigSetReferenceDigest(unsigned digest) { PciBarWrite(kReferenceDigest, digest); }

void BoardOsprelNwl::WriteMapperConfigBits(uint32_t bits, bool on) {
  // The register is never read back. The register manager's kept copy is the source, so setting
  // one mapper bit keeps the other as last written through this method.
  uint32_t& kept = m_regMgr->MapperControl();
  kept = on ? (kept | bits) : (kept & ~bits);
  PciBarWrite(kMapperConfigRegister, kept);
}

void BoardOsprelNwl::ConfigPreserveMapAlignOrder(bool on) { WriteMapperConfigBits(kMapperPreserveOrder, on); }

void BoardOsprelNwl::ConfigUseNewInputVBAMFormat(bool on) { WriteMapperConfigBits(kMapperNewVbamFormat, on); }

void BoardOsprelNwl::ConfigSendConfig(const std::string& file, int cluster, bool verify) {
  m_regMgr->SendConfig(file, cluster, verify);
}

void BoardOsprelNwl::ConfigPhase1(const PacketSettings& settings) {
  // kStreamingOn plus one bit per configured stream, so streams 0 and 2 give 0x15.
  uint32_t streaming = kStreamingOn;
  uint32_t counts = 0;
  for (const auto& entry : settings.Streams()) {
    const PacketSettings::stream_settings_t* s = settings.FindSettings(entry.stream, true);
    streaming |= 1u << s->stream;
    // Not masked to a byte: a count above 255 spills into the next stream's.
    counts |= static_cast<uint32_t>(s->s2cNumPackets) << ((8 * s->stream) % 32);
  }
  // The S2C packet size is written first, then each stream's C2S settings, then the S2C counts.
  // Streaming is enabled last, after everything it depends on is set.
  PciBarWrite(kS2CPacketSize, settings.m_s2cPacketSize);
  for (const auto& entry : settings.Streams()) {
    const PacketSettings::stream_settings_t* s = settings.FindSettings(entry.stream, true);
    m_regMgr->SetC2SPacketSize(s->stream, s->c2sPacketSize);
    // The descriptor count is packet size times packet count over 4096 bytes. For example, 8192
    // bytes times 16 packets gives 32 descriptors.
    const int64_t bytes = static_cast<int64_t>(static_cast<int32_t>(s->c2sPacketSize)) * s->c2sNumPackets;
    m_regMgr->SetC2SNumDescriptors(s->stream, static_cast<uint32_t>(static_cast<int32_t>(bytes) / kDescriptorBytes));
  }
  // Each stream's S2C count sits in byte stream mod 4 of this word, so stream 1 with 4 packets
  // contributes 0x400. Streams 4 and up wrap onto the bytes of streams 0 to 3.
  PciBarWrite(kS2CPacketCounts, counts);
  m_regMgr->EnableStreaming(streaming);
}

void BoardOsprelNwl::ConfigEnableStream(int stream) {
  m_regMgr->StartStream(stream);
  // Without a sender no packet of the stream can be in flight.
  if (m_sender != nullptr) m_sender->ResetStreamCounters(stream);
}

int BoardOsprelNwl::ConfigDisableAllStreams() { return static_cast<int>(m_regMgr->DisableAllStreams()); }

void BoardOsprelNwl::ConfigEnableHardware() { m_regMgr->EnableHardware(); }

// ---- Card memory -----------------------------------------------------------------

void BoardOsprelNwl::RequireEmbeddedMemory(Site site) const {
  if (!HasFeatureEmbeddedMemory()) veva_fail(site, "Board doesn't support feature 'EmbeddedMemory'");
}

uint64_t BoardOsprelNwl::EmbeddedMemoryGetSize() {
  RequireEmbeddedMemory(Site::kNwlBoardMemGetSize);
  const uint64_t high = PciBarRead(kMemSizeHigh);
  // Returns the register value plus one: high 0 and low 0x3FFFFFFF give 0x40000000. The two halves
  // are read under separate register locks.
  return (high << 32 | PciBarRead(kMemSizeLow)) + 1;
}

void BoardOsprelNwl::EmbeddedMemoryReadData(uint8_t* data, uint64_t address, uint64_t size) {
  RequireEmbeddedMemory(Site::kNwlBoardMemRead);
  (void)m_dma->Read(data, address, size);
}

void BoardOsprelNwl::EmbeddedMemoryWriteData(uint8_t* data, uint64_t address, uint64_t size) {
  RequireEmbeddedMemory(Site::kNwlBoardMemWrite);
  m_dma->Write(data, address, size);
}

// Only checks the feature; there is nothing to release here.
void BoardOsprelNwl::EmbeddedMemoryClose() { RequireEmbeddedMemory(Site::kNwlBoardMemClose); }

uint64_t BoardOsprelNwl::BufferMemoryGetSize() const {
  if (!HasFeatureBufferMemory()) veva_fail(Site::kNwlBoardBufferMemSize, "Board doesn't support feature 'BufferMemory'");
  std::lock_guard<std::recursive_mutex> lock(m_registerLock);
  // Reads BAR 0 directly and, unlike PciBarRead, without the Pci feature check.
  return m_dma->ReadBarRegister(kBufferMemorySize, 0);
}

// ---- Partial reconfiguration ---------------------------------------------------------

namespace {
constexpr uint32_t kPrControl = 0x9000;
constexpr uint32_t kPrMode = 1u << 0;
constexpr uint32_t kClustersOutOfReset = 0xFFFF0000u;
constexpr uint32_t kStream1Caps = 0x81CC;
}  // namespace

void BoardOsprelNwl::PartialReconfigProlog(unsigned& afuMask, unsigned& version) {
  if (!HasFeaturePartialReconfig())
    veva_fail(Site::kNwlPrPrologFeature, "Board doesn't support feature 'PartialReconfig'");
  // Keeps the board connected for the whole prolog and disconnects on every exit.
  const ConnectScope connection(*this);
  // The three read-modify-write steps run in order: the PR mode bit is cleared, the upper 16 bits
  // of the soft-reset register are set, and the PR control register keeps only its low 16 bits.
  PciBarWrite(kPrControl, PciBarRead(kPrControl) & ~kPrMode);
  PciBarWrite(kSoftResetRegister, PciBarRead(kSoftResetRegister) | kClustersOutOfReset);
  PciBarWrite(kPrControl, PciBarRead(kPrControl) & 0xFFFFu);
  const auto caps = static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(ClusterBase(0) + kClusterCaps, false));
  // The mask combines cluster 0's capabilities with the low byte of the stream 1 capability
  // register.
  afuMask = ConvertCapabilities(caps, PciBarRead(kStream1Caps) & 0xFFu);
  version = static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(ClusterBase(0) + kClusterVersion, false));
}

void BoardOsprelNwl::PartialReconfigCrcError(unsigned count) {
  if (!HasFeaturePartialReconfig())
    veva_fail(Site::kNwlPrCrcErrorFeature, "Board doesn't support feature 'PartialReconfig'");
  // Only stores the count; nothing is written to the card.
  m_prCrcError = count;
}

// ---- Temperature sensor and hardware monitor ---------------------------------------

namespace {

constexpr uint32_t kChipStatus = 0x8180;
constexpr uint32_t kAlarmMask = 0x8184;
constexpr uint32_t kXadcTemperature = 0x00;
constexpr uint32_t kXadcMaximum = 0x20;
constexpr uint32_t kXadcMinimum = 0x24;
constexpr uint32_t kCsrSensorEnable = 0x00;

// The shared monitor sequences over this card's XADC (through the register
// manager) and chip-status registers.
class NwlMonitorAccess : public HwMonitorAccess {
 public:
  explicit NwlMonitorAccess(BoardOsprelNwl& board) : m_board(board), m_regMgr(*board.GetRegisterMgr()) {}
  uint32_t XAdcRead(uint32_t reg) override { return static_cast<uint32_t>(m_regMgr.Read_XADC(reg)); }
  void XAdcWrite(uint32_t reg, uint32_t value) override { m_regMgr.Write_XADC(reg, value); }
  uint32_t XAdcCsrRead(uint32_t offset) override { return static_cast<uint32_t>(m_regMgr.Read_XADC_CSR(offset)); }
  void XAdcCsrWrite(uint32_t offset, uint32_t value) override { m_regMgr.Write_XADC_CSR(offset, value); }
  uint32_t ChipStatusRead() override { return m_board.PciBarRead(kChipStatus); }
  void ChipStatusWrite(uint32_t bits) override { m_board.PciBarWrite(kChipStatus, bits); }
  void MaskAlarm(uint32_t bits) override { m_board.MaskAlarm(bits); }
  void SensorEnable() override { m_board.SensorEnable(0); }
  void SensorReadSet(int& current, int& minimum, int& maximum) override {
    m_board.SensorReadSet(0, current, minimum, maximum);
  }
  void Sleep(uint32_t microseconds) override { LayerSleepUs(microseconds); }
  bool NamesUnsetThreshold() const override { return true; }

 private:
  BoardOsprelNwl& m_board;
  RegisterMgr& m_regMgr;
};

}  // namespace

void BoardOsprelNwl::RequireSensor(Site feature, Site number, int sensor) const {
  // The feature check runs first, so a board without the sensor feature fails on that check
  // whatever sensor is given. Only sensor 0 exists.
  if (!HasFeatureSensor()) veva_fail(feature, "Board doesn't support feature 'Sensor'");
  if (sensor != 0) veva_fail(number, "Sensor ", sensor, " not supported");
}

void BoardOsprelNwl::SensorEnable(int sensor) {
  RequireSensor(Site::kNwlSensorEnableFeature, Site::kNwlSensorEnableNumber, sensor);
  m_regMgr->Write_XADC_CSR(kCsrSensorEnable, 1);
}

void BoardOsprelNwl::SensorDisable(int sensor) {
  RequireSensor(Site::kNwlSensorDisableFeature, Site::kNwlSensorDisableNumber, sensor);
  m_regMgr->Write_XADC_CSR(kCsrSensorEnable, 0);
}

int BoardOsprelNwl::SensorRead(int sensor) {
  RequireSensor(Site::kNwlSensorReadFeature, Site::kNwlSensorReadNumber, sensor);
  return GetCelcius(static_cast<uint32_t>(m_regMgr->Read_XADC(kXadcTemperature)));
}

void BoardOsprelNwl::SensorReadSet(int sensor, int& current, int& minimum, int& maximum) {
  RequireSensor(Site::kNwlSensorReadSetFeature, Site::kNwlSensorReadSetNumber, sensor);
  // Current, minimum and maximum are three separate XADC reads, each converted by GetCelcius.
  current = GetCelcius(static_cast<uint32_t>(m_regMgr->Read_XADC(kXadcTemperature)));
  minimum = GetCelcius(static_cast<uint32_t>(m_regMgr->Read_XADC(kXadcMinimum)));
  maximum = GetCelcius(static_cast<uint32_t>(m_regMgr->Read_XADC(kXadcMaximum)));
}

void BoardOsprelNwl::HwMonitorEnable(int temperature, int softwareOverTemp, int hardwareOverTemp) {
  if (!HasFeatureHwMonitor()) veva_fail(Site::kNwlMonitorEnable, "Board doesn't support feature 'HwMonitor'");
  NwlMonitorAccess access(*this);
  // m_thresholds is passed to the programming routine here, and HwMonitorCheckAlarms passes the
  // same member to the check routine.
  HwMonitorProgram(access, temperature, softwareOverTemp, hardwareOverTemp, m_thresholds);
}

int BoardOsprelNwl::HwMonitorCheckAlarms(MessageLogger* logger) {
  if (!HasFeatureHwMonitor()) veva_fail(Site::kNwlMonitorCheck, "Board doesn't support feature 'HwMonitor'");
  // A null logger returns 0 without reading any alarm.
  if (logger == nullptr) return 0;
  NwlMonitorAccess access(*this);
  return HwMonitorCheck(access, m_thresholds, *logger);
}

int BoardOsprelNwl::HwMonitorClearAlarm() {
  if (!HasFeatureHwMonitor()) veva_fail(Site::kNwlMonitorClear, "Board doesn't support feature 'HwMonitor'");
  NwlMonitorAccess access(*this);
  return HwMonitorClear(access) ? 1 : 0;
}

void BoardOsprelNwl::HwMonitorDisable() {
  if (!HasFeatureHwMonitor()) veva_fail(Site::kNwlMonitorDisable, "Board doesn't support feature 'HwMonitor'");
  // Disabling only switches the sensor off; alarm masks are left as they are.
  SensorDisable(0);
}

void BoardOsprelNwl::MaskAlarm(uint32_t bits) {
  // Earlier masked bits stay set. The same bits are then written to the chip-status register.
  PciBarWrite(kAlarmMask, PciBarRead(kAlarmMask) | bits);
  PciBarWrite(kChipStatus, bits);
}

// ---- Configuration flash ----------------------------------------------------------------

FlashProgrammer& BoardOsprelNwl::Programmer() {
  // Built on first use with unlimited blocks and no verbose output when FlashParamConfig was not
  // called first.
  if (m_flashProgrammer == nullptr) m_flashProgrammer = new FlashProgrammer(this, FlashProgrammer::kUnlimitedBlocks, false);
  return *m_flashProgrammer;
}

int BoardOsprelNwl::FlashParamConfig(int blockCount, int /*parameter*/, bool verbose, const std::string& transcript) {
  RequireFeature(kFeatureFlash);
  // An existing programmer is kept unchanged, so these settings take effect only before the first
  // program, validate or param-config call. The transcript's open result is ignored.
  if (m_flashProgrammer != nullptr) return 0;
  m_flashProgrammer = new FlashProgrammer(this, blockCount, verbose);
  if (!transcript.empty()) (void)m_flashProgrammer->OpenTranscript(transcript);
  return 0;
}

int BoardOsprelNwl::FlashProgram(const std::string& file) {
  RequireFeature(kFeatureFlash);
  return Programmer().Program(file) ? 0 : -1;
}

int BoardOsprelNwl::FlashValidate(const std::string& file) {
  RequireFeature(kFeatureFlash);
  return Programmer().Validate(file) ? 0 : -1;
}

int BoardOsprelNwl::FlashClose() {
  RequireFeature(kFeatureFlash);
  if (m_flashProgrammer == nullptr) return 0;
  // The unique_ptr owns the programmer before Reset runs, so it is deleted and the member is
  // already null even if Reset throws.
  std::unique_ptr<FlashProgrammer> programmer(m_flashProgrammer);
  m_flashProgrammer = nullptr;
  programmer->Reset();
  return 0;
}

// ---- Statistics and register dumps --------------------------------------------------

namespace {

// A read returning this value ends a dump section or skips a multi-instance block.
constexpr uint32_t kMissingRegister = 0xDEADBEEF;
constexpr uint32_t kHmmBase = 0x10400000;
constexpr int kHmmRegisters = 14;
constexpr uint32_t kMapperSpace = 0x100000;
constexpr uint32_t kRefSeqIndexLength = 0x101C026C;

uint32_t DumpBase(int cluster) { return ((static_cast<uint32_t>(cluster) << 24) & 0xF000000u) | kClusterBase; }

// Configuration tables of the mapper, dumped only on a full dump.
bool IsConfigurationTable(const std::string& block) {
  static const std::set<std::string> tables = {"Qual Score Table", "Insert Score Table", "Ref Seq Index"};
  return tables.count(block) != 0 || block.find("CRC Table") != std::string::npos;
}

}  // namespace

std::string BoardOsprelNwl::DumpStats(std::string kind) {
  static const char kDma[] = "dma";
  const std::size_t n = std::min<std::size_t>(kind.size(), 4);
  // Only kinds of at most three characters matching the start of "dma", such as "dm" or "dma", are
  // accepted. Anything else prints to standard error and returns an empty string.
  if (kind.size() > 3 || kind.compare(0, n, kDma, n) != 0) {
    std::cerr << "Option " << kind << " not supported" << std::endl;
    return "";
  }
  // Three global registers plus three at each of four bases: 15 BAR 0 registers. They are printed
  // as 0x%08x lines joined by newlines, with no trailing newline.
  std::vector<uint32_t> offsets = {0x14, 0x18, 0x1C};
  for (uint32_t base : {0x2014u, 0x2114u, 0x2214u, 0x2314u}) {
    for (uint32_t k = 0; k < 3; ++k) offsets.push_back(base + 4 * k);
  }
  std::string out;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "0x%08x", PciBarRead(offsets[i], 0));
    if (i != 0) out += '\n';
    out += line;
  }
  return out;
}

void BoardOsprelNwl::DebugDumpCommonRegisters(RegDumper& dumper) { DumpBarRegisters(*this, dumper); }

// Each read takes the FPGA lock through PciIndirectRead. The skip address is omitted, and the
// section ends at the first missing-register value.
void BoardOsprelNwl::DumpIndirectSection(RegDumper& dumper, const char* title, uint32_t first, int count,
                                         uint32_t skip) {
  dumper.BeginSection(title);
  for (int i = 0; i < count; ++i) {
    const uint32_t address = first + 4 * static_cast<uint32_t>(i);
    if (address == skip) continue;
    const uint32_t value = PciIndirectRead(address, true);
    if (value == kMissingRegister) break;
    dumper.Register(address, value, "");
  }
}

void BoardOsprelNwl::DebugDumpClusterRegisters(int cluster, RegDumper& dumper) {
  const uint32_t base = DumpBase(cluster);
  // Dumps 64 info registers without base + 0x1C, then 64 debug registers from base + 0x100, where
  // skip 0 never matches.
  DumpIndirectSection(dumper, "Info", base, 64, base + 0x1C);
  DumpIndirectSection(dumper, "Debug", base + 0x100, 64, 0);
  const uint32_t caps = ConfigGetClusterCapabilities(cluster);
  // Uses the converted AFU mask: either mapper bit picks the mapper dump, which wins over the HMM
  // bit 0x10.
  if ((caps & 0x3) != 0) {
    DebugDumpMapperRegisters(cluster, dumper);
  } else if ((caps & 0x10) != 0) {
    DebugDumpHmmRegisters(cluster, dumper);
  }
}

void BoardOsprelNwl::DebugDumpMapperRegisters(int cluster, RegDumper& dumper, const MapperRegister& block) {
  // Configuration tables are dumped only when the dumper asks for everything.
  if (!dumper.m_dumpAll && IsConfigurationTable(block.m_block)) return;
  const uint32_t base = DumpBase(cluster);
  const uint64_t first = block.m_first | kMapperSpace;
  uint64_t last = block.m_last | kMapperSpace;
  // Multi-instance units get the instance number in the title, and are skipped entirely when their
  // first register reads as missing.
  const bool multi = MapperRegisterList::IsMultiInstance(block.m_unit);
  std::string title = block.m_unit + " " + block.m_block;
  if (multi) title += " " + std::to_string(block.m_instance);
  auto read = [&](uint64_t address) {
    return static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(address, false));
  };
  if (block.m_block.find("Ref Seq Index") != std::string::npos) {
    // For the Ref Seq Index block the end comes from the cluster's length register. A length of 3
    // makes last = first + 12, so four registers are read, since the loop includes last.
    const uint32_t n = read(((static_cast<uint32_t>(cluster) << 24) & 0xF000000u) | kRefSeqIndexLength);
    last = first + 4ULL * n;
  }
  if (multi && read(base | first) == kMissingRegister) return;
  dumper.BeginSection(title);
  for (uint64_t a = first; a <= last; a += 4) {
    const uint32_t value = read(base | a);
    if (value == kMissingRegister) break;
    dumper.Register(static_cast<uint32_t>(base | a), value, "");
  }
}

void BoardOsprelNwl::DebugDumpMapperRegisters(int cluster, RegDumper& dumper) {
  // Dumps every block of the shared list in list order.
  for (const MapperRegister& block : MapperRegisterList::Instance().Blocks()) DebugDumpMapperRegisters(cluster, dumper, block);
}

void BoardOsprelNwl::DebugDumpHmmRegisters(int cluster, RegDumper& dumper) {
  // Fourteen consecutive registers from the cluster's HMM base, stopping early at a missing value.
  DumpIndirectSection(dumper, "HMM", ((static_cast<uint32_t>(cluster) << 24) & 0xF000000u) | kHmmBase, kHmmRegisters,
                      0);
}

void BoardOsprelNwl::DebugGetHmmStats(const std::string& file, unsigned& a, unsigned& b) {
  // Uses the cluster table, so the statistics reflect the last hardware-mode detection.
  VintrakDriver::GetHmmStats(file, m_clustersInfo, a, b);
}

void BoardOsprelNwl::DebugGetSmwStats(const std::string& file, unsigned& a, unsigned& b) {
  VintrakDriver::GetSmwStats(file, m_clustersInfo, a, b);
}

void BoardOsprelNwl::DebugDisableVerboseSysLog() { m_regMgr->DebugDisableVerboseSysLog(); }

// ---- Lookups -------------------------------------------------------------------

VardexRegister* BoardOsprelNwl::ConfigGetRegister(const std::string& name) const {
  // Lookup by name is delegated to the IP driver; the list below comes from the global register
  // list.
  return m_ipDriver.GetRegister(name.c_str());
}

std::vector<VardexRegister>* BoardOsprelNwl::ConfigGetRegistersList() const { return VEVA_GetRegistersList(); }

// Returns a new board that the caller owns. The constructor's veva_fail throws for a bad instance
// or mode.
Board* MakeOsprelNwlBoard(int boardIndex, int flags, void* id) { return new BoardOsprelNwl(boardIndex, flags, id); }

// Registers the factory under this board type.
BoardFactory RegisterNwlBoardFamily() { return RegisterBoardFamily(BoardOsprelNwl::kBoardType, &MakeOsprelNwlBoard); }

}  // namespace veva
