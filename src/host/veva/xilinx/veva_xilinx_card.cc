// The one Xilinx card class: the shell's register map, the card-management
// controller and the card's own sequences behind the board's interface.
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

// Every trace in this file goes through this macro, at debug level 3 under the "VEVA" tag.
#define VEVA_TRACE(...) DLOG_TRACE(3, "VEVA", __VA_ARGS__)

namespace veva {

using namespace xilinx_board;

// ========================================================== the card class

BoardXilinxDefault::BoardXilinxDefault(int instance, int flags, void* device, BarPort* port)
    : BoardXilinxCRTP(instance, flags, device) {
  // The constructor without a type gives the base no type and builds the card as kBoardU200.
  Construct(kBoardU200, flags, device, port);
}

BoardXilinxDefault::BoardXilinxDefault(int type, int instance, int flags, void* device, BarPort* port)
    : BoardXilinxCRTP(type, instance, flags, device) {
  Construct(type, flags, device, port);
}

BoardXilinxDefault::~BoardXilinxDefault() = default;

// Both constructors share this. The BAR port is set before Init, and a non-zero Init result ends
// in veva_fail. CRC, CMC and auto-precharge are switched on together, and only when the shell's
// hardware version equals kShellCmc. Reset status is used only for kBoardU250Fat. CMC_Enable runs
// last without the lock and its result is dropped, so the card still constructs when no controller
// answers.
void BoardXilinxDefault::Construct(int type, int flags, void* device, BarPort* port) {
  UseBarPort(port);
  const int rc = Init(flags & kModeBits, device);
  if (rc != 0) veva_fail(Site::kXlxInitFailed, "BoardXilinx init failed with error ", rc);
  m_hwVersion = ConfigGetHwVersion();
  m_selfRefresh = false;
  m_icapCrc = m_cmc = m_autoPrecharge = m_hwVersion == kShellCmc;
  m_resetStat = type == static_cast<int>(kBoardU250Fat);
  const auto mappers = static_cast<long>(FindEnginesForAfuMask(3, 0).size());
  VEVA_TRACE(
      "BoardXilinxDefault() HW version 0x%x, board #%d {%s}, CRC %d, CMC %d, ResetStat %d, SelfRefresh %d {%s}, AP %d "
      "{#mappers %ld}\n",
      m_hwVersion, static_cast<int>(GetInstance()), GetTypeName().c_str(), m_icapCrc, m_cmc, m_resetStat,
      m_selfRefresh, EmbeddedMemorySelfRefreshSupported() ? "ON" : "OFF", m_autoPrecharge, mappers);
  (void)CMC_Enable(false);
}

// When lock is set, the FPGA lock is held for this one read. ConfigRead's status is discarded, and
// the value starts at 0.
uint32_t BoardXilinxDefault::DeviceRead(uint32_t offset, bool lock) {
  const auto fpga = MaybeLock(lock, GetInstance());
  uint32_t value = 0;
  (void)ConfigRead(offset, value, nullptr);
  return value;
}

// Builds 64 bits from two 32-bit reads under one lock: first the high word at offset + 4, then the
// low word. For example, 0x1 and 0x2 give 0x100000002.
uint64_t BoardXilinxDefault::DeviceRead64(uint32_t offset, bool lock) {
  const auto fpga = MaybeLock(lock, GetInstance());
  uint32_t upper = 0;
  uint32_t lower = 0;
  (void)ConfigRead(offset + 4, upper, nullptr);
  (void)ConfigRead(offset, lower, nullptr);
  return uint64_t{upper} << 32 | lower;
}

void BoardXilinxDefault::DeviceWrite(uint32_t offset, uint32_t value, bool lock) {
  const auto fpga = MaybeLock(lock, GetInstance());
  (void)ConfigWrite(offset, value, nullptr);
}

// Writes the high word at offset + 4 before the low word, the same order DeviceRead64 reads them.
void BoardXilinxDefault::DeviceWrite64(uint32_t offset, uint64_t value, bool lock) {
  const auto fpga = MaybeLock(lock, GetInstance());
  (void)ConfigWrite(offset + 4, static_cast<uint32_t>(value >> 32), nullptr);
  (void)ConfigWrite(offset, static_cast<uint32_t>(value), nullptr);
}

// I2C registers sit at kI2cBase plus reg and are accessed without the FPGA lock, so the caller
// must hold it where needed.
void BoardXilinxDefault::I2C_WriteReg(uint32_t reg, uint32_t value) { DeviceWrite(kI2cBase + reg, value, false); }

uint32_t BoardXilinxDefault::I2C_ReadReg(uint32_t reg) { return DeviceRead(kI2cBase + reg, false); }

bool BoardXilinxDefault::DeisolateDone(bool lock) { return DeviceRead(kIsolation, lock) != 0; }

// Returns false at once on a card without CMC. Otherwise it writes 1 to the CMC reset register. It
// then polls the map's ID and firmware-version words every kMs until neither is 0 or all-ones, or
// until kCmcWaitMs has passed.
bool BoardXilinxDefault::CMC_Enable(bool lock) {
  if (!m_cmc) return false;
  const uint32_t before = DeviceRead(kCmcReset, lock);
  DeviceWrite(kCmcReset, 1, lock);
  const uint32_t after = DeviceRead(kCmcReset, lock);
  VEVA_TRACE("XILINX: enable CMC IP (0x%x) : %08x -> %08x\n", kCmcReset, before, after);
  const uint64_t start = NowMs();
  for (;;) {
    const uint32_t id = DeviceRead(kCmcMap, lock);
    const uint32_t version = DeviceRead(kCmcMap + 4, lock);
    auto valid = [](uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; };
    if (valid(id) && valid(version)) {
      VEVA_TRACE("XILINX: CMC enabled, took %ums: map ID=%08x, FW version=%08x\n",
                 static_cast<unsigned>(NowMs() - start), id, version);
      return true;
    }
    if (NowMs() - start > kCmcWaitMs) {
      Print("XILINX: timeout waiting for CMC\n");
      return false;
    }
    LayerSleepUs(kMs);
  }
}

// Without reset status, the whole switch register is written with all ones. With it, the read-back
// value is ORed with 0x1F (bits 0-4), or with 0x1D when self refresh is supported, so bit 1 keeps
// its state.
void BoardXilinxDefault::EnginesResetOff() {
  if (!m_resetStat) {
    DeviceWrite(kResetSwitch, 0xFFFFFFFFu, false);
    return;
  }
  const uint32_t mask = EmbeddedMemorySelfRefreshSupported() ? 0x1D : 0x1F;
  const uint32_t old = DeviceRead(kResetReadBack, false);
  DeviceWrite(kResetSwitch, old | mask, false);
  const uint32_t now = DeviceRead(kResetReadBack, false);
  VEVA_TRACE("EnginesResetOff(0x%x): 0x%x => 0x%x\n", kResetSwitch, old, now);
}

// Mirrors EnginesResetOff. It clears bits 0-4, or only bits 0 and 2-4 when self refresh is
// supported. Without reset status it writes 0 to the whole register.
void BoardXilinxDefault::EnginesResetOn() {
  if (!m_resetStat) {
    DeviceWrite(kResetSwitch, 0, false);
    return;
  }
  const uint32_t keep = EmbeddedMemorySelfRefreshSupported() ? 0xFFFFFFE2u : 0xFFFFFFE0u;
  const uint32_t old = DeviceRead(kResetReadBack, false);
  DeviceWrite(kResetSwitch, old & keep, false);
  const uint32_t now = DeviceRead(kResetReadBack, false);
  VEVA_TRACE("EnginesResetOn(0x%x): 0x%x => 0x%x\n", kResetSwitch, old, now);
}

// Sets bit 5 on top of the read-back value. Does nothing without reset status.
void BoardXilinxDefault::SetDDR4ResetGate() {
  if (!m_resetStat) return;
  const uint32_t old = DeviceRead(kResetReadBack, false);
  DeviceWrite(kResetSwitch, old | 0x20, false);
  const uint32_t now = DeviceRead(kResetReadBack, false);
  VEVA_TRACE("SetDDR4ResetGate(0x%x): 0x%x => 0x%x\n", kResetSwitch, old, now);
}

void BoardXilinxDefault::UnsetDDR4ResetGate() {
  if (!m_resetStat) return;
  const uint32_t old = DeviceRead(kResetReadBack, false);
  // Masking with 0xDF clears bit 5 and keeps only bits 0-7 of the read-back value.
  DeviceWrite(kResetSwitch, old & 0xDF, false);
  const uint32_t now = DeviceRead(kResetReadBack, false);
  VEVA_TRACE("UnsetDDR4ResetGate(0x%x): 0x%x => 0x%x\n", kResetSwitch, old, now);
}

// Writes 1 to each of the four controllers' auto-precharge registers when any engine matches AFU
// mask 3, otherwise 0, and reads each one back. The controller index goes in bits 24 and up of the
// indirect address. Bit c of result is set only when the value is 1 and controller c echoed it. So
// four good writes of 1 give 0xF, and writes of 0 always give 0.
void BoardXilinxDefault::ConfigureAutoPrecharge() {
  if (!m_autoPrecharge) return;
  const uint32_t value = FindEnginesForAfuMask(3, 0).empty() ? 0 : 1;
  uint32_t result = 0;
  {
    FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t address = kAutoPrecharge | c << 24;
      PciIndirectWrite(address, value, false);
      const uint32_t read = PciIndirectRead(address, false);
      if (read == value) {
        result |= value << c;
      } else {
        dlog::WriteLine("VEVA", __LINE__, "ERROR: ConfigureAutoPrecharge[%d]: (0x%x) %d != %d\n",
                        static_cast<int>(c), address, static_cast<int>(value), static_cast<int>(read));
      }
    }
  }
  VEVA_TRACE("ConfigureAutoPrecharge(%d) : 0x%x, board #%d\n", static_cast<int>(value), result,
             static_cast<int>(GetInstance()));
}

// For each of the three controllers: keep the low 16 bits of the control register and set bit 0 to
// request self refresh. Then read the status up to kSelfRefreshPolls times without sleeping, until
// bit 7 is set. A timeout shows only in the traced count.
void BoardXilinxDefault::EnableSelfRefresh() {
  if (!EmbeddedMemorySelfRefreshSupported()) return;
  for (int i = 0; i < 3; ++i) {
    const uint32_t ctrl = DeviceRead(kSrefControl[i], false) & 0xFFFF;
    DeviceWrite(kSrefControl[i], ctrl | 1, false);
    uint32_t state = 0;
    long count = 0;
    while (count < kSelfRefreshPolls && state == 0) {
      state = DeviceRead(kSrefStatus[i], false) & 0x80;
      ++count;
    }
    VEVA_TRACE("EnableSelfRefresh[%d] (0x%x): ctrl = 0x%x, state = 0x%x, count = %ld\n", i, kSrefControl[i], ctrl,
               state, count);
    // Rereads the control register and keeps only bits 1-3, which clears the request bit and every
    // bit above 3.
    DeviceWrite(kSrefControl[i], (DeviceRead(kSrefControl[i], false) & 0xFFFF) & 0xE, false);
  }
}

void BoardXilinxDefault::DisableSelfRefresh() {
  if (!EmbeddedMemorySelfRefreshSupported()) return;
  for (int i = 0; i < 3; ++i) {
    const uint32_t old = DeviceRead(kSrefControl[i], false) & 0xFFFF;
    // Clears the whole control register, not only the request bit.
    DeviceWrite(kSrefControl[i], 0, false);
    VEVA_TRACE("DisableSelfRefresh[%d] (0x%x): 0x%x => 0\n", i, kSrefControl[i], old);
  }
}

// Unlike the other self-refresh helpers, this ORs bits into the full 32-bit control value rather
// than its low 16 bits.
void BoardXilinxDefault::SetSrefReg(uint32_t bits) {
  if (!EmbeddedMemorySelfRefreshSupported()) return;
  for (int i = 0; i < 3; ++i) {
    const uint32_t old = DeviceRead(kSrefControl[i], false);
    DeviceWrite(kSrefControl[i], old | bits, false);
    const uint32_t now = DeviceRead(kSrefControl[i], false);
    VEVA_TRACE("SetSrefReg[%d] (0x%x): 0x%x => 0x%x\n", i, kSrefControl[i], old, now);
  }
}

void BoardXilinxDefault::ResetIcapCrc() {
  if (!m_icapCrc) return;
  DeviceWrite(kIcapCrcReset, 1, false);
  DeviceWrite(kIcapCrcReset, 0, false);
}

// Returns 0 on shells without ICAP CRC support.
uint32_t BoardXilinxDefault::ReadIcapCrc() { return m_icapCrc ? DeviceRead(kIcapCrc, false) : 0; }

// Only U200 and U250Fat have a golden reference. golden is reset before parsing. A file that
// yields a length but a bad digest still leaves that length in golden, so callers ignore golden
// when this returns false. The digest must be exactly 32 characters.
bool BoardXilinxDefault::GoldenImageOf(uint32_t type, GoldenImage& golden) {
  if (type != kBoardU200 && type != kBoardU250Fat) return false;
  // The reference is supplied with the card's released golden image: one
  // line "<length in bytes> <md5>" in the images folder.
  const std::string path =
      PlatformPaths::Instance().BitstreamDir() + "golden_" + g_board_type_name[type] + ".md5";
  std::ifstream in(path);
  golden = GoldenImage{};
  if (!(in >> golden.length >> golden.md5) || golden.md5.size() != 32) return false;
  return true;
}

// The FPGA lock is held for the whole dump, so every read inside passes lock=false. Auto-precharge
// registers are printed through Print, not the dumper. The CMC part is skipped when the controller
// cannot be enabled.
void BoardXilinxDefault::DebugDumpMisc(RegDumper& dumper) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  if (m_autoPrecharge) {
    dumper.BeginSection("Auto Precharge Settings");
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t reg = kAutoPrecharge | i << 24;
      const uint32_t value = PciIndirectRead(reg, false);
      char line[96];
      std::snprintf(line, sizeof(line), "Register 0x%8x: 0x%x         DDR #%x\n", reg, value, i);
      Print(line);
    }
  }
  if (!CMC_Enable(false)) return;
  dumper.BeginSection("Xilinx CMC");
  auto three = [](uint32_t a, uint32_t b, uint32_t c) {
    char text[64];
    std::snprintf(text, sizeof(text), "  %8u  %8u  %8u", a, b, c);
    return std::string(text);
  };
  {
    char header[64];
    std::snprintf(header, sizeof(header), "  %8s  %8s  %8s", "max", "avg", "cur");
    dumper.NamedValue("", header);
  }
  // Each sensor has three consecutive words at its offset (max, avg, cur), matching the header
  // columns.
  for (const CmsSubsystem::Sensor& s : CmsSubsystem::kSensors) {
    const uint32_t base = kCmcMap + s.offset;
    dumper.NamedValue(std::string("  ") + s.label,
                      three(DeviceRead(base, false), DeviceRead(base + 4, false), DeviceRead(base + 8, false)));
  }
  // For each column k, the 4 * k step picks the k-th word of each sensor. Power is 12V_PEX mV
  // times its mA, plus 12V_AUX mV times its mA, divided by 1,000,000 to give watts. For example,
  // 12000 mV at 5000 mA gives 60 W from the PEX rail.
  uint32_t power[3];
  for (uint32_t k = 0; k < 3; ++k) {
    auto at = [&](uint32_t offset) { return DeviceRead(kCmcMap + offset + 4 * k, false); };
    power[k] = (at(CmsSubsystem::k12VPex) * at(CmsSubsystem::k12VPexCurrent) +
                at(CmsSubsystem::k12VAux) * at(CmsSubsystem::k12VAuxCurrent)) /
               1000000u;
  }
  dumper.NamedValue("  Calc Power (W)", three(power[0], power[1], power[2]) + "\n");
  // Fetches the card information through the mailbox. GetCardInformation takes the FPGA lock again
  // while this function still holds it.
  CmsSubsystem cms(this);
  cms.Dump(nullptr);
}

// Explicitly instantiates the CRTP base for this class, so the template's members are emitted
// here.
template class BoardXilinxCRTP<BoardXilinxDefault>;

}  // namespace veva
