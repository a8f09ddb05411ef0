// The Xilinx card's memory and engine reset: the engines' reset switch, the
// DDR4 reset gate, auto-precharge and self-refresh, and the save and restore
// of the memory banks' calibration data around a reset.
#include "veva/xilinx/veva_xilinx_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "infra/debug/dlog.h"
#include "infra/storage/file_utils.h"
#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/flash/veva_xilinx_flasher.h"
#include "veva/internal/console.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/xilinx/internal/xilinx_board_steps.h"
#include "veva/xilinx/veva_xiic.h"
#include "veva/xilinx/veva_xilinx_cms.h"

// Trace output at level 3 under the VEVA tag; only the calibration save and restore below use it.
#define VEVA_TRACE(...) DLOG_TRACE(3, "VEVA", __VA_ARGS__)

namespace veva {

using namespace xilinx_board;

// ======================================================= memory and engine reset

template <typename Card>
void BoardXilinxCRTP<Card>::EnginesResetOn() {
  // Forwards to the card class through the Self() cast, then pauses 10 ms after asserting the
  // reset. None of the other forwarders below add a wait.
  Self().EnginesResetOn();
  LayerSleepUs(10 * kMs);
}

template <typename Card>
void BoardXilinxCRTP<Card>::EnginesResetOff() {
  Self().EnginesResetOff();
}

template <typename Card>
void BoardXilinxCRTP<Card>::SetDDR4ResetGate() {
  Self().SetDDR4ResetGate();
}

template <typename Card>
void BoardXilinxCRTP<Card>::UnsetDDR4ResetGate() {
  Self().UnsetDDR4ResetGate();
}

template <typename Card>
void BoardXilinxCRTP<Card>::ConfigureAutoPrecharge() {
  Self().ConfigureAutoPrecharge();
}

template <typename Card>
void BoardXilinxCRTP<Card>::EnableSelfRefresh() {
  Self().EnableSelfRefresh();
}

template <typename Card>
void BoardXilinxCRTP<Card>::DisableSelfRefresh() {
  Self().DisableSelfRefresh();
}

// The bits pass unchanged to the card's own self-refresh register setter.
template <typename Card>
void BoardXilinxCRTP<Card>::SetSrefReg(uint32_t bits) {
  Self().SetSrefReg(bits);
}

template <typename Card>
void BoardXilinxCRTP<Card>::ConfigReset(unsigned level) {
  // Levels 0 and 1 return at once. Only level 2 and above lock the board, flush queues and, in
  // reset mode, reset the engines.
  if (level < 2) return;
  // The board lock (waited for) and the signal mask both last until the method returns, so they
  // cover the whole sequence.
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  Connect();
  // If a later step throws, this guard disconnects. On the normal path it is disarmed, and
  // Disconnect is called explicitly at the end.
  OnThrow disconnect([this] { Disconnect(); });
  const int enabled = ConfigDisableAllStreams();
  // In reset mode every queue bit is flushed (0xFFFFFFFF). Otherwise only the bits in the mask
  // returned by disabling the streams are flushed.
  FlushAllHwQueues(IsResetMode() ? 0xFFFFFFFFu : static_cast<uint32_t>(enabled), "reset");
  if (IsResetMode()) {
    LogInfo("XLX: engine reset start");
    // The calibration marker is removed before the reset, so MemoryCalibrated stays false until
    // SetMemoryCalibrated writes it again.
    ClearMemoryCalibrated(GetInstance());
    {
      // If EnginesResetOn throws, the inner guard turns the reset off again. Once it returns, the
      // guard is disarmed and the next line releases the reset on the normal path.
      OnThrow release([this] { EnginesResetOff(); });
      EnginesResetOn();
      release.Disarm();
    }
    EnginesResetOff();
    // After the engines leave reset, the soft reset register is written with 0 and the code pauses
    // 10 ms. It then waits for the memory controller before enabling the hardware.
    PciBarWrite(kRegSoftReset, 0, 0);
    LayerSleepUs(10 * kMs);
    EmbeddedMemoryWaitForMemc();
    ConfigEnableHardware();
    LayerSleepUs(10 * kMs);
    PciBarWrite(kRegIndirectControl, 1, 0);
    LogInfo("XLX: engine reset done");
    LayerSleepUs(10 * kMs);
    // Auto-precharge is configured last, after the hardware is enabled and the indirect control
    // register is written.
    ConfigureAutoPrecharge();
  } else {
    LogInfo("XLX: engine reset skipped because not a vardex_reset call");
  }
  disconnect.Disarm();
  Disconnect();
}

template <typename Card>
bool BoardXilinxCRTP<Card>::MemoryCalibrated(uint32_t instance) const {
  char name[64];
  // The marker is a per-instance file; for example, instance 1 gives ddr_cal_1.tmp in the
  // calibration directory. Only its existence counts, and its content is never read.
  std::snprintf(name, sizeof(name), "ddr_cal_%u.tmp", instance);
  struct stat st {};
  return ::stat((PlatformPaths::Instance().CalibrationDir() + name).c_str(), &st) == 0;
}

template <typename Card>
void BoardXilinxCRTP<Card>::SetMemoryCalibrated(uint32_t instance) {
  // Markers are only written or removed when self-refresh is on, but MemoryCalibrated checks the
  // file regardless.
  if (!m_selfRefresh) return;
  char name[64];
  std::snprintf(name, sizeof(name), "ddr_cal_%u.tmp", instance);
  const std::string path = PlatformPaths::Instance().CalibrationDir() + name;
  // Creates or empties the file with owner-only permissions and does not follow a symbolic link. A
  // failed open is ignored and leaves the flag unset.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

template <typename Card>
void BoardXilinxCRTP<Card>::ClearMemoryCalibrated(uint32_t instance) {
  if (!m_selfRefresh) return;
  char name[64];
  std::snprintf(name, sizeof(name), "ddr_cal_%u.tmp", instance);
  (void)::unlink((PlatformPaths::Instance().CalibrationDir() + name).c_str());
}

template <typename Card>
bool BoardXilinxCRTP<Card>::EmbeddedMemorySelfRefreshSupported() const {
  // True only when self-refresh is on and this instance's marker exists. Both the whole-board save
  // and restore are gated on it.
  return m_selfRefresh && MemoryCalibrated(GetInstance());
}

template <typename Card>
void BoardXilinxCRTP<Card>::SaveCalibrationData() {
  if (!EmbeddedMemorySelfRefreshSupported()) return;
  // Saves banks 0, 2 and 3, each from its own window into its own vector; bank 1 is not touched.
  for (unsigned bank : {0u, 2u, 3u}) SaveCalibrationData(kCalibrationWindow[bank], m_ddrCalibration[bank]);
}

template <typename Card>
void BoardXilinxCRTP<Card>::SaveCalibrationData(uint32_t offset, std::vector<uint32_t>& words) {
  // Words are appended, so a vector must be empty on entry for the restore's size check to pass.
  // The whole-board restore clears all vectors to make that so.
  words.reserve(words.size() + kCalibrationWords);
  VEVA_TRACE("SaveCalibrationData(0x%x, %d)\n", offset, static_cast<int>(kCalibrationWords));
  // Reads kCalibrationWords consecutive 32-bit words spaced 4 bytes apart; for example, word 2
  // comes from offset + 8.
  for (uint32_t i = 0; i < kCalibrationWords; ++i) words.push_back(DeviceRead(offset + 4 * i, false));
}

template <typename Card>
void BoardXilinxCRTP<Card>::RestoreCalibrationData() {
  // Banks are written back only if self-refresh is still supported. The saved vectors are cleared
  // either way, so the next save starts empty.
  if (EmbeddedMemorySelfRefreshSupported()) {
    for (unsigned bank : {0u, 2u, 3u}) RestoreCalibrationData(kCalibrationWindow[bank], m_ddrCalibration[bank]);
  }
  for (auto& words : m_ddrCalibration) words.clear();
}

template <typename Card>
void BoardXilinxCRTP<Card>::RestoreCalibrationData(uint32_t offset, const std::vector<uint32_t>& words) {
  // A vector of the wrong length, including an empty one when no save ran, fails before any word
  // is written.
  if (words.size() != kCalibrationWords) {
    veva_fail(Site::kXlxCalibrationCount, "Incorrect amount of DDR calibration data, expected ", kCalibrationWords,
              " got ", words.size());
  }
  VEVA_TRACE("RestoreCalibrationData(0x%x, %d)\n", offset, static_cast<int>(kCalibrationWords));
  for (uint32_t i = 0; i < kCalibrationWords; ++i) DeviceWrite(offset + 4 * i, words[i], false);
}

template <typename Card>
uint64_t BoardXilinxCRTP<Card>::EmbeddedMemoryGetSize() {
  RequireBoardFeature(Site::kXlxMemSizeFeature, kFeatureEmbeddedMemory);
  // The size is worked out once from the product number and cached; a negative m_memorySizeGB
  // means it is not known yet.
  if (m_memorySizeGB < 0) {
    std::string product;
    (void)GetProductNumber(product);
    // Only the last three characters are compared: 64G gives 64 and 32G gives 32, and any other
    // ending fails. A product number of three characters or fewer is compared whole.
    const std::string tail = product.size() > 3 ? product.substr(product.size() - 3) : product;
    if (tail == "64G") {
      m_memorySizeGB = 64;
    } else if (tail == "32G") {
      m_memorySizeGB = 32;
    } else {
      veva_fail(Site::kXlxMemSizeUnknown, "Can't determine memory size from ", tail);
    }
  }
  // Shifting by 30 turns GB into bytes; for example, 32 gives 34359738368.
  return static_cast<uint64_t>(m_memorySizeGB) << 30;
}

template <typename Card>
uint64_t BoardXilinxCRTP<Card>::EmbeddedMemoryGetModuleSize() {
  RequireBoardFeature(Site::kXlxModuleSizeFeature, kFeatureEmbeddedMemory);
  // Returns the constant 8 for every card of this class, once the embedded-memory feature check
  // passes.
  return 8;
}

// The members defined in this file, for the one card class (the class
// itself is instantiated with veva_xilinx_card.cc).
template void BoardXilinxCRTP<BoardXilinxDefault>::EnginesResetOn();
// These explicit instantiations compile the member definitions above for BoardXilinxDefault, so
// other translation units can link against them.
template void BoardXilinxCRTP<BoardXilinxDefault>::EnginesResetOff();
template void BoardXilinxCRTP<BoardXilinxDefault>::SetDDR4ResetGate();
template void BoardXilinxCRTP<BoardXilinxDefault>::UnsetDDR4ResetGate();
template void BoardXilinxCRTP<BoardXilinxDefault>::ConfigureAutoPrecharge();
template void BoardXilinxCRTP<BoardXilinxDefault>::EnableSelfRefresh();
template void BoardXilinxCRTP<BoardXilinxDefault>::DisableSelfRefresh();
template void BoardXilinxCRTP<BoardXilinxDefault>::SetSrefReg(uint32_t bits);
template void BoardXilinxCRTP<BoardXilinxDefault>::ConfigReset(unsigned level);
template bool BoardXilinxCRTP<BoardXilinxDefault>::MemoryCalibrated(uint32_t instance) const;
template void BoardXilinxCRTP<BoardXilinxDefault>::SetMemoryCalibrated(uint32_t instance);
template void BoardXilinxCRTP<BoardXilinxDefault>::ClearMemoryCalibrated(uint32_t instance);
template bool BoardXilinxCRTP<BoardXilinxDefault>::EmbeddedMemorySelfRefreshSupported() const;
template void BoardXilinxCRTP<BoardXilinxDefault>::SaveCalibrationData();
template void BoardXilinxCRTP<BoardXilinxDefault>::SaveCalibrationData(uint32_t offset, std::vector<uint32_t>& words);
template void BoardXilinxCRTP<BoardXilinxDefault>::RestoreCalibrationData();
template void BoardXilinxCRTP<BoardXilinxDefault>::RestoreCalibrationData(uint32_t offset,
    const std::vector<uint32_t>& words);
template uint64_t BoardXilinxCRTP<BoardXilinxDefault>::EmbeddedMemoryGetSize();
template uint64_t BoardXilinxCRTP<BoardXilinxDefault>::EmbeddedMemoryGetModuleSize();

}  // namespace veva
