/*
 * Builds the fixed table of a mapping engine's register blocks: the rows of kBeforeCrc, six
 * generated CRC-table blocks, then the rows of kAfterCrc, which keeps the list in ascending offset
 * order. IsMultiInstance answers from its own name list, which has to match the rows whose
 * instance count is above 1.
 */
#include "veva/registers/mapper_register.h"

#include <string>

namespace veva {

namespace {

// One table row: unit and block titles, how many instances to generate, and the byte range (for
// multi-instance rows, only the start of instance 0).
struct BlockRow {
  const char* unit;
  const char* block;
  int instances;   // 1 for a unit present once
  uint64_t first;
  uint64_t last;   // unused for multi-instance rows
};

// Instances of a multi-instance unit are 0x800 apart, 0x200 bytes each.
constexpr uint64_t kInstanceStride = 0x800;
// Instance k starts at first + 0x800 × k. Rescue Fetch instance 7 spans 0xCB800 to 0xCB9FF, which
// stays below the next unit at 0xCC000.
constexpr uint64_t kInstanceBytes = 0x200;
// The hash address calculator's six CRC tables, 0x100 apart, 40 words each.
constexpr int kCrcTables = 6;
constexpr uint64_t kCrcTableBase = 0x89000;
constexpr uint64_t kCrcTableStride = 0x100;
// 0xA0 bytes is 40 words, so table 5 spans 0x89500 to 0x8959F.
constexpr uint64_t kCrcTableBytes = 0xA0;

constexpr BlockRow kBeforeCrc[] = {
    {"Mapper", "Debug", 1, 0x00000, 0x003FF},
    {"Mapper", "Trace", 1, 0x20000, 0x3FFFF},
    {"Trimmer", "Debug", 1, 0x40000, 0x401FF},
    {"Trimmer", "Adapter Trimming Configuration", 1, 0x40800, 0x409FF},
    {"Trimmer", "Adapter Detection Configuration", 1, 0x40A00, 0x40A7F},
    {"Trimmer", "Read Stats", 1, 0x41000, 0x7FFFF},
    {"Mapper Core", "Debug", 1, 0x80000, 0x801FF},
    {"Mapper Core", "Configuration", 1, 0x80200, 0x805FF},
    {"Seed Gen", "Debug", 1, 0x84000, 0x841FF},
    {"Hash Addr Calc", "Debug", 1, 0x88000, 0x881FF},
};

// Generating the CRC tables between the two arrays keeps them between Hash Addr Calc Debug
// (0x88000) and Hash Rec Proc (0x8C000).
constexpr BlockRow kAfterCrc[] = {
    {"Hash Rec Proc", "Debug", 1, 0x8C000, 0x8C1FF},
    {"Hit Sorter", "Debug", 1, 0x90000, 0x901FF},
    {"Chain Manager", "Debug", 1, 0x94000, 0x941FF},
    {"Scaffolder", "Debug", 1, 0x95000, 0x951FF},
    {"Interval Fetch", "Debug", 1, 0x98000, 0x981FF},
    {"Aligner", "Debug", 1, 0xC0000, 0xC01FF},
    {"Aligner", "Configuration", 1, 0xC0200, 0xC05FF},
    {"PE Chain Proc", "Debug", 1, 0xC4000, 0xC41FF},
    {"Rescue Fetch", "Debug", 8, 0xC8000, 0},
    {"Rescue Scanner", "Debug", 8, 0xCC000, 0},
    {"Perfect Fetch", "Debug", 8, 0xD0000, 0},
    {"Perfect Aligner", "Debug", 8, 0xD4000, 0},
    {"SW Chain Filter", "Debug", 1, 0xD8000, 0xD81FF},
    {"SW Fetch", "Debug", 8, 0xDC000, 0},
    {"SW Core", "Debug", 8, 0xE0000, 0},
    {"Align Result Proc", "Debug", 1, 0xE4000, 0xE41FF},
    {"Align Result Proc", "Insert Score Table", 1, 0xE5000, 0xE57FF},
    {"Reference Index", "Debug", 1, 0xE8000, 0xE81FF},
    {"Indel Fetch", "Debug", 1, 0xEC000, 0xEC1FF},
    {"Indel Scanner", "Debug", 1, 0xF0000, 0xF01FF},
    {"Stitch Fetch", "Debug", 2, 0xF4000, 0},
    {"Splice Stitcher", "Debug", 1, 0xF8000, 0xF81FF},
};

constexpr const char* kMultiInstanceUnits[] = {"Rescue Fetch",    "Rescue Scanner", "Perfect Fetch", "Perfect Aligner",
                                               "SW Fetch",        "SW Core",        "Stitch Fetch"};

// A single-instance row becomes one block, instance 0, with its own last offset. Any other row
// becomes one block per instance, numbered from 0.
void Append(std::vector<MapperRegister>& blocks, const BlockRow& row) {
  if (row.instances == 1) {
    blocks.emplace_back(row.unit, row.block, 0, row.first, row.last);
    return;
  }
  for (int k = 0; k < row.instances; ++k) {
    const uint64_t first = row.first + kInstanceStride * static_cast<uint64_t>(k);
    blocks.emplace_back(row.unit, row.block, k, first, first + kInstanceBytes - 1);
  }
}

}  // namespace

// Gives 81 blocks: 10 rows, 6 CRC tables, then 15 single-instance rows and 50 instances from seven
// multi-instance rows.
MapperRegisterList::MapperRegisterList() {
  for (const BlockRow& row : kBeforeCrc) Append(m_blocks, row);
  for (int k = 0; k < kCrcTables; ++k) {
    const uint64_t first = kCrcTableBase + kCrcTableStride * static_cast<uint64_t>(k);
    // Two blanks before the digit: the dumps' titles line up with them.
    m_blocks.emplace_back("Hash Addr Calc", "CRC Table  " + std::to_string(k), 0, first, first + kCrcTableBytes - 1);
  }
  for (const BlockRow& row : kAfterCrc) Append(m_blocks, row);
}

const MapperRegisterList& MapperRegisterList::Instance() {
  // Allocated on the first call and never deleted. The function-local static is initialized once,
  // even when threads race.
  static const MapperRegisterList* const list = new MapperRegisterList();
  return *list;
}

// Exact, case-sensitive match against the seven names.
bool MapperRegisterList::IsMultiInstance(const std::string& unit) {
  for (const char* name : kMultiInstanceUnits) {
    if (unit == name) return true;
  }
  return false;
}

}  // namespace veva
