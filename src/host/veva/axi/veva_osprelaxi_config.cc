// The AXI board's configuration: reset, the query keys, the image generation
// and the detection of the loaded accelerators.
#include "veva/axi/veva_osprelaxi_board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "infra/linux/memory_info.h"
#include "infra/storage/file_utils.h"
#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/axi/internal/osprelaxi_board_steps.h"
#include "veva/connection/packet_settings.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_packet.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_image_check.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_shmem.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/dma/dma_pool.h"
#include "veva/flash/flash_programmer.h"
#include "veva/internal/console.h"
#include "veva/ipdriver/bar_register.h"
#include "veva/ipdriver/veva_i2c_master.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"

namespace veva {

using namespace osprelaxi_board;

// ======================================== configuration, reset and query keys

void BoardOsprelAxi::SetQueryDefaults() {
  const uint32_t t = GetType();
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  m_queryMap["board-name"] = "Osprel";
  m_queryMap["hw-ip"] = "arch1.5";
  // "ip" receives a copy of "hw-ip" as it stands now; DetectVardexArch2 later rewrites both keys
  // together, so the two only stay equal because each writer sets both.
  m_queryMap["ip"] = m_queryMap["hw-ip"];
  m_queryMap["dna-bitstream"] = getHardwareDnaMapperVersion(t);
  m_queryMap["rna-bitstream"] = getHardwareRnaMapperVersion(t);
  m_queryMap["vc-bitstream"] = getHardwareHmmVersion(t);
  m_queryMap["yib-bitstream"] = getHardwareZipVersion(t);
  m_queryMap["diag-bitstream"] = getHardwareDiagVersion(t);
  m_queryMap["dkpz-bitstream"] = getHardwareKpzVersion(t);
  m_queryMap["board-index"] = std::to_string(GetInstance());
  m_queryMap["boards-count"] = std::to_string(VEVA_GetBoardsCount());
  // DoConfigDetectAfu overwrites this key with the version read from cluster 0, in lower-case hex,
  // and copies it again into "hw-bitstream-version".
  m_queryMap["base-bitstream"] = "00000000";
  m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
  // Asked during construction: this class's answer holds for derived boards.
  m_queryMap["hw-retention-support"] = flag(BoardOsprelAxi::EmbeddedMemorySelfRefreshSupported());
  m_queryMap["hw-memory-support"] = flag(HasFeatureEmbeddedMemory());
  m_queryMap["hw-pr-support"] = flag(HasFeaturePartialReconfig());
  m_queryMap["hw-eeprom-support"] = flag(HasFeatureEEProm());
  m_queryMap["hw-sensor-support"] = flag(HasFeatureSensor());
  m_queryMap["hw-flash-support"] = flag(HasFeatureFlash());
  m_queryMap["hw-blank-support"] = "false";
}

uint32_t BoardOsprelAxi::ConfigGetHwVersion() { return PciBarRead(kRegVersion); }

int BoardOsprelAxi::ConfigGetNumClusters() { return static_cast<int>(PciBarRead(kRegNumClusters)); }

unsigned BoardOsprelAxi::ConfigGetNumStreams() {
  // The register count is capped by how many queue blocks of kQueueStride bytes fit between
  // m_regBlockOffset + kQueueBase and the end of the mapping. For example, a 0x10000-byte mapping,
  // a start of 0xC000 and a stride of 0x1000 fit 4 blocks, so a reported 8 becomes 4. A start at
  // or past the end gives 0.
  const uint32_t reported = PciBarRead(kRegNumStreams);
  // A stream whose queue block lies outside the mapping cannot be served.
  if (m_bar == nullptr) return reported;
  const uint64_t start = m_regBlockOffset + kQueueBase;
  const uint64_t fit = m_barSize <= start ? 0 : (m_barSize - start) / kQueueStride;
  return static_cast<unsigned>(std::min<uint64_t>(reported, fit));
}

int BoardOsprelAxi::GetChipId(std::string& text) {
  uint32_t high = 0;
  uint32_t low = 0;
  (void)ConfigRead(static_cast<unsigned>(m_regBlockOffset + kRegDnaHigh), high, nullptr);
  (void)ConfigRead(static_cast<unsigned>(m_regBlockOffset + kRegDnaLow), low, nullptr);
  // The high word comes first and each word is 8 upper-case hex digits, giving 16 characters. The
  // method returns 1 whatever the reads did.
  text = Hex8Upper(high) + Hex8Upper(low);
  return 1;
}

// Bit 0 of c gates a choice between two bits: when c has bits 0x20 and 0x10 both set, 0x20 wins.
// For example, c = 0x31 gives mask 0x02, not 0x03. The other bits of c and s map one to one. For
// example, c = 0x42 and s = 0x5 give 0x04 | 0x80 | 0x08 | 0x40 = 0xCC.
uint32_t BoardOsprelAxi::ConvertCapabilities(uint32_t c, uint32_t s) {
  uint32_t mask = 0;
  if ((c & 1u) != 0) {
    if ((c & 0x20u) != 0) {
      mask |= 0x02;
    } else if ((c & 0x10u) != 0) {
      mask |= 0x01;
    }
  }
  if ((c & 0x02u) != 0) mask |= 0x04;
  if ((c & 0x08u) != 0) mask |= 0x10;
  if ((c & 0x40u) != 0) mask |= 0x80;
  if ((s & 1u) != 0) mask |= 0x08;
  if ((s & 2u) != 0) mask |= 0x20;
  if ((s & 4u) != 0) mask |= 0x40;
  return mask;
}

bool BoardOsprelAxi::GetArch2StreamInfo(unsigned stream, unsigned& cluster, unsigned& engine) {
  if (stream >= m_streamsInfo.size()) return false;
  const uint32_t route = DirectRead(QueueReg(stream, kQueueRoute));
  // A route at or above kRouteLimit leaves cluster and engine as the caller passed them, but the
  // method still returns true. Only a stream index outside m_streamsInfo gives false.
  if (route < kRouteLimit) {
    cluster = route >> 4;
    engine = route & 15;
  }
  return true;
}

void BoardOsprelAxi::ConfigEnableHardware() {
  LogInfo(gen_string_("Enabling hardware - writing 0x", "FFFFFFFF", " to 0x", "8160"));
  PciBarWrite(kRegSoftReset, 0xFFFFFFFFu);
  // Writes the digest last given to ConfigSetReferenceDigest back to the card after the soft-reset
  // register is written.
  if (EmbeddedMemorySelfRefreshSupported()) ConfigSetReferenceDigest(m_referenceDigest);
}

void BoardOsprelAxi::ConfigReset(unsigned level) { DoConfigReset(level); }

void BoardOsprelAxi::DoConfigReset(unsigned level) {
  // Levels 0 and 1 do nothing. The lock, the signal mask and the connection are all held until the
  // method returns.
  if (level < 2) return;
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  SignalMask signals;
  ConnectScope connection(*this);
  // ConfigDisableAllStreams yields the mask of streams that were open. In reset mode every queue
  // is flushed; otherwise only those streams are flushed, and the method returns before the reset
  // pulse.
  const uint32_t open = static_cast<uint32_t>(ConfigDisableAllStreams());
  FlushAllHwQueues(m_resetMode ? 0xFFFFFFFFu : open, "reset");
  if (!m_resetMode) {
    LogInfo("AXI: engine reset skipped because not a vardex_reset call");
    return;
  }
  LogInfo("AXI: engine reset start");
  // The reset pulse drives the soft-reset register to 0, then back to all ones through
  // ConfigEnableHardware, which also restores the memory digest. The indirect control register is
  // set only after that, with a settle sleep between each step.
  PciBarWrite(kRegSoftReset, 0);
  Sleep(kResetPulseUs);
  ConfigEnableHardware();
  Sleep(kResetPulseUs);
  PciBarWrite(kRegIndirectControl, 1);
  LogInfo("AXI: engine reset done");
  Sleep(kResetPulseUs);
}

void BoardOsprelAxi::ConfigSetReferenceDigest(unsigned digest) {
  // The value is kept so that ConfigEnableHardware can rewrite it after a reset.
  m_referenceDigest = digest;
  PciBarWrite(kRegMemoryDigest, digest);
}

void BoardOsprelAxi::ConfigSetCrc32cDigest(unsigned digest) {
  // Without a memory connection there is no stream to target, so nothing is written.
  if (m_memConn == nullptr) return;
  const unsigned s = static_cast<unsigned>(m_memConn->StreamId());
  if (!IsNewImage()) {
    PciBarWrite(QueueReg(s, kQueueCrc32c), digest);
    return;
  }
  if (s >= m_streamsInfo.size()) return;
  // On new images the digest goes to the engine the stream is routed to. The route packs the
  // cluster above bit 4 and the engine in the low 4 bits, so 0x23 means cluster 2, engine 3. An
  // out-of-limit route falls back to cluster 0, engine 0.
  const uint32_t route = DirectRead(QueueReg(s, kQueueRoute));
  const uint32_t cluster = route < kRouteLimit ? route >> 4 : 0;
  const uint32_t engine = route < kRouteLimit ? route & 15 : 0;
  PciIndirectWrite(kEngineRegisterBase | cluster << 24 | engine << 20 | 0xFF000 | kEngineCrc32c, digest, true);
}

void BoardOsprelAxi::MaskAlarm(uint32_t mask) {
  // Masked bits accumulate: existing mask bits are kept and the new ones are ORed in. The same
  // bits are then written to the status register.
  const uint32_t current = PciBarRead(kRegChipStatusMask);
  PciBarWrite(kRegChipStatusMask, current | mask);
  PciBarWrite(kRegChipStatus, mask);
}

void BoardOsprelAxi::ConfigPhase1(const PacketSettings& settings) {
  // On old images, bit 0x10 is always set in the enable word, next to one bit per configured
  // stream.
  uint32_t enable = IsNewImage() ? 0 : 0x10;
  uint32_t allocation = 0;
  for (const auto& entry : settings.Streams()) {
    const int stream = entry.stream;
    const auto* s = settings.FindSettings(stream, true);
    enable |= 1u << (static_cast<unsigned>(stream) & 31);
    // Each stream's S2C packet count takes the byte at 8 × stream, modulo 32. For example, streams
    // 0 and 2 with 4 and 8 packets give allocation 0x00080004 and, on an old image, enable 0x15.
    // Stream 4 would land back on byte 0.
    allocation |= static_cast<uint32_t>(s->s2cNumPackets) << ((8 * static_cast<unsigned>(stream)) % 32);
  }
  PciBarWrite(kRegS2CPacketSize, settings.m_s2cPacketSize);
  PciBarWrite(kRegS2CAllocation, allocation);
  // New images take the size and allocation but get no stream-enable write.
  if (IsNewImage()) return;
  LogInfo(gen_string_("Enabling streaming - setting register 0x", "8110", " to 0x", std::hex, std::uppercase, enable));
  PciBarWrite(kRegStreamEnable, enable);
}

void BoardOsprelAxi::SetS2CPacketSize(uint32_t bytes) { PciBarWrite(kRegS2CPacketSize, bytes); }

void BoardOsprelAxi::SetS2CPacketAllocation(uint32_t value) { PciBarWrite(kRegS2CAllocation, value); }

void BoardOsprelAxi::SetC2SPacketSize(unsigned stream, uint32_t bytes) {
  // Only stream ids 0 to 3 are valid here; larger ids are reported through veva_fail.
  if (stream > 3) veva_fail(Site::kOaxC2SPacketSize, "0", " -- ", "Invalid StreamID ", stream);
  static const uint32_t kRegs[] = {kRegC2SPacketSize0, kRegC2SPacketSize1, kRegC2SPacketSize1 + 4,
                                   kRegC2SPacketSize1 + 8};
  PciBarWrite(kRegs[stream], bytes);
}

void BoardOsprelAxi::SetC2SNumDescriptors(unsigned stream, uint32_t count) {
  if (stream > 3) veva_fail(Site::kOaxC2SNumDescriptors, "0", " -- ", "Invalid StreamID ", stream);
  // The descriptor-count registers are 4 bytes apart, indexed by stream.
  PciBarWrite(kRegC2SDescriptors0 + 4 * stream, count);
}

// ============================== image generation and accelerator detection

uint32_t BoardOsprelAxi::MAKE_ENGINEID(unsigned c, unsigned e) {
  VEVA_CHECK(Site::kOaxClusterId, c < MAX_CLUSTERS_PER_BOARD, "Cluster ID ", c, " too large");
  VEVA_CHECK(Site::kOaxEngineId, e < MAX_ENGINES_PER_BOARD, "Engine ID ", e, " too large");
  // The cluster takes the bits above 4 and the engine the low 4, so c = 2, e = 5 gives 0x25.
  // FindEnginesForAfuMask builds ids the same way.
  return c << 4 | e;
}

int BoardOsprelAxi::EngineAfu(uint32_t type, uint32_t subType) {
  // Types at or above AFUS_COUNT_MAX give -1, which EngineMask turns into an empty AFU bit.
  if (type >= static_cast<uint32_t>(AFUS_COUNT_MAX)) return -1;
  // Type 0 is a mapper engine; its sub-type tells RNA from DNA.
  if (type == 0) return subType == 3 || subType == 4 ? kAfuRnaMapper : kAfuDnaMapper;
  return ENGINE2AFUID(type, kBoardOsprelAxi);
}

BoardOsprelAxi::EngineInfo BoardOsprelAxi::ReadEngine(unsigned cluster, unsigned engine) {
  const uint32_t base = EngineBase(cluster, engine);
  EngineInfo info{};
  info.subType = PciIndirectRead(base + kEngineSubType, true);
  info.type = PciIndirectRead(base + kEngineType, true);
  info.caps = PciIndirectRead(base + kEngineCaps, true);
  return info;
}

uint32_t BoardOsprelAxi::EngineMask(const EngineInfo& info) {
  const int afu = EngineAfu(info.type, info.subType);
  // The AFU bit and the memory bit are independent, so an engine can contribute both. Bit 0 of
  // caps adds kAfuMemory.
  uint32_t mask = afu >= 0 ? 1u << afu : 0;
  if ((info.caps & 1u) != 0) mask |= 1u << kAfuMemory;
  return mask;
}

uint32_t BoardOsprelAxi::ClusterEngineCount(unsigned cluster) {
  const uint32_t k = PciIndirectRead(ClusterBase(cluster) + kEngineCount, true);
  // A cluster that reads back kAbsent counts as having 0 engines, so the engine loops skip it.
  return k == kAbsent ? 0 : k;
}

int BoardOsprelAxi::GenerationFromVersion(const std::string& v) {
  return GenerationFromVersionText(
      v, [this] { return PciIndirectRead(kEngineRegisterBase | kEngineCount, true) == kAbsent; },
      Site::kOaxVersionFormat);
}

int BoardOsprelAxi::GenerationFromVersionText(const std::string& v, const std::function<bool()>& clusterZeroAbsent,
                                              Site site) {
  // The text must be hex digits, a dot, digits, a dot, digits, with anything after. Anything else
  // is reported through veva_fail.
  static const std::regex kFormat("([0-9A-Fa-f]+)\\.([[:digit:]]+)\\.([[:digit:]]+).*", std::regex::ECMAScript);
  std::smatch m;
  if (!std::regex_match(v, m, kFormat)) {
    veva_fail(site, "Format of version string '", v, " not recognized (needed for ARCH2 runtime detection)");
  }
  const std::string middle = m[2].str();
  // A middle field starting with "02" on a card whose cluster 0 reads kAbsent is generation 11.
  // Otherwise the generation is the middle field without its first character. For example,
  // "1A.012.7" gives 12, and "3.02.0" with cluster 0 present gives 2.
  if (middle.rfind("02", 0) == 0 && clusterZeroAbsent()) return 11;
  return std::stoi(middle.substr(1));
}

std::string BoardOsprelAxi::HardwareVersionText() const { return getHardwareVersion(GetType()); }

uint32_t BoardOsprelAxi::ImageForAfuMask(uint32_t loaded) {
  // Tests run in priority order and the first match wins. For example, 0x3 gives 1 because bit 0x1
  // is tested first. Exactly 0x108 gives 5, while 0x8108 gives 6. A mask matching no test gives
  // image 4.
  if ((loaded & 0x1u) != 0) return 1;
  if ((loaded & 0x2u) != 0) return 2;
  if ((loaded & 0x90u) != 0) return 3;
  if (loaded == 0x108u) return 5;
  if ((loaded & 0x8000u) != 0) return 6;
  return 4;
}

void BoardOsprelAxi::DetectVardexArch2() {
  m_archVersion = GenerationFromVersion(HardwareVersionText());
  m_queryMap["hw-ip"] = std::to_string(m_archVersion);
  m_queryMap["ip"] = m_queryMap["hw-ip"];
  // Unlike the qualified call in SetQueryDefaults, this call is unqualified.
  m_queryMap["hw-retention-support"] = EmbeddedMemorySelfRefreshSupported() ? "true" : "false";
}

void BoardOsprelAxi::DoConfigDetectAfu(int route) {
  std::lock_guard<std::recursive_mutex> board(m_connectionLock);
  // The connection lock is held for the whole detection. Detection is refused while an AFU is in
  // use, because the cluster and stream tables are rebuilt.
  VEVA_CHECK(Site::kOaxAfuInUse, m_afuInUse == 0, "AFU detection requested while AFU in use");
  m_queryMap["boards-count"] = std::to_string(VEVA_GetBoardsCount());
  DetectVardexArch2();
  if (m_mode == kModeHardware) {
    m_afuMask = 0;
    ConnectScope connection(*this);
    const int n = m_ipDriver.GetNumClusters();
    // The descriptors are replaced with zeroed ones, so the |= and += below start from 0. If the
    // driver reports no clusters, the previous table is kept.
    if (n > 0) m_clustersInfo.assign(static_cast<size_t>(n), IpDriver::cluster_desc_t{});
    for (int c = 0; c < n; ++c) {
      const uint32_t base = ClusterBase(static_cast<unsigned>(c));
      auto& desc = m_clustersInfo[static_cast<size_t>(c)];
      if (!IsNewImage()) {
        desc.capabilities = m_ipDriver.GetClusterCapabilities(c, true);
        desc.version = PciIndirectRead(base + kClusterVersion, true);
        desc.word2 = PciIndirectRead(base + kClusterVersion2, true);
        desc.numengines = PciIndirectRead(base + kClusterEngines, true);
        if (c == 0) m_queryMap["base-bitstream"] = Hex8Lower(desc.version);
      } else {
        const uint32_t k = ClusterEngineCount(static_cast<unsigned>(c));
        for (uint32_t e = 0; e < k; ++e) {
          const uint32_t eb = EngineBase(static_cast<unsigned>(c), e);
          EngineInfo info{};
          info.subType = PciIndirectRead(eb + kEngineSubType, true);
          info.type = PciIndirectRead(eb + kEngineType, true);
          info.caps = PciIndirectRead(eb + kEngineCaps, true);
          const uint32_t version2 = PciIndirectRead(eb + kEngineVersion2, true);
          const uint32_t version = PciIndirectRead(eb + kEngineVersion, true);
          const uint32_t count = PciIndirectRead(eb + kEngineCount, true);
          if (c == 0 && e == 0) m_queryMap["base-bitstream"] = Hex8Lower(version);
          const int64_t type = info.type;
          VEVA_CHECK(Site::kOaxEngineTypeDetect, type < AFUS_COUNT_MAX, "Engine type ", type, " not supported");
          const uint32_t mask = EngineMask(info);
          desc.capabilities |= mask;
          desc.numengines += count;
          desc.word2 = version2;
          desc.engine_afus.push_back(mask);
          desc.engine_versions.push_back(version);
        }
      }
      m_afuMask |= desc.capabilities;
    }
    m_currentImage = ImageForAfuMask(m_afuMask);
  } else {
    // Outside hardware mode, no registers are read; a fixed AFU mask and image 1 are used.
    m_afuMask = 0x107;
    m_currentImage = 1;
  }
  if (IsNewImage()) {
    ConnectScope connection(*this);
    // A negative route asks for stream detection; any other value routes streams explicitly.
    if (route < 0) {
      ConfigDetectStreams();
    } else {
      ConfigRouteStreams(route);
    }
  } else {
    const unsigned num_streams = ConfigGetNumStreams();
    m_streamsInfo.clear();
    // Old images must report at least 4 streams. Exactly 4 get a fixed mask each; more get one
    // mask for stream 0 and another for all the rest.
    VEVA_CHECK(Site::kOaxClassicStreams, num_streams >= 4);
    m_streamsInfo.assign(num_streams, IpDriver::stream_desc_t{});
    if (num_streams == 4) {
      const uint32_t masks[] = {0x10C, 0x6C, 0x6C, 0x4C};
      for (unsigned i = 0; i < 4; ++i) m_streamsInfo[i].afumask = masks[i];
    } else {
      m_streamsInfo[0].afumask = 0x104;
      for (unsigned i = 1; i < num_streams; ++i) m_streamsInfo[i].afumask = 0x68;
    }
    // Bits 0x13 of the detected mask join the first stream and bit 0x80 joins the last. Every
    // stream mask is then ORed back into m_afuMask.
    m_streamsInfo.front().afumask |= m_afuMask & 0x13u;
    m_streamsInfo.back().afumask |= m_afuMask & 0x80u;
    for (auto& entry : m_streamsInfo) {
      m_afuMask |= entry.afumask;
      entry.regaddr = 0;
    }
    SyncStreamTable();
  }
  m_smwClusterMask = GetClusterMaskForAfuList(1 << kAfuSmw);
  m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
  std::string clusters;
  // The query strings hold one AFU list per cluster, or per stream, joined by ';'. For example, 3
  // clusters give "a;b;c". An index beyond the descriptor table contributes an empty entry.
  for (int c = 0; c < m_ipDriver.GetNumClusters(); ++c) {
    if (c > 0) clusters += ";";
    if (static_cast<size_t>(c) < m_clustersInfo.size()) {
      clusters += VEVA_AfuMaskToString(m_clustersInfo[static_cast<size_t>(c)].capabilities, false);
    }
  }
  m_queryMap["hw-clusters"] = clusters;
  std::string streams;
  // ConfigGetNumStreams is evaluated on every pass, so it reads the stream register each time.
  for (unsigned s = 0; s < ConfigGetNumStreams(); ++s) {
    if (s > 0) streams += ";";
    if (s < m_streamsInfo.size()) streams += VEVA_AfuMaskToString(m_streamsInfo[s].afumask, false);
  }
  m_queryMap["hw-streams"] = streams;
}

int BoardOsprelAxi::ConfigDetectAfu(int route) {
  // The FPGA lock is taken before DoConfigDetectAfu takes the connection lock. The method always
  // returns 0.
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  DoConfigDetectAfu(route);
  return 0;
}

uint32_t BoardOsprelAxi::ConfigGetClusterCapabilities(int clusterid) {
  // An empty cluster table triggers a full detection with stream detection, not routing.
  if (m_clustersInfo.empty()) (void)ConfigDetectAfu(-1);
  VEVA_CHECK(Site::kOaxClusterCaps, static_cast<uint32_t>(clusterid) < m_clustersInfo.size());
  uint32_t mask = m_clustersInfo[static_cast<size_t>(clusterid)].capabilities;
  // On old images the cluster index also selects a stream, and that stream's AFU mask is merged
  // into the result.
  if (!IsNewImage() && static_cast<size_t>(clusterid) < m_streamsInfo.size()) {
    mask |= m_streamsInfo[static_cast<size_t>(clusterid)].afumask;
  }
  return mask;
}

uint32_t BoardOsprelAxi::ConfigGetEngineVersion(int afu) {
  if (IsNewImage()) {
    // kAfuDiag is searched with mask 0x8 rather than its own bit. The first engine id that splits
    // gives the version, and 0 means no engine matched.
    const uint32_t mask = afu == kAfuDiag ? 0x8u : 1u << (static_cast<unsigned>(afu) & 31);
    for (const unsigned id : FindEnginesForAfuMask(mask, 0)) {
      unsigned c = 0;
      unsigned e = 0;
      if (SPLIT_ENGINEID(id, c, e)) return PciIndirectRead(EngineBase(c, e) + kEngineVersion, true);
    }
    return 0;
  }
  const int n = ConfigGetNumClusters();
  // With no clusters reported, or no cluster advertising the AFU, the version comes from the base
  // cluster-version register.
  if (n == 0) return PciIndirectRead(kEngineRegisterBase | kClusterVersion, true);
  if (afu > 15) {
    (void)m_ipDriver.GetClusterCapabilities(0, true);
    return PciIndirectRead(ClusterBase(0) + kClusterVersion, true);
  }
  for (int c = 0; c < n; ++c) {
    if ((m_ipDriver.GetClusterCapabilities(c, true) & (1u << afu)) != 0) {
      return PciIndirectRead(ClusterBase(static_cast<unsigned>(c)) + kClusterVersion, true);
    }
  }
  return PciIndirectRead(kEngineRegisterBase | kClusterVersion, true);
}

int BoardOsprelAxi::ConfigGetClusterNumEngines(int id) {
  // On new images id is used as an AFU mask and the result is the number of matching engines. On
  // old images it is a cluster index into m_clustersInfo.
  if (IsNewImage()) return static_cast<int>(FindEnginesForAfuMask(static_cast<uint32_t>(id), 0).size());
  VEVA_CHECK(Site::kOaxClusterEngines, static_cast<uint32_t>(id) < m_clustersInfo.size());
  return static_cast<int>(m_clustersInfo[static_cast<size_t>(id)].numengines);
}

void BoardOsprelAxi::WriteEngineWords(uint32_t afuMask, uint32_t reg, uint32_t value) {
  for (const unsigned id : FindEnginesForAfuMask(afuMask, 0)) {
    unsigned c = 0;
    unsigned e = 0;
    // Ids that SPLIT_ENGINEID rejects are skipped without writing.
    if (SPLIT_ENGINEID(id, c, e)) PciIndirectWrite(EngineBase(c, e) + reg, value, true);
  }
}

void BoardOsprelAxi::ConfigEnableClusters(int clusters) {
  // The enable word has the low `clusters` bits set, so 3 gives 0x7.
  uint32_t enable = (1u << (static_cast<unsigned>(clusters) % 32)) - 1;
  if (IsNewImage()) {
    // On new images the word goes to every engine matching mask 0x3 instead of a single cluster
    // register.
    WriteEngineWords(0x3, kEngineEnable, enable);
    return;
  }
  const unsigned mappers = GetClusterMaskForAfuList(0x3);
  // The mask is limited to clusters holding AFUs of mask 0x3 when there are any; if none do, the
  // plain mask is written.
  if (mappers != 0) enable &= mappers;
  PciBarWrite(kRegClusterEnable, enable);
}

VardexRegister* BoardOsprelAxi::ConfigGetRegister(const std::string& name) const {
  return m_ipDriver.GetRegister(name.c_str());
}

std::vector<unsigned> BoardOsprelAxi::FindEnginesForAfuMask(uint32_t afuMask, uint32_t firstCluster) const {
  // Looking engines up reads the card; the board's own state is not changed.
  auto* self = const_cast<BoardOsprelAxi*>(this);
  std::vector<unsigned> ids;
  const int n = m_ipDriver.GetNumClusters();
  // The scan starts at firstCluster and visits clusters in order, and engines in index order
  // within each, so ids come out ascending.
  for (int ci = static_cast<int>(firstCluster); ci < n; ++ci) {
    const unsigned c = static_cast<unsigned>(ci);
    const uint32_t k = self->ClusterEngineCount(c);
    if (k == 0) continue;
    VEVA_CHECK(Site::kOaxClusterId, c < MAX_CLUSTERS_PER_BOARD, "Cluster ID ", c, " too large");
    for (uint32_t e = 0; e < k; ++e) {
      VEVA_CHECK(Site::kOaxEngineId, e < MAX_ENGINES_PER_BOARD, "Engine ID ", e, " too large");
      const EngineInfo info = self->ReadEngine(c, e);
      // Engines of unsupported type are skipped rather than reported.
      if (info.type >= static_cast<uint32_t>(AFUS_COUNT_MAX)) continue;
      const int afu = EngineAfu(info.type, info.subType);
      const bool byAfu = afu >= 0 && (afuMask & (1u << afu)) != 0;
      // An engine matches if its AFU bit is in afuMask, or if afuMask asks for kAfuMemory and the
      // engine's caps bit 0 is set.
      const bool byMemory = (afuMask & (1u << kAfuMemory)) != 0 && (info.caps & 1u) != 0;
      if (byAfu || byMemory) ids.push_back(c << 4 | e);
    }
  }
  return ids;
}

}  // namespace veva
