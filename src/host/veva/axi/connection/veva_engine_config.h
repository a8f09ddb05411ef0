// The configuration records an application hands an attached AXI connection
// to set up the HMM engines (hmm_config_t, ConnectionAxi::ConfigHmm) and the
// graph engine (hwgraph_config_t, ConnectionAxi::ConfigGraph). Plain values;
// the table pointers of hmm_config_t are the caller's and are only read
// during ConfigHmm.
#pragma once

#include <cstdint>

namespace veva {

struct hmm_config_t {
  uint32_t globalParam = 0;   // written x 16 to BAR 0 register 0xA058
  uint8_t modeFlag = 0;       // sets bit 8 of each engine's control register
  // Four pairs of byte matrices, row by row with cols + 1 bytes a row; row
  // 0 and column 0 are not read.
  const uint8_t* table0 = nullptr;
  const uint8_t* table1 = nullptr;
  const uint8_t* table2 = nullptr;
  const uint8_t* table3 = nullptr;
  const uint8_t* table4 = nullptr;
  const uint8_t* table5 = nullptr;
  const uint8_t* table6 = nullptr;
  const uint8_t* table7 = nullptr;
  int32_t rows = 0;
  int32_t cols = 0;
  int32_t maxEngines = 0;     // engines enabled when positive and not above those available
  uint32_t engineMode = 0;    // low 3 bits to each engine's mode register when non-zero
};

// Bytes of card memory the graph map takes (its sections end 5.75 GiB
// after its base).
constexpr uint64_t kGraphMapBytes = 0x170000000ull;
// The graph map in card memory; only its size is used on the host.
struct hwgraph_map_sel7_t {
  uint8_t bytes[kGraphMapBytes];
};
static_assert(sizeof(hwgraph_map_sel7_t) == kGraphMapBytes, "graph map size");

struct hwgraph_config_t {
  uint64_t graph_base = 0;    // card-memory byte address of the graph map
  uint64_t graph_size = 0;    // bytes given to the map; at least kGraphMapBytes
  uint32_t param0 = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;        // not used
  uint32_t param3 = 0;
  uint32_t param4 = 0;
  uint32_t param5 = 0;
  uint32_t param6 = 0;
  uint32_t param7 = 0;
  uint32_t param8 = 0;
  uint32_t param9 = 0;
  uint32_t param10 = 0;
  uint32_t param11 = 0;       // not used
  uint32_t param12 = 0;
  uint8_t restart = 0;        // stop the engine before and start it after
};

class Board;

// Programs one HMM engine whose registers start at `window` (indirect
// address). The table load walks rows 1 to 8: tables with fewer rows, too
// few columns for rows x cols / 2 words, or a missing table are refused
// ("HMM tables of ... cannot be loaded") before anything is written.
void InitHmmEngine(Board* board, uint32_t window, const hmm_config_t& config);

}  // namespace veva
