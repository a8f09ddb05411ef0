// The named registers of BAR 0 of the FPGA image: chip information,
// configuration, the debug blocks behind the debug select register, the
// partial-reconfiguration registers and the packet-DMA engines' registers.
//
// BarRegisterList::Instance() builds the one list on first use (123 rows,
// never changed afterwards, never destroyed) and may then be read from any
// thread. The boards' common-register dumps walk it with DumpBarRegisters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "veva/public/veva_board.h"

namespace veva {

class BarRegister {
 public:
  enum RegisterType : uint32_t {
    kChipInfo = 0,
    kConfig = 1,
    kDmaDebug = 2,
    kVintrakDebug = 3,
    kVintrakLbDebug = 4,
    kDramDebug = 5,
    kDdrPhyDebug = 6,
    kCoreDebug = 7,
    kStreamClusterDebug = 8,
    kPrControl = 9,
    kPrData = 10,
    kPrAbort = 11,
    kPrScratchpad = 12,
    kNwlS2c0 = 14,
    kNwlC2s0 = 15,
    kNwlC2s1 = 16,
    kNwlC2s2 = 17,
    kNwlC2s3 = 18,
    kNwlCommon = 19,
  };
  // The block is read where it lies, not through the debug window.
  static constexpr uint32_t kNoDebugSelect = 0xFFFFFFFFu;

  BarRegister(RegisterType type, uint32_t offset, uint16_t numWords, std::string name, uint32_t debugSelect)
      : m_type(type), m_offset(offset), m_numWords(numWords), m_name(std::move(name)), m_debugSelect(debugSelect) {}

  // The heading of the row's group; an undefined type fails ("m_type <n> is
  // not defined").
  [[nodiscard]] const char* GetTypeName() const;

  RegisterType m_type;
  uint32_t m_offset;
  uint16_t m_numWords;
  std::string m_name;
  uint32_t m_debugSelect;
};

class BarRegisterList {
 public:
  // Where the debug blocks are selected and read.
  static constexpr uint32_t kDebugSelect = 0x8170;
  static constexpr uint32_t kDebugWindow = 0x8200;

  [[nodiscard]] static const BarRegisterList& Instance();
  [[nodiscard]] const std::vector<BarRegister>& Rows() const { return m_rows; }

 private:
  BarRegisterList();
  std::vector<BarRegister> m_rows;
};

// Walks the list in order: a heading per group (the "DDR PHY Debug" group is
// passed over whole), the debug select written before a selected group's
// heading, then every word of each row read from BAR 0 and handed to the
// dumper with the row's name. Addresses for which `skip` answers true are
// not read (a board's registers that must not be touched).
void DumpBarRegisters(Board& board, Board::RegDumper& dumper, const std::function<bool(uint32_t)>& skip = {});

}  // namespace veva
