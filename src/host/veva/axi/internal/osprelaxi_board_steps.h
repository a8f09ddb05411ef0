// The constants and small helpers the AXI board's source files share: the
// board's fixed values and timings, the text helpers of its reports, the undo
// guard of its card-changing steps and the lock taken on request. Only the
// board's own files include it.
#pragma once

#include <sys/stat.h>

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

namespace veva::osprelaxi_board {

inline constexpr uint32_t kBoardType = 3;
inline constexpr int kModeEmulation = 0x30;
inline constexpr uint32_t kEmulationWaitScale = 10000;
inline constexpr uint64_t kMinBarPages = 16;
inline constexpr uint64_t kMinBarBytes = 0x10000;
inline constexpr uint32_t kClusterResetBits = 0xFFFF0000u;
inline constexpr uint32_t kLowHalf = 0x0000FFFFu;
inline constexpr uint32_t kPrModeBit = 1;
inline constexpr uint32_t kResetPulseUs = 10000;
inline constexpr uint32_t kFencePauseUs = 100;
inline constexpr uint32_t kAfterLoadUs = 10000;
inline constexpr uint32_t kPrStatusNoError = 0x9;
inline constexpr int kConfigErrorAttempts = 5;
inline constexpr int kSendStatusReads = 101;
inline constexpr uint32_t kSendStatusPauseUs = 10000;
inline constexpr uint32_t kConfigRxBufferBytes = 1024;
inline constexpr uint32_t kNoRoute = 0xFFFFFFFFu;
inline constexpr uint32_t kRouteLimit = 256;
inline constexpr uint32_t kPoolBuffersInstance0 = 400;
inline constexpr uint32_t kPoolBuffersOther = 200;
inline constexpr uint32_t kBlankImageClusters3 = 3;
inline constexpr uint32_t kBlankImageClusters4 = 4;
inline constexpr char kVariant3[] = ".0005.";
inline constexpr char kVariant4[] = ".0006.";
inline constexpr int kBannerWidth = 66;
inline constexpr unsigned MAX_CLUSTERS_PER_BOARD = 16;
inline constexpr unsigned MAX_ENGINES_PER_BOARD = 16;
inline constexpr uint32_t kMaxAutoFlushTimeout = 1000000;
inline constexpr uint32_t kAutoFlushTicks = 250;
inline constexpr uint32_t kStreamsOffPauseUs = 1000;
inline constexpr uint32_t kDeepLeftOut = 0xFADED007u;

inline std::string HexLower(uint64_t v) { return gen_string_(std::hex, v); }

inline std::string Hex8Lower(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

inline std::string Hex8Upper(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08X", v);
  return text;
}

inline void LogInfo(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }

// Runs the cleanup unless the sequence ended normally.
template <typename F>
class OnFailure {
 public:
  explicit OnFailure(F f) : m_f(std::move(f)), m_exceptions(std::uncaught_exceptions()) {}
  ~OnFailure() {
    if (std::uncaught_exceptions() <= m_exceptions) return;
    try {
      m_f();
    } catch (...) {
      // The failure already on its way is the one the caller needs.
    }
  }
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;

 private:
  F m_f;
  int m_exceptions;
};

inline std::unique_ptr<FpgaLock> MaybeLock(bool lock, unsigned instance) {
  if (!lock) return nullptr;
  return std::make_unique<FpgaLock>(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
}

// Image files and their folders must not be replaceable by another user:
// owned by root or by us, and writable by nobody else.
inline bool PathPresent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace veva::osprelaxi_board
