// The constants and small helpers the Xilinx card's source files share: BAR
// offsets and timings of the card's sequences, the identity fields of its
// EEPROM, the text helpers of its reports and the undo guard of its
// card-changing steps. Only the files of veva/xilinx/ include it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_time.h"
#include "veva/internal/error_sites.h"

namespace veva::xilinx_board {

inline constexpr int kModeBits = 0x30;
inline constexpr uint32_t kMaxPcieSetting = 16;
inline constexpr uint32_t kCmcWaitMs = 999;
inline constexpr uint64_t kIcapFlushMs = 999;
inline constexpr int kIcapPolls = 1001;
inline constexpr int kIcapSpinReads = 1000;
inline constexpr uint32_t kIcapPauseUs = 100;
inline constexpr int kImageReads = 3;
inline constexpr uint32_t kReadRetryUs = 100000;
inline constexpr uint32_t kMs = 1000;
inline constexpr uint32_t kDotsEvery = 0x800000;
inline constexpr int kOldShellNops = 54;
inline constexpr uint32_t kNop = 0x20000000;
inline constexpr uint32_t kAutoPrecharge = 0x20000000;
inline constexpr int kSelfRefreshPolls = 1000;
inline constexpr uint32_t kI2cIdleMs = 99;
inline constexpr uint32_t kAckPollMs = 100;
inline constexpr uint32_t kAckPollPauseUs = 10;
inline constexpr uint64_t kTimerStartMs = 1000;
inline constexpr uint64_t kTimerRescanMs = 100;
inline constexpr uint32_t kTimerTicksPerMs = 50000;
inline constexpr uint32_t kTimerFlag = 0x100;
inline constexpr uint32_t kTimerStart = 0x1E6;
inline constexpr uint32_t kTimerRun = 0xC6;
inline constexpr uint32_t kTimerLoadValue = 254;
inline constexpr uint32_t kChipIdHigh = 0x804C;
inline constexpr uint32_t kChipIdLow = 0x8048;
inline constexpr char kRule[] = "==================================================================\n";

// Self-refresh controllers: control and status word of each DDR bank.
inline constexpr uint32_t kSrefControl[3] = {0x16000, 0x17000, 0x15000};
inline constexpr uint32_t kSrefStatus[3] = {0x16008, 0x17008, 0x15008};
// Calibration windows of DDR banks 0, 2 and 3.
inline constexpr uint32_t kCalibrationWindow[4] = {0x130000, 0, 0x150000, 0x170000};

// Identity fields of the EEPROM.
struct IdentityRow {
  unsigned offset;
  unsigned length;
  const char* warning;
  Site invalidSite;
  const char* invalid;
  Site unreadableSite;
  const char* unreadable;
};
inline const IdentityRow kIdentity[] = {
    {20, 12, "WARNING: Board S/N contains non alphanumeric characters: ", Site::kXlxSerialInvalid,
     "Invalid board s/n", Site::kXlxSerialUnreadable, "Failed to read board s/n"},
    {0, 17, "WARNING: Board P/N contains non alphanumeric characters: ", Site::kXlxProductInvalid,
     "Invalid board p/n", Site::kXlxProductUnreadable, "Failed to read board p/n"},
    {17, 3, "WARNING: Board P/R contains non alphanumeric characters: ", Site::kXlxRevInvalid, "Invalid board p/r",
     Site::kXlxRevUnreadable, "Failed to read board p/r"},
};
inline constexpr unsigned kSerialRow = 0;
inline constexpr unsigned kProductRow = 1;
inline constexpr unsigned kRevRow = 2;

inline std::string Hex(uint64_t v) { return gen_string_(std::hex, v); }

inline void LogInfo(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }

inline void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline uint64_t NowMs() { return LayerNowUs() / 1000; }

inline std::unique_ptr<FpgaLock> MaybeLock(bool lock, uint32_t instance) {
  if (!lock) return nullptr;
  return std::make_unique<FpgaLock>(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
}

inline uint32_t BigEndianWord(const std::string& words, size_t i) {
  const auto* b = reinterpret_cast<const uint8_t*>(words.data() + i);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Puts the card back the way a finished load leaves it when a step throws
// half-way (the failure that is on its way is the one reported).
template <typename F>
class OnThrow {
 public:
  explicit OnThrow(F f) : m_f(std::move(f)), m_exceptions(std::uncaught_exceptions()) {}
  ~OnThrow() {
    if (!m_armed || std::uncaught_exceptions() <= m_exceptions) return;
    try {
      m_f();
    } catch (...) {
    }
  }
  void Disarm() { m_armed = false; }
  OnThrow(const OnThrow&) = delete;
  OnThrow& operator=(const OnThrow&) = delete;

 private:
  F m_f;
  int m_exceptions;
  bool m_armed = true;
};


}  // namespace veva::xilinx_board
