// The runtime-driven board's configuration: the image's streams, clusters
// and engines, their reset and the board's query keys.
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

// ================================================================== configuration

std::vector<unsigned> BoardXrt::FindEnginesForAfuMask(uint32_t afuMask, uint32_t firstCluster) const {
  // Looking engines up reads the card; the board's own state is not changed.
  auto* self = const_cast<BoardXrt*>(this);
  // Collects the ids of every engine, from cluster firstCluster on, whose AFU is in afuMask or
  // which is memory-capable while afuMask holds the memory AFU. Ids come out in cluster order,
  // then engine order. ConfigEnableEnTags numbers engines in that order, and
  // ConfigGetEngineVersion takes the first one.
  std::vector<unsigned> ids;
  const int n = m_vintrakDriver.GetNumClusters();
  for (int ci = static_cast<int>(firstCluster); ci < n; ++ci) {
    const auto c = static_cast<uint32_t>(ci);
    // Engine 0's block of each cluster holds the cluster's engine count. A cluster that reads
    // kAbsent or zero has no engines to scan.
    const uint32_t count = self->PciIndirectRead(EngineBase(c, 0) | kEngineCount, true);
    if (count == kAbsent || count == 0) continue;
    for (uint32_t e = 0; e != count; ++e) {
      const uint32_t id = MAKE_ENGINEID(c, e);
      const uint32_t base = EngineBase(c, e);
      const uint32_t variant = self->PciIndirectRead(base | kEngineVariant, true);
      const uint32_t type = self->PciIndirectRead(base | kEngineType, true);
      const uint32_t capability = self->PciIndirectRead(base | kEngineCapability, true);
      // Types at or past AFUS_COUNT_MAX are skipped quietly here, whereas detection fails on them
      // through CheckEngineType.
      if (type >= static_cast<uint32_t>(AFUS_COUNT_MAX)) continue;
      const int a = BoardOsprelAxi::EngineAfu(type, variant);
      // Capability bit 0 marks an engine that also serves card memory. With the memory AFU in the
      // mask, such an engine matches whatever its own AFU is.
      const bool byMemory = (capability & 1u) != 0 && (afuMask & (1u << kAfuMemory)) != 0;
      const bool byAfu = a >= 0 && (afuMask & (1u << a)) != 0;
      if (byMemory || byAfu) ids.push_back(id);
    }
  }
  return ids;
}

unsigned BoardXrt::ConfigGetNumStreams() { return PciBarRead(kRegNumStreams); }

int BoardXrt::ConfigGetNumClusters() { return static_cast<int>(PciBarRead(kRegNumClusters)); }

// Packs each configured stream's S2C packet count into one byte of the allocation word, then
// programs the packet size and the allocation word.
void BoardXrt::ConfigPhase1(const PacketSettings& settings) {
  uint32_t word = 0;
  for (const auto& entry : settings.Streams()) {
    const auto* s = settings.FindSettings(entry.stream, true);
    // The byte is chosen by stream % 4: stream 2 with 3 packets gives 3 << 16 = 0x30000. Streams 1
    // and 5 land in the same byte, and their counts are ORed together.
    word |= static_cast<uint32_t>(s->s2cNumPackets) << (8 * (static_cast<unsigned>(entry.stream) % 4));
  }
  PciBarWrite(kRegS2CPacketSize, settings.m_s2cPacketSize);
  PciBarWrite(kRegS2CAllocation, word);
}

void BoardXrt::SetS2CPacketSize(uint32_t bytes) { PciBarWrite(kRegS2CPacketSize, bytes); }

void BoardXrt::SetS2CPacketAllocation(uint32_t value) { PciBarWrite(kRegS2CAllocation, value); }

void BoardXrt::ConfigEnableHardware() {
  LogInfo("Enabling hardware - writing 0xFFFFFFFF to 0x8160");
  // kAllReleased lifts the soft reset that ConfigReset sets by writing 0. When self refresh is
  // supported, the digest from m_referenceDigest is then written again, so the register holds the
  // value last set through ConfigSetReferenceDigest.
  PciBarWrite(kRegSoftReset, kAllReleased);
  if (EmbeddedMemorySelfRefreshSupported()) ConfigSetReferenceDigest(m_referenceDigest);
}

void BoardXrt::ConfigEnableStream(int stream) {
  // The FPGA lock is always taken before the register lock, as detection
  // takes them; the other order deadlocks against a detecting thread.
  const auto lock = LockBoard(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  const auto s = static_cast<unsigned>(stream);
  const uint32_t old = PciBarRead(kRegStreamEnable);
  // m_enabledStreams keeps the streams this board opened. ConfigDisableAllStreams later clears
  // only those bits and leaves the register's other bits as read.
  const uint32_t now = old | (1u << s);
  m_enabledStreams |= 1u << s;
  LogInfo("Enabling stream " + std::to_string(stream) + " - changing register 0x8110 from 0x" + Hex(old) + " to 0x" +
          Hex(now) + " (opened mask so far 0x" + Hex(m_enabledStreams) + ")");
  PciBarWrite(kRegStreamEnable, now);
  // One status byte for each of streams 0 to 3; a higher stream has none, and
  // another stream's byte must not be lost.
  if (s < 4) {
    // Clears only this stream's status byte: stream 2 clears bits 16 to 23 and keeps the other
    // three bytes as read.
    const uint32_t status = PciBarRead(kRegS2CBufferStatus) & ~(0xFFu << (8 * s));
    PciBarWrite(kRegS2CBufferStatus, status);
  }
}

void BoardXrt::ConfigDisableStream(int stream) {
  const auto lock = LockBoard(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  const auto s = static_cast<unsigned>(stream);
  // Unlike enabling, disabling leaves the S2C buffer status register untouched.
  const uint32_t old = PciBarRead(kRegStreamEnable);
  const uint32_t now = old & ~(1u << s);
  m_enabledStreams &= ~(1u << s);
  LogInfo("Disabling stream " + std::to_string(stream) + " - changing register 0x8110 from 0x" + Hex(old) +
          " to 0x" + Hex(now) + " (opened mask now 0x" + Hex(m_enabledStreams) + ")");
  PciBarWrite(kRegStreamEnable, now);
}

int BoardXrt::ConfigDisableAllStreams() {
  // The opened mask is taken and zeroed first, and it is returned. ConfigReset uses it to flush
  // exactly the queues of the streams it disabled.
  const uint32_t mask = m_enabledStreams;
  m_enabledStreams = 0;
  // After a detected reset call every stream bit is cleared, whether this board opened it or not.
  // Otherwise only the opened bits are dropped from the register's current value.
  if (m_resetCall) {
    LogInfo("Disabling all streams because vardex_reset detected, writing 0x0 to 0x8110");
    PciBarWrite(kRegStreamEnable, 0);
  } else {
    const uint32_t old = PciBarRead(kRegStreamEnable);
    LogInfo("Disabling streams " + Hex(mask) + ": change register 0x8110 from 0x" + Hex(old) + " to 0x" +
            Hex(old & ~mask));
    PciBarWrite(kRegStreamEnable, old & ~mask);
  }
  LayerSleepMs(1);
  // The SMW engines are switched off only when detection found clusters with SMW engines;
  // WriteSmwControl scans the card for them itself.
  if (m_smwClusterMask != 0) WriteSmwControl(0, false);
  return static_cast<int>(mask);
}

void BoardXrt::ConfigReset(unsigned level) {
  // Levels below 2, or a board without a context image, make the reset do nothing.
  if (!HasContextImage() || level < 2) return;
  const auto lock = LockBoard(GetInstance());
  // Signals come back and the connect count is restored on every path,
  // a failure included.
  const SignalMask masked;
  Connect();
  struct Disconnector {
    Board* board;
    ~Disconnector() { board->Disconnect(); }
  } disconnect{this};
  // Streams are disabled before their queues are flushed. Without a reset call, the disable and
  // flush are the whole reset.
  const uint32_t mask = static_cast<uint32_t>(ConfigDisableAllStreams());
  // On a reset call every stream bit was cleared, so all 32 bits are flushed; FlushAllHwQueues
  // caps this at the number of known streams.
  FlushAllHwQueues(m_resetCall ? 0xFFFFFFFFu : mask, "reset");
  if (!m_resetCall) {
    LogInfo("XRT: engine reset skipped because not a vardex_reset call");
    return;
  }
  LogInfo("XRT: engine reset start");
  // Writing 0 to the soft reset register, against kAllReleased later, puts the engines back into
  // reset. The memory controllers must report calibration before ConfigEnableHardware releases
  // them again.
  PciBarWrite(kRegSoftReset, 0);
  LayerSleepMs(10);
  EmbeddedMemoryWaitForMemc();
  ConfigEnableHardware();
  LayerSleepMs(10);
  PciBarWrite(kRegIndirectControl, 1);
  LogInfo("XRT: engine reset done");
  LayerSleepMs(10);
}

void BoardXrt::EmbeddedMemoryWaitForMemc() {
  // The mask is built from the controller count the card reports. Calibration is complete when
  // every one of its bits is set in the status register.
  const uint32_t mask = MemoryControllerMask(PciBarRead(kRegNumMemc), Site::kXrtMemcCount);
  const uint64_t start = LayerNowUs();
  uint32_t status = 0;
  uint64_t elapsedMs = 0;
  for (;;) {
    status = PciBarRead(kRegMemcStatus);
    elapsedMs = (LayerNowUs() - start) / 1000;
    // The deadline is checked after the status read, and elapsed time is whole milliseconds taken
    // from the microsecond clock.
    if ((status & mask) == mask || elapsedMs > kMemcWaitMs) break;
    LayerSleepMs(kMemcPollMs);
  }
  // The status is tested again rather than the timer. Calibration seen on the final read counts as
  // success, even past kMemcWaitMs.
  if ((status & mask) == mask) {
    std::printf("INFO: MEMCs calibrated in %ums\n", static_cast<unsigned>(elapsedMs));
    std::fflush(stdout);
    return;
  }
  char text[128];
  std::snprintf(text, sizeof text, "MEMC calibration not complete after %dms with status %08x",
                static_cast<int>(elapsedMs), status);
  std::printf("WARNING: %s, giving up\n", text);
  std::printf("         FPGA hardware may be in a bad state\n");
  std::printf("         If the problem persists, please contact Orbrey support\n");
  std::fflush(stdout);
  // Engines released onto uncalibrated card memory would compute on garbage:
  // the reset fails instead of reporting success.
  veva_fail(Site::kXrtMemcTimeout, text);
}

void BoardXrt::FlushAllHwQueues(uint32_t streamMask, const std::string& reason) {
  LogInfo("flush HW queues 0x" + Hex(streamMask));
  bool failed = false;
  // Every masked stream is flushed even after a failure, so one stuck queue does not leave later
  // ones unflushed. Streams past the known count or past bit 31 are ignored.
  for (size_t s = 0; s < m_streamsInfo.size() && s < 32; ++s) {
    if ((streamMask & (1u << s)) == 0) continue;
    if (!ConnectionAxi::FlushDescriptorQueue(nullptr, this, static_cast<int>(s))) failed = true;
  }
  if (failed) veva_fail(Site::kXrtFlushFailed, "Flush all HW queues (", reason, ") failed");
}

void BoardXrt::ConfigSetReferenceDigest(unsigned digest) {
  // Kept so ConfigEnableHardware can write the same digest again after a reset.
  m_referenceDigest = digest;
  PciBarWrite(kRegMemoryDigest, digest);
}

// Each stream has its own queue block, kQueueStride apart. The route register in that block holds
// the engine id the stream is bound to.
uint32_t BoardXrt::StreamRoute(unsigned stream) { return PciBarRead(kQueueBase + kQueueStride * stream + kQueueRoute); }

uint32_t BoardXrt::ConfigGetCrc32cDigest() {
  // Without a memory connection, or with its stream outside the known streams, the digest reads as
  // 0 and no card register is read.
  if (m_memConn == nullptr) return 0;
  const auto s = static_cast<unsigned>(m_memConn->StreamId());
  if (s >= m_streamsInfo.size()) return 0;
  unsigned cluster = 0, engine = 0;
  (void)SPLIT_ENGINEID(StreamRoute(s), cluster, engine);
  // The digest lives in the engine the memory stream is routed to. That engine is found through
  // the card's route register rather than the cached descriptor.
  return PciIndirectRead(EngineBase(cluster, engine) | kEngineCrc32c, true);
}

void BoardXrt::ConfigSetCrc32cDigest(unsigned digest) {
  // Same lookup as ConfigGetCrc32cDigest. Without a memory connection, the digest is silently not
  // written.
  if (m_memConn == nullptr) return;
  const auto s = static_cast<unsigned>(m_memConn->StreamId());
  if (s >= m_streamsInfo.size()) return;
  unsigned cluster = 0, engine = 0;
  (void)SPLIT_ENGINEID(StreamRoute(s), cluster, engine);
  PciIndirectWrite(EngineBase(cluster, engine) | kEngineCrc32c, digest, true);
}

void BoardXrt::WriteEngines(const std::vector<unsigned>& engines, uint32_t offset, uint32_t value) {
  // Engine ids are split as id >> 4 for the cluster and id & 15 for the engine.
  for (unsigned id : engines) PciIndirectWrite(EngineBase(id >> 4, id & 15) | offset, value, true);
}

void BoardXrt::WriteSmwControl(uint32_t on, bool) {
  // The second argument is not used. Any nonzero on writes 1, so DoAttach's m_smwClusterMask
  // enables the engines whenever it is nonzero.
  WriteEngines(FindEnginesForAfuMask(kSmwEngines, 0), kEngineControl, on != 0 ? 1 : 0);
}

void BoardXrt::WriteSmwAutoFlushControl(uint32_t period) {
  WriteEngines(FindEnginesForAfuMask(kSmwEngines, 0), kEngineConfig,
               period == 0 ? 0 : BoardOsprelAxi::AutoFlushValue(period));
}

void BoardXrt::SmwControlOff() {
  // Takes the FPGA lock before the register lock, in the same order as ConfigEnableStream. Auto
  // flush is stopped before the engines are switched off.
  const auto lock = LockBoard(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  WriteSmwAutoFlushControl(0);
  WriteSmwControl(0, false);
}

void BoardXrt::WriteHmmAutoFlushControl(uint32_t period, uint32_t parameter) {
  for (unsigned id : FindEnginesForAfuMask(kHmmEngines, 0)) {
    const uint32_t base = EngineBase(id >> 4, id & 15);
    // A zero period writes 0 to the config register and leaves the parameter register as it was.
    if (period == 0) {
      PciIndirectWrite(base | kEngineConfig, 0, true);
      continue;
    }
    PciIndirectWrite(base | kEngineConfig, BoardOsprelAxi::AutoFlushValue(period), true);
    PciIndirectWrite(base | kEngineHmmParameter, parameter, true);
  }
}

void BoardXrt::Signal(unsigned bits, void*) {
  // Only bits 0x8 and 0x10 act; all other bits are ignored.
  if ((bits & 0x8u) != 0) SmwControlOff();
  if ((bits & 0x10u) != 0) WriteHmmAutoFlushControl(0, 0);
}

void BoardXrt::ConfigEnableEnTags(bool on) {
  uint32_t tag = 0;
  for (unsigned id : FindEnginesForAfuMask(kMapperEngines, 0)) {
    // With on, the mapper engines get tags 1, 2, 3 and so on, in cluster-then-engine order. With
    // off, every one of them gets 0.
    PciIndirectWrite(EngineBase(id >> 4, id & 15) | kEngineTagId, on ? ++tag : 0, true);
  }
}

void BoardXrt::ConfigEnableClusters(int count) {
  // Counts outside 0-31 are clamped rather than shifted past the word.
  const uint32_t value = count <= 0 ? 0 : count >= 32 ? 0xFFFFFFFFu : (1u << static_cast<unsigned>(count)) - 1u;
  // For example, count 3 gives 0x7, count 40 gives 0xFFFFFFFF and count -1 gives 0.
  WriteEngines(FindEnginesForAfuMask(kMapperEngines, 0), kEngineControl, value);
}

void BoardXrt::ConfigPreserveMapAlignOrder(bool on) {
  // The bit is only ever set here. Passing false leaves m_mapperConfig as it was and still
  // rewrites it to every mapper engine.
  if (on) m_mapperConfig |= 1u;
  WriteEngines(FindEnginesForAfuMask(kMapperEngines, 0), kEngineConfig, m_mapperConfig);
}

void BoardXrt::ConfigUseNewInputVBAMFormat(bool on) {
  // Shares m_mapperConfig with ConfigPreserveMapAlignOrder, so each call writes both settings to
  // the mappers.
  if (on) m_mapperConfig |= 0x10000u;
  WriteEngines(FindEnginesForAfuMask(kMapperEngines, 0), kEngineConfig, m_mapperConfig);
}

void BoardXrt::ConfigSimpleLoopback(unsigned stream, unsigned value) {
  // Boards of the older architecture return without doing anything.
  if (!IsVardexArch2()) return;
  if (stream >= m_streamsInfo.size()) {
    veva_fail(Site::kXrtLoopbackStream, "Invalid stream ", stream, " (max is ", m_streamsInfo.size(), ")");
  }
  unsigned cluster = 0, engine = 0;
  (void)SPLIT_ENGINEID(StreamRoute(stream), cluster, engine);
  // The cluster goes in bits 24 to 27 of the address, so cluster 3 writes to 0x130FF020. The
  // engine part of the route is not used.
  PciIndirectWrite(0x100FF020u | (cluster << 24 & 0x0F000000u), value, true);
}

void BoardXrt::ConfigSendConfig(const std::string& path, int, bool rna) {
  std::cout << path << std::endl;
  std::ifstream file(path, std::ios::binary);
  file.seekg(0, std::ios::end);
  // A file that cannot be opened has no size: its first read fails below,
  // after the first attach, instead of passing as an empty configuration.
  const uint64_t size = file ? static_cast<uint32_t>(file.tellg()) : UINT64_MAX;
  // Nor is an empty file a configuration: the mappers would keep what they had.
  if (size == 0) veva_fail(Site::kXrtSendConfigEmpty, "Mapper configuration file ", path, " is empty");
  // Each packet carries at most the S2C packet size currently programmed into the card.
  const uint32_t maxPacketSize = PciBarRead(kRegS2CPacketSize);
  VEVA_CHECK(Site::kXrtSendConfigPacket, maxPacketSize > 0, "");
  const rxtx_config_t config = BoardOsprelAxi::MapperConfigUploadBuffers(maxPacketSize);
  std::vector<int> vstreams;
  (void)ConfigGetStreamsForAfu(rna ? kAfuRnaMapper : kAfuDnaMapper, vstreams);
  if (vstreams.empty()) veva_fail(Site::kXrtSendConfigNoStream, "No mapper stream found");
  for (const int v : vstreams) {
    // The previous stream's pass ended at end of file with its fail bits set. They are cleared so
    // the rewind and the reads work again.
    file.clear();
    file.seekg(0, std::ios::beg);
    Connection* mconn = Board::Attach(rna ? kAfuRnaConfig : kAfuDnaConfig, v, config, false);
    VEVA_CHECK(Site::kXrtSendConfigAttach, mconn, "");
    // The connection goes back on every path; a failed transfer raises its
    // own failure, not the detach's.
    try {
      const int got = mconn->GetVstreamId();
      if (got != v) veva_fail(Site::kXrtSendConfigVstream, "Inconsistent vstream values ", got, " and ", v);
      packet_t packet;
      packet.buf = buffer_t::INVALID;
      packet.ptr = nullptr;
      packet.size = 0;
      // The job id goes in the upper 16 bits, and the same flags go with every chunk of this
      // stream's transfer.
      packet.flags = static_cast<uint32_t>(mconn->NextHwJobId()) << 16 | 0x5u;
      const uint32_t flags = packet.flags;
      uint64_t sent = 0;
      while (sent < size) {
        // Chunks are the packet size except the last: a 2.5 MiB file with a 1 MiB packet size goes
        // as 1 MiB, 1 MiB and 0.5 MiB.
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(maxPacketSize, size - sent));
        (void)mconn->GetSendBuffer(packet);
        std::streamsize read = 0;
        if (packet.ptr != nullptr) {
          file.read(reinterpret_cast<char*>(packet.ptr), maxPacketSize);
          read = file.gcount();
        }
        if (read <= 0) {
          veva_check_failed_(Site::kXrtSendConfigRead, "cfgFile.gcount() > 0", "Read from ", path, " failed");
        }
        packet.size = chunk;
        packet.flags = flags;
        if (!mconn->SendBuffer(packet)) veva_fail(Site::kXrtSendConfigSend, "Failed to send mapper config");
        // Each chunk is drained before the next buffer is taken, so only one send buffer is in
        // flight at a time.
        WaitForSendDrained(*mconn);
        sent += chunk;
      }
    } catch (...) {
      // DetachAfterFailure returns the connection, and the original failure is then rethrown.
      BoardOsprelAxi::DetachAfterFailure(mconn);
      throw;
    }
    Board::Detach(mconn);
  }
}

void BoardXrt::WaitForSendDrained(Connection& conn) {
  for (int poll = 1;; ++poll) {
    Connection::status_t st;
    conn.GetSendStatus(st);
    // The newer architecture compares hardware queue counts and the older one the software queue.
    // Both also require no buffers in use.
    const bool queueEmpty = IsVardexArch2() ? st.hwQueueSize == st.hwQueueFree : st.queueSize == st.queueFree;
    if (queueEmpty && st.buffersUsed == 0) return;
    // Fails on the last poll without sleeping, so the wait is at most kSendDrainPolls - 1 sleeps
    // of kSendDrainPollMs.
    if (poll == kSendDrainPolls) {
      veva_fail(Site::kXrtSendConfigTimeout, "Timeout waiting for memory write to complete");
    }
    LayerSleepMs(kSendDrainPollMs);
  }
}

// Queue bases start 32 blocks of 0x100 in: stream 0 gives 0x2000 and stream 3 gives 0x2300.
uint64_t BoardXrt::PciBarGetHwQueueBase(unsigned stream) { return static_cast<uint64_t>(stream + 32) << 8; }

std::vector<VardexRegister>* BoardXrt::ConfigGetRegistersList() const { return VEVA_GetRegistersList(); }

VardexRegister* BoardXrt::ConfigGetRegister(const std::string& name) const {
  return m_vintrakDriver.GetRegister(name.c_str());
}

}  // namespace veva
