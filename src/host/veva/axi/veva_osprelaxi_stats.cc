// The AXI board's statistics and register dumps, with the dumps of its
// engine clusters.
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

// ================================================= statistics and dumps

int BoardOsprelAxi::DebugGetStreamStats(IpDriver::stream_stats_t& stats, unsigned stream) {
  // The output is cleared before the stream index is checked.
  stats = IpDriver::stream_stats_t{};
  if (stream >= m_streamsInfo.size()) {
    veva_fail(Site::kOaxStreamStatsStream, "Invalid stream ", stream, " (max is ", m_streamsInfo.size(), ")");
  }
  const uint32_t type = GetType();
  // The byte counters count in units of 16 bytes for this board type and 64 bytes for types 4, 6,
  // 7 and 10. Any other type fails the check below.
  const uint64_t bytesmult = type == kBoardOsprelAxi ? 16 : (type == 4 || type == 6 || type == 7 || type == 10) ? 64 : 0;
  VEVA_CHECK(Site::kOaxStreamStatsMult, bytesmult != 0, "Board not recognized");
  // Each counter word has its low four bits masked off.
  auto word = [&](uint32_t reg) { return DirectRead(QueueReg(stream, reg)) & ~0xFu; };
  stats.active_ctr = word(0xE0);
  stats.iwait_desc = word(0xE4);
  stats.iwait_sys = word(0xE8);
  // For example, a masked word of 0x100 on this board type gives 0x100 * 16 = 0x1000 bytes.
  stats.ibytes = word(0xEC) * bytesmult;
  stats.owait_buff = word(0xF0);
  stats.owait_queue = word(0xF4);
  stats.owait_sys = word(0xF8);
  stats.obytes = word(0xFC) * bytesmult;
  return 1;
}

std::string BoardOsprelAxi::DumpStreamStats(const std::string& kind) {
  // The dump covers at most 16 streams on new images and at most 4 otherwise, and never more than
  // the streams known.
  const size_t maxstreams = std::min<size_t>(m_streamsInfo.size(), IsNewImage() ? 16 : 4);
  static const char* const kLabels[] = {"active_ctr", "iwait_desc", "iwait_sys",   "ibytes",
                                        "owait_buff", "owait_queue", "owait_sys", "obytes"};
  std::string text;
  // The labels kind reads no registers. Each stream adds "engine" and eight labels tagged with
  // board and stream, for example ",ibytes(b0s1)".
  if (kind == "dma2labels") {
    for (size_t i = 0; i < maxstreams; ++i) {
      if (i > 0) text += ",";
      text += "engine";
      for (const char* label : kLabels) text += gen_string_(",", label, "(b", m_instance, "s", i, ")");
    }
    return text;
  }
  // Any kind other than the two dma2 forms returns an empty string.
  if (kind != "dma2") return text;
  const std::vector<int> afus = SHMEM_GetAfusForBoard(static_cast<int>(m_instance));
  // The check requires one AFU entry for each stream dumped.
  VEVA_CHECK(Site::kOaxDumpStreamAfus, afus.size() >= maxstreams);
  for (size_t j = 0; j < maxstreams; ++j) {
    if (j > 0) text += ",";
    IpDriver::stream_stats_t st;
    (void)DebugGetStreamStats(st, static_cast<unsigned>(j));
    // An AFU of 255 leaves the name field empty, but the stream's eight values are still written.
    if (afus[j] != 255) text += VEVA_GetAfuName(afus[j]);
    for (const uint64_t v : {uint64_t{st.active_ctr}, uint64_t{st.iwait_desc}, uint64_t{st.iwait_sys}, st.ibytes,
                             uint64_t{st.owait_buff}, uint64_t{st.owait_queue}, uint64_t{st.owait_sys}, st.obytes}) {
      text += ",0x" + HexLower(v);
    }
  }
  return text;
}

std::string BoardOsprelAxi::DumpStats(const std::string& kind) {
  // The FPGA lock is held for every kind, including the dma2 and mapper ones handed off below.
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  if (infra::StringUtils::StartsWithIcmp(kind, "dma2")) return DumpStreamStats(kind);
  if (infra::StringUtils::StartsWithIcmp(kind, "mapper-")) return DoDumpMapperValue(kind, true);
  // Factors are indexed by board type. Type 8 has a factor of zero and fails the check, as does
  // any type from kBoardTypes up.
  static const uint64_t kFactors[] = {1, 1, 1, 4, 4, 4, 4, 4, 0, 4, 4};
  const uint32_t type = GetType();
  const uint64_t FACTOR = type < kBoardTypes ? kFactors[type] : 0;
  VEVA_CHECK(Site::kOaxFactor, FACTOR > 0, "Invalid board type ", type);
  unsigned n = ConfigGetNumStreams();
  // A stream count above kMaxStreams is cut to 4.
  if (n > kMaxStreams) {
    LogInfo(gen_string_("Number of Streams less than 4 : ", n, "\n"));
    n = 4;
  }
  // Each stream's counter block starts at 0x20E0 + 0x100 * stream. For example, stream 2 at offset
  // 0x0C reads 0x22EC.
  auto reg = [&](unsigned stream, uint32_t offset) -> uint64_t { return PciBarRead(0x20E0 + 0x100 * stream + offset); };
  auto cleared = [&](unsigned stream, uint32_t offset) { return reg(stream, offset) & ~uint64_t{0xF}; };
  // Throughput drops the low four bits and then scales by FACTOR * 16. For example, a raw value of
  // 0x50 with FACTOR 4 gives 5 * 64 = 320.
  auto tput = [&](unsigned stream, uint32_t offset) { return (reg(stream, offset) >> 4) * FACTOR * 16; };
  std::vector<uint64_t> values;
  if (kind == "dma") {
    return DmaSummary(n, FACTOR, false);
  } else if (kind == "dma-allstreams") {
    for (unsigned s = 0; s < n; ++s) {
      for (uint32_t offset = 0; offset < 0x20; offset += 4) {
        // Each stream gives eight values. Offsets 0x0C and 0x1C are throughput; the other six
        // words have their low four bits cleared.
        values.push_back(offset == 0x0C || offset == 0x1C ? tput(s, offset) : cleared(s, offset));
      }
    }
  } else if (kind == "dma-labels") {
    static const char* const kLabels[] = {"ACTV",         "WAIT DESC IN",   "WAIT SYS IN",  "TPUT IN",
                                          "WAIT BUF OUT", "WAIT QUEUE OUT", "WAIT SYS OUT", "TPUT OUT"};
    std::string line;
    for (unsigned s = 0; s < n; ++s) {
      for (const char* label : kLabels) {
        if (!line.empty()) line += ",";
        line += gen_string_("B", m_instance, "S", s, " ", label);
      }
    }
    // Unlike the numeric dumps, the labels line ends with a newline.
    return line + "\n";
  } else {
    // An unsupported kind is reported on stderr and returns an empty string.
    std::cerr << "Board statistics '" << kind << "' not supported" << std::endl;
    return "";
  }
  return DumpNumbers(values);
}

std::string BoardOsprelAxi::DumpNumbers(const std::vector<uint64_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    char number[32];
    // Each value has at least eight hex digits; values are separated by newlines, with none after
    // the last.
    std::snprintf(number, sizeof(number), "0x%08llx", static_cast<unsigned long long>(values[i]));
    text += number;
    if (i + 1 < values.size()) text += "\n";
  }
  return text;
}

std::string BoardOsprelAxi::DmaSummary(unsigned streams, uint64_t factor, bool outputFromStreamOne) {
  auto reg = [&](unsigned stream, uint32_t offset) -> uint64_t { return PciBarRead(0x20E0 + 0x100 * stream + offset); };
  auto cleared = [&](unsigned stream, uint32_t offset) { return reg(stream, offset) & ~uint64_t{0xF}; };
  auto tput = [&](unsigned stream, uint32_t offset) { return (reg(stream, offset) >> 4) * factor * 16; };
  std::vector<uint64_t> values;
  values.push_back(cleared(0, 0x00));
  // Each wait counter is shifted down by four before the sum, and the total is shifted back. For
  // example, 0x35 and 0x27 give (3 + 2) << 4 = 0x50.
  values.push_back(((reg(0, 0x04) >> 4) + (reg(0, 0x08) >> 4)) << 4);
  values.push_back(tput(0, 0x0C));
  for (unsigned s = 0; s < streams; ++s) {
    // With outputFromStreamOne, every stream's active count and output throughput come from stream
    // 1. The three output-wait counters are still read per stream.
    const unsigned shared = outputFromStreamOne ? 1 : s;
    values.push_back(cleared(shared, 0x00));
    values.push_back(((reg(s, 0x10) >> 4) + (reg(s, 0x14) >> 4) + (reg(s, 0x18) >> 4)) << 4);
    values.push_back(tput(shared, 0x1C));
  }
  return DumpNumbers(values);
}

std::string BoardOsprelAxi::DumpMapperValue(const std::string& name) { return DoDumpMapperValue(name, true); }

// Only the four listed names are served; any other name returns "n/a", as does a mapper that
// cannot be found.
std::string BoardOsprelAxi::DoDumpMapperValue(const std::string& name, bool lock) {
  static const char* const kNames[] = {"mapper-reads0", "mapper-reads1", "mapper-reads2", "mapper-reads3"};
  unsigned k = 0;
  while (k < 4 && name != kNames[k]) ++k;
  if (k == 4) return "n/a";
  uint32_t high = 0;
  uint32_t low = 0;
  if (IsNewImage()) {
    // On new images, the k-th engine found for AFU mask 0x3 supplies the registers at its base
    // plus 0xFF01C (high word) and 0xFF018 (low word).
    const std::vector<unsigned> mappers = FindEnginesForAfuMask(0x3, 0);
    unsigned c = 0;
    unsigned e = 0;
    if (k >= mappers.size() || !SPLIT_ENGINEID(mappers[k], c, e)) return "n/a";
    high = EngineBase(c, e) + 0xFF01C;
    low = EngineBase(c, e) + 0xFF018;
  } else {
    if (k >= m_clustersInfo.size()) return "n/a";
    // On older images, the cluster index k is placed at bit 24 and up.
    high = k << 24 | 0x1010001Cu;
    low = k << 24 | 0x10100018u;
  }
  // The high word is read first; the two reads are joined into one 64-bit value.
  const uint64_t hi = PciIndirectRead(high, lock);
  const uint64_t lo = PciIndirectRead(low, lock);
  return "0x" + HexLower(hi << 32 | lo);
}

void BoardOsprelAxi::DebugDumpCommonRegisters(RegDumper& dumper) {
  // Reading a queue block's word 0xC0 takes a descriptor off the card.
  DumpBarRegisters(*this, dumper, [](uint32_t address) { return (address & ~0xF00u) == kQueueBase + 0xC0; });
  uint32_t n = ConfigGetNumStreams();
  // An all-ones stream count is treated as no streams.
  if (n == 0xFFFFFFFFu) n = 0;
  // When capability bit 0 is set, the whole software-queue range up to 0x2FFC is dumped, skipping
  // each 0xC0 word and absent values. The hardware-queue section is then left out.
  if ((PciBarRead(kRegCapabilities) & 1u) != 0) {
    dumper.BeginSection("SW queues");
    for (uint32_t a = kQueueBase; a <= 0x2FFC; a += 4) {
      if ((a & 0xFFu) == 0xC0) continue;
      const uint32_t v = PciBarRead(a);
      if (v != kAbsent) dumper.Register(a, v, "");
    }
    return;
  }
  dumper.BeginSection("HW queues");
  for (uint32_t g = 0; g < n; ++g) {
    for (uint32_t offset = 0; offset < kQueueStride; offset += 4) {
      if (offset == 0xC0) continue;
      const uint32_t v = PciBarRead(QueueReg(g, offset));
      // The first absent word ends that stream's dump.
      if (v == kAbsent) break;
      std::string label;
      if (offset == 0x00) label = gen_string_("Stream ", g, " input desc");
      if (offset == 0x40) label = gen_string_("Stream ", g, " output buffer");
      if (offset == 0x80) label = gen_string_("Stream ", g, " output desc");
      if (offset == 0xE0) label = gen_string_("Stream ", g, " perf");
      dumper.Register(QueueReg(g, offset), v, label);
    }
  }
}

void BoardOsprelAxi::DebugDumpRegisters(axiqueue_t* queue) {
  // The 64 words of the queue block are read as volatile and printed in eight rows of eight.
  const auto* words = reinterpret_cast<const volatile uint32_t*>(queue);
  for (int row = 0; row < 8; ++row) {
    std::cout << " |";
    for (int i = 0; i < 8; ++i) std::cout << " " << Hex8Lower(words[row * 8 + i]);
    std::cout << "\n";
  }
  std::cout << "\n" << std::flush;
}

void BoardOsprelAxi::DebugDumpRegisters(unsigned first, unsigned last) {
  // Rows start on 32-byte boundaries, and words before first print as blanks to keep the columns
  // aligned; last is exclusive. For example, first 0x24 and last 0x30 print row 0020 with a blank
  // and then 0x24, 0x28 and 0x2C.
  unsigned offset = first & ~31u;
  while (offset < last) {
    char head[16];
    std::snprintf(head, sizeof(head), "%04x", offset);
    std::cout << head << " |";
    for (int i = 0; i < 8 && offset < last; ++i, offset += 4) {
      std::cout << " " << (offset < first ? std::string(8, ' ') : Hex8Lower(PciBarRead(offset)));
    }
    std::cout << "\n";
  }
  std::cout << std::flush;
}

void BoardOsprelAxi::DebugGetHmmStats(const std::string& file, unsigned& a, unsigned& b) {
  uint32_t x = 0;
  uint32_t y = 0;
  VintrakDriver::GetHmmStats(file, m_clustersInfo, x, y);
  a = x;
  b = y;
}

void BoardOsprelAxi::DebugGetSmwStats(const std::string& file, unsigned& a, unsigned& b) {
  uint32_t x = 0;
  uint32_t y = 0;
  VintrakDriver::GetSmwStats(file, m_clustersInfo, x, y);
  a = x;
  b = y;
}

void BoardOsprelAxi::GetMapperStats(IpDriver::mapper_stats_t& stats, int mask) {
  // The low word is read at the given address and the high word 4 bytes above it.
  auto pair = [this](uint32_t lowAddress) {
    const uint64_t low = PciIndirectRead(lowAddress, true);
    const uint64_t high = PciIndirectRead(lowAddress + 4, true);
    return high << 32 | low;
  };
  const uint32_t bits = static_cast<uint32_t>(mask);
  if (IsNewImage()) {
    // The bit advances for every engine found, including one whose id does not split. So mask bit
    // i selects the i-th engine in the list.
    uint32_t b = 1;
    for (const unsigned id : FindEnginesForAfuMask(0x3, 0)) {
      unsigned c = 0;
      unsigned e = 0;
      if (SPLIT_ENGINEID(id, c, e) && (bits & b) != 0) {
        const uint32_t base = EngineBase(c, e);
        // Results are added to the stats rather than assigned, so the caller's starting values
        // carry over.
        stats.reads += pair(base + 0x18);
        stats.aux_count += pair(base + 0x20);
        GetTrimmerStats(stats.trimmer, base);
      }
      b <<= 1;
    }
    return;
  }
  const int n = ConfigGetNumClusters();
  // Older images handle at most 32 clusters, and only those picked by the mask that have
  // capability bits 0x3. Only the low four bits of the index go into the block address at bit 24.
  for (int i = 0; i < n && i < 32; ++i) {
    if ((bits & (1u << i)) == 0 || (ConfigGetClusterCapabilities(i) & 0x3u) == 0) continue;
    const uint32_t block = 0x10100000u | (static_cast<uint32_t>(i) & 0xF) << 24;
    stats.reads += pair(block + 0x18);
    stats.aux_count += pair(block + 0x20);
  }
}

void BoardOsprelAxi::GetTrimmerStats(IpDriver::trimmer_stats_t& stats, uint32_t base) {
  if (!IsNewImage()) return;
  GetTrimmerStatsForMate(stats, base, true);
  GetTrimmerStatsForMate(stats, base, false);
}

void BoardOsprelAxi::GetTrimmerStatsForMate(IpDriver::trimmer_stats_t& stats, uint32_t base, bool firstMate) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  // The mate-select write and the reads that follow all run under the FPGA lock, so the selection
  // holds for every read.
  PciIndirectWrite(base + 0x80350, firstMate ? 0 : 1, false);
  // The extended flag adds three histograms to the three that are always read.
  if (stats.extended != 0) {
    (void)ReadTrimmerStats(stats.hist0, base + 0x41000, firstMate, false);
    (void)ReadTrimmerStats(stats.hist1, base + 0x41200, firstMate, false);
    (void)ReadTrimmerStats(stats.hist2, base + 0x41700, firstMate, false);
  }
  (void)ReadTrimmerStats(stats.hist3, base + 0x417B0, firstMate, false);
  (void)ReadTrimmerStats(stats.hist4, base + 0x417C0, firstMate, false);
  (void)ReadTrimmerStats(stats.hist5, base + 0x417E0, firstMate, false);
}

size_t BoardOsprelAxi::ReadTrimmerStats(std::vector<IpDriver::counter_pair_t>& counters, uint32_t address, bool first,
                                        bool lock) {
  // The vector's size sets how many counters are read, 8 bytes apiece with the low word first.
  // Each value is added to the first or second field depending on the mate.
  for (auto& pair : counters) {
    const uint64_t low = PciIndirectRead(address, lock);
    const uint64_t high = PciIndirectRead(address + 4, lock);
    (first ? pair.first : pair.second) += high << 32 | low;
    address += 8;
  }
  return counters.size();
}

void BoardOsprelAxi::GetFastQcData(IpDriver::fastqc_data_t& data, bool firstMate, int mask) {
  // Only new images with mask bit 0 set are read.
  if (!IsNewImage() || (mask & 1) == 0) return;
  for (const unsigned id : FindEnginesForAfuMask(0x3, 0)) {
    unsigned c = 0;
    unsigned e = 0;
    if (!SPLIT_ENGINEID(id, c, e)) continue;
    const uint32_t base = EngineBase(c, e);
    PciIndirectWrite(base + 0x80350, firstMate ? 0 : 1, true);
    FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
    // The header keeps the last engine's value, the flags are ORed across engines, and the tables
    // are summed.
    data.header = PciIndirectRead(base + 0x8034C, true);
    data.flags |= PciIndirectRead(base + 0x417A8, true);
    const std::pair<std::vector<uint64_t>*, uint32_t> tables[] = {
        {&data.counts64, 0x41400},   {&data.counts1024, 0x42000}, {&data.counts1280, 0x44000},
        {&data.counts256, 0x46800},  {&data.counts101a, 0x47400}, {&data.counts101b, 0x47000},
        {&data.counts4096, 0x48000}, {&data.counts16384, 0x60000}};
    for (const auto& table : tables) {
      // The caller's vectors decide how much is read; nothing outside them is written.
      for (size_t i = 0; i < table.first->size(); ++i) {
        (*table.first)[i] += PciIndirectRead64(base + table.second + static_cast<uint32_t>(8 * i), false);
      }
    }
  }
}

void BoardOsprelAxi::GetHmmConfig(IpDriver::hmm_config_t& config, int cluster) {
  if (!IsNewImage()) {
    Board::GetHmmConfig(config, cluster);
    return;
  }
  // The first HMM engine whose id splits supplies the cluster. If there is none, the call fails.
  for (const unsigned id : FindEnginesForAfuMask(1u << kAfuHmm, 0)) {
    unsigned c = 0;
    unsigned e = 0;
    if (SPLIT_ENGINEID(id, c, e)) {
      Board::GetHmmConfig(config, static_cast<int>(c));
      return;
    }
  }
  veva_fail(Site::kOaxNoHmmCluster, "No HMM cluster found");
}

int BoardOsprelAxi::DebugGetLoopbackStats(IpDriver::loopback_stats_t& stats, unsigned stream) {
  stats = IpDriver::loopback_stats_t{};
  // Older images return 0 with the stats left zeroed.
  if (!IsNewImage()) return 0;
  if (stream >= m_streamsInfo.size()) {
    veva_fail(Site::kOaxLoopbackStats, "Invalid stream ", stream, " (max is ", m_streamsInfo.size(), ")");
  }
  unsigned c = 0;
  unsigned e = 0;
  (void)SPLIT_ENGINEID(DirectRead(QueueReg(stream, kQueueRoute)), c, e);
  const uint32_t base = ClusterBase(c);
  const uint32_t first = PciIndirectRead(base + 0xFF140, true);
  // Counters 0 and 1 both come from 0xFF140. Counters 3 to 7 are read from 0xFF14C upward, and
  // 0xFF148 is not read.
  stats.counters[0] = first;
  stats.counters[1] = first;
  stats.counters[2] = PciIndirectRead(base + 0xFF144, true);
  for (int i = 3; i < 8; ++i) stats.counters[i] = PciIndirectRead(base + 0xFF14C + 4 * (i - 3), true);
  return 1;
}

// ========================================================= cluster dumps

void DumpIndirectRange(Board& board, Board::RegDumper& dumper, uint32_t first, uint32_t last, bool lock,
                       bool stopAtAbsent, uint32_t skip) {
  // The 64-bit counter lets a last address near the top of the 32-bit range end the loop without
  // wrapping; last is inclusive.
  for (uint64_t a = first; a <= last; a += 4) {
    const uint32_t address = static_cast<uint32_t>(a);
    if (address == skip) continue;
    const uint32_t value = board.PciIndirectRead(address, lock);
    // An absent value either ends the range or is skipped, depending on stopAtAbsent.
    if (value == BoardOsprelAxi::kAbsent) {
      if (stopAtAbsent) return;
      continue;
    }
    dumper.Register(address, value, "");
  }
}

void DumpEngineBlock(Board& board, Board::RegDumper& dumper, uint32_t base, bool arch2, const char* common,
                     const char* own, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  // On ARCH2, the 64 common words from 0xFF000 are dumped without any absence check.
  if (arch2) {
    dumper.BeginSection(common);
    for (uint32_t r = 0; r < 64; ++r) {
      const uint32_t address = base + 0xFF000 + 4 * r;
      dumper.Register(address, board.PciIndirectRead(address, true), "");
    }
  }
  dumper.BeginSection(own);
  for (const auto& range : ranges) {
    // Each range is inclusive and stops at its first absent word.
    DumpIndirectRange(board, dumper, base + range.first, base + range.second, true, true);
  }
}

void DumpMapperRegisterRow(Board& board, Board::RegDumper& dumper, uint32_t base, const MapperRegister& row) {
  static const std::set<std::string> kLeftOut = {"Trimmer Read Stats"};
  static const std::set<std::string> kTables = {"Qual Score Table", "Insert Score Table", "Ref Seq Index"};
  const std::string title = row.m_unit + " " + row.m_block;
  // Unless everything is requested, CRC tables, the three listed tables and the trimmer read stats
  // are left out.
  if (!dumper.m_dumpAll && (row.m_block.find("CRC Table") != std::string::npos || kTables.count(row.m_block) != 0 ||
                            kLeftOut.count(title) != 0)) {
    return;
  }
  // The offsets are ORed into base, which assumes base has none of those bits set.
  const uint32_t first = base | static_cast<uint32_t>(row.m_first);
  uint32_t last = base | static_cast<uint32_t>(row.m_last);
  const bool multi = MapperRegisterList::IsMultiInstance(row.m_unit);
  const std::string heading = multi ? title + " " + std::to_string(row.m_instance) : title;
  if (row.m_block.find("Ref Seq Index") != std::string::npos) {
    // The Ref Seq Index length comes from a count register, with last = first + 4 * count. For
    // example, a count of 16 ends 64 bytes past first.
    last = first + 4 * board.PciIndirectRead(base | 0x1C026C, true);
  }
  // A multi-instance unit whose first word is absent is skipped before its heading is written.
  if (multi && board.PciIndirectRead(first, true) == BoardOsprelAxi::kAbsent) return;
  // Aligner configuration blocks have holes, so absent words there are skipped rather than ending
  // the dump.
  const bool holes =
      row.m_unit.find("Aligner") != std::string::npos && row.m_block.find("Configuration") != std::string::npos;
  dumper.BeginSection(heading);
  DumpIndirectRange(board, dumper, first, last, true, !holes);
}

void BoardOsprelAxi::DumpRange(RegDumper& dumper, uint32_t first, uint32_t last, bool lock, bool stopAtAbsent,
                               uint32_t skip) {
  DumpIndirectRange(*this, dumper, first, last, lock, stopAtAbsent, skip);
}

void BoardOsprelAxi::DumpKind(RegDumper& dumper, uint32_t base, const char* common, const char* own,
                              const std::vector<std::pair<uint32_t, uint32_t>>& blocks) {
  DumpEngineBlock(*this, dumper, base, IsNewImage(), common, own, blocks);
}

void BoardOsprelAxi::DebugDumpSwmRegisters(uint32_t base, RegDumper& dumper) {
  DumpKind(dumper, base, "SMW (ARCH2 common)", "SWM", {{0x00, 0x34}});
}

void BoardOsprelAxi::DebugDumpHmmRegisters(uint32_t base, RegDumper& dumper) {
  DumpKind(dumper, base, "HMM (ARCH2 common)", "HMM", {{0x00, 0x38}, {0x10000, 0x1007C}});
}

void BoardOsprelAxi::DebugDumpRansRegisters(uint32_t base, RegDumper& dumper) {
  DumpKind(dumper, base, "rANS (ARCH2 common)", "rANS", {{0x00, 0x80}});
}

void BoardOsprelAxi::DebugDumpMapperRegisters(uint32_t base, RegDumper& dumper) {
  for (const auto& row : MapperRegisterList::Instance().Blocks()) DebugDumpMapperRegisters(base, dumper, row);
}

void BoardOsprelAxi::DebugDumpMapperRegisters(uint32_t base, RegDumper& dumper, const MapperRegister& row) {
  DumpMapperRegisterRow(*this, dumper, base, row);
}

void BoardOsprelAxi::DebugDumpClusterRegisters(int cluster, RegDumper& dumper) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  const unsigned c = static_cast<unsigned>(cluster);
  // A cluster at or beyond the hardware count is ignored. A negative cluster becomes a large
  // unsigned value and is ignored too.
  if (c >= PciBarRead(kRegNumClusters)) return;
  const uint32_t cb = ClusterBase(c);
  if (!IsNewImage()) {
    dumper.BeginSection("Info");
    // Older images dump the info block, skipping cb + 0x1C, and the debug block. They then dump
    // one engine picked by capability: mapper at engine 1, then HMM at 4, then SMW at 5.
    DumpRange(dumper, cb, cb + 0xFC, false, true, cb + 0x1C);
    dumper.BeginSection("Debug");
    DumpRange(dumper, cb + 0x100, cb + 0x1FC, false, true);
    const uint32_t caps = ConfigGetClusterCapabilities(cluster);
    if ((caps & 0x3u) != 0) {
      DebugDumpMapperRegisters(EngineBase(c, 1), dumper);
    } else if ((caps & 0x10u) != 0) {
      DebugDumpHmmRegisters(EngineBase(c, 4), dumper);
    } else if ((caps & 0x80u) != 0) {
      DebugDumpSwmRegisters(EngineBase(c, 5), dumper);
    }
    return;
  }
  // A count of zero or an absent engine-count word dumps nothing for the cluster.
  const uint32_t n = PciIndirectRead(cb + kEngineCount, false);
  if (n == 0 || n == kAbsent) return;
  for (uint32_t e = 0; e < n; ++e) {
    const uint32_t eb = EngineBase(c, e);
    const uint32_t subType = PciIndirectRead(eb + kEngineSubType, false);
    const uint32_t type = PciIndirectRead(eb + kEngineType, false);
    // An engine type out of range gets AFU -1 and the name "?afutype?". It still has its common
    // registers dumped but no specific ones.
    const int afu = type < static_cast<uint32_t>(AFUS_COUNT_MAX) ? EngineAfu(type, subType) : -1;
    const std::string name = type < static_cast<uint32_t>(AFUS_COUNT_MAX) ? VEVA_GetAfuName(afu) : "?afutype?";
    const std::string head = gen_string_("ARCH2 Cluster #", c, ", engine #", e, " ");
    dumper.BeginSection(head + "common registers");
    DumpRange(dumper, eb + 0xFF000, eb + 0xFF1FC, false, true);
    dumper.BeginSection(head + name + "-specific registers");
    switch (afu) {
      case kAfuDnaMapper:
      case kAfuRnaMapper:
        DebugDumpMapperRegisters(eb, dumper);
        break;
      case kAfuHmm:
        DebugDumpHmmRegisters(eb, dumper);
        break;
      case kAfuSmw:
        DebugDumpSwmRegisters(eb, dumper);
        break;
      case kAfuRans:
        DebugDumpRansRegisters(eb, dumper);
        break;
      case kAfuGraph:
        DumpRange(dumper, eb, eb + 0xFFC, false, false);
        break;
      case kAfuDeepKpz:
        // DeepKpz dumps 15 blocks of 0x400 bytes spaced 0x1000 apart, leaving out absent and
        // kDeepLeftOut values.
        for (uint32_t k = 0; k < 15; ++k) {
          for (uint32_t r = 0; r < 0x400; r += 4) {
            const uint32_t address = eb + 0x1000 * k + r;
            const uint32_t value = PciIndirectRead(address, false);
            if (value != kAbsent && value != kDeepLeftOut) dumper.Register(address, value, "");
          }
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace veva
