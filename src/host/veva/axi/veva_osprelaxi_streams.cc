// The AXI board's streams: enable, routes and hardware queues, and the
// routing of streams to engines with the engines' controls.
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

// ========================================== streams, routes and hardware queues

void BoardOsprelAxi::ConfigEnableStream(int stream) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> board(m_connectionLock);
  // A stream outside 0..31 gives a bit of 0, so the enable register and the opened mask keep their
  // values. For example, stream 3 gives 0x8.
  const uint32_t bit = stream >= 0 && stream < 32 ? 1u << stream : 0;
  const uint32_t old = PciBarRead(kRegStreamEnable);
  const uint32_t now = old | bit;
  // The opened mask records only the streams enabled through this board. ConfigDisableAllStreams
  // later clears exactly these bits and returns them.
  m_openedStreamMask |= bit;
  LogInfo(gen_string_("Enabling stream ", stream, " - changing register 0x", "8110", " from 0x", std::hex, old,
                      " to 0x", now, " (opened mask so far 0x", m_openedStreamMask, ")"));
  PciBarWrite(kRegStreamEnable, now);
  // Only streams 0..3 own a byte in the S2C buffer status word. Stream 2 zeroes bits 16..23 (0xFF
  // << 16). For any other stream the value read is written back unchanged.
  uint32_t status = PciBarRead(kRegS2CBufferStatus);
  if (stream >= 0 && stream < 4) status &= ~(0xFFu << (8 * stream));
  PciBarWrite(kRegS2CBufferStatus, status);
}

// This mirrors ConfigEnableStream with the same lock order and the same 0..31 range rule, but
// clears the bit. It leaves the S2C buffer status word alone.
void BoardOsprelAxi::ConfigDisableStream(int stream) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> board(m_connectionLock);
  const uint32_t bit = stream >= 0 && stream < 32 ? 1u << stream : 0;
  const uint32_t old = PciBarRead(kRegStreamEnable);
  const uint32_t now = old & ~bit;
  m_openedStreamMask &= ~bit;
  LogInfo(gen_string_("Disabling stream ", stream, " - changing register 0x", "8110", " from 0x", std::hex, old,
                      " to 0x", now, " (opened mask now 0x", m_openedStreamMask, ")"));
  PciBarWrite(kRegStreamEnable, now);
}

int BoardOsprelAxi::ConfigDisableAllStreams() {
  // The FPGA lock comes before the board's own lock here as on every path
  // (reset, detection, detach): the other order deadlocks against a thread
  // resetting the card. The SMW words below take it again, recursively.
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> board(m_connectionLock);
  // The opened mask is taken before being zeroed. The snapshot drives the register change and is
  // the return value, so the caller learns which streams were open.
  const uint32_t open = m_openedStreamMask;
  m_openedStreamMask = 0;
  // In reset mode the enable register is zeroed outright. This clears streams other threads or
  // processes enabled, not just the ones this board opened.
  if (m_resetMode) {
    LogInfo(gen_string_("Disabling all streams because vardex_reset detected, writing 0x0 to 0x", "8110"));
    PciBarWrite(kRegStreamEnable, 0);
  } else {
    // Otherwise only this board's opened bits are cleared. For example, register 0x0F with opened
    // mask 0x05 becomes 0x0A.
    const uint32_t x = PciBarRead(kRegStreamEnable);
    LogInfo(gen_string_("Disabling streams ", std::hex, open, ": change register 0x", "8110", " from 0x", x, " to 0x",
                        x & ~open));
    PciBarWrite(kRegStreamEnable, x & ~open);
  }
  Sleep(kStreamsOffPauseUs);
  // SMW is switched off only when the board has SMW clusters, and only after the pause that
  // follows stopping the streams.
  if (m_smwClusterMask != 0) WriteSmwControl(0, false);
  return static_cast<int>(open);
}

// These sentinels mark a stream as unrouted: cluster and engine 0xFFFF and index all ones.
// RouteOneStream treats an afumask of 0 as a free stream.
void BoardOsprelAxi::ClearStreamEntry(IpDriver::stream_desc_t& entry) const {
  entry.afumask = 0;
  entry.regaddr = 0;
  entry.cluster = 0xFFFF;
  entry.engine = 0xFFFF;
  entry.index = 0xFFFFFFFFu;
}

// The stream table is rebuilt at the hardware's stream count. Every queue's route register gets
// kNoRoute, and the engine map and AFU mask are emptied. Only new images support this.
void BoardOsprelAxi::RouteClear() {
  if (!IsNewImage()) veva_fail(Site::kOaxRouteClear, "Call not supported");
  const unsigned n = ConfigGetNumStreams();
  m_streamsInfo.assign(n, IpDriver::stream_desc_t{});
  for (auto& entry : m_streamsInfo) ClearStreamEntry(entry);
  SyncStreamTable();
  for (unsigned s = 0; s < n; ++s) DirectWrite(QueueReg(s, kQueueRoute), kNoRoute);
  m_engineStreamMap.clear();
  m_afuMask = 0;
}

void BoardOsprelAxi::RouteClearOneStream(unsigned stream) {
  if (!IsNewImage()) veva_fail(Site::kOaxRouteClearOne, "Call not supported");
  // An out-of-range stream is reported on stdout and ignored, not failed.
  if (stream >= m_streamsInfo.size()) {
    std::printf("Error: Stream ID %d is out of bounds!\n", static_cast<int>(stream));
    std::fflush(stdout);
    return;
  }
  DirectWrite(QueueReg(stream, kQueueRoute), kNoRoute);
  auto& entry = m_streamsInfo[stream];
  // The engine-to-stream map key comes from the entry's cluster and engine, so it must be built
  // before ClearStreamEntry overwrites them.
  m_engineStreamMap.erase(MAKE_ENGINEID(entry.cluster, entry.engine));
  ClearStreamEntry(entry);
  // The board AFU mask is rebuilt as the OR of the remaining entries, because another stream may
  // still carry the same AFU bit.
  m_afuMask = 0;
  for (const auto& e : m_streamsInfo) m_afuMask |= e.afumask;
}

void BoardOsprelAxi::FlushAllHwQueues(uint32_t mask, const std::string& reason) {
  LogInfo(gen_string_("flush HW queues 0x", std::hex, mask));
  bool failed = false;
  // Only the first 32 streams can be selected by the mask. Every selected queue is flushed even
  // after an earlier failure, and one failure naming the reason is raised at the end.
  for (unsigned i = 0; i < m_streamsInfo.size() && i < 32; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    auto* qcb = reinterpret_cast<axiqueue_t*>(PciBarGetHwQueueBase(i));
    // Without a mapping the flush goes through this board's register path.
    if (!ConnectionAxi::FlushDescriptorQueue(qcb, qcb == nullptr ? this : nullptr, static_cast<int>(i))) {
      failed = true;
    }
  }
  if (failed) veva_fail(Site::kOaxFlushAll, "Flush all HW queues (", reason, ") failed");
}

void BoardOsprelAxi::ConfigSimpleLoopback(unsigned stream, unsigned mode) {
  // On an old image a request for mode 0 is accepted silently; any other mode fails.
  if (!IsNewImage()) {
    if (mode == 0) return;
    veva_fail(Site::kOaxLoopbackOld, "Loopback IO test mode supported on v2 bitstreams only");
  }
  if (stream >= m_streamsInfo.size()) {
    veva_fail(Site::kOaxLoopbackStream, "Invalid stream ", stream, " (max is ", m_streamsInfo.size(), ")");
  }
  const uint32_t route = DirectRead(QueueReg(stream, kQueueRoute));
  // The cluster is the route value shifted right by 4, so route 0x23 gives cluster 2. A route at
  // or above kRouteLimit, such as an unrouted queue, falls back to cluster 0.
  const uint32_t cluster = route < kRouteLimit ? route >> 4 : 0;
  // The cluster number goes into bits 24 and up of the indirect address.
  PciIndirectWrite(kLoopbackMode | cluster << 24, mode, true);
}

// The upload connection has one RX buffer of the fixed config size and one TX buffer of exactly
// one S2C packet. Each send therefore carries at most maxPacket bytes.
rxtx_config_t BoardOsprelAxi::MapperConfigUploadBuffers(uint32_t maxPacket) {
  rxtx_config_t config{};
  config.rxPacketSize = kConfigRxBufferBytes;
  config.rxHwBuffers = 1;
  config.rxBufferSize = kConfigRxBufferBytes;
  config.rxNumBuffers = 1;
  config.txPacketSize = maxPacket;
  config.txHwBuffers = 1;
  config.txBufferSize = maxPacket;
  config.txNumBuffers = 1;
  return config;
}

// Detach failures are logged and swallowed here, so the caller's rethrow carries the original
// failure.
void BoardOsprelAxi::DetachAfterFailure(Connection* conn) noexcept {
  try {
    Board::Detach(conn);
  } catch (const std::exception& e) {
    SysLogger::Instance()->LogError(std::string("Detaching a connection after a failure failed too: ") + e.what());
  } catch (...) {
    SysLogger::Instance()->LogError("Detaching a connection after a failure failed too");
  }
}

void BoardOsprelAxi::ConfigSendConfig(const std::string& path, int, bool rna) {
  // The size comes from seeking to the end. A file that cannot be opened leaves the stream failed
  // and yields -1. The int parameter is not used.
  std::ifstream file(path, std::ios::binary);
  file.seekg(0, std::ios::end);
  const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : -1;
  // A file that cannot be read is a failed upload, not an empty one.
  if (size < 0) veva_check_failed_(Site::kOaxSendConfigRead, "cfgFile.gcount() > 0", "Read from ", path, " failed");
  // Nor is an empty file a configuration: the mappers would keep what they had.
  if (size == 0) veva_fail(Site::kOaxSendConfigEmpty, "Mapper configuration file ", path, " is empty");
  // The packet size is read from the S2C packet-size register and must be nonzero, or the send
  // loop below could never advance.
  const uint32_t maxPacket = PciBarRead(kRegS2CPacketSize);
  VEVA_CHECK(Site::kOaxSendConfigPacket, maxPacket > 0);
  const rxtx_config_t config = MapperConfigUploadBuffers(maxPacket);
  std::vector<int> vstreams;
  (void)ConfigGetStreamsForAfu(rna ? kAfuRnaMapper : kAfuDnaMapper, vstreams);
  if (vstreams.empty()) veva_fail(Site::kOaxSendConfigNoStream, "No mapper stream found");
  std::vector<char> chunk(maxPacket);
  for (const int vstream : vstreams) {
    // The end-of-file state from the size probe or the previous stream is cleared before
    // rewinding, otherwise every read would return nothing.
    file.clear();
    file.seekg(0, std::ios::beg);
    Connection* mconn = Board::Attach(rna ? kAfuRnaConfig : kAfuDnaConfig, vstream, config, false);
    VEVA_CHECK(Site::kOaxSendConfigAttach, mconn);
    // The configuration connection never outlives this stream's transfer;
    // a failed transfer raises its own failure, not the detach's.
    try {
      // The connection's vstream is rebuilt as instance << 4 | low four bits of the stream id.
      // Instance 1 with stream 3 gives 0x13, which must match the vstream requested.
      const int got = mconn->GetBoard()->GetInstance() << 4 | (mconn->StreamId() & 15);
      if (got != vstream) {
        veva_fail(Site::kOaxSendConfigVstream, "Inconsistent vstream values ", got, " and ", vstream);
      }
      // One hardware job id, in the upper 16 bits with 5 in the low bits, is shared by every
      // packet sent to this stream.
      const uint32_t flags = static_cast<uint32_t>(mconn->NextHwJobId()) << 16 | 5u;
      std::streamoff sent = 0;
      while (sent < size) {
        packet_t pkt;
        pkt.size = maxPacket;
        (void)mconn->GetSendBuffer(pkt);
        // Data goes straight into the connection's send buffer when one is provided, otherwise
        // into the scratch chunk.
        file.read(reinterpret_cast<char*>(pkt.ptr != nullptr ? pkt.ptr : reinterpret_cast<uint8_t*>(chunk.data())),
                  maxPacket);
        if (file.gcount() <= 0) {
          veva_check_failed_(Site::kOaxSendConfigRead, "cfgFile.gcount() > 0", "Read from ", path, " failed");
        }
        // Only the final packet is shortened. A 10000-byte file with maxPacket 4096 is sent as
        // 4096, 4096 and 1808 bytes.
        pkt.size = static_cast<uint32_t>(std::min<std::streamoff>(maxPacket, size - sent));
        pkt.flags = flags;
        if (!mconn->SendBuffer(pkt)) veva_fail(Site::kOaxSendConfigSend, "Failed to send mapper config");
        sent += pkt.size;
        bool done = false;
        // Each packet must drain before the next is read. The status is polled up to
        // kSendStatusReads times, kSendStatusPauseUs apart, until the queue is empty and no
        // buffers are in use.
        for (int i = 0; i < kSendStatusReads && !done; ++i) {
          if (i > 0) Sleep(kSendStatusPauseUs);
          Connection::status_t st;
          mconn->GetSendStatus(st);
          // New images judge emptiness by the hardware queue counters, old images by the software
          // queue counters.
          done = (IsNewImage() ? st.hwQueueSize == st.hwQueueFree : st.queueSize == st.queueFree) &&
                 st.buffersUsed == 0;
        }
        if (!done) veva_fail(Site::kOaxSendConfigTimeout, "Timeout waiting for memory write to complete");
      }
    } catch (...) {
      DetachAfterFailure(mconn);
      throw;
    }
    // The normal detach stays outside the try block, so a detach failure after a good transfer is
    // raised as it is.
    Board::Detach(mconn);
  }
}

// ============================================ stream routing and engine control

void BoardOsprelAxi::ConfigDetectStreams() {
  if (!IsNewImage()) {
    std::cout << "Skip ConfigDetectStreams()\n" << std::flush;
    return;
  }
  // The table is rebuilt from the route registers the hardware already holds, without writing any
  // route.
  const unsigned n = ConfigGetNumStreams();
  m_streamsInfo.assign(n, IpDriver::stream_desc_t{});
  for (auto& entry : m_streamsInfo) ClearStreamEntry(entry);
  SyncStreamTable();
  for (unsigned s = 0; s < n; ++s) {
    const uint32_t id = DirectRead(QueueReg(s, kQueueRoute));
    unsigned c = 0;
    unsigned e = 0;
    // Route values that do not split into a cluster and engine, such as kNoRoute, leave the entry
    // cleared.
    if (!SPLIT_ENGINEID(id, c, e)) continue;
    const EngineInfo info = ReadEngine(c, e);
    // Engines of an unknown type stay unrouted in the table and out of the engine map.
    if (info.type >= static_cast<uint32_t>(AFUS_COUNT_MAX)) continue;
    auto& entry = m_streamsInfo[s];
    entry.regaddr = EngineBase(c, e) + kEngineType;
    entry.index = s;
    entry.afumask = EngineMask(info);
    entry.cluster = static_cast<uint16_t>(c);
    entry.engine = static_cast<uint16_t>(e);
    m_engineStreamMap[id] = s;
  }
}

void BoardOsprelAxi::SetRoute(unsigned stream, unsigned cluster, unsigned engine, uint32_t afuMask) {
  // The route value is cluster << 4 | engine: cluster 2, engine 5 gives 0x25. There is no bounds
  // check, so callers must keep the stream below the table size.
  const uint32_t id = cluster << 4 | engine;
  DirectWrite(QueueReg(stream, kQueueRoute), id);
  auto& entry = m_streamsInfo[stream];
  entry.afumask = afuMask;
  entry.regaddr = EngineBase(cluster, engine) + kEngineType;
  entry.cluster = static_cast<uint16_t>(cluster);
  entry.engine = static_cast<uint16_t>(engine);
  entry.index = stream;
  // The entry and map are overwritten; the map gains the new engine's key.
  m_engineStreamMap[id] = stream;
}

int BoardOsprelAxi::RouteStreamToEngine(unsigned s, unsigned e, unsigned c, unsigned a) {
  // s is the stream, e the engine, c the cluster and a the AFU number. The result is 1 when
  // routed. Each refusal prints its reason and returns 0; only old images fail outright.
  if (!IsNewImage()) veva_fail(Site::kOaxRouteToEngineOld, "Call not supported");
  if (s >= m_streamsInfo.size()) {
    PrintLine("Error: Requested stream is out of range of available streams!");
    return 0;
  }
  // A cluster whose engine-count register reads kAbsent is refused.
  if (PciIndirectRead(ClusterBase(c) + kEngineCount, true) == kAbsent) {
    PrintLine("Error: Cluster doesn't support requested engine!");
    return 0;
  }
  const uint32_t id = MAKE_ENGINEID(c, e);
  // An engine may feed only one stream.
  if (m_engineStreamMap.count(id) != 0) {
    PrintLine("Error: Requested engine already routed to stream!");
    return 0;
  }
  const EngineInfo info = ReadEngine(c, e);
  const int64_t type = info.type;
  VEVA_CHECK(Site::kOaxRouteToEngineType, type < AFUS_COUNT_MAX, "Engine type ", type, " not supported");
  const int afu = EngineAfu(type, info.subType);
  // Caps bit 1 (value 2) marks an engine as attachable. Bit 0 (value 1) marks memory support,
  // printed as "+mem".
  if ((info.caps & 2u) == 0) {
    std::printf("C%d E%d  type=%08x cewcapa=%08x %s%s -> not attachable\n", static_cast<int>(c), static_cast<int>(e),
                info.type, info.caps, VEVA_GetAfuName(afu), (info.caps & 1u) != 0 ? "+mem" : "");
    std::fflush(stdout);
    return 0;
  }
  // The engine fits when its own AFU equals the request, or when memory is requested and the
  // engine has the memory bit.
  const bool fits = afu == static_cast<int>(a) || (a == static_cast<unsigned>(kAfuMemory) && (info.caps & 1u) != 0);
  if (!fits) {
    PrintLine("Error: Engine doesn't support the requested AFU Type!");
    return 0;
  }
  // The stream's AFU mask is replaced by the single requested bit.
  SetRoute(s, c, e, 1u << a);
  m_afuMask |= 1u << a;
  return 1;
}

// Clusters are visited in order. Empty clusters, engines already in the engine map and engines
// without the attach bit are skipped. The walk returns true as soon as a visitor returns true; a
// type check failure is raised at the caller's site.
bool BoardOsprelAxi::WalkFreeEngines(Site typeSite, const EngineVisitor& visit) {
  const int n = m_ipDriver.GetNumClusters();
  for (int ci = 0; ci < n; ++ci) {
    const unsigned c = static_cast<unsigned>(ci);
    const uint32_t k = ClusterEngineCount(c);
    if (k == 0) continue;
    VEVA_CHECK(Site::kOaxClusterId, c < MAX_CLUSTERS_PER_BOARD, "Cluster ID ", c, " too large");
    for (uint32_t e = 0; e < k; ++e) {
      VEVA_CHECK(Site::kOaxEngineId, e < MAX_ENGINES_PER_BOARD, "Engine ID ", e, " too large");
      if (m_engineStreamMap.count(c << 4 | e) != 0) continue;
      const EngineInfo info = ReadEngine(c, e);
      const int64_t type = info.type;
      VEVA_CHECK(typeSite, type < AFUS_COUNT_MAX, "Engine type ", type, " not supported");
      if ((info.caps & 2u) == 0) continue;
      if (visit(c, e, info)) return true;
    }
  }
  return false;
}

int BoardOsprelAxi::RouteOneStream(int a) {
  if (!IsNewImage()) veva_fail(Site::kOaxRouteOneOld, "Call not supported");
  int routed = -1;
  (void)WalkFreeEngines(Site::kOaxRouteOneType, [&](unsigned c, unsigned e, const EngineInfo& info) {
    const bool fits = EngineAfu(info.type, info.subType) == a || (a == kAfuMemory && (info.caps & 1u) != 0);
    if (!fits) return false;
    size_t j = 0;
    while (j < m_streamsInfo.size() && m_streamsInfo[j].afumask != 0) ++j;
    if (j == m_streamsInfo.size()) return false;
    // Masking with 31 keeps the shift in range for any AFU value.
    const uint32_t bit = 1u << (static_cast<unsigned>(a) & 31);
    SetRoute(static_cast<unsigned>(j), c, e, m_streamsInfo[j].afumask | bit);
    m_afuMask |= bit;
    routed = static_cast<int>(j);
    return true;
  });
  return routed;
}

Connection* BoardOsprelAxi::RouteStream(int afu, const rxtx_config_t& config, bool attach) {
  const int stream = RouteOneStream(afu);
  if (stream < 0 || !attach) return nullptr;
  // The vstream passed to Attach is instance << 4 | stream, the same layout ConfigSendConfig
  // checks.
  return Board::Attach(afu, static_cast<int>(m_instance) << 4 | stream, config, false);
}

void BoardOsprelAxi::ConfigRouteStreamsForMask(uint32_t mask, uint32_t& next) {
  // next is the index of the next stream to fill. It advances once per route, so successive masks
  // take consecutive streams.
  if (mask == 0 || next >= m_streamsInfo.size()) return;
  (void)WalkFreeEngines(Site::kOaxRouteMaskType, [&](unsigned c, unsigned e, const EngineInfo& info) {
    int f = EngineAfu(info.type, info.subType);
    // When the mask asks for memory, a memory-capable engine counts as a memory AFU, whatever its
    // own type.
    if ((info.caps & 1u) != 0 && (mask & (1u << kAfuMemory)) != 0) f = kAfuMemory;
    if (f < 0 || (mask & (1u << f)) == 0 || next >= m_streamsInfo.size()) return false;
    const uint32_t old = DirectRead(QueueReg(next, kQueueRoute));
    // A stream that already has a route only draws a warning and is then rerouted.
    if (old != kNoRoute) {
      std::printf("WARNING: stream %d connected to engine %04x\n", static_cast<int>(next), old);
      std::fflush(stdout);
    }
    SetRoute(next, c, e, 1u << f);
    ++next;
    if (c < m_clustersInfo.size()) m_clustersInfo[c].capabilities |= 1u << f;
    m_afuMask |= 1u << f;
    return false;
  });
}

void BoardOsprelAxi::ConfigRouteStreams(int a) {
  std::vector<uint32_t> masks;
  // The current image picks an ordered list of AFU masks, and that order decides which streams
  // each AFU gets. With no known image, a negative AFU gives 0x60 and any other gives its single
  // bit.
  switch (m_currentImage) {
    case 1:
      masks = {a == kAfuMemory ? 0x100u : 0x1u, 0x60u};
      break;
    case 2:
      masks = {a == kAfuMemory ? 0x100u : 0x2u, 0x60u};
      break;
    case 3:
      masks = {0x10u, 0x100u, 0x80u, 0x2000u, 0x40u, 0x820u};
      break;
    case 4:
      if (a == kAfuZip) {
        masks = {0x40u, 0x20u};
      } else if (a == kAfuUnzip) {
        masks = {0x20u, 0x40u};
      } else {
        masks = {0x60u};
      }
      break;
    case 5:
      masks = {0x100u, 0x8u};
      break;
    case 6:
      masks = {0x100u, 0x8000u, 0x20u, 0x40u};
      break;
    default:
      masks = {a < 0 ? 0x60u : 1u << (static_cast<unsigned>(a) & 31)};
      break;
  }
  // All routes are dropped first, so streams are numbered from 0 in mask order.
  RouteClear();
  uint32_t next = 0;
  uint32_t routed = 0;
  for (const uint32_t mask : masks) {
    // An AFU bit in two masks fails. For example, 0x60 followed by 0x20 overlaps in 0x20.
    if ((mask & routed) != 0) {
      veva_fail(Site::kOaxRouteTwice, "AFUs specified multiple times for streams routing: ",
                VEVA_AfuMaskToString(mask & routed, false));
    }
    routed |= mask;
    ConfigRouteStreamsForMask(mask, next);
  }
}

uint32_t BoardOsprelAxi::AutoFlushValue(uint32_t timeout) {
  // The timeout is clamped to kMaxAutoFlushTimeout before being scaled by kAutoFlushTicks.
  return std::min<uint32_t>(timeout, kMaxAutoFlushTimeout) * kAutoFlushTicks;
}

void BoardOsprelAxi::WriteSmwControl(uint32_t value, bool flag) {
  if (!IsNewImage()) {
    // Old images have a single SMW register where the flag sets bit 16. New images only write an
    // enable word of 1 or 0 to every SMW engine, and the flag is ignored.
    PciBarWrite(kRegSmwControl, flag ? value | 0x10000u : value);
    return;
  }
  WriteEngineWords(1u << kAfuSmw, kEngineEnable, value != 0 ? 1 : 0);
}

void BoardOsprelAxi::WriteSmwAutoFlushControl(uint32_t timeout) {
  if (!IsNewImage()) {
    PciBarWrite(kRegSmwAutoFlush, AutoFlushValue(timeout));
    return;
  }
  WriteEngineWords(1u << kAfuSmw, kEngineConfig, AutoFlushValue(timeout));
}

void BoardOsprelAxi::SmwControlOff() {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> board(m_connectionLock);
  // Auto-flush is turned off before SMW itself, with both locks held in the same order as stream
  // disabling.
  WriteSmwAutoFlushControl(0);
  WriteSmwControl(0, false);
}

void BoardOsprelAxi::WriteHmmAutoFlushControl(uint32_t timeout, uint32_t threshold) {
  if (!IsNewImage()) {
    // On old images the threshold is written only for a nonzero timeout, so switching off leaves
    // the old threshold in place. New images apply the same rule per HMM engine.
    if (timeout != 0) PciBarWrite(kRegHmmThreshold, threshold);
    PciBarWrite(kRegHmmAutoFlush, AutoFlushValue(timeout));
    return;
  }
  for (const unsigned id : FindEnginesForAfuMask(1u << kAfuHmm, 0)) {
    unsigned c = 0;
    unsigned e = 0;
    if (!SPLIT_ENGINEID(id, c, e)) continue;
    PciIndirectWrite(EngineBase(c, e) + kEngineConfig, AutoFlushValue(timeout), true);
    if (timeout != 0) PciIndirectWrite(EngineBase(c, e) + kEngineHmmThreshold, threshold, true);
  }
}

void BoardOsprelAxi::Signal(unsigned bits, void*) {
  // Bit 0x8 switches SMW off; bit 0x10 switches HMM auto-flush off.
  if ((bits & 0x8u) != 0) SmwControlOff();
  if ((bits & 0x10u) != 0) WriteHmmAutoFlushControl(0, 0);
}

void BoardOsprelAxi::AddMapperControl(uint32_t bits) {
  // Bits only accumulate. Passing 0, as the false setting of each wrapper below does, rewrites the
  // current value without clearing an earlier bit.
  m_mapperControl |= bits;
  if (!IsNewImage()) {
    PciBarWrite(kRegMapperControl, m_mapperControl);
    return;
  }
  // The whole accumulated word goes to every engine in AFU mask 0x3.
  WriteEngineWords(0x3, kEngineConfig, m_mapperControl);
}

void BoardOsprelAxi::ConfigPreserveMapAlignOrder(bool on) { AddMapperControl(on ? 1u : 0u); }

void BoardOsprelAxi::ConfigUseNewInputVBAMFormat(bool on) { AddMapperControl(on ? 0x10000u : 0u); }

void BoardOsprelAxi::ConfigEnableEnTags(bool on) {
  if (IsNewImage()) {
    uint32_t k = 0;
    // Each engine of AFU mask 0x3 gets its own tag 1, 2, 3… in lookup order when on, or 0 when
    // off.
    for (const unsigned id : FindEnginesForAfuMask(0x3, 0)) {
      unsigned c = 0;
      unsigned e = 0;
      if (!SPLIT_ENGINEID(id, c, e)) continue;
      PciIndirectWrite(EngineBase(c, e) + kEngineEnTag, on ? ++k : 0, true);
    }
    return;
  }
  // On old images, cluster i gets tag i + 1, and only when cluster 0 reports a capability in 0x3.
  if ((ConfigGetClusterCapabilities(0) & 0x3u) == 0) return;
  for (int i = 0; i < ConfigGetNumClusters(); ++i) {
    PciIndirectWrite(ClusterBase(static_cast<unsigned>(i)) + kClusterEnTag, on ? static_cast<uint32_t>(i + 1) : 0,
                     true);
  }
}

}  // namespace veva
