// The runtime-driven board's statistics: stream and loopback counters, the
// statistics texts of DumpStats, the mapper values and the register dumps.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/connection/veva_packet.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/axi/veva_osprelaxi_board.h"
#include "veva/xrt/veva_xrt_board.h"
#include "veva/ipdriver/bar_register.h"
#include "veva/registers/mapper_register.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_shmem.h"

namespace veva {
namespace {

constexpr uint32_t kCounterMask = 0xFFFFFFF0u;
constexpr uint32_t kMapperEngines = 0x3;
constexpr uint32_t kHmmEngines = 0x10;
constexpr uint32_t kMateSelect = 0x80350;
constexpr uint32_t kStreamCounters = 0x20E0;
constexpr unsigned kArch2Streams = 16;
constexpr unsigned kClassicStreams = 4;
constexpr unsigned kMaxDumpStreams = 16;
constexpr unsigned kFreeAfu = 255;
constexpr uint32_t kLoopbackCounters = 0x100FF140u;
// Indirect words of the eight loopback counters (the second repeats the
// first; the word at 0x148 is not one of them).
constexpr uint32_t kLoopbackWords[8] = {0x0, 0x0, 0x4, 0xC, 0x10, 0x14, 0x18, 0x1C};
constexpr uint32_t kMapperHigh = 0xFF01C;
constexpr uint32_t kMapperLow = 0xFF018;
constexpr uint32_t kClassicMapperLow = 0x10100018u;
constexpr uint32_t kClassicMapperHigh = 0x1010001Cu;

std::string Hex8(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Zeroes stats before the range check. The stream's eight counter words sit 4 bytes apart in a
// block kQueueStride long, so stream 2's word 3 is at 0x20E0 + 2 * kQueueStride + 12. Every word
// has its low four bits cleared by kCounterMask. Both byte fields are multiplied by 64: a masked
// word 3 of 0x10 gives ibytes 0x400. Returns true after the range check.
int BoardXrt::DebugGetStreamStats(IpDriver::stream_stats_t& stats, unsigned stream) {
  stats = IpDriver::stream_stats_t{};
  if (stream >= m_streamsInfo.size()) {
    veva_fail(Site::kXrtStatsStream, "Invalid stream ", stream, " (max is ", m_streamsInfo.size(), ")");
  }
  const uint32_t base = kStreamCounters + kQueueStride * stream;
  auto word = [&](uint32_t k) { return PciBarRead(base + 4 * k) & kCounterMask; };
  stats.active_ctr = word(0);
  stats.iwait_desc = word(1);
  stats.iwait_sys = word(2);
  stats.ibytes = static_cast<uint64_t>(word(3)) << 6;
  stats.owait_buff = word(4);
  stats.owait_queue = word(5);
  stats.owait_sys = word(6);
  stats.obytes = static_cast<uint64_t>(word(7)) << 6;
  return true;
}

// Zeroes stats and returns false on a board that is not ARCH2. The result of SPLIT_ENGINEID is
// ignored.
int BoardXrt::DebugGetLoopbackStats(IpDriver::loopback_stats_t& stats, unsigned stream) {
  stats = IpDriver::loopback_stats_t{};
  if (!IsVardexArch2()) return false;
  if (stream >= m_streamsInfo.size()) {
    veva_fail(Site::kXrtStatsStream, "Invalid stream ", stream, " (max is ", m_streamsInfo.size(), ")");
  }
  unsigned cluster = 0, engine = 0;
  (void)SPLIT_ENGINEID(StreamRoute(stream), cluster, engine);
  // Only the low four bits of the cluster reach address bits 24 to 27. Cluster 1 gives 0x100FF140
  // | 0x01000000 = 0x110FF140, and cluster 0x12 lands on the same block as cluster 2.
  const uint32_t g = kLoopbackCounters | (cluster << 24 & 0x0F000000u);
  for (int i = 0; i < 8; ++i) stats.counters[i] = PciIndirectRead(g + kLoopbackWords[i], true);
  return true;
}

void BoardXrt::GetHmmStats(IpDriver::hmm_stats_t& stats, int clusterMask) {
  m_vintrakDriver.GetHmmStats(stats, static_cast<uint32_t>(clusterMask));
}

void BoardXrt::GetSmwStats(IpDriver::smw_stats_t& stats, int clusterMask) {
  m_vintrakDriver.GetSmwStats(stats, static_cast<uint32_t>(clusterMask));
}

void BoardXrt::DebugGetHmmStats(const std::string& file, unsigned& first, unsigned& second) {
  uint32_t a = 0, b = 0;
  VintrakDriver::GetHmmStats(file, m_clustersInfo, a, b);
  first = a;
  second = b;
}

void BoardXrt::DebugGetSmwStats(const std::string& file, unsigned& first, unsigned& second) {
  uint32_t a = 0, b = 0;
  VintrakDriver::GetSmwStats(file, m_clustersInfo, a, b);
  first = a;
  second = b;
}

// Adds to stats rather than resetting it, so the caller must clear it first. Bit i of engineMask
// picks the i-th engine that splits into a cluster and engine; an engine that fails to split uses
// no bit. With mask 0b101 the first and third such engines are summed. Reads and the second count
// are 64-bit values built by TwoWords.
void BoardXrt::GetMapperStats(IpDriver::mapper_stats_t& stats, int engineMask) {
  if (!IsVardexArch2()) return;
  unsigned bit = 0;
  for (unsigned id : FindEnginesForAfuMask(kMapperEngines, 0)) {
    unsigned cluster = 0, engine = 0;
    if (!SPLIT_ENGINEID(id, cluster, engine)) continue;
    const bool wanted = ((static_cast<uint32_t>(engineMask) >> bit) & 1u) != 0;
    ++bit;
    if (!wanted) continue;
    const uint32_t b = EngineBase(cluster, engine);
    stats.reads += TwoWords(b + 0x18, true);
    stats.aux_count += TwoWords(b + 0x20, true);
    GetTrimmerStats(stats.trimmer, b);
  }
}

// Reads the first mate's counters, then the second mate's, into the .first and .second halves of
// the same pairs.
void BoardXrt::GetTrimmerStats(IpDriver::trimmer_stats_t& stats, uint32_t base) {
  if (!IsVardexArch2()) return;
  GetTrimmerStatsForMate(stats, base, true);
  GetTrimmerStatsForMate(stats, base, false);
}

void BoardXrt::GetTrimmerStatsForMate(IpDriver::trimmer_stats_t& stats, uint32_t base, bool firstMate) {
  // The lock is held from the mate-select write through every read, so another caller cannot
  // switch the mate between them. The reads therefore pass lock=false.
  FpgaLock lock(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  PciIndirectWrite(base + kMateSelect, firstMate ? 0 : 1, false);
  // hist0 to hist2 are read only when extended is set. hist3 to hist5 are always read.
  if (stats.extended != 0) {
    ReadTrimmerStats(stats.hist0, base + 0x41000, firstMate, false);
    ReadTrimmerStats(stats.hist1, base + 0x41200, firstMate, false);
    ReadTrimmerStats(stats.hist2, base + 0x41700, firstMate, false);
  }
  ReadTrimmerStats(stats.hist3, base + 0x417B0, firstMate, false);
  ReadTrimmerStats(stats.hist4, base + 0x417C0, firstMate, false);
  ReadTrimmerStats(stats.hist5, base + 0x417E0, firstMate, false);
}

// Reads exactly counters.size() pairs, so the caller sizes each vector beforehand. Entry i is the
// 64-bit value at address + 8 * i, added to .first for the first mate and to .second otherwise.
void BoardXrt::ReadTrimmerStats(std::vector<IpDriver::counter_pair_t>& counters, uint32_t address, bool firstMate,
                                bool lock) {
  for (size_t i = 0; i < counters.size(); ++i) {
    const uint64_t v = TwoWords(address + static_cast<uint32_t>(8 * i), lock);
    (firstMate ? counters[i].first : counters[i].second) += v;
  }
}

// Does nothing unless the board is ARCH2 and bit 0 of engineMask is set. No other mask bit is
// looked at. Every mapper engine found is summed.
void BoardXrt::GetFastQcData(IpDriver::fastqc_data_t& data, bool firstMate, int engineMask) {
  if (!IsVardexArch2() || (engineMask & 1) == 0) return;
  struct Histogram {
    std::vector<uint64_t>* counts;
    uint32_t offset;
    size_t n;
  };
  // Each histogram is read as 64-bit words 8 bytes apart from its offset. At most min(n, vector
  // size) entries are read, so a short vector caps the read.
  const Histogram histograms[] = {{&data.counts64, 0x41400, 64},        {&data.counts1024, 0x42000, 1024},
                                  {&data.counts1280, 0x44000, 1280},    {&data.counts256, 0x46800, 256},
                                  {&data.counts101a, 0x47400, 101},     {&data.counts101b, 0x47000, 101},
                                  {&data.counts4096, 0x48000, 4096},    {&data.counts16384, 0x60000, 16384}};
  for (unsigned id : FindEnginesForAfuMask(kMapperEngines, 0)) {
    unsigned cluster = 0, engine = 0;
    if (!SPLIT_ENGINEID(id, cluster, engine)) continue;
    const uint32_t b = EngineBase(cluster, engine);
    PciIndirectWrite(b + kMateSelect, firstMate ? 0 : 1, true);
    FpgaLock lock(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
    // header is overwritten for each engine, so the last engine's value remains. flags accumulates
    // by OR.
    data.header = PciIndirectRead(b + 0x8034C, false);
    data.flags |= PciIndirectRead(b + 0x417A8, false);
    for (const Histogram& h : histograms) {
      for (size_t i = 0; i < h.n && i < h.counts->size(); ++i) {
        (*h.counts)[i] += PciIndirectRead64(b + h.offset + static_cast<uint32_t>(8 * i), false);
      }
    }
  }
}

// Takes the config from the first engine that splits into a cluster and engine, then returns. The
// int argument is not used. veva_fail is reached only if no such engine exists.
void BoardXrt::GetHmmConfig(IpDriver::hmm_config_t& config, int) {
  if (!IsVardexArch2()) return;
  for (unsigned id : FindEnginesForAfuMask(kHmmEngines, 0)) {
    unsigned cluster = 0, engine = 0;
    if (!SPLIT_ENGINEID(id, cluster, engine)) continue;
    Board::GetHmmConfig(config, static_cast<int>(cluster));
    return;
  }
  veva_fail(Site::kXrtNoHmm, "No HMM cluster found");
}

// The low word comes from address and the high word from address + 4. Low 0x5 and high 0x1 give
// 0x100000005.
uint64_t BoardXrt::TwoWords(uint32_t address, bool lock) {
  const uint64_t low = PciIndirectRead(address, lock);
  const uint64_t high = PciIndirectRead(address + 4, lock);
  return high << 32 | low;
}

std::string BoardXrt::DumpStreamStats(const std::string& kind) {
  // Caps at 16 streams on ARCH2 and at 4 otherwise, and never shows more than the board has.
  size_t shown = IsVardexArch2() ? kArch2Streams : kClassicStreams;
  if (shown > m_streamsInfo.size()) shown = m_streamsInfo.size();
  std::ostringstream os;
  const std::string board = std::to_string(GetInstance());
  // Only the exact kinds "dma2labels" and "dma2" produce text. Any other kind returns an empty
  // string.
  if (kind == "dma2labels") {
    static const char* const kLabels[] = {"active_ctr", "iwait_desc", "iwait_sys",  "ibytes",
                                          "owait_buff", "owait_queue", "owait_sys", "obytes"};
    for (size_t s = 0; s < shown; ++s) {
      if (s > 0) os << ",";
      os << "engine";
      // Each stream adds "engine" and then eight labels tagged with board and stream, such as
      // active_ctr(b0s1).
      for (const char* label : kLabels) os << "," << label << "(b" << board << "s" << s << ")";
    }
  } else if (kind == "dma2") {
    const std::vector<int> afus = SHMEM_GetAfusForBoard(static_cast<int>(GetInstance()));
    const size_t maxstreams = shown;
    // The AFU list must cover every shown stream, because afus[s] is indexed directly below.
    VEVA_CHECK(Site::kXrtStatsStream, afus.size() >= maxstreams, "");
    for (size_t s = 0; s < shown; ++s) {
      if (s > 0) os << ",";
      IpDriver::stream_stats_t st;
      (void)DebugGetStreamStats(st, static_cast<unsigned>(s));
      // A slot holding kFreeAfu gets an empty name cell, but its eight counter values are still
      // written.
      if (static_cast<unsigned>(afus[s]) != kFreeAfu) os << VEVA_GetAfuName(afus[s]);
      os << std::hex;
      for (uint64_t v : {uint64_t{st.active_ctr}, uint64_t{st.iwait_desc}, uint64_t{st.iwait_sys}, st.ibytes,
                         uint64_t{st.owait_buff}, uint64_t{st.owait_queue}, uint64_t{st.owait_sys}, st.obytes}) {
        // Values are printed in hex after a 0x prefix, with no zero padding.
        os << ",0x" << v;
      }
      os << std::dec;
    }
  }
  return os.str();
}

std::string BoardXrt::DumpStats(const std::string& kind) {
  // The lock covers the whole dump, including the mapper reads that DoDumpMapperValue makes with
  // lock=true.
  FpgaLock lock(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  if (infra::StringUtils::StartsWithIcmp(kind, "dma2")) return DumpStreamStats(kind);
  if (infra::StringUtils::StartsWithIcmp(kind, "mapper-")) return DoDumpMapperValue(kind, true);
  unsigned n = ConfigGetNumStreams();
  // A stream count above 16 falls back to 4 streams instead of being clamped to 16.
  if (n > kMaxDumpStreams) {
    SysLogger::Instance()->LogInfo("Number of Streams less than 4 : " + std::to_string(n) + "\n", false);
    n = kClassicStreams;
  }
  static const char* const kKinds[] = {"dma", "dma-labels", "dma-allstreams", "temp"};
  std::string report;
  for (const char* k : kKinds) {
    // The first entry that begins with kind wins, matched case-sensitively: "dma-a" selects
    // "dma-allstreams", and "d" or an empty kind selects "dma". A kind that is not a prefix of any
    // entry leaves report empty and reaches the unsupported branch.
    if (std::string(k).compare(0, kind.size(), kind) == 0 && kind.size() <= std::string(k).size()) {
      report = k;
      break;
    }
  }
  auto word = [&](unsigned s, unsigned k) { return PciBarRead(kStreamCounters + kQueueStride * s + 4 * k); };
  std::ostringstream os;
  if (report == "dma") {
    // The first three lines come from stream 0: its active count, its two input waits and its
    // input word.
    os << Hex8(word(0, 0) & kCounterMask) << "\n";
    // Each wait drops its low four bits before the add, and the sum is shifted back. Words 0x25
    // and 0x13 give (2 + 1) << 4 = 0x30.
    os << Hex8(((word(0, 1) >> 4) + (word(0, 2) >> 4)) << 4) << "\n";
    // Word 0x40 gives (0x40 >> 4) << 6 = 0x100.
    os << Hex8(static_cast<uint64_t>(word(0, 3) >> 4) << 6);
    for (unsigned s = 0; s < n; ++s) {
      os << "\n" << Hex8(word(s, 0) & kCounterMask) << "\n";
      // Each stream then adds its active count, the sum of its three output waits and its scaled
      // output word. No newline follows the last line.
      os << Hex8(((word(s, 4) >> 4) + (word(s, 5) >> 4) + (word(s, 6) >> 4)) << 4) << "\n";
      os << Hex8(static_cast<uint64_t>(word(s, 7) >> 4) << 6);
    }
  } else if (report == "dma-labels") {
    static const char* const kLabels[] = {"ACTV",         "WAIT DESC IN",   "WAIT SYS IN",  "TPUT IN",
                                          "WAIT BUF OUT", "WAIT QUEUE OUT", "WAIT SYS OUT", "TPUT OUT"};
    for (unsigned s = 0; s < n; ++s) {
      if (s > 0) os << ",";
      for (int i = 0; i < 8; ++i) {
        if (i > 0) os << ",";
        // Produces one comma-separated line of eight labels per stream, such as "B0S1 WAIT SYS
        // IN".
        os << "B" << GetInstance() << "S" << s << " " << kLabels[i];
      }
    }
    os << "\n";
  } else if (report == "dma-allstreams") {
    for (unsigned s = 0; s < n; ++s) {
      IpDriver::stream_stats_t st;
      (void)DebugGetStreamStats(st, s);
      const uint64_t values[] = {st.active_ctr, st.iwait_desc,  st.iwait_sys, st.ibytes,
                                 st.owait_buff, st.owait_queue, st.owait_sys, st.obytes};
      for (int i = 0; i < 8; ++i) {
        os << Hex8(values[i]);
        // Writes eight lines per stream, with no newline after the very last value.
        if (!(s + 1 == n && i == 7)) os << "\n";
      }
    }
  } else if (report == "temp") {
    os << "FPGA(C) " << GetFpgaTempInCelcius() << "\n";
  } else {
    // An unsupported kind is reported on stderr and gives an empty string.
    std::cerr << "Board statistics '" << kind << "' not supported" << std::endl;
  }
  return os.str();
}

std::string BoardXrt::DoDumpMapperValue(const std::string& kind, bool lock) {
  static const char* const kNames[] = {"mapper-reads0", "mapper-reads1", "mapper-reads2", "mapper-reads3"};
  size_t k = 0;
  while (k < 4 && kind != kNames[k]) ++k;
  if (k == 4) return "n/a";
  uint32_t high = 0, low = 0;
  if (IsVardexArch2()) {
    const std::vector<unsigned> engines = FindEnginesForAfuMask(0x3, 0);
    unsigned cluster = 0, engine = 0;
    // On ARCH2, k indexes the engine list. "n/a" is returned when there are too few engines or the
    // k-th one does not split.
    if (k >= engines.size() || !SPLIT_ENGINEID(engines[k], cluster, engine)) return "n/a";
    const uint32_t b = EngineBase(cluster, engine);
    high = PciIndirectRead(b + kMapperHigh, lock);
    low = PciIndirectRead(b + kMapperLow, lock);
  } else {
    if (k >= m_clustersInfo.size()) return "n/a";
    // On the classic layout, cluster k sits at address bit 24. k = 2 reads 0x1210001C for the high
    // word and 0x12100018 for the low word.
    high = PciIndirectRead(kClassicMapperHigh + (static_cast<uint32_t>(k) << 24), lock);
    low = PciIndirectRead(kClassicMapperLow + (static_cast<uint32_t>(k) << 24), lock);
  }
  std::ostringstream os;
  // The result is printed in hex without zero padding.
  os << "0x" << std::hex << (static_cast<uint64_t>(high) << 32 | low);
  return os.str();
}

void BoardXrt::DebugDumpRegisters(unsigned first, unsigned end) {
  char text[32];
  // Prints rows of eight words, each beginning at a 32-byte boundary, and end is exclusive. With
  // first 0x24 and end 0x30, the row "0020 |" shows a blank for 0x20, then values for 0x24, 0x28
  // and 0x2C, and ends with a newline because 0x30 % 32 is 16.
  for (unsigned a = first & ~31u; a < end; a += 4) {
    if (a % 32 == 0) {
      std::snprintf(text, sizeof text, "%04x |", a);
      std::cout << text;
    }
    if (a < first) {
      // Nine spaces match the width of " %08x", so the columns stay aligned.
      std::cout << "         ";
    } else {
      std::snprintf(text, sizeof text, " %08x", PciBarRead(a));
      std::cout << text;
    }
    if (a % 32 == 0x1C) std::cout << "\n";
  }
  // Ends a row that the word at offset 0x1C did not close.
  if (end % 32 <= 27) std::cout << "\n";
  std::cout.flush();
}

void BoardXrt::DebugDumpQcbRegisters(int stream) {
  // A negative stream prints nothing. Any other value is used without checking it against the
  // stream count.
  if (stream < 0) return;
  const uint32_t block = kQueueBase + kQueueStride * static_cast<uint32_t>(stream);
  char text[16];
  for (uint32_t row = 0; row < 8; ++row) {
    std::cout << " |";
    for (uint32_t k = 0; k < 8; ++k) {
      std::snprintf(text, sizeof text, " %08x", PciBarRead(block + 4 * (row * 8 + k)));
      std::cout << text;
    }
    std::cout << "\n";
  }
  std::cout << "\n";
  std::cout.flush();
}

void BoardXrt::DebugDumpCommonRegisters(RegDumper& dumper) {
  // Reading a queue block's word 0xC0 takes a descriptor off the card.
  DumpBarRegisters(*this, dumper, [](uint32_t address) { return (address & ~0xF00u) == kQueueBase + kQueuePop; });
  // Opens the section before the count check, so a count of 0 or all ones leaves the section
  // empty.
  dumper.BeginSection("HW queues");
  uint32_t n = ConfigGetNumStreams();
  if (n == 0 || n == 0xFFFFFFFFu) return;
  // Past the addressable streams the words are not queue blocks.
  n = std::min<uint32_t>(n, kMaxStreams);
  for (uint32_t s = 0; s < n; ++s) {
    const std::string stream = "Stream " + std::to_string(s);
    for (uint32_t offset = 0; offset < kQueueStride; offset += 4) {
      if (offset == kQueuePop) continue;
      const uint32_t address = kQueueBase + kQueueStride * s + offset;
      const uint32_t value = PciBarRead(address);
      // The first kAbsent word ends that stream's dump, and the next stream is tried.
      if (value == kAbsent) break;
      std::string name;
      if (offset == 0x00) name = stream + " input desc";
      if (offset == 0x40) name = stream + " output buffer";
      if (offset == 0x80) name = stream + " output desc";
      if (offset == 0xE0) name = stream + " perf";
      // Offsets other than the four named ones are written with an empty name.
      dumper.Register(address, value, name);
    }
  }
}

void BoardXrt::DebugDumpClusterRegisters(int cluster, RegDumper& dumper) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  const uint32_t c = static_cast<uint32_t>(cluster);
  // The cluster must lie below the count read from kRegNumClusters. The engine count comes from
  // engine 0 of that cluster.
  if (cluster < 0 || c >= PciBarRead(kRegNumClusters)) return;
  const uint32_t m = PciIndirectRead(EngineBase(c, 0) + kEngineCount, false);
  if (m == 0 || m == kAbsent) return;
  for (uint32_t e = 0; e < m; ++e) {
    const uint32_t b = EngineBase(c, e);
    const uint32_t version = PciIndirectRead(b + kEngineVariant, false);
    const uint32_t type = PciIndirectRead(b + kEngineType, false);
    // A type at or beyond AFUS_COUNT_MAX is shown as "?afutype?". Its specific section is opened
    // but stays empty.
    const bool known = type < static_cast<uint32_t>(AFUS_COUNT_MAX);
    const int afu = known ? BoardOsprelAxi::EngineAfu(type, version) : -1;
    const std::string name = known ? VEVA_GetAfuName(afu) : "?afutype?";
    const std::string head = "ARCH2 Cluster #" + std::to_string(c) + ", engine #" + std::to_string(e) + " ";
    dumper.BeginSection(head + "common registers");
    // The inclusive range covers kEngineCommonWords words starting at kEngineType.
    DumpIndirectRange(*this, dumper, b + kEngineType, b + kEngineType + 4 * (kEngineCommonWords - 1), false, true);
    dumper.BeginSection(head + name + "-specific registers");
    if (!known) continue;
    switch (afu) {
      case kAfuDnaMapper:
      case kAfuRnaMapper:
        DebugDumpMapperRegisters(b, dumper);
        break;
      case kAfuHmm:
        DebugDumpHmmRegisters(b, dumper);
        break;
      case kAfuSmw:
        DebugDumpSwmRegisters(b, dumper);
        break;
      case kAfuRans:
        DebugDumpRansRegisters(b, dumper);
        break;
      case kAfuGraph:
        DumpIndirectRange(*this, dumper, b, b + 4 * (kGraphWords - 1), false, false);
        break;
      case kAfuDeepKpz:
        for (uint32_t page = 0; page < kDeepPages; ++page) {
          for (uint32_t k = 0; k < kDeepPageWords; ++k) {
            const uint32_t address = b + 0x1000 * page + 4 * k;
            const uint32_t value = PciIndirectRead(address, false);
            // Words that read as kAbsent or kDeepEmpty are left out.
            if (value != kAbsent && value != kDeepEmpty) dumper.Register(address, value, "");
          }
        }
        break;
      default:
        break;
    }
  }
}

void BoardXrt::DebugDumpMapperRegisters(uint32_t base, RegDumper& dumper, const MapperRegister& row) {
  DumpMapperRegisterRow(*this, dumper, base, row);
}

void BoardXrt::DebugDumpMapperRegisters(uint32_t base, RegDumper& dumper) {
  // Dumps each block of the shared mapper register list in list order.
  for (const auto& row : MapperRegisterList::Instance().Blocks()) DebugDumpMapperRegisters(base, dumper, row);
}

// The ranges below are inclusive: each ends one word before the block's end.
void BoardXrt::DebugDumpHmmRegisters(uint32_t base, RegDumper& dumper) {
  DumpEngineBlock(*this, dumper, base, IsVardexArch2(), "HMM (ARCH2 common)", "HMM",
                  {{0x0, 0x38}, {0x10000, 0x1007C}, {0x1000, 0x1FFC}, {0x2000, 0x24FC}});
}

void BoardXrt::DebugDumpSwmRegisters(uint32_t base, RegDumper& dumper) {
  DumpEngineBlock(*this, dumper, base, IsVardexArch2(), "SMW (ARCH2 common)", "SWM", {{0x0, 0x34}});
}

void BoardXrt::DebugDumpRansRegisters(uint32_t base, RegDumper& dumper) {
  DumpEngineBlock(*this, dumper, base, IsVardexArch2(), "rANS (ARCH2 common)", "rANS", {{0x0, 0x80}});
}

}  // namespace veva
