/*
 * Shared members of the Xilinx card board template, the family's factories and their instantiation
 * for the one card class. Construction clears the shell-feature flags, checks the instance and
 * fills the query table. Init then opens BAR 0 through the AXI board, types the card from its PCI
 * vendor and device ids, rebuilds the board id and name, and releases isolation under the
 * instance's FpgaLock with signals masked. Device-space, I2C and dump members here only check a
 * false condition and return 0; the card class overrides them, and everything else reaches them
 * through virtual calls or Self(). Register accesses take the FpgaLock first, then m_registerLock,
 * and the first attach programs the AXI clock and PCIe settings.
 */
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

// Trace output at level 3 under the "VEVA" tag; it prints only when that trace level is enabled.
#define VEVA_TRACE(...) DLOG_TRACE(3, "VEVA", __VA_ARGS__)

namespace veva {

using namespace xilinx_board;

// ================================================================ BoardXilinx

BoardXilinx::BoardXilinx(int instance, int flags, void*)
    : BoardOsprelAxi(MakeId(kBoardU200, static_cast<uint32_t>(instance)), kFeatures, flags) {}

BoardXilinx::BoardXilinx(int type, int instance, int flags, void*)
    : BoardOsprelAxi(MakeId(static_cast<uint32_t>(type), static_cast<uint32_t>(instance)), kFeatures, flags) {}

// ============================================================ construction

template <typename Card>
uint16_t BoardXilinxCRTP<Card>::OwnVendor() {
  return kOwnCardVendor;
}

// The three-argument form always builds a U200 board; Init retypes it from the PCI ids.
template <typename Card>
BoardXilinxCRTP<Card>::BoardXilinxCRTP(int instance, int flags, void* device)
    : BoardXilinxCRTP(kBoardU200, instance, flags, device) {}

template <typename Card>
BoardXilinxCRTP<Card>::BoardXilinxCRTP(int type, int instance, int flags, void* device)
    : BoardXilinx(type, instance, flags, device) {
  m_hwVersion = 0;
  m_icapCrc = m_cmc = m_resetStat = m_autoPrecharge = m_selfRefresh = false;
  // The cast to unsigned also rejects negative instances: -1 becomes 0xFFFFFFFF, which is not
  // below kMaxInstances (8).
  if (static_cast<unsigned>(instance) >= kMaxInstances) {
    veva_fail(Site::kXlxInstances, "BoardXilinx supports a maximum of 8 instances\n");
  }
  // At this point the board name comes from the type given to the constructor; Init overwrites it
  // once the PCI ids are known.
  FillQueryTable();
}

template <typename Card>
BoardXilinxCRTP<Card>::~BoardXilinxCRTP() {
  (void)Deinit();
}

template <typename Card>
void BoardXilinxCRTP<Card>::FillQueryTable() {
  const uint32_t t = GetType();
  // A version lookup that returns null gives an empty string, because std::string cannot be built
  // from null.
  auto text = [](const char* v) { return std::string(v == nullptr ? "" : v); };
  m_queryMap["board-name"] = GetTypeName();
  m_queryMap["hw-ip"] = "arch1.5";
  m_queryMap["ip"] = m_queryMap["hw-ip"];
  m_queryMap["dna-bitstream"] = text(getHardwareDnaMapperVersion(t));
  m_queryMap["rna-bitstream"] = text(getHardwareRnaMapperVersion(t));
  m_queryMap["vc-bitstream"] = text(getHardwareHmmVersion(t));
  m_queryMap["yib-bitstream"] = text(getHardwareZipVersion(t));
  m_queryMap["diag-bitstream"] = text(getHardwareDiagVersion(t));
  m_queryMap["dkpz-bitstream"] = text(getHardwareKpzVersion(t));
  m_queryMap["hw-blank-support"] = "false";
}

template <typename Card>
int BoardXilinxCRTP<Card>::Init(int mode, void* device) {
  // The offset is set before the AXI board's Init, so that Init's register accesses land in the
  // block at 0x100000 of BAR 0.
  SetRegisterBlockOffset(kAxiBlockOffset);
  const int rc = BoardOsprelAxi::Init(mode, static_cast<const pci_id_t*>(device), kBarBytes);
  // On failure the AXI board's code is returned before any typing, locking or deisolation.
  if (rc != 0) return rc;
  uint32_t type = 0;
  // Both Xilinx's and the maker's ids map to the U200 (0x903F, 0x0101) and to the KCU1500 (0x4B27,
  // 0x0100). Only the maker's 0x0103 gives the U250 fat type, and any other pair fails.
  if (m_pciVendor == kXilinxVendor && m_pciDevice == 0x903F) {
    type = kBoardU200;
  } else if (m_pciVendor == OwnVendor() && m_pciDevice == 0x0101) {
    type = kBoardU200;
  } else if (m_pciVendor == kXilinxVendor && m_pciDevice == 0x4B27) {
    type = kBoardKcu1500;
  } else if (m_pciVendor == OwnVendor() && m_pciDevice == 0x0100) {
    type = kBoardKcu1500;
  } else if (m_pciVendor == OwnVendor() && m_pciDevice == 0x0103) {
    type = kBoardU250Fat;
  } else {
    veva_fail(Site::kXlxPciDevice, "Xilinx board doesn't support PCI device ID 0x", Hex(m_pciDevice));
  }
  // The id is rebuilt because the constructor may have used the default U200 type, and the
  // instance is kept.
  m_id = MakeId(type, GetInstance());
  m_queryMap["board-name"] = GetTypeName();
  // The lock and the signal mask last until return, so Deisolate runs with lock false and does not
  // lock again.
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  Deisolate(false);
  return 0;
}

// ======================================================= device register space

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::DeviceRead(uint32_t, bool) {
  // Runs only when the card class does not override DeviceRead; the same holds for the
  // placeholders below.
  VEVA_CHECK(Site::kXlxDeviceRead, false);
  return 0;
}

template <typename Card>
uint64_t BoardXilinxCRTP<Card>::DeviceRead64(uint32_t, bool) {
  VEVA_CHECK(Site::kXlxDeviceRead64, false);
  return 0;
}

template <typename Card>
void BoardXilinxCRTP<Card>::DeviceWrite(uint32_t, uint32_t, bool) {
  VEVA_CHECK(Site::kXlxDeviceWrite, false);
}

template <typename Card>
void BoardXilinxCRTP<Card>::DeviceWrite64(uint32_t, uint64_t, bool) {
  VEVA_CHECK(Site::kXlxDeviceWrite64, false);
}

template <typename Card>
void BoardXilinxCRTP<Card>::I2C_WriteReg(uint32_t, uint32_t) {
  VEVA_CHECK(Site::kXlxI2cWriteReg, false);
}

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::I2C_ReadReg(uint32_t) {
  VEVA_CHECK(Site::kXlxI2cReadReg, false);
  return 0;
}

template <typename Card>
void BoardXilinxCRTP<Card>::DebugDumpMisc(RegDumper&) {
  VEVA_CHECK(Site::kXlxDebugDumpMisc, false);
}

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::ConfigGetHwVersion() {
  return DeviceRead(kShellVersion, true);
}

template <typename Card>
void BoardXilinxCRTP<Card>::Isolate(bool lock) {
  // Reads before and after are only traced; the write of 0 is not checked.
  const uint32_t before = DeviceRead(kIsolation, lock);
  DeviceWrite(kIsolation, 0, lock);
  const uint32_t after = DeviceRead(kIsolation, lock);
  VEVA_TRACE("Isolate(0x%x) : 0x%08x => 0x%08x\n", kIsolation, before, after);
}

template <typename Card>
void BoardXilinxCRTP<Card>::Deisolate(bool lock) {
  // The card's own sequence can handle deisolation. When DeisolateDone returns true, the all-ones
  // write below is skipped.
  if (Self().DeisolateDone(lock)) return;
  const uint32_t before = DeviceRead(kIsolation, lock);
  DeviceWrite(kIsolation, 0xFFFFFFFFu, lock);
  const uint32_t after = DeviceRead(kIsolation, lock);
  const uint32_t status = DeviceRead(kIsolationStatus, lock);
  VEVA_TRACE("Deisolate(0x%x) : 0x%08x => 0x%08x, GPIO_STAT = 0x%x\n\n", kIsolation, before, after, status);
}

template <typename Card>
int BoardXilinxCRTP<Card>::ConfigDetectAfu(int afu) {
  // The shell version is cached in m_hwVersion under the lock before the card-specific detection
  // runs; the result is always 0.
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  m_hwVersion = DeviceRead(kShellVersion, false);
  DoConfigDetectAfu(afu);
  return 0;
}

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::PciBarRead(unsigned offset, unsigned bar) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  // The bar argument is used only for the AXI block. For example, 0x8128 is below kDeviceSpace
  // (0x10000) and goes to the AXI board, while 0x13000 goes to DeviceRead with lock false, because
  // the FpgaLock is already held.
  if (offset < kDeviceSpace) return BoardOsprelAxi::PciBarRead(offset, bar);
  return DeviceRead(offset, false);
}

template <typename Card>
void BoardXilinxCRTP<Card>::PciBarWrite(unsigned offset, unsigned value, unsigned bar) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  if (offset < kDeviceSpace) {
    BoardOsprelAxi::PciBarWrite(offset, value, bar);
  } else {
    DeviceWrite(offset, value, false);
  }
}

template <typename Card>
uint64_t BoardXilinxCRTP<Card>::PciIndirectRead64(unsigned address, bool lock) {
  RequireBoardFeature(Site::kXlxIndirect64Pci, kFeaturePci);
  // MaybeLock takes the FpgaLock only when lock is true; the mutex is always taken. The two halves
  // are then read with lock false.
  const auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  const uint64_t lower = PciIndirectRead(address, false);
  const uint64_t upper = PciIndirectRead(address + 4, false);
  // The low word is at address and the high word at address+4. For example, a low word of
  // 0x12345678 and a high word of 0x1 give 0x112345678.
  return upper << 32 | lower;
}

template <typename Card>
Connection* BoardXilinxCRTP<Card>::DoAttach(int afu, int stream, const rxtx_config_t& config, bool flag) {
  // Only the first attach of the board programs these registers; later attaches go straight to the
  // AXI board.
  if (GetAttachedCount() == 0) {
    PciBarWrite(kRegAxiClock, kAxiClockHz, 0);
    const std::string path = PlatformPaths::Instance().BoardPciConfigFile(GetInstance());
    struct stat st {};
    std::ifstream in;
    // The file is opened only when stat reports a regular file. A missing file, a directory or a
    // failed open all fail the attach.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in.open(path);
    if (!in.is_open()) veva_fail(Site::kXlxPciConfigMissing, "PCI config file ", path, " not found");
    // A key that never appears keeps this all-ones value, which is then compared against
    // kMaxPcieSetting below.
    uint32_t payload = 0xFFFFFFFFu;
    uint32_t readRequest = 0xFFFFFFFFu;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      std::string tail;
      uint32_t number = 0;
      // A line counts only if it has a key, a hex number and a third word. If a key appears twice,
      // the later line wins; for example, "DevCtl.MaxPayload 2 x" sets payload to 2.
      if (!(words >> key >> std::hex >> number >> tail)) continue;
      if (key == "DevCtl.MaxPayload") payload = number;
      if (key == "DevCtl.MaxReadReq") readRequest = number;
    }
    LogInfo(gen_string_("Xilinx board: detected PCIe max payload ", payload, ", max read ", readRequest));
    // Out-of-range settings are only logged and the register is left unwritten, so the attach goes
    // on.
    if (payload > kMaxPcieSetting || readRequest > kMaxPcieSetting) {
      LogInfo("Xilinx board: invalid PCIe settings");
    } else {
      // Bit 31 is set, the read-request value is shifted left by 4 and the payload sits in the low
      // bits. For example, payload 1 and read request 2 give 0x80000021.
      const uint32_t value = 0x80000000u | readRequest << 4 | payload;
      LogInfo("Xilinx board: write 0x" + Hex(value) + " to register 0x" + Hex(kRegPcieSettings));
      PciBarWrite(kRegPcieSettings, value, 0);
      const uint32_t readBack = PciBarRead(kRegPcieSettings, 0);
      // The value must read back unchanged, otherwise the attach fails.
      if (readBack != value) {
        veva_fail(Site::kXlxPciConfigReadBack, "Failed write to PCIe configuration register: wrote ", Hex(value),
                  ", read back 0x", Hex(readBack));
      }
    }
  }
  return BoardOsprelAxi::DoAttach(afu, stream, config, flag);
}

// ====================================================================== timer 0

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::TMR0_ReadCounter(bool lock) {
  // Shells not newer than kShellOld report 0 here, not a counter value.
  if (DeviceRead(kShellVersion, lock) > kShellOld) return DeviceRead(kTimerCounter, lock);
  return 0;
}

template <typename Card>
void BoardXilinxCRTP<Card>::WriteTimer(uint32_t load, bool lock) {
  // The writes go in this order: set the flag bit, load the count, start, then run.
  DeviceWrite(kTimerControl, kTimerFlag, lock);
  DeviceWrite(kTimerLoad, load, lock);
  DeviceWrite(kTimerControl, kTimerStart, lock);
  DeviceWrite(kTimerControl, kTimerRun, lock);
}

template <typename Card>
void BoardXilinxCRTP<Card>::TMR0_StartIfNotRunning(bool lock) {
  // Only the U250 fat type has this timer; other types return without touching it.
  if (GetType() != kBoardU250Fat) return;
  VEVA_TRACE("TMR0_StartIfNotRunning(): Type = %d (%s)\n", static_cast<int>(GetType()), GetTypeName().c_str());
  WriteTimer(kTimerLoadValue, lock);
  const uint64_t start = NowMs();
  // The timer's control register is polled every 10*kMs microseconds until its flag bit is set. If
  // that does not happen within kTimerStartMs of layer time, the call fails.
  while (NowMs() - start < kTimerStartMs) {
    if ((DeviceRead(kTimerControl, lock) & kTimerFlag) != 0) return;
    LayerSleepUs(10 * kMs);
  }
  veva_fail(Site::kXlxTimerStart, "Failed to start ICAP timer");
}

template <typename Card>
void BoardXilinxCRTP<Card>::TMR0_StartForRescan(uint32_t milliseconds) {
  if (GetType() != kBoardU250Fat) return;
  // The requested milliseconds become timer ticks through kTimerTicksPerMs.
  const uint32_t load = milliseconds * kTimerTicksPerMs;
  WriteTimer(load, false);
  const uint64_t start = NowMs();
  while (NowMs() - start < kTimerRescanMs) {
    // A counter that differs from the loaded value means the timer has started. On a shell that
    // reads 0, any nonzero load returns at once.
    if (TMR0_ReadCounter(false) != load) return;
    LayerSleepUs(kMs);
  }
  veva_fail(Site::kXlxTimerRescan, "Failed to start ICAP timer");
}

template <typename Card>
std::string BoardXilinxCRTP<Card>::DumpStats(const std::string& kind) {
  // Only the "temp" kind is handled here; every other kind goes to the AXI board.
  if (kind != "temp") return BoardOsprelAxi::DumpStats(kind);
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  char text[128];
  std::snprintf(text, sizeof(text), "FPGA(C) %.2f\npwr1(W) %.2f\npwr2(W) %.2f\n",
                static_cast<double>(GetCelcius(DeviceRead(kTempCurrent, false))), 0.0, 0.0);
  return text;
}

// ================================================================= factories

Board* MakeXilinxBoard(int boardIndex, int flags, void* id) { return new BoardXilinxDefault(boardIndex, flags, id); }

Board* MakeXilinxFatBoard(int boardIndex, int flags, void* id) {
  // The fat factory uses the constructor that takes a type and passes 10 (U250 fat). The other
  // factory uses the default U200 type, which Init later corrects.
  return new BoardXilinxDefault(static_cast<int>(kBoardU250Fat), boardIndex, flags, id);
}

// The U250 fat registration's result is discarded; the value returned is the one from the U200
// registration.
BoardFactory RegisterXilinxBoardFamily() {
  (void)RegisterBoardFamily(kBoardU250Fat, &MakeXilinxFatBoard);
  return RegisterBoardFamily(kBoardU200, &MakeXilinxBoard);
}

// The members defined in this file, for the one card class (the class
// itself is instantiated with veva_xilinx_card.cc).
template uint16_t BoardXilinxCRTP<BoardXilinxDefault>::OwnVendor();
template BoardXilinxCRTP<BoardXilinxDefault>::BoardXilinxCRTP(int instance, int flags, void* device);
template BoardXilinxCRTP<BoardXilinxDefault>::BoardXilinxCRTP(int type, int instance, int flags, void* device);
template BoardXilinxCRTP<BoardXilinxDefault>::~BoardXilinxCRTP();
template void BoardXilinxCRTP<BoardXilinxDefault>::FillQueryTable();
template int BoardXilinxCRTP<BoardXilinxDefault>::Init(int mode, void* device);
template uint32_t BoardXilinxCRTP<BoardXilinxDefault>::DeviceRead(uint32_t, bool);
template uint64_t BoardXilinxCRTP<BoardXilinxDefault>::DeviceRead64(uint32_t, bool);
template void BoardXilinxCRTP<BoardXilinxDefault>::DeviceWrite(uint32_t, uint32_t, bool);
template void BoardXilinxCRTP<BoardXilinxDefault>::DeviceWrite64(uint32_t, uint64_t, bool);
template void BoardXilinxCRTP<BoardXilinxDefault>::I2C_WriteReg(uint32_t, uint32_t);
template uint32_t BoardXilinxCRTP<BoardXilinxDefault>::I2C_ReadReg(uint32_t);
template void BoardXilinxCRTP<BoardXilinxDefault>::DebugDumpMisc(RegDumper&);
template uint32_t BoardXilinxCRTP<BoardXilinxDefault>::ConfigGetHwVersion();
template void BoardXilinxCRTP<BoardXilinxDefault>::Isolate(bool lock);
template void BoardXilinxCRTP<BoardXilinxDefault>::Deisolate(bool lock);
template int BoardXilinxCRTP<BoardXilinxDefault>::ConfigDetectAfu(int afu);
template uint32_t BoardXilinxCRTP<BoardXilinxDefault>::PciBarRead(unsigned offset, unsigned bar);
template void BoardXilinxCRTP<BoardXilinxDefault>::PciBarWrite(unsigned offset, unsigned value, unsigned bar);
template uint64_t BoardXilinxCRTP<BoardXilinxDefault>::PciIndirectRead64(unsigned address, bool lock);
template Connection* BoardXilinxCRTP<BoardXilinxDefault>::DoAttach(int afu, int stream, const rxtx_config_t& config,
    bool flag);
template uint32_t BoardXilinxCRTP<BoardXilinxDefault>::TMR0_ReadCounter(bool lock);
template void BoardXilinxCRTP<BoardXilinxDefault>::WriteTimer(uint32_t load, bool lock);
template void BoardXilinxCRTP<BoardXilinxDefault>::TMR0_StartIfNotRunning(bool lock);
template void BoardXilinxCRTP<BoardXilinxDefault>::TMR0_StartForRescan(uint32_t milliseconds);
template std::string BoardXilinxCRTP<BoardXilinxDefault>::DumpStats(const std::string& kind);

}  // namespace veva
