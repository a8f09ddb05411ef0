// The runtime-driven board's accelerator detection, stream routing and
// attach.
#include "veva/xrt/veva_xrt_board.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "infra/debug/process_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/axi/veva_card_memory.h"
#include "veva/axi/veva_osprelaxi_board.h"
#include "veva/connection/packet_settings.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_memory.h"
#include "veva/connection/veva_packet.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_image_check.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/dma/dma_pool.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/xrt/internal/xrt_board_steps.h"

namespace veva {

using namespace xrt_board;

// ============================================================ detection and routing

void BoardXrt::SetStreamRoute(unsigned stream, uint32_t engineId) {
  // Writes the engine id a stream's queue is bound to; RouteEntry records the same binding on the
  // host side.
  PciBarWrite(kQueueBase + kQueueStride * stream + kQueueRoute, engineId);
}

BoardXrt::EngineRegs BoardXrt::ReadEngine(uint32_t cluster, uint32_t engine) {
  const uint32_t base = EngineBase(cluster, engine);
  EngineRegs r{};
  r.variant = PciIndirectRead(base | kEngineVariant, true);
  r.type = PciIndirectRead(base | kEngineType, true);
  r.capability = PciIndirectRead(base | kEngineCapability, true);
  return r;
}

void BoardXrt::CheckEngineType(uint32_t type) {
  // The name is the check text of the failure.
  constexpr uint32_t AFUS_COUNT_MAX = static_cast<uint32_t>(veva::AFUS_COUNT_MAX);
  VEVA_CHECK(Site::kXrtEngineType, type < AFUS_COUNT_MAX, "Engine type ", type, " not supported");
}

// Reports whether an engine can take a stream. An engine already bound to a stream is refused
// before any card read, an unknown type fails, and capability bit 1 marks an attachable engine.
bool BoardXrt::FreeRoutableEngine(uint32_t id, EngineRegs& r) {
  if (m_engineStreams.count(id) != 0) return false;
  r = ReadEngine(id >> 4, id & 15);
  CheckEngineType(r.type);
  return (r.capability & 2u) != 0;
}

uint32_t BoardXrt::ClusterEngineCount(uint32_t cluster) {
  return PciIndirectRead(EngineBase(cluster, 0) | kEngineCount, true);
}

void BoardXrt::RouteEntry(unsigned stream, uint32_t cluster, uint32_t engine, uint32_t afuMask) {
  IpDriver::stream_desc_t& entry = m_streamsInfo[stream];
  entry.afumask = afuMask;
  // regaddr points at the engine's type register.
  entry.regaddr = EngineBase(cluster, engine) | kEngineType;
  entry.cluster = static_cast<uint16_t>(cluster);
  entry.engine = static_cast<uint16_t>(engine);
  entry.index = stream;
  // The reverse map from engine id to stream is what FreeRoutableEngine and RouteStreamToEngine
  // check to refuse a second binding.
  m_engineStreams[MAKE_ENGINEID(cluster, engine)] = stream;
}

namespace {
// An unrouted descriptor has both ids set to kNotRouted, an index of all ones and an empty AFU
// mask. RouteOneStream treats that empty mask as a free stream.
IpDriver::stream_desc_t Unrouted() {
  IpDriver::stream_desc_t d{};
  d.cluster = IpDriver::kNotRouted;
  d.engine = IpDriver::kNotRouted;
  d.index = 0xFFFFFFFFu;
  return d;
}
}  // namespace

void BoardXrt::DetectVardexArch2() {
  // The generation comes from the hardware version text. The probe passed along reports whether
  // the engine window's count register reads absent.
  m_archVersion = BoardOsprelAxi::GenerationFromVersionText(getHardwareVersion(GetType()), [this] {
    return PciIndirectRead(kEngineWindow | kEngineCount, true) == kAbsent;
  }, Site::kXrtVersionFormat);
  m_queryMap["hw-ip"] = std::to_string(m_archVersion);
  // "ip" mirrors "hw-ip".
  m_queryMap["ip"] = m_queryMap["hw-ip"];
  m_queryMap["hw-retention-support"] = EmbeddedMemorySelfRefreshSupported() ? "true" : "false";
}

int BoardXrt::ConfigDetectAfu(int afu) {
  const auto lock = LockBoard(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  // Detection rewrites the stream and cluster tables, so it refuses to run while an AFU is in use.
  VEVA_CHECK(Site::kXrtAfuInUse, m_afuInUse == 0, "AFU detection requested while AFU in use");
  m_queryMap["boards-count"] = std::to_string(VEVA_GetBoardsCount());
  DetectVardexArch2();
  m_afuMask = 0;
  Connect();
  const int n = m_vintrakDriver.GetNumClusters();
  if (n > 0) {
    m_clustersInfo.assign(static_cast<size_t>(n), IpDriver::cluster_desc_t{});
    for (uint32_t c = 0; c < static_cast<uint32_t>(n); ++c) {
      IpDriver::cluster_desc_t& desc = m_clustersInfo[c];
      const uint32_t count = ClusterEngineCount(c);
      if (count != kAbsent && count != 0) {
        for (uint32_t e = 0; e != count; ++e) {
          const uint32_t base = EngineBase(c, e);
          const EngineRegs r = ReadEngine(c, e);
          const uint32_t word = PciIndirectRead(base | kEngineWord, true);
          const uint32_t version = PciIndirectRead(base | kEngineVersion, true);
          const uint32_t engines = PciIndirectRead(base | kEngineCount, true);
          // The first engine of cluster 0 supplies the base bitstream version, written as eight
          // hex digits.
          if (c == 0 && e == 0) {
            char text[9];
            std::snprintf(text, sizeof text, "%08x", version);
            m_queryMap["base-bitstream"] = text;
          }
          CheckEngineType(r.type);
          const int a = BoardOsprelAxi::EngineAfu(r.type, r.variant);
          // Each engine contributes its own AFU bit, plus the memory bit when capability bit 0 is
          // set. The cluster's capabilities are the union over its engines.
          uint32_t bits = a >= 0 ? 1u << a : 0;
          if ((r.capability & 1u) != 0) bits |= 1u << kAfuMemory;
          desc.capabilities |= bits;
          // word2 keeps the value from the cluster's last engine. numengines adds the count
          // register as read in every engine's block.
          desc.word2 = word;
          desc.numengines += engines;
          desc.engine_afus.push_back(bits);
          desc.engine_versions.push_back(version);
        }
      }
      m_afuMask |= desc.capabilities;
    }
  }
  Disconnect();
  // The image chosen from the union of all clusters' AFUs picks the routing plan used below.
  m_currentImage = BoardOsprelAxi::ImageForAfuMask(m_afuMask);
  Connect();
  // A negative afu reads the routes already in the card. Any other value clears the routes and
  // routes again for that afu.
  if (afu < 0) {
    ConfigDetectStreams();
  } else {
    ConfigRouteStreams(afu);
  }
  Disconnect();
  m_smwClusterMask = GetClusterMaskForAfuList(static_cast<int>(kSmwEngines));
  m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
  std::string clusters, streams;
  // The query strings list one AFU mask per cluster and one per stream, separated by ';'. A
  // cluster with no descriptor leaves an empty field.
  for (int c = 0; c < m_vintrakDriver.GetNumClusters(); ++c) {
    if (c > 0) clusters += ";";
    if (static_cast<size_t>(c) < m_clustersInfo.size()) {
      clusters += VEVA_AfuMaskToString(m_clustersInfo[static_cast<size_t>(c)].capabilities, false);
    }
  }
  const unsigned numStreams = AddressableStreams();
  for (unsigned s = 0; s < numStreams; ++s) {
    if (s > 0) streams += ";";
    if (s < m_streamsInfo.size()) streams += VEVA_AfuMaskToString(m_streamsInfo[s].afumask, false);
  }
  m_queryMap["hw-clusters"] = clusters;
  m_queryMap["hw-streams"] = streams;
  return 0;
}

void BoardXrt::ConfigDetectStreams() {
  const unsigned n = AddressableStreams();
  // Every entry starts unrouted, and no route register is written. Only streams whose hardware
  // route names an engine of known type are filled in.
  m_streamsInfo.assign(n, Unrouted());
  for (unsigned s = 0; s < n; ++s) {
    const uint32_t id = StreamRoute(s);
    unsigned cluster = 0, engine = 0;
    if (!SPLIT_ENGINEID(id, cluster, engine)) continue;
    const EngineRegs r = ReadEngine(cluster, engine);
    if (r.type >= static_cast<uint32_t>(AFUS_COUNT_MAX)) continue;
    const int a = BoardOsprelAxi::EngineAfu(r.type, r.variant);
    uint32_t bits = a >= 0 ? 1u << a : 0;
    if ((r.capability & 1u) != 0) bits |= 1u << kAfuMemory;
    // The bits are ORed onto the entry's mask, which is zero for a freshly reset entry.
    RouteEntry(s, cluster, engine, m_streamsInfo[s].afumask | bits);
  }
}

unsigned BoardXrt::AddressableStreams() {
  // A stream past the sixteen queue blocks has no route register or queue of
  // its own, and a vstream id holds four bits of stream.
  return std::min(ConfigGetNumStreams(), kMaxStreams);
}

void BoardXrt::RouteClear() {
  // Both the card's routes and the host tables are reset. Routing afterwards starts from stream 0
  // with nothing bound.
  const unsigned n = AddressableStreams();
  m_streamsInfo.assign(n, Unrouted());
  for (unsigned s = 0; s < n; ++s) SetStreamRoute(s, kNotRoutedWord);
  m_engineStreams.clear();
  m_afuMask = 0;
}

// Each plan entry is an AFU mask whose streams are routed in order. The plan depends on the
// detected image and, for some images, on the requested afu. Unknown images route the requested
// afu alone, or a fixed mask when afu is negative.
std::vector<uint32_t> BoardXrt::RoutingPlan(uint32_t image, int afu) {
  switch (image) {
    case 1:
      return afu == kAfuMemory ? std::vector<uint32_t>{0x100, 0x60} : std::vector<uint32_t>{0x1, 0x60};
    case 2:
      return afu == kAfuMemory ? std::vector<uint32_t>{0x100, 0x60} : std::vector<uint32_t>{0x2, 0x60};
    case 3:
      return {0x10, 0x100, 0x80, 0x2000, 0x40, 0x820};
    case 4:
      if (afu == 6) return {0x40, 0x20};
      if (afu == 5) return {0x20, 0x40};
      return {0x60};
    case 5:
      return {0x100, 0x8};
    case 6:
      return {0x100, 0x8000, 0x20, 0x40};
    default:
      if (afu < 0) return {0x60};
      // afu & 31 keeps the shift inside the word.
      return {1u << static_cast<unsigned>(afu & 31)};
  }
}

void BoardXrt::ConfigRouteStreams(int afu) {
  // The plan is fetched before the clear. nextStream is shared across entries, so each mask takes
  // the streams that follow the previous mask's.
  const std::vector<uint32_t> plan = RoutingPlan(m_currentImage, afu);
  RouteClear();
  uint32_t used = 0;
  uint32_t next = 0;
  for (uint32_t m : plan) {
    // An AFU bit that appears in two entries of one plan fails, naming the repeated AFUs.
    if ((m & used) != 0) {
      veva_fail(Site::kXrtRouteOverlap, "AFUs specified multiple times for streams routing: ",
                VEVA_AfuMaskToString(m & used, false));
    }
    ConfigRouteStreamsForMask(m, next);
    used |= m;
  }
}

void BoardXrt::ConfigRouteStreamsForMask(uint32_t afuMask, uint32_t& nextStream) {
  // Nothing happens for an empty mask, when every stream is already taken, or when there are no
  // clusters.
  if (afuMask == 0 || nextStream >= m_streamsInfo.size() || m_vintrakDriver.GetNumClusters() == 0) return;
  const int n = m_vintrakDriver.GetNumClusters();
  for (uint32_t c = 0; c < static_cast<uint32_t>(n); ++c) {
    const uint32_t count = ClusterEngineCount(c);
    if (count == kAbsent || count == 0) continue;
    for (uint32_t e = 0; e != count; ++e) {
      const uint32_t id = MAKE_ENGINEID(c, e);
      EngineRegs r{};
      if (!FreeRoutableEngine(id, r)) continue;
      int a = BoardOsprelAxi::EngineAfu(r.type, r.variant);
      // A memory-capable engine is routed as memory whenever the mask asks for memory, whatever
      // its own AFU.
      if ((r.capability & 1u) != 0 && (afuMask & (1u << kAfuMemory)) != 0) a = kAfuMemory;
      if (a < 0 || (afuMask & (1u << a)) == 0) continue;
      const uint32_t s = nextStream;
      // Once the streams run out, the remaining matching engines stay unrouted.
      if (s >= m_streamsInfo.size()) continue;
      const uint32_t old = StreamRoute(s);
      // A stream the card already routes is overwritten, after a warning that names its old engine
      // id.
      if (old != kNotRoutedWord) std::printf("WARNING: stream %d connected to engine %04x\n", s, old);
      SetStreamRoute(s, id);
      RouteEntry(s, c, e, 1u << a);
      nextStream = s + 1;
      // Both the cluster's capabilities and the board mask gain the routed AFU.
      if (c < m_clustersInfo.size()) m_clustersInfo[c].capabilities |= 1u << a;
      m_afuMask |= 1u << a;
    }
  }
  std::fflush(stdout);
}

int BoardXrt::RouteOneStream(int afu) {
  const int n = m_vintrakDriver.GetNumClusters();
  if (n == 0) return -1;
  for (uint32_t c = 0; c < static_cast<uint32_t>(n); ++c) {
    const uint32_t count = ClusterEngineCount(c);
    // A cluster with a count of 0 is passed over by the inner loop.
    if (count == kAbsent) continue;
    for (uint32_t e = 0; e != count; ++e) {
      const uint32_t id = MAKE_ENGINEID(c, e);
      EngineRegs r{};
      if (!FreeRoutableEngine(id, r)) continue;
      // An engine serves afu through its own type and variant, or through capability bit 0 when
      // afu is the memory AFU.
      const bool serves = BoardOsprelAxi::EngineAfu(r.type, r.variant) == afu ||
                          (afu == kAfuMemory && (r.capability & 1u) != 0);
      if (!serves) continue;
      unsigned s = 0;
      while (s < m_streamsInfo.size() && m_streamsInfo[s].afumask != 0) ++s;
      if (s == m_streamsInfo.size()) continue;
      SetStreamRoute(s, id);
      RouteEntry(s, c, e, m_streamsInfo[s].afumask | 1u << afu);
      m_afuMask |= 1u << afu;
      return static_cast<int>(s);
    }
  }
  return -1;
}

Connection* BoardXrt::RouteStream(int afu, const rxtx_config_t& config, bool attach) {
  const int s = RouteOneStream(afu);
  // A routed stream is attached only when attach is set. Otherwise nullptr is returned, even
  // though the route was written.
  if (s >= 0 && attach) return Board::Attach(afu, s, config, false);
  return nullptr;
}

int BoardXrt::RouteStreamToEngine(unsigned stream, unsigned engine, unsigned cluster, unsigned afu) {
  // Each rejection below prints its reason and returns 0; success returns 1.
  if (!IsVardexArch2()) veva_fail(Site::kXrtCallNotSupported, "Call not supported");
  if (stream >= m_streamsInfo.size()) {
    std::cout << "Error: Requested stream is out of range of available streams!" << std::endl;
    return false;
  }
  if (ClusterEngineCount(cluster) == kAbsent) {
    std::cout << "Error: Cluster doesn't support requested engine!" << std::endl;
    return false;
  }
  const uint32_t id = MAKE_ENGINEID(cluster, engine);
  if (m_engineStreams.count(id) != 0) {
    std::cout << "Error: Requested engine already routed to stream!" << std::endl;
    return false;
  }
  const EngineRegs r = ReadEngine(cluster, engine);
  CheckEngineType(r.type);
  const int a = BoardOsprelAxi::EngineAfu(r.type, r.variant);
  // Capability bit 1 must be set for the engine to be attached. The message shows the engine's
  // type, capability and AFU name.
  if ((r.capability & 2u) == 0) {
    std::printf("C%d E%d  type=%08x cewcapa=%08x %s%s -> not attachable\n", cluster, engine, r.type, r.capability,
                VEVA_GetAfuName(a), (r.capability & 1u) != 0 ? "+mem" : "");
    std::fflush(stdout);
    return false;
  }
  if (!(a == static_cast<int>(afu) || (afu == kAfuMemory && (r.capability & 1u) != 0))) {
    std::cout << "Error: Engine doesn't support the requested AFU Type!" << std::endl;
    return false;
  }
  SetStreamRoute(stream, id);
  RouteEntry(stream, cluster, engine, 1u << afu);
  m_afuMask |= 1u << afu;
  return true;
}

void BoardXrt::RouteClearOneStream(unsigned stream) {
  if (!IsVardexArch2()) veva_fail(Site::kXrtCallNotSupported, "Call not supported");
  if (stream >= m_streamsInfo.size()) {
    std::printf("Error: Stream ID %d is out of bounds!\n", stream);
    std::fflush(stdout);
    return;
  }
  SetStreamRoute(stream, kNotRoutedWord);
  // The engine id is taken from the cached descriptor before it is reset, so the reverse map loses
  // the right entry.
  const uint32_t id = MAKE_ENGINEID(m_streamsInfo[stream].cluster, m_streamsInfo[stream].engine);
  m_streamsInfo[stream] = Unrouted();
  m_engineStreams.erase(id);
  // The board mask is rebuilt from the remaining streams instead of clearing one bit, since
  // another stream may carry the same AFU.
  m_afuMask = 0;
  for (const auto& entry : m_streamsInfo) m_afuMask |= entry.afumask;
}

bool BoardXrt::GetArch2StreamInfo(unsigned stream, unsigned& cluster, unsigned& engine) {
  if (stream >= m_streamsInfo.size()) return false;
  (void)SPLIT_ENGINEID(StreamRoute(stream), cluster, engine);
  return true;
}

uint32_t BoardXrt::ConfigGetEngineVersion(int afu) {
  // kAfuDiag is looked up by a fixed mask; any other afu uses its own bit, reduced modulo 32. The
  // version comes from the first matching engine in cluster-then-engine order, or is 0 if none
  // matches.
  const uint32_t mask = afu == kAfuDiag ? 0x8u : 1u << static_cast<unsigned>(afu & 31);
  const std::vector<unsigned> engines = FindEnginesForAfuMask(mask, 0);
  if (engines.empty()) return 0;
  return PciIndirectRead(EngineBase(engines[0] >> 4, engines[0] & 15) | kEngineVersion, true);
}

int BoardXrt::ConfigGetClusterNumEngines(int cluster) {
  const uint32_t count = ClusterEngineCount(static_cast<uint32_t>(cluster));
  // An absent cluster counts as 0 engines.
  return count == kAbsent ? 0 : static_cast<int>(count);
}

uint32_t BoardXrt::ConfigGetClusterCapabilities(int clusterid) {
  // Detection fills the cluster table on first use, and an out-of-range id fails.
  if (m_clustersInfo.empty()) (void)ConfigDetectAfu(-1);
  VEVA_CHECK(Site::kXrtClusterRange, static_cast<uint32_t>(clusterid) < m_clustersInfo.size(), "");
  uint32_t mask = m_clustersInfo[static_cast<size_t>(clusterid)].capabilities;
  // On the older architecture, the mask of the stream with the same index is merged in.
  if (!IsVardexArch2() && m_streamsInfo.size() > static_cast<size_t>(clusterid)) {
    mask |= m_streamsInfo[static_cast<size_t>(clusterid)].afumask;
  }
  return mask;
}

// ========================================================================= attach

Connection* BoardXrt::DoAttach(int afu, int stream, const rxtx_config_t& config, bool flag) {
  // The reference clock is chosen by AFU before the connection exists, and it stays set if the
  // attach fails.
  PciBarWrite(kRegRefClock, afu == kAfuDnaMapper || afu == kAfuRnaMapper ? kMapperClockHz : kOtherClockHz);
  // The vstream packs the board instance above four bits of stream: instance 2, stream 5 gives
  // 0x25.
  const int vstream = static_cast<int>(GetInstance() << 4) | (stream & 0xF);
  std::unique_ptr<Connection> conn;
  try {
    conn.reset(ConnectionAxi::Create(afu, vstream, nullptr, flag ? 3u : 0u, config));
  } catch (const VevaException&) {
    // The queue set-up has printed its cause and undone what it set up; the
    // attach answers null. The clock written above stays.
    std::cout << "Attach failed" << std::endl;
    return nullptr;
  }
  // The receive packet size is handed to the HMM engines as their parameter.
  const uint32_t w = config.rxPacketSize;
  // After a successful create, the engines are set up for the attached AFU. AFUs 2 and 3 stop SMW
  // and both auto flushes, AFUs 4 and 7 start them, and the memory AFU releases soft reset and
  // waits 1 ms.
  switch (afu) {
    case 2:
    case 3:
      WriteSmwControl(0, false);
      WriteSmwAutoFlushControl(0);
      WriteHmmAutoFlushControl(0, w);
      break;
    case 4:
    case 7:
      WriteSmwControl(m_smwClusterMask, false);
      WriteSmwAutoFlushControl(100);
      WriteHmmAutoFlushControl(1000, w);
      break;
    case kAfuMemory:
      PciBarWrite(kRegSoftReset, kAllReleased);
      LayerSleepUs(1000);
      break;
    default:
      break;
  }
  // The driver is detected again after the set-up. The unique_ptr deletes the connection if any
  // step before this throws, and ownership passes to the caller only on return.
  m_vintrakDriver.Detect();
  return conn.release();
}

namespace {
// Builds the board for one instance; it is registered under kBoardType below.
Board* MakeXrtBoard(int instance, int flags, void* id) { return new BoardXrt(instance, flags, id); }
}  // namespace

BoardFactory RegisterXrtBoardFamily() { return RegisterBoardFamily(BoardXrt::kBoardType, &MakeXrtBoard); }

}  // namespace veva
