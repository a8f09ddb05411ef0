// Engine set-up of the AXI connection: the HMM engines' tables and
// parameters, the graph engine's registers and its dump buffer, all through
// the board's indirect register window.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "veva/core/veva_time.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/axi/connection/veva_connection_axi.h"

namespace veva {

namespace {

// Engine register windows: 0x10000000 + cluster x 0x1000000 + engine x
// 0x100000.
constexpr uint32_t kEngineWindowBase = 0x10000000;
// Each cluster window is 16 MiB apart and each engine window inside it is 1 MiB apart, so the 16
// engine slots of a cluster fill its window exactly.
constexpr uint32_t kClusterStride = 0x1000000;
constexpr uint32_t kEngineStride = 0x100000;
// The HMM engine of a first-architecture cluster is its engine 4.
constexpr uint32_t kClassicHmmEngine = 4;
// BAR 0 registers: the HMM global parameter (written x 16) and the cluster
// enable mask of first-architecture images.
constexpr unsigned kHmmGlobalParam = 0xA058;
// ConfigHmm writes globalParam times this, so a globalParam of 3 reaches the register as 48.
constexpr uint32_t kHmmGlobalScale = 16;
constexpr unsigned kClusterEnable = 0x8100;
// HMM engine registers.
constexpr uint32_t kHmmControl = 0x2C;
constexpr uint32_t kHmmMode = 0x38;
constexpr uint32_t kHmmTableData = 0x3C;
constexpr uint32_t kHmmEngineEnable = 0xFF020;
// Only the low three bits of engineMode are written: an engineMode of 13 writes 5.
constexpr uint32_t kHmmModeBits = 7;
// InitHmmEngine clears bits 7 to 9 of the control word, always sets bit 9 and sets bit 8 only when
// modeFlag is nonzero; all other bits keep the value read back.
constexpr uint32_t kHmmControlCleared = 0x380;
constexpr uint32_t kHmmControlSetUp = 0x200;
constexpr uint32_t kHmmControlMode = 0x100;
// Rows packed into one table word: four pairs, rows 1-2, 3-4, 5-6, 7-8.
constexpr int kWordsPerColumn = 4;
// Graph engine registers.
constexpr uint32_t kGraphRun = 0x00;
constexpr uint32_t kGraphParam0 = 0x04;
constexpr uint32_t kGraphParam1 = 0x08;
constexpr uint32_t kGraphMapKind = 0x0C;
constexpr uint32_t kGraphMapKindValue = 7;
constexpr uint32_t kGraphSections = 0x10;
constexpr uint32_t kGraphParam3 = 0x38;
constexpr uint32_t kGraphFixed58 = 0x58;
constexpr uint32_t kGraphFixed58Value = 0x399990;
constexpr uint32_t kGraphParam12 = 0x5C;
constexpr uint32_t kGraphFixed70 = 0x70;
constexpr uint32_t kGraphFixed70Value = 0x16D8;
constexpr uint32_t kGraphFixed74 = 0x74;
constexpr uint32_t kGraphFixed74Value = 0x19;
constexpr uint32_t kGraphDumpCount = 0x78;
constexpr uint32_t kGraphDumpIndex = 0x60;
constexpr uint32_t kGraphDumpWord = 0x7C;
// Each dump entry is eight words, read one at a time: write the word's index to the index
// register, then read the data register.
constexpr uint32_t kGraphDumpEntryWords = 8;
constexpr int kGraphRestartPauseMs = 50;
// Section offsets of the graph map, in 256-byte units after its base, for
// registers 0x10 to 0x34.
constexpr uint32_t kGraphSectionOffsets[] = {0,         0x1000000, 0x1100000, 0x1200000, 0x1400000, 0x1500000,
                                             0x1500000, 0x1600000, 0x1600000, 0x1700000};
// graph_base is in bytes and the section registers take 256-byte units, so a base of 0x12345600
// becomes 0x123456.
constexpr unsigned kGraphUnitShift = 8;
// The map must end within the card's 40-bit address space.
constexpr uint64_t kGraphAddressLimit = 1ull << 40;
constexpr uint32_t kWordBytes = 4;

// Names the checks of the set-up show.
constexpr int AFU_HMM = kAfuHmm;
constexpr int AFU_GRAPH = kAfuGraph;

// Example: cluster 2, engine 3 gives 0x10000000 + 0x2000000 + 0x300000 = 0x12300000.
uint32_t Window(unsigned cluster, unsigned engine) {
  return kEngineWindowBase + cluster * kClusterStride + engine * kEngineStride;
}

// Counts of 32 or more are handled apart because shifting a 32-bit 1 by 32 is undefined in C++; a
// count of 3 gives 0x7 and 0 gives 0.
uint32_t MaskOf(int count) { return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1; }

// The table load reads rows 1 to 8 and columns 1 to 1 + (rows x cols / 2 -
// 1) / 4 of each matrix; it must stay inside the caller's rows + 1 by
// cols + 1 bytes.
void CheckHmmTables(const hmm_config_t& cfg) {
  // Traced: 8 rows by 4 columns gives 16 words, so the last row is 2 x min(16, 4) = 8 and the last
  // column is 1 + 15 / 4 = 4, which fits. 4 rows by 4 columns gives 8 words and a last row of 8 >
  // 4, so it fails.
  const int64_t a = cfg.rows;
  const int64_t b = cfg.cols;
  // With a product of at most 1 there are no table words, and InitHmmEngine returns before its
  // load, so nothing is read.
  if (a * b <= 1) return;
  const int64_t words = (a * b) / 2;
  const int64_t lastRow = 2 * std::min<int64_t>(words, kWordsPerColumn);
  const int64_t lastCol = 1 + (words - 1) / kWordsPerColumn;
  const bool inside = a >= 0 && b >= 0 && lastRow <= a && lastCol <= b;
  // All eight tables are needed because each of the four load passes reads a pair of them.
  const bool present = cfg.table0 && cfg.table1 && cfg.table2 && cfg.table3 && cfg.table4 && cfg.table5 &&
                       cfg.table6 && cfg.table7;
  if (!inside || !present) {
    veva_fail(Site::kAxiHmmTables, "HMM tables of ", cfg.rows, " rows and ", cfg.cols,
              " columns cannot be loaded: the load reads rows 1 to 8");
  }
}

}  // namespace

// Programs one HMM engine through its window: the optional mode, then the control word, then every
// table word written in turn to the same data register, pass by pass in the order of pairs.
void InitHmmEngine(Board* board, uint32_t window, const hmm_config_t& cfg) {
  CheckHmmTables(cfg);
  if (cfg.engineMode != 0) board->PciIndirectWrite(window + kHmmMode, cfg.engineMode & kHmmModeBits, true);
  // Read-modify-write keeps the control bits the set-up does not own.
  uint32_t control = board->StatusReadClusterReg(window + kHmmControl);
  control = (control & ~kHmmControlCleared) | kHmmControlSetUp;
  if (cfg.modeFlag != 0) control |= kHmmControlMode;
  board->PciIndirectWrite(window + kHmmControl, control, true);
  const int a = cfg.rows;
  const int b = cfg.cols;
  if (a * b <= 1) return;
  const int stride = b + 1;
  const int words = (a * b) / 2;
  const uint8_t* pairs[4][2] = {
      {cfg.table0, cfg.table2}, {cfg.table1, cfg.table3}, {cfg.table4, cfg.table6}, {cfg.table5, cfg.table7}};
  for (const auto& pair : pairs) {
    const uint8_t* x = pair[0];
    const uint8_t* y = pair[1];
    for (int j = 0; j < words; ++j) {
      const int r = 1 + 2 * (j % kWordsPerColumn);
      const int col = 1 + j / kWordsPerColumn;
      const int p = r * stride + col;
      const int q = p + stride;
      // One word holds both tables at row r and row r + 1 of the same column, low byte first. For
      // j = 5: r = 3 and col = 2, so p is row 3 and q is row 4 of column 2.
      const uint32_t word = uint32_t{x[p]} | (uint32_t{y[p]} << 8) | (uint32_t{x[q]} << 16) | (uint32_t{y[q]} << 24);
      board->PciIndirectWrite(window + kHmmTableData, word, true);
    }
  }
}

// First-architecture images set up engine 4 of the first count clusters; second-architecture
// images set up every engine the board lists for the HMM AFU.
void ConnectionAxi::ConfigHmm(const hmm_config_t& cfg) {
  VEVA_CHECK(Site::kAxiNotHmm, m_afuid == AFU_HMM, "Not an HMM connection");
  CheckHmmTables(cfg);
  m_board->PciBarWrite(kHmmGlobalParam, cfg.globalParam * kHmmGlobalScale, 0);
  if (!m_board->IsVardexArch2()) {
    const int n = m_board->ConfigGetNumClusters();
    // A maxEngines outside 1 to n means all clusters: with n = 4, a value of 6 gives 4 and a value
    // of 2 gives 2.
    const int count = (cfg.maxEngines > 0 && cfg.maxEngines <= n) ? cfg.maxEngines : n;
    const uint32_t mask = MaskOf(count);
    for (int i = 0; i < count; ++i) {
      // The same mask of count low bits is written again before each engine's set-up.
      m_board->PciBarWrite(kClusterEnable, mask, 0);
      InitHmmEngine(m_board, Window(static_cast<unsigned>(i), kClassicHmmEngine), cfg);
    }
    return;
  }
  const std::vector<unsigned> ids = m_board->FindEnginesForAfuMask(1u << AFU_HMM, 0);
  const int count = static_cast<int>(ids.size());
  const int c = (cfg.maxEngines > 0 && cfg.maxEngines <= count) ? cfg.maxEngines : count;
  const uint32_t mask = MaskOf(c);
  // Every listed engine is programmed; c only sets the enable mask written to each of them.
  for (const unsigned id : ids) {
    unsigned cluster = 0, engine = 0;
    // An id that does not split fails the call, and engines earlier in the list keep their new
    // set-up.
    if (!SPLIT_ENGINEID(id, cluster, engine)) veva_fail(Site::kAxiHmmEngineId, "Invalid eid=0x", std::hex, id);
    const uint32_t window = Window(cluster, engine);
    m_board->PciIndirectWrite(window + kHmmEngineEnable, mask, true);
    InitHmmEngine(m_board, window, cfg);
  }
}

// The stream's queue control block reports its engine id; the caller name is not used.
unsigned ConnectionAxi::EngineWindow(const char*) const {
  const uint32_t id = QcbRead(qcb::kEngineId);
  unsigned cluster = 0, engine = 0;
  if (!SPLIT_ENGINEID(id, cluster, engine)) {
    veva_fail(Site::kAxiGraphEngineId, "Invalid engine ID 0x", std::hex, id, " for stream ", m_streamid);
  }
  return Window(cluster, engine);
}

void ConnectionAxi::ConfigGraph(const hwgraph_config_t& cfg) {
  VEVA_CHECK(Site::kAxiNotGraph, m_afuid == AFU_GRAPH, "Not a GRAPH connection");
  VEVA_CHECK(Site::kAxiGraphSize, cfg.graph_size >= sizeof(hwgraph_map_sel7_t));
  // The map must start low enough to end below 2^40.
  if (cfg.graph_base > kGraphAddressLimit - kGraphMapBytes) {
    veva_fail(Site::kAxiGraphOffsets, "Offsets for GRAPH engine don't fit in 32-bit");
  }
  const uint32_t w = EngineWindow("ConfigGraph");
  VEVA_CHECK(Site::kAxiGraphArch2, m_board->IsVardexArch2(), "GRAPH only supported on ARCH2");
  // With restart, the run register reads 0 while the engine is reprogrammed and is set to 1
  // afterwards, followed by a 50 ms pause.
  if (cfg.restart != 0) m_board->PciIndirectWrite(w + kGraphRun, 0, true);
  // Because the base is below 2^40, base >> 8 is below 2^32, so this cast keeps every bit.
  const uint32_t g = static_cast<uint32_t>(cfg.graph_base >> kGraphUnitShift);
  m_board->PciIndirectWrite(w + kGraphParam0, cfg.param0, true);
  m_board->PciIndirectWrite(w + kGraphParam1, cfg.param1, true);
  m_board->PciIndirectWrite(w + kGraphMapKind, kGraphMapKindValue, true);
  uint32_t reg = kGraphSections;
  // Registers 0x10 to 0x34 each take the base plus one section offset: with g = 0x100 they get
  // 0x100, 0x1000100, 0x1100100 and so on.
  for (const uint32_t offset : kGraphSectionOffsets) {
    m_board->PciIndirectWrite(w + reg, g + offset, true);
    reg += kWordBytes;
  }
  const uint32_t params[] = {cfg.param3, cfg.param4, cfg.param5, cfg.param6,
                             cfg.param7, cfg.param8, cfg.param9, cfg.param10};
  // The eight parameters fill 0x38 to 0x54, right up to the fixed register at 0x58.
  reg = kGraphParam3;
  for (const uint32_t p : params) {
    m_board->PciIndirectWrite(w + reg, p, true);
    reg += kWordBytes;
  }
  m_board->PciIndirectWrite(w + kGraphFixed58, kGraphFixed58Value, true);
  m_board->PciIndirectWrite(w + kGraphParam12, cfg.param12, true);
  m_board->PciIndirectWrite(w + kGraphFixed70, kGraphFixed70Value, true);
  m_board->PciIndirectWrite(w + kGraphFixed74, kGraphFixed74Value, true);
  if (cfg.restart != 0) {
    m_board->PciIndirectWrite(w + kGraphRun, 1, true);
    LayerSleepMs(kGraphRestartPauseMs);
  }
}

// out is allocated with malloc and becomes the caller's to release with free. The answer is its
// size in bytes, so n = 3 entries gives 96.
unsigned ConnectionAxi::ReadGraphDumpBuffer(uint32_t*& out) {
  const uint32_t w = EngineWindow("ReadGraphDumpBuffer");
  const uint32_t n = m_board->PciIndirectRead(w + kGraphDumpCount, true);
  const size_t bytes = size_t{n} * kGraphDumpEntryWords * kWordBytes;
  // A zero-entry dump still allocates one byte, so out is a real allocation to free.
  out = static_cast<uint32_t*>(std::malloc(bytes == 0 ? 1 : bytes));
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t k = 0; k < kGraphDumpEntryWords; ++k) {
      m_board->PciIndirectWrite(w + kGraphDumpIndex, kGraphDumpEntryWords * i + k, true);
      // Words are stored reversed within an entry: for i = 1 and k = 0, index 8 is selected and
      // its word lands in out[15].
      out[kGraphDumpEntryWords * i + kGraphDumpEntryWords - 1 - k] = m_board->PciIndirectRead(w + kGraphDumpWord, true);
    }
  }
  return static_cast<unsigned>(bytes);
}

}  // namespace veva
