/*
 * Builds the fixed table of BAR 0 register rows from the constant tables below and walks it for a
 * register dump. The list constructor appends rows in one order: chip information, configuration,
 * the debug and partial-reconfiguration rows, the S2C engine, four C2S engines each closed by its
 * queue block, then the common block. That order is the dump order, because DumpBarRegisters opens
 * a new heading whenever the row type changes. Rows whose debug select is not kNoDebugSelect are
 * read through the shared debug window after their select value has been written.
 */
#include "veva/ipdriver/bar_register.h"

#include "veva/public/veva_error.h"

namespace veva {

namespace {

// One past the highest defined type (kNwlCommon is 19), so it equals no row's type and the first
// row always opens a section.
constexpr uint32_t kNoType = 20;
// Registers are 32-bit, so a row of n words spans n * 4 bytes; e.g. Scratchpad at 0x8500 with 16
// words covers 0x8500 to 0x853C.
constexpr uint32_t kWordBytes = 4;

// One named register, or a block of consecutive words, in the chip-info or config area; words is
// the row's length in 32-bit words.
struct NamedRow {
  uint32_t offset;
  uint16_t words;
  const char* name;
};

// Byte offsets into BAR 0, ascending; offsets left out, such as 0x8040, are never dumped.
constexpr NamedRow kChipInfoRows[] = {
    {0x8000, 1, "Vardex Version (this should be same as 0x400C)"},
    {0x8004, 1, "Build Date (YYYYMMDD)"},
    {0x8008, 1, "Number of Engine Clusters"},
    {0x800C, 1, "Number of Memory Interfaces"},
    {0x8010, 1, "Perforce Changelist Version"},
    {0x8014, 2, "Capabilities List"},
    {0x801C, 1, "Build and Platform type"},
    {0x8020, 1, "PCIE Clock Frequency"},
    {0x8024, 1, "Main Engine Clock Frequency"},
    {0x8028, 1, "Alt Engine Clock Frequency (1)"},
    {0x802C, 1, "Crossbar Clock Frequency"},
    {0x8030, 1, "Memory Clock Frequency (0)"},
    {0x8034, 1, "Memory Clock Frequency (1)"},
    {0x8038, 1, "Memory Clock Frequency (2)"},
    {0x803C, 1, "Memory Clock Frequency (3)"},
    {0x8044, 1, "Number of DMA streams"},
    {0x8048, 2, "Device DNA"},
};

// The debug select register 0x8170 falls in this table's gap between 0x816C and 0x8180, so the
// dump writes it but never reads it as a named row.
constexpr NamedRow kConfigRows[] = {
    {0x8100, 1, "Engine Cluster Enable"},
    {0x8104, 1, "DMA Stream 0 C2S Packet Size (bytes)"},
    {0x8108, 2, "DRAM Address Mask"},
    {0x8110, 1, "DMA Enable"},
    {0x8114, 1, "LED Control"},
    {0x8118, 1, "SW Mutex"},
    {0x811C, 1, "Engine Active"},
    {0x8120, 2, "Header Buffer (A) Base Address"},
    {0x8128, 2, "Header Buffer (B) Base Address"},
    {0x8130, 2, "Body Buffer (A) Base Address"},
    {0x8138, 2, "Body Buffer (B) Base Address"},
    {0x8140, 1, "GPIO Output Enable"},
    {0x8144, 1, "GPIO Input"},
    {0x8148, 1, "GPIO Output"},
    {0x814C, 1, "Map/Align Control Register"},
    {0x8150, 1, "Smith-Waterman Control Register"},
    {0x8154, 1, "Smith-Waterman Auto Flush Timeout Value"},
    {0x8158, 1, "HMM Auto Flush Timeout Value"},
    {0x8160, 1, "Soft Reset (active low)"},
    {0x8164, 1, "Memory Digest"},
    {0x8168, 1, "Reference Clock Frequency"},
    {0x816C, 1, "DMA S2C Buffer update control"},
    {0x8180, 1, "Chip Status"},
    {0x8184, 1, "Chip Status Mask"},
    {0x8188, 1, "CPLD Status"},
    {0x81A0, 1, "DMA S2C Packet Size (bytes)"},
    {0x81A4, 1, "DMA S2C Packet Buffer Size (bytes)"},
    {0x81A8, 2, "DMA S2C Buffer Allocation"},
    {0x81B0, 2, "DMA S2C Buffer Status"},
    {0x81B8, 2, "DMA S2C Buffer Status Host Memory Addr"},
    {0x81C0, 1, "DMA Stream 1 C2S Packet Size (bytes)"},
    {0x81C4, 1, "DMA Stream 2 C2S Packet Size (bytes)"},
    {0x81C8, 1, "DMA Stream 3 C2S Packet Size (bytes)"},
    {0x81CC, 1, "Stream 1 Cluster Capabilities"},
    {0x81D0, 1, "Stream 2 Cluster Capabilities"},
    {0x81D4, 1, "Stream 3 Cluster Capabilities"},
    {0x81E0, 1, "DMA Stream 0 C2S Total Descriptors in Queue"},
    {0x81E4, 1, "DMA Stream 1 C2S Total Descriptors in Queue"},
    {0x81E8, 1, "DMA Stream 2 C2S Total Descriptors in Queue"},
    {0x81EC, 1, "DMA Stream 3 C2S Total Descriptors in Queue"},
    {0x8500, 16, "Scratchpad"},
};

// Debug and partial-reconfiguration rows carry no names; the dump shows them under their type
// heading with an empty row name.
struct DebugRow {
  BarRegister::RegisterType type;
  uint32_t offset;
  uint16_t words;
  uint32_t select;
};

// The debug blocks share the debug window; the select value picks one. The
// values of "Core Debug" and "Stream Cluster Debug" are 5 and 4, out of
// table order, as the image wires them.
constexpr DebugRow kDebugRows[] = {
    {BarRegister::kDmaDebug, 0x8200, 24, 0},
    {BarRegister::kVintrakDebug, 0x8300, 32, 1},
    {BarRegister::kVintrakLbDebug, 0x8380, 16, 2},
    {BarRegister::kDramDebug, 0x8400, 32, 3},
    {BarRegister::kDdrPhyDebug, 0x8600, 16, BarRegister::kNoDebugSelect},
    {BarRegister::kCoreDebug, 0x8700, 1, 5},
    {BarRegister::kStreamClusterDebug, 0x8800, 30, 4},
    {BarRegister::kPrControl, 0x9000, 1, BarRegister::kNoDebugSelect},
    {BarRegister::kPrData, 0x9004, 1, BarRegister::kNoDebugSelect},
    {BarRegister::kPrAbort, 0x9008, 1, BarRegister::kNoDebugSelect},
    {BarRegister::kPrScratchpad, 0x900C, 5, BarRegister::kNoDebugSelect},
};

// Nine one-word registers laid out back to back from offset 0, so the S2C engine spans 0x00 to
// 0x20.
constexpr const char* kS2cNames[] = {
    "S2C DMA Engine Capabilities", "S2C DMA Engine Control",     "S2C Next Desc Pointer",
    "S2C SW Desc Pointer",         "S2C Completed Desc Pointer", "S2C DMA Active Time",
    "S2C DMA Wait Time",           "S2C DMA Completed Bytes",    "S2C DMA Interrupt Control",
};
constexpr const char* kC2sNames[] = {
    "C2S DMA Engine Capabilities", "C2S DMA Engine Control",     "C2S Next Desc Pointer",
    "C2S SW Desc Pointer",         "C2S Completed Desc Pointer", "C2S DMA Active Time",
    "C2S DMA Wait Time",           "C2S DMA Completed Bytes",    "C2S DMA Interrupt Control",
};
// C2S engine k starts at 0x2000 + 0x100 * k; e.g. engine 2 has its nine named words at 0x2200 to
// 0x2220 and its queue block from 0x2220.
constexpr uint32_t kC2sBase = 0x2000;
constexpr uint32_t kC2sStride = 0x100;
constexpr uint32_t kC2sEngines = 4;
// The queue registers start at the interrupt control word and run to the
// end of the engine's 256-byte window.
constexpr uint32_t kQueueRegistersOffset = 0x20;
constexpr uint16_t kQueueRegistersWords = 56;

constexpr const char* kCommonNames[] = {"DMA Common Control/Status", "DMA Core Version", "PCIE Core Version",
                                        "User Version", "Interrupt Routing"};
constexpr uint32_t kCommonBase = 0x4000;

// Indexed by RegisterType value; slot 13 has no type and stays null, and kTypeCount (20) bounds
// the lookup.
constexpr const char* kTypeNames[] = {
    "Chip Info",       "Config",           "DMA Debug", "Vintrak Debug",        "Vintrak LB Debug",
    "DRAM Debug",      "DDR PHY Debug",    "Core Debug", "Stream Cluster Debug", "PR Control Register",
    "PR Data Register", "PR Abort",        "PR Scratchpad", nullptr,             "NWL S2C 0",
    "NWL C2S 0",       "NWL C2S 1",        "NWL C2S 2", "NWL C2S 3",            "NWL Common",
};
constexpr uint32_t kTypeCount = sizeof(kTypeNames) / sizeof(kTypeNames[0]);

}  // namespace

const char* BarRegister::GetTypeName() const {
  const uint32_t type = m_type;
  // Both a value of 20 or more and the null slot 13 go to veva_fail; a valid type yields a static
  // string.
  if (type >= kTypeCount || kTypeNames[type] == nullptr) {
    veva_fail(Site::kBarTypeName, "m_type ", type, " is not defined");
  }
  return kTypeNames[type];
}

BarRegisterList::BarRegisterList() {
  // Chip-info and config rows are read at their own offsets, so they carry kNoDebugSelect.
  for (const NamedRow& r : kChipInfoRows) m_rows.emplace_back(BarRegister::kChipInfo, r.offset, r.words, r.name, BarRegister::kNoDebugSelect);
  for (const NamedRow& r : kConfigRows) m_rows.emplace_back(BarRegister::kConfig, r.offset, r.words, r.name, BarRegister::kNoDebugSelect);
  // For debug rows with a select value the offset is kept in the row, but the dump reads
  // kDebugWindow instead.
  for (const DebugRow& r : kDebugRows) m_rows.emplace_back(r.type, r.offset, r.words, "", r.select);
  // One running offset serves the S2C, C2S and common blocks, each advancing by one word per named
  // register.
  uint32_t offset = 0;
  for (const char* name : kS2cNames) {
    m_rows.emplace_back(BarRegister::kNwlS2c0, offset, 1, name, BarRegister::kNoDebugSelect);
    offset += kWordBytes;
  }
  for (uint32_t k = 0; k < kC2sEngines; ++k) {
    // kNwlC2s0 to kNwlC2s3 are consecutive values (15 to 18), so adding k gives engine k's type.
    const auto type = static_cast<BarRegister::RegisterType>(BarRegister::kNwlC2s0 + k);
    const uint32_t base = kC2sBase + kC2sStride * k;
    offset = base;
    for (const char* name : kC2sNames) {
      m_rows.emplace_back(type, offset, 1, name, BarRegister::kNoDebugSelect);
      offset += kWordBytes;
    }
    // Appended after the engine's named words, so it closes that engine's section in the dump.
    m_rows.emplace_back(type, base + kQueueRegistersOffset, kQueueRegistersWords, "Queue Registers",
                        BarRegister::kNoDebugSelect);
  }
  offset = kCommonBase;
  for (const char* name : kCommonNames) {
    m_rows.emplace_back(BarRegister::kNwlCommon, offset, 1, name, BarRegister::kNoDebugSelect);
    offset += kWordBytes;
  }
}

const BarRegisterList& BarRegisterList::Instance() {
  // Built once, on first use, by whichever thread comes first.
  static const BarRegisterList* const list = new BarRegisterList();
  return *list;
}

void DumpBarRegisters(Board& board, Board::RegDumper& dumper, const std::function<bool(uint32_t)>& skip) {
  uint32_t previous = kNoType;
  for (const BarRegister& row : BarRegisterList::Instance().Rows()) {
    // A heading opens at the first row of each run of one type; the constructor keeps each type's
    // rows together, so each heading appears once.
    if (row.m_type != previous) {
      previous = row.m_type;
      // Setting previous before skipping marks the DDR PHY run as seen, so any later row of it
      // lands in the else branch and is skipped instead of opening a heading.
      if (row.m_type == BarRegister::kDdrPhyDebug) continue;
      // The select is written once per section, before any of its words is read; each selected
      // group has a single row. E.g. Core Debug writes 5 to 0x8170 and then reads its one word at
      // 0x8200, not at 0x8700.
      if (row.m_debugSelect != BarRegister::kNoDebugSelect) {
        board.PciBarWrite(BarRegisterList::kDebugSelect, row.m_debugSelect);
      }
      dumper.BeginSection(row.GetTypeName());
    } else if (row.m_type == BarRegister::kDdrPhyDebug) {
      continue;
    }
    uint32_t address = row.m_debugSelect == BarRegister::kNoDebugSelect ? row.m_offset : BarRegisterList::kDebugWindow;
    for (uint16_t i = 0; i < row.m_numWords; ++i, address += kWordBytes) {
      // An empty skip function reads every word; a skipped address is neither read nor reported,
      // but the address still advances.
      if (skip && skip(address)) continue;
      dumper.Register(address, board.PciBarRead(address), row.m_name);
    }
  }
}

}  // namespace veva
