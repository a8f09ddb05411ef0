#include "veva/public/veva_board.h"

#include <atomic>
#include <cstdint>

#include "veva/internal/console.h"
#include "veva/public/veva_error.h"

namespace veva {

const char* const g_board_type_name[kBoardTypes] = {
    "Osprel/nwl", "Intel/mcp", "IBM/capi", "Osprel/axi", "AWS", "Alibaba",
    "u200",       "kcu1500",   "nohw",     "u250",       "u250-fat",
};

namespace {

constexpr uint32_t kModeBits = 0x30;
constexpr uint32_t kTypeShift = 4;
constexpr uint32_t kTypeMask = 0xFF0;
constexpr uint32_t kInstanceMask = 15;

std::atomic<BoardFactory> g_families[kBoardTypes];

}  // namespace

IpDriver::~IpDriver() = default;

Board::Board(uint32_t boardId, uint32_t features, IpDriver* driver, int flags)
    : m_mode(static_cast<uint32_t>(flags) & kModeBits), m_id(boardId), m_features(features), m_driver(driver) {}

Board::~Board() = default;

uint32_t Board::MakeId(uint32_t type, uint32_t instance) {
  return ((type << kTypeShift) & kTypeMask) | (instance & kInstanceMask);
}

bool Board::ValidType(uint32_t type) { return type < kBoardTypes; }

void Board::ConfigDisableAllStreams() { PrintLine("Board::ConfigDisableAllStreams not implemented for " + GetTypeName()); }

int Board::GetSystemMutexForBoard(int board, int n) {
  if (static_cast<unsigned>(n) >= static_cast<unsigned>(kSystemMutexesPerBoard)) {
    veva_fail(Site::kBoardSyslock, "Invalid syslock ", n);
  }
  const int64_t slot = kFirstBoardMutexSlot + int64_t{kSystemMutexesPerBoard} * board + n;
  if (slot < kFirstBoardMutexSlot || slot >= kMutexSlots) {
    veva_fail(Site::kBoardSystemMutex, "Invalid VEVA mutex ", slot, ", board ", board, ", n=", n);
  }
  return static_cast<int>(slot);
}

std::string Board::GetTypeName() const { return ValidType(GetType()) ? g_board_type_name[GetType()] : "?"; }

BoardFactory RegisterBoardFamily(uint32_t boardType, BoardFactory factory) {
  if (!Board::ValidType(boardType)) return nullptr;
  return g_families[boardType].exchange(factory);
}

BoardFactory BoardFamilyFor(uint32_t boardType) {
  return Board::ValidType(boardType) ? g_families[boardType].load() : nullptr;
}

}  // namespace veva
