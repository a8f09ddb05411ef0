// The constants and small helpers the runtime-driven board's source files
// share: the image's fixed values and clock rates, the limits its checks
// name, the text helpers of its reports and the board lock. Only the board's
// own files include it.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "infra/util/sys_logger.h"
#include "veva/core/veva_fpga_lock.h"

namespace veva::xrt_board {

inline constexpr unsigned kIpIndex = 0;
inline constexpr uint32_t kAllReleased = 0xFFFFFFFFu;
inline constexpr uint32_t kNotRoutedWord = 0xFFFFFFFFu;
inline constexpr int kHeaderLength = 11;
inline constexpr int kChunkBytes = 128;
inline constexpr int kIdChars = 36;
inline constexpr uint32_t kMapperEngines = 0x3;
inline constexpr uint32_t kSmwEngines = 0x80;
inline constexpr uint32_t kHmmEngines = 0x10;
inline constexpr uint32_t kMapperClockHz = 300000000;
inline constexpr uint32_t kOtherClockHz = 250000000;
// The names are the check texts of the failures.
inline constexpr uint32_t MAX_CLUSTERS_PER_BOARD = 16;
inline constexpr uint32_t MAX_ENGINES_PER_BOARD = 16;

inline void LogInfo(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }

inline std::string Hex(uint64_t value) {
  std::ostringstream os;
  os << std::hex << value;
  return os.str();
}

inline std::unique_ptr<FpgaLock> LockBoard(uint32_t instance) {
  return std::make_unique<FpgaLock>(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
}

}  // namespace veva::xrt_board
