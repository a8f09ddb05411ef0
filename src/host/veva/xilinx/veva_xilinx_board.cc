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
#include "veva/internal/console.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/xilinx/veva_xiic.h"
#include "veva/xilinx/veva_xilinx_cms.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/flash/veva_xilinx_flasher.h"

#define VEVA_TRACE(...) DLOG_TRACE(3, "VEVA", __VA_ARGS__)

namespace veva {

namespace {

constexpr int kModeBits = 0x30;
constexpr uint32_t kMaxPcieSetting = 16;
constexpr uint32_t kCmcWaitMs = 999;
constexpr uint64_t kIcapFlushMs = 999;
constexpr int kIcapPolls = 1001;
constexpr int kIcapSpinReads = 1000;
constexpr uint32_t kIcapPauseUs = 100;
constexpr int kImageReads = 3;
constexpr uint32_t kReadRetryUs = 100000;
constexpr uint32_t kMs = 1000;
constexpr uint32_t kDotsEvery = 0x800000;
constexpr int kOldShellNops = 54;
constexpr uint32_t kNop = 0x20000000;
constexpr uint32_t kAutoPrecharge = 0x20000000;
constexpr int kSelfRefreshPolls = 1000;
constexpr uint32_t kI2cIdleMs = 99;
constexpr uint32_t kAckPollMs = 100;
constexpr uint32_t kAckPollPauseUs = 10;
constexpr uint64_t kTimerStartMs = 1000;
constexpr uint64_t kTimerRescanMs = 100;
constexpr uint32_t kTimerTicksPerMs = 50000;
constexpr uint32_t kTimerFlag = 0x100;
constexpr uint32_t kTimerStart = 0x1E6;
constexpr uint32_t kTimerRun = 0xC6;
constexpr uint32_t kTimerLoadValue = 254;
constexpr uint32_t kChipIdHigh = 0x804C;
constexpr uint32_t kChipIdLow = 0x8048;
constexpr char kRule[] = "==================================================================\n";

// Self-refresh controllers: control and status word of each DDR bank.
constexpr uint32_t kSrefControl[3] = {0x16000, 0x17000, 0x15000};
constexpr uint32_t kSrefStatus[3] = {0x16008, 0x17008, 0x15008};
// Calibration windows of DDR banks 0, 2 and 3.
constexpr uint32_t kCalibrationWindow[4] = {0x130000, 0, 0x150000, 0x170000};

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
const IdentityRow kIdentity[] = {
    {20, 12, "WARNING: Board S/N contains non alphanumeric characters: ", Site::kXlxSerialInvalid,
     "Invalid board s/n", Site::kXlxSerialUnreadable, "Failed to read board s/n"},
    {0, 17, "WARNING: Board P/N contains non alphanumeric characters: ", Site::kXlxProductInvalid,
     "Invalid board p/n", Site::kXlxProductUnreadable, "Failed to read board p/n"},
    {17, 3, "WARNING: Board P/R contains non alphanumeric characters: ", Site::kXlxRevInvalid, "Invalid board p/r",
     Site::kXlxRevUnreadable, "Failed to read board p/r"},
};
constexpr unsigned kSerialRow = 0;
constexpr unsigned kProductRow = 1;
constexpr unsigned kRevRow = 2;

std::string Hex(uint64_t v) { return gen_string_(std::hex, v); }

void LogInfo(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

uint64_t NowMs() { return LayerNowUs() / 1000; }

std::unique_ptr<FpgaLock> MaybeLock(bool lock, uint32_t instance) {
  if (!lock) return nullptr;
  return std::make_unique<FpgaLock>(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
}

uint32_t BigEndianWord(const std::string& words, size_t i) {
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

}  // namespace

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

template <typename Card>
BoardXilinxCRTP<Card>::BoardXilinxCRTP(int instance, int flags, void* device)
    : BoardXilinxCRTP(kBoardU200, instance, flags, device) {}

template <typename Card>
BoardXilinxCRTP<Card>::BoardXilinxCRTP(int type, int instance, int flags, void* device)
    : BoardXilinx(type, instance, flags, device) {
  m_hwVersion = 0;
  m_icapCrc = m_cmc = m_resetStat = m_autoPrecharge = m_selfRefresh = false;
  if (static_cast<unsigned>(instance) >= kMaxInstances) {
    veva_fail(Site::kXlxInstances, "BoardXilinx supports a maximum of 8 instances\n");
  }
  FillQueryTable();
}

template <typename Card>
BoardXilinxCRTP<Card>::~BoardXilinxCRTP() {
  (void)Deinit();
}

template <typename Card>
void BoardXilinxCRTP<Card>::FillQueryTable() {
  const uint32_t t = GetType();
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
  SetRegisterBlockOffset(kAxiBlockOffset);
  const int rc = BoardOsprelAxi::Init(mode, static_cast<const pci_id_t*>(device), kBarBytes);
  if (rc != 0) return rc;
  uint32_t type = 0;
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
  m_id = MakeId(type, GetInstance());
  m_queryMap["board-name"] = GetTypeName();
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  Deisolate(false);
  return 0;
}

// ======================================================= device register space

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::DeviceRead(uint32_t, bool) {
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
  const uint32_t before = DeviceRead(kIsolation, lock);
  DeviceWrite(kIsolation, 0, lock);
  const uint32_t after = DeviceRead(kIsolation, lock);
  VEVA_TRACE("Isolate(0x%x) : 0x%08x => 0x%08x\n", kIsolation, before, after);
}

template <typename Card>
void BoardXilinxCRTP<Card>::Deisolate(bool lock) {
  if (Self().DeisolateDone(lock)) return;
  const uint32_t before = DeviceRead(kIsolation, lock);
  DeviceWrite(kIsolation, 0xFFFFFFFFu, lock);
  const uint32_t after = DeviceRead(kIsolation, lock);
  const uint32_t status = DeviceRead(kIsolationStatus, lock);
  VEVA_TRACE("Deisolate(0x%x) : 0x%08x => 0x%08x, GPIO_STAT = 0x%x\n\n", kIsolation, before, after, status);
}

template <typename Card>
int BoardXilinxCRTP<Card>::ConfigDetectAfu(int afu) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  m_hwVersion = DeviceRead(kShellVersion, false);
  DoConfigDetectAfu(afu);
  return 0;
}

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::PciBarRead(unsigned offset, unsigned bar) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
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
  const auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  const uint64_t lower = PciIndirectRead(address, false);
  const uint64_t upper = PciIndirectRead(address + 4, false);
  return upper << 32 | lower;
}

template <typename Card>
Connection* BoardXilinxCRTP<Card>::DoAttach(int afu, int stream, const rxtx_config_t& config, bool flag) {
  if (GetAttachedCount() == 0) {
    PciBarWrite(kRegAxiClock, kAxiClockHz, 0);
    const std::string path = PlatformPaths::Instance().BoardPciConfigFile(GetInstance());
    struct stat st {};
    std::ifstream in;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in.open(path);
    if (!in.is_open()) veva_fail(Site::kXlxPciConfigMissing, "PCI config file ", path, " not found");
    uint32_t payload = 0xFFFFFFFFu;
    uint32_t readRequest = 0xFFFFFFFFu;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string key;
      std::string tail;
      uint32_t number = 0;
      if (!(words >> key >> std::hex >> number >> tail)) continue;
      if (key == "DevCtl.MaxPayload") payload = number;
      if (key == "DevCtl.MaxReadReq") readRequest = number;
    }
    LogInfo(gen_string_("Xilinx board: detected PCIe max payload ", payload, ", max read ", readRequest));
    if (payload > kMaxPcieSetting || readRequest > kMaxPcieSetting) {
      LogInfo("Xilinx board: invalid PCIe settings");
    } else {
      const uint32_t value = 0x80000000u | readRequest << 4 | payload;
      LogInfo("Xilinx board: write 0x" + Hex(value) + " to register 0x" + Hex(kRegPcieSettings));
      PciBarWrite(kRegPcieSettings, value, 0);
      const uint32_t readBack = PciBarRead(kRegPcieSettings, 0);
      if (readBack != value) {
        veva_fail(Site::kXlxPciConfigReadBack, "Failed write to PCIe configuration register: wrote ", Hex(value),
                  ", read back 0x", Hex(readBack));
      }
    }
  }
  return BoardOsprelAxi::DoAttach(afu, stream, config, flag);
}

// ================================================================ image loading

template <typename Card>
uint64_t BoardXilinxCRTP<Card>::FindSivOpcode(const std::string& words) {
  const auto n = static_cast<uint32_t>(words.size());
  for (uint32_t i = 0; i + 4 <= n; i += 4) {
    if (BigEndianWord(words, i) == kSivOpcode) return i;
  }
  return 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::LoadBitFileData(const std::string& words, std::string& error, bool quiet) {
  const auto n = static_cast<uint32_t>(words.size());
  uint32_t i = 0;
  while (i < n) {
    do {
      DeviceWrite(kIcapFifo, BigEndianWord(words, i), false);
      i += 4;
      if (!quiet && (i % kDotsEvery == 0 || i >= n)) Print(".");
    } while (i % kBurstBytes != 0 && i < n);
    DeviceWrite(kIcapControl, 1, false);
    const uint64_t start = NowMs();
    for (int reads = 1; DeviceRead(kIcapVacancy, false) != kFifoEmpty; ++reads) {
      if (NowMs() - start > kIcapFlushMs) {
        error = "ICAP flush failed";
        char text[128];
        std::snprintf(text, sizeof(text), "PR: ICAP flush failed @ %lx / %lx: vacancy=%08x / 0x%x\n",
                      static_cast<unsigned long>(i), static_cast<unsigned long>(n),
                      DeviceRead(kIcapVacancy, false), kFifoEmpty);
        Print(text);
        return -1;
      }
      // The card drains in microseconds: the first reads spin, later ones
      // only pace a FIFO that is stuck.
      if (reads > kIcapSpinReads) LayerSleepUs(kIcapPauseUs);
    }
  }
  if (!quiet) Print("\n");
  return 0;
}

template <typename Card>
bool BoardXilinxCRTP<Card>::ICAP_Reset(bool lock) {
  DeviceWrite(kIcapControl, 0xC, lock);
  LayerSleepUs(kMs);
  DeviceWrite(kIcapControl, 0, lock);
  for (int read = 0; read < kIcapPolls; ++read) {
    if (DeviceRead(kIcapStatus, lock) == kIcapResetDone) return true;
    LayerSleepUs(kMs);
  }
  Print(gen_string_("ICAP reset failed after ", 1000, "ms, retrying\n"));
  return false;
}

template <typename Card>
void BoardXilinxCRTP<Card>::ICAP_WaitFinished(bool lock) {
  VEVA_TRACE("ICAP_WaitFinished()\n");
  for (int read = 0; read < kIcapPolls; ++read) {
    if ((DeviceRead(kIcapStatus, lock) & 1u) != 0) return;
    LayerSleepUs(kMs);
  }
  veva_fail(Site::kXlxIcapBusy, "ICAP still busy after ", 1000, "ms");
}

template <typename Card>
void BoardXilinxCRTP<Card>::ResetIcapCrc() {
  Self().ResetIcapCrc();
}

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::ReadIcapCrc() {
  return Self().ReadIcapCrc();
}

template <typename Card>
int BoardXilinxCRTP<Card>::LoadBitFile(const std::string& path, unsigned prflags, std::string& error,
                                       bool banner) {
  auto fail = [&](int code, const std::string& text) {
    error = text;
    Print(text + "\n");
    return code;
  };
  if (!infra::FileUtils::FileExists(path)) return fail(-1, "File " + path + " doesn't exist or is not accessible");
  std::string blank;
  if (!m_blankBitstream.empty()) {
    CheckImageOwnership(m_blankBitstream);
    if (!infra::FileUtils::LoadFileInMemory(m_blankBitstream, blank)) {
      return fail(-2, "PR file " + m_blankBitstream + " can't be read");
    }
    if (blank.empty() || blank.size() % 4 != 0) {
      return fail(-2, "PR file " + m_blankBitstream + " has an incorrect size");
    }
  }
  CheckImageOwnership(path);
  std::string image;
  bool read = false;
  for (int attempt = 0; attempt < kImageReads && !read; ++attempt) {
    struct stat st {};
    read = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && infra::FileUtils::LoadFileInMemory(path, image);
    if (!read) LayerSleepUs(kReadRetryUs);
  }
  // A file that cannot be read is a failed load, not one that streams nothing.
  if (!read) return fail(-2, "PR file " + path + " can't be read");
  if (image.empty()) return fail(-2, "PR file " + path + " is empty");
  if (image.size() % 4 != 0) {
    return fail(-3, gen_string_("PR file ", path, " has size ", image.size(), " which is not 32-bit aligned"));
  }

  std::string announce =
      gen_string_("Xilinx PR board ", GetInstance(), ", prflags=", VEVA_PrFlagsToString(prflags), ": ");
  const bool retention = (prflags & 8u) != 0;
  if (EmbeddedMemorySelfRefreshSupported()) {
    announce += retention ? "use retention" : "no retention though supported on shell 0x" + Hex(m_hwVersion);
  } else {
    announce += retention ? "ignore retention request since not supported on shell 0x" + Hex(m_hwVersion)
                          : std::string("default (no retention requested)");
    LogInfo("VEVA: mark reference corruption because Xilinx shell 0x" + Hex(m_hwVersion) +
            " doesn't support self-refresh");
    EmbeddedMemoryMarkCorrupted();
  }
  LogInfo(announce);
  VEVA_TRACE("%s\n", announce.c_str());
  if (banner) {
    std::string text = std::string("\n") + kRule;
    text += m_prImageId < 0 ? "Downloading HW bitstream from " + path
                            : std::string("Downloading ") + VEVA_GetImageName(m_prImageId) + " HW bitstream";
    if (GetInstance() != 0) text += gen_string_(" (board ", GetInstance(), ")");
    text += std::string(" - do not interrupt\n") + kRule;
    Print(text);
  }
  if (!m_blankBitstream.empty()) Print("INFO: " + m_blankBitstream + "\n");
  Print("INFO: " + path + "\n\n");

  // From here the card is taken apart; the guard puts it back together if a
  // step throws before the finishing steps below have run.
  OnThrow restore([this] {
    Deisolate(false);
    UnsetDDR4ResetGate();
    EnginesResetOff();
  });
  SaveCalibrationData();
  TMR0_StartIfNotRunning(false);
  EnableSelfRefresh();
  SetDDR4ResetGate();
  EnginesResetOn();
  ResetIcapCrc();
  Isolate(false);

  bool loaded = false;
  for (int k = 1; k <= kLoadAttempts && !loaded; ++k) {
    VEVA_TRACE("ICAP_Reset()\n");
    if (!ICAP_Reset(false)) {
      error = "ICAP reset failed";
    } else {
      std::string text = gen_string_("Xilinx PR ", path, " ", k, "/", kLoadAttempts);
      LogInfo(text);
      VEVA_TRACE("%s\n", text.c_str());
      text += ": ";
      int r = LoadBitFileData(blank, error, false);
      if (r != 0) {
        text += gen_string_(" blanking failed with error ", r);
      } else {
        const uint64_t v = FindSivOpcode(image);
        if (v == 0) {
          r = LoadBitFileData(image, error, false);
        } else {
          const uint64_t cuts[5] = {0, v, v + 200, v + 440, image.size()};
          for (int c = 0; c < 4 && r == 0; ++c) {
            const uint64_t from = std::min<uint64_t>(cuts[c], image.size());
            const uint64_t to = std::min<uint64_t>(cuts[c + 1], image.size());
            if (to > from || c == 3) r = LoadBitFileData(image.substr(from, to - from), error, c != 3);
          }
        }
        if (r == 0) {
          error.clear();
          text += "OK";
          loaded = true;
        } else {
          text += gen_string_("failed with error ", r);
        }
      }
      LogInfo(text);
      VEVA_TRACE("%s\n", text.c_str());
    }
    if (!loaded) {
      Print("PR failed: " + error + (k == kLoadAttempts ? ", giving up\n" : ", retrying...\n"));
    }
  }
  if (!loaded) error = gen_string_("PR failed after ", kLoadAttempts, " tries, giving up");

  ICAP_WaitFinished(false);
  Deisolate(false);
  if (m_icapCrc) Print("INFO: Bitstream CRC: 0x" + Hex(ReadIcapCrc()) + "\n");
  SetSrefReg(8);
  UnsetDDR4ResetGate();
  EnginesResetOff();
  restore.Disarm();
  if (loaded) RestoreCalibrationData();
  SetSrefReg(4);
  VEVA_TRACE("AXI_SOFT_RESET 0x8160 = 0\n");
  PciBarWrite(kRegSoftReset, 0, 0);
  LayerSleepUs(10 * kMs);
  VEVA_TRACE("EmbeddedMemoryWaitForMemc()\n");
  EmbeddedMemoryWaitForMemc();
  DisableSelfRefresh();
  SetMemoryCalibrated(GetInstance());
  return loaded ? 0 : -1;
}

template <typename Card>
int BoardXilinxCRTP<Card>::PartialReconfigLoadImage(const std::string& path, unsigned prflags, std::string& error) {
  RequireBoardFeature(Site::kXlxPrLoadPathFeature, kFeaturePartialReconfig);
  SignalMask mask;
  int result = -1;
  for (int call = 0; call < kLoadAttempts && result != 0; ++call) {
    result = LoadBitFile(path, prflags, error, call == 0);
  }
  if (result == 0) {
    ConfigEnableHardware();
    DetectVardexArch2AfterPR();
    m_queryMap["base-bitstream"] = Hex(m_hwVersion);
    ConfigureAutoPrecharge();
    char text[64];
    std::snprintf(text, sizeof(text), "Partial Reconfiguration Complete: Version %08X\n",
                  DeviceRead(kShellVersion, true));
    Print(text);
    LogInfo("Partial Reconfiguration Complete");
    return 0;
  }
  ConfigEnableHardware();
  Print(gen_string_(1024, ": FAIL\n"));
  m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
  return result;
}

template <typename Card>
int BoardXilinxCRTP<Card>::PartialReconfigLoadImage(int image, unsigned prflags, std::string& error) {
  RequireBoardFeature(Site::kXlxPrLoadIdFeature, kFeaturePartialReconfig);
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  m_prImageId = image;
  if (image == 0) {
    error = "Clearing FPGA not supported for this platform";
    return -1;
  }
  std::string path;
  if (image > 10) {
    const char* location = VEVA_GetImageLocation(image);
    path = location == nullptr ? "" : location;
  } else {
    const std::string prefix = GetBitstreamPathPrefix(image, static_cast<unsigned>(ConfigGetNumClusters()));
    if (prefix.empty()) {
      error = gen_string_("Image ID ", image, " not supported");
      return -1;
    }
    path = prefix + ".bin";
  }
  m_blankBitstream = GetBlankBitstreamPathPrefix() + ".bin";
  const int result = PartialReconfigLoadImage(path, prflags, error);
  if (result != 0) {
    error = "Error loading bitfile " + path;
  } else {
    m_currentImage = static_cast<uint32_t>(image);
    ClearAfuData();
  }
  return result;
}

template <typename Card>
void BoardXilinxCRTP<Card>::PartialReconfigProlog(unsigned& capabilities, unsigned& status) {
  RequireBoardFeature(Site::kXlxPrPrologFeature, kFeaturePartialReconfig);
  m_hwVersion = DeviceRead(kShellVersion, !IsResetMode());
  m_prImageId = -1;
  Connect();
  OnThrow disconnect([this] { Disconnect(); });
  if (GetArchVersion() <= kLastClassicArchitecture) {
    capabilities = GetIpDriver()->GetClusterCapabilities(0) | GetIpDriver()->GetStreamCapabilities(1);
    status = StatusReadClusterReg(0x10000020);
  } else {
    capabilities = GetLoadedAfuMask();
    status = StatusReadClusterReg(0x100FF010);
  }
  m_referenceDigest = PciBarRead(kRegMemoryDigest, 0);
  disconnect.Disarm();
  Disconnect();
}

template <typename Card>
void BoardXilinxCRTP<Card>::PartialReconfigCrcError(unsigned) {
  RequireBoardFeature(Site::kXlxPrCrcFeature, kFeaturePartialReconfig);
}

template <typename Card>
void BoardXilinxCRTP<Card>::PciResetLink() {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  for (int k = 1; k <= kLoadAttempts; ++k) {
    if (!ICAP_Reset(false)) {
      Print("ICAP reset failed\n");
      continue;
    }
    TMR0_StartIfNotRunning(false);
    const uint32_t before = DeviceRead(kIcapVacancy, false);
    DeviceWrite(kIcapFifo, kNop, false);
    if (DeviceRead(kIcapVacancy, false) == before) {
      Print(gen_string_("FIFO not functional after ICAP reset (", k, "/", kLoadAttempts, ")\n"));
      continue;
    }
    if (DeviceRead(kShellVersion, false) <= kShellOld) {
      for (int i = 0; i < kOldShellNops; ++i) DeviceWrite(kIcapFifo, kNop, false);
    }
    for (uint32_t word : {0xFFFFFFFFu, 0xAA995566u, kNop, 0x30020001u, 0x00000000u, 0x30008001u, 0x0000000Fu, kNop}) {
      DeviceWrite(kIcapFifo, word, false);
    }
    TMR0_StartForRescan(1500);
    DeviceWrite(kIcapControl, 1, false);
    LayerSleepUs(1000 * kMs);
    break;
  }
}

// ======================================================= memory and engine reset

template <typename Card>
void BoardXilinxCRTP<Card>::EnginesResetOn() {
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

template <typename Card>
void BoardXilinxCRTP<Card>::SetSrefReg(uint32_t bits) {
  Self().SetSrefReg(bits);
}

template <typename Card>
void BoardXilinxCRTP<Card>::ConfigReset(unsigned level) {
  if (level < 2) return;
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  Connect();
  OnThrow disconnect([this] { Disconnect(); });
  const int enabled = ConfigDisableAllStreams();
  FlushAllHwQueues(IsResetMode() ? 0xFFFFFFFFu : static_cast<uint32_t>(enabled), "reset");
  if (IsResetMode()) {
    LogInfo("XLX: engine reset start");
    ClearMemoryCalibrated(GetInstance());
    {
      OnThrow release([this] { EnginesResetOff(); });
      EnginesResetOn();
      release.Disarm();
    }
    EnginesResetOff();
    PciBarWrite(kRegSoftReset, 0, 0);
    LayerSleepUs(10 * kMs);
    EmbeddedMemoryWaitForMemc();
    ConfigEnableHardware();
    LayerSleepUs(10 * kMs);
    PciBarWrite(kRegIndirectControl, 1, 0);
    LogInfo("XLX: engine reset done");
    LayerSleepUs(10 * kMs);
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
  std::snprintf(name, sizeof(name), "ddr_cal_%u.tmp", instance);
  struct stat st {};
  return ::stat((PlatformPaths::Instance().CalibrationDir() + name).c_str(), &st) == 0;
}

template <typename Card>
void BoardXilinxCRTP<Card>::SetMemoryCalibrated(uint32_t instance) {
  if (!m_selfRefresh) return;
  char name[64];
  std::snprintf(name, sizeof(name), "ddr_cal_%u.tmp", instance);
  const std::string path = PlatformPaths::Instance().CalibrationDir() + name;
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
  return m_selfRefresh && MemoryCalibrated(GetInstance());
}

template <typename Card>
void BoardXilinxCRTP<Card>::SaveCalibrationData() {
  if (!EmbeddedMemorySelfRefreshSupported()) return;
  for (unsigned bank : {0u, 2u, 3u}) SaveCalibrationData(kCalibrationWindow[bank], m_ddrCalibration[bank]);
}

template <typename Card>
void BoardXilinxCRTP<Card>::SaveCalibrationData(uint32_t offset, std::vector<uint32_t>& words) {
  words.reserve(words.size() + kCalibrationWords);
  VEVA_TRACE("SaveCalibrationData(0x%x, %d)\n", offset, static_cast<int>(kCalibrationWords));
  for (uint32_t i = 0; i < kCalibrationWords; ++i) words.push_back(DeviceRead(offset + 4 * i, false));
}

template <typename Card>
void BoardXilinxCRTP<Card>::RestoreCalibrationData() {
  if (EmbeddedMemorySelfRefreshSupported()) {
    for (unsigned bank : {0u, 2u, 3u}) RestoreCalibrationData(kCalibrationWindow[bank], m_ddrCalibration[bank]);
  }
  for (auto& words : m_ddrCalibration) words.clear();
}

template <typename Card>
void BoardXilinxCRTP<Card>::RestoreCalibrationData(uint32_t offset, const std::vector<uint32_t>& words) {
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
  if (m_memorySizeGB < 0) {
    std::string product;
    (void)GetProductNumber(product);
    const std::string tail = product.size() > 3 ? product.substr(product.size() - 3) : product;
    if (tail == "64G") {
      m_memorySizeGB = 64;
    } else if (tail == "32G") {
      m_memorySizeGB = 32;
    } else {
      veva_fail(Site::kXlxMemSizeUnknown, "Can't determine memory size from ", tail);
    }
  }
  return static_cast<uint64_t>(m_memorySizeGB) << 30;
}

template <typename Card>
uint64_t BoardXilinxCRTP<Card>::EmbeddedMemoryGetModuleSize() {
  RequireBoardFeature(Site::kXlxModuleSizeFeature, kFeatureEmbeddedMemory);
  return 8;
}

// ============================================================== I2C and EEPROM

template <typename Card>
void BoardXilinxCRTP<Card>::I2C_Init(bool force) {
  uint32_t previous = m_i2cInit.load();
  while (!m_i2cInit.compare_exchange_weak(previous, previous | 1u)) {
  }
  if (previous != 0 && !force) return;
  I2C_WriteReg(XIic::kSoftReset, XIic::kResetKey);
  I2C_WriteReg(XIic::kGie, 0);
  I2C_WriteReg(XIic::kIer, 0);
  I2C_WriteReg(XIic::kIsr, 0xFFFFFFFFu);
  I2C_WriteReg(XIic::kCr, XIic::kCrEnable);
  I2C_WriteReg(XIic::kRxFifoPirq, 0);
  I2C_WriteReg(XIic::kIsr, 0x21);
  I2C_WriteReg(XIic::kIer, I2C_ReadReg(XIic::kIer) | 0x21);
}

template <typename Card>
void BoardXilinxCRTP<Card>::I2C_WaitIdle() {
  const uint64_t start = NowMs();
  while ((I2C_ReadReg(XIic::kSr) & XIic::kSrBusBusy) != 0) {
    if (NowMs() - start > kI2cIdleMs) {
      Print(gen_string_("I2C wait idle timeout after ", 100, "ms\n"));
      return;
    }
    LayerSleepUs(kMs);
  }
}

template <typename Card>
void BoardXilinxCRTP<Card>::I2C_ResetTxFifo() {
  I2C_WriteReg(XIic::kCr, 0x02);
  I2C_WriteReg(XIic::kCr, 0x01);
}

template <typename Card>
void BoardXilinxCRTP<Card>::I2C_MuxSelectEeprom() {
  const uint8_t channel = kMuxEepromChannel;
  if (XIic_Send(this, kMuxAddress, &channel, 1, 0) != 1) {
    Print("I2C_Init() failed\n");
    I2C_ResetTxFifo();
  }
}

template <typename Card>
uint16_t BoardXilinxCRTP<Card>::I2C_SlaveWriteBytes(uint8_t base, uint16_t offset, const uint8_t* data,
                                                    uint16_t length) {
  I2C_Init(false);
  if (length > kEepromPage) {
    Print("WARNING: I2C write with invalid size\n");
    return 0;
  }
  uint8_t frame[kEepromPage + 1];
  frame[0] = static_cast<uint8_t>(offset & 0xFF);
  if (length > 0) std::memcpy(frame + 1, data, length);
  const uint8_t device = EepromDevice(base, offset);
  auto ackPoll = [&](const char* warning) {
    const uint64_t start = NowMs();
    while (XIic_Send(this, device, frame, 1, 0) != 1) {
      if (NowMs() - start > kAckPollMs) {
        Print(warning);
        I2C_ResetTxFifo();
        return false;
      }
      LayerSleepUs(kAckPollPauseUs);
    }
    return true;
  };
  if (!ackPoll("WARNING: I2C write failed\n")) return 0;
  const unsigned sent = XIic_Send(this, device, frame, length + 1u, 0);
  if (!ackPoll("WARNING: I2C write ACK failed\n")) return 0;
  return static_cast<uint16_t>(sent == 0 ? 0 : sent - 1);
}

template <typename Card>
uint16_t BoardXilinxCRTP<Card>::I2C_SlaveReadBytes(uint8_t base, uint16_t offset, uint8_t* buffer,
                                                   uint16_t length) {
  I2C_Init(false);
  I2C_WaitIdle();
  const uint8_t device = EepromDevice(base, offset);
  const uint8_t word = static_cast<uint8_t>(offset & 0xFF);
  const uint64_t start = NowMs();
  for (;;) {
    const unsigned sent = XIic_Send(this, device, &word, 1, 0);
    if (sent == 1) return static_cast<uint16_t>(XIic_Recv(this, device, buffer, length, 0));
    if (NowMs() - start > kAckPollMs) {
      char text[64];
      std::snprintf(text, sizeof(text), "WARNING: I2C read failed %d != %d\n", static_cast<int>(sent), 1);
      Print(text);
      I2C_ResetTxFifo();
      return 0;
    }
    LayerSleepUs(kAckPollPauseUs);
  }
}

template <typename Card>
unsigned BoardXilinxCRTP<Card>::EEPromGetSize() const {
  RequireBoardFeature(Site::kXlxEepromSizeFeature, kFeatureEEProm);
  return kEepromBytes;
}

template <typename Card>
int BoardXilinxCRTP<Card>::EEPromGetTestArea(unsigned& offset, unsigned& size) {
  offset = 240;
  size = 16;
  return 1;
}

template <typename Card>
int BoardXilinxCRTP<Card>::EEPromRead(unsigned offset, uint8_t* data, unsigned length) {
  RequireBoardFeature(Site::kXlxEepromReadFeature, kFeatureEEProm);
  if (uint64_t{EEPromGetSize()} < uint64_t{offset} + length) return 0;
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  I2C_Init(false);
  I2C_MuxSelectEeprom();
  return I2C_SlaveReadBytes(kEepromBase, static_cast<uint16_t>(offset), data, static_cast<uint16_t>(length)) ==
                 length
             ? 1
             : 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::EEPromWrite(unsigned offset, const uint8_t* data, unsigned length) {
  RequireBoardFeature(Site::kXlxEepromWriteFeature, kFeatureEEProm);
  if (uint64_t{EEPromGetSize()} < uint64_t{offset} + length) return 0;
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  I2C_Init(false);
  I2C_MuxSelectEeprom();
  unsigned done = 0;
  while (done < length) {
    const unsigned at = offset + done;
    const unsigned piece = std::min(length - done, kEepromPage - at % kEepromPage);
    if (I2C_SlaveWriteBytes(kEepromBase, static_cast<uint16_t>(at), data + done, static_cast<uint16_t>(piece)) <
        piece) {
      return 0;
    }
    done += piece;
  }
  return 1;
}

bool ValidateEepromField(const char* text, uint8_t length) {
  for (unsigned i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return true;
    if (std::isprint(c) == 0) return false;
  }
  return true;
}

void DumpBuffer(const char* text, uint16_t length) {
  std::string out;
  for (uint8_t i = 0; i < length && text[i] != 0; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isprint(c) != 0) {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\x%02x", c);
      out += escape;
    }
  }
  Print(out + "\n");
}

// =================================================== sensors and hardware monitor

template <typename Card>
float BoardXilinxCRTP<Card>::GetCelcius(uint32_t code) {
  const float scaled = static_cast<float>(code) * 509.314f;
  return static_cast<float>(static_cast<double>(scaled) / 65536.0 - static_cast<double>(280.23087f));
}

template <typename Card>
float BoardXilinxCRTP<Card>::GetCelciusMax(uint32_t code) {
  const float scaled = static_cast<float>(code) * 507.59213f;
  return static_cast<float>(static_cast<double>(scaled) / 65536.0 - static_cast<double>(279.42657f));
}

template <typename Card>
int64_t BoardXilinxCRTP<Card>::GetAdcCount(int32_t degrees) {
  const float shifted = static_cast<float>(degrees) + 280.23087f;
  return static_cast<int64_t>(static_cast<double>(shifted) * 65536.0 / static_cast<double>(509.314f));
}

template <typename Card>
int64_t BoardXilinxCRTP<Card>::GetAdcCountMax(int32_t degrees) {
  const float shifted = static_cast<float>(degrees) + 279.42657f;
  return static_cast<int64_t>(static_cast<double>(shifted) * 65536.0 / static_cast<double>(507.59213f));
}

template <typename Card>
void BoardXilinxCRTP<Card>::SensorEnable(int sensor) {
  RequireBoardFeature(Site::kXlxSensorEnableFeature, kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kXlxSensorEnableNumber, "Sensor ", sensor, " not supported");
}

template <typename Card>
void BoardXilinxCRTP<Card>::SensorDisable(int sensor) {
  RequireBoardFeature(Site::kXlxSensorDisableFeature, kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kXlxSensorDisableNumber, "Sensor ", sensor, " not supported");
}

template <typename Card>
int BoardXilinxCRTP<Card>::SensorRead(int sensor) {
  RequireBoardFeature(Site::kXlxSensorReadFeature, kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kXlxSensorReadNumber, "Sensor ", sensor, " not supported");
  return static_cast<int>(GetCelcius(DeviceRead(kTempCurrent, true)));
}

template <typename Card>
void BoardXilinxCRTP<Card>::SensorReadSet(int sensor, int& current, int& minimum, int& maximum) {
  RequireBoardFeature(Site::kXlxSensorReadSetFeature, kFeatureSensor);
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  if (sensor != 0) veva_fail(Site::kXlxSensorReadSetNumber, "Sensor ", sensor, " not supported");
  current = static_cast<int>(GetCelcius(DeviceRead(kTempCurrent, false)));
  minimum = static_cast<int>(GetCelcius(DeviceRead(kTempMin, false)));
  maximum = static_cast<int>(GetCelciusMax(DeviceRead(kTempMax, false)));
}

template <typename Card>
int BoardXilinxCRTP<Card>::HwMonitorGetThresholds(int& lower, int& software, int& hardware) {
  lower = 75;
  software = 85;
  hardware = 95;
  return 1;
}

template <typename Card>
void BoardXilinxCRTP<Card>::HwMonitorEnable(int lower, int software, int hardware) {
  RequireBoardFeature(Site::kXlxHwMonitorEnableFeature, kFeatureHwMonitor);
  SensorEnable(0);
  if (hardware != kSensorNotStarted) m_hardwareThreshold = hardware;
  if (software != kSensorNotStarted) m_softwareThreshold = software;
  if (lower != kSensorNotStarted) m_lowerThreshold = lower;
  LayerSleepUs(10 * kMs);
}

template <typename Card>
void BoardXilinxCRTP<Card>::HwMonitorDisable() {
  RequireBoardFeature(Site::kXlxHwMonitorDisableFeature, kFeatureHwMonitor);
  SensorDisable(0);
}

template <typename Card>
int BoardXilinxCRTP<Card>::HwMonitorClearAlarm() {
  RequireBoardFeature(Site::kXlxHwMonitorClearFeature, kFeatureHwMonitor);
  return 0;
}

template <typename Card>
void BoardXilinxCRTP<Card>::LogChipstatError(MessageLogger& logger, const std::string& text, uint32_t status,
                                             int32_t threshold) {
  std::string message = text;
  if (threshold != 0) message += gen_string_(" -- temp threshold: ", threshold);
  char word[16];
  std::snprintf(word, sizeof(word), "%08x", status);
  logger.Message(message + " (Chip status: 0x" + word + ")");
  if (threshold == kSensorNotStarted) return;
  int current = 0;
  int minimum = 0;
  int maximum = 0;
  SensorReadSet(0, current, minimum, maximum);
  logger.Message(gen_string_("Temperature: current ", current, ", min ", minimum, ", max ", maximum));
}

template <typename Card>
int BoardXilinxCRTP<Card>::HwMonitorCheckAlarms(MessageLogger* logger) {
  RequireBoardFeature(Site::kXlxHwMonitorCheckFeature, kFeatureHwMonitor);
  const int t = SensorRead(0);
  int result = 0;
  if (t >= m_hardwareThreshold) {
    if (logger != nullptr) {
      LogChipstatError(*logger, "FATAL: Zyrtan Processor hardware over temperature alarm has been triggered",
                       static_cast<uint32_t>(m_hardwareThreshold), kSensorNotStarted);
    }
    result = 3;
  }
  if (t >= m_softwareThreshold) {
    if (logger != nullptr) {
      LogChipstatError(*logger, "WARNING: Zyrtan Processor software over temperature alarm has been triggered",
                       static_cast<uint32_t>(m_softwareThreshold), kSensorNotStarted);
    }
    if (result == 0) result = 2;
  }
  return result;
}

// ===================================================================== identity

template <typename Card>
bool BoardXilinxCRTP<Card>::ReadIdentity(unsigned row, std::string& text) {
  const IdentityRow& r = kIdentity[row];
  std::vector<char> field(r.length + 1, 0);
  if (EEPromRead(r.offset, reinterpret_cast<uint8_t*>(field.data()), r.length) == 0) {
    veva_fail(r.unreadableSite, r.unreadable);
  }
  field[r.length] = 0;
  if (!ValidateEepromField(field.data(), static_cast<uint8_t>(r.length))) {
    Print(r.warning);
    DumpBuffer(field.data(), static_cast<uint16_t>(r.length));
    veva_fail(r.invalidSite, r.invalid);
  }
  text = field.data();
  return true;
}

template <typename Card>
int BoardXilinxCRTP<Card>::GetSerialNumber(std::string& serial) {
  return ReadIdentity(kSerialRow, serial) ? 1 : 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::GetProductNumber(std::string& text) {
  return ReadIdentity(kProductRow, text) ? 1 : 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::GetProductRev(std::string& text) {
  return ReadIdentity(kRevRow, text) ? 1 : 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::SetSerialNumber(const std::string& serial) {
  const IdentityRow& r = kIdentity[kSerialRow];
  if (serial.size() > r.length) return 0;
  std::vector<uint8_t> field(r.length, 0);
  std::memcpy(field.data(), serial.data(), serial.size());
  return EEPromWrite(r.offset, field.data(), r.length);
}

template <typename Card>
int BoardXilinxCRTP<Card>::GetChipId(std::string& text) {
  char id[17];
  std::snprintf(id, sizeof(id), "%08X%08X", PciBarRead(kChipIdHigh, 0), PciBarRead(kChipIdLow, 0));
  text = id;
  return 1;
}

// ================================================================== boot image

template <typename Card>
int BoardXilinxCRTP<Card>::BootGetImage() {
  RequireBoardFeature(Site::kXlxBootGetFeature, kFeatureBoot);
  return 0;
}

template <typename Card>
void BoardXilinxCRTP<Card>::BootSelectImage(uint8_t image) {
  RequireBoardFeature(Site::kXlxBootSelectFeature, kFeatureBoot);
  m_bootImage = image;
}

template <typename Card>
void BoardXilinxCRTP<Card>::BootSelectBackupImage() {
  RequireBoardFeature(Site::kXlxBootBackupFeature, kFeatureBoot);
  BootSelectImage(1);
}

template <typename Card>
void BoardXilinxCRTP<Card>::BootSelectDefaultImage() {
  RequireBoardFeature(Site::kXlxBootDefaultFeature, kFeatureBoot);
  BootSelectImage(0);
}

// ======================================================================= flash

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::FlashRegRead(uint32_t offset) {
  return DeviceRead(kFlashBase + offset, false);
}

template <typename Card>
void BoardXilinxCRTP<Card>::FlashRegWrite(uint32_t offset, uint32_t value) {
  DeviceWrite(kFlashBase + offset, value, false);
}

template <typename Card>
int BoardXilinxCRTP<Card>::FlashParamConfig(int, int, bool, const std::string&) {
  RequireBoardFeature(Site::kXlxFlashConfigFeature, kFeatureFlash);
  return 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::FlashProgram(const std::string& file) {
  RequireBoardFeature(Site::kXlxFlashProgramFeature, kFeatureFlash);
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  XilinxFlasher flasher(this, 0, kGoldenBytes);
  return flasher.Flash(file, 0, false);
}

template <typename Card>
int BoardXilinxCRTP<Card>::FlashValidate(const std::string& file) {
  RequireBoardFeature(Site::kXlxFlashValidateFeature, kFeatureFlash);
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  XilinxFlasher flasher(this, 0, kGoldenBytes);
  return flasher.Flash(file, 0, true);
}

template <typename Card>
int BoardXilinxCRTP<Card>::FlashErase(uint64_t start, uint64_t size) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  if (size == 0) {
    start = kGoldenBytes;
    size = FlashGetSize() - kGoldenBytes;
  }
  XilinxFlasher flasher(this, 0, kGoldenBytes);
  return flasher.Erase(0, start, size);
}

template <typename Card>
int BoardXilinxCRTP<Card>::FlashValidateGolden() {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  typename Card::GoldenImage golden;
  if (!Card::GoldenImageOf(GetType(), golden)) veva_fail(Site::kXlxGoldenType, "Unknown board type");
  XilinxFlasher flasher(this, 0, kGoldenBytes);
  std::string digest;
  const int r = flasher.ComputeMd5(0, 0, golden.length, digest);
  if (r != 0) return r;
  if (digest == golden.md5) {
    Print("\nGolden image MD5 matches " + golden.md5 + "\n");
    return 0;
  }
  Print("Golden image MD5 " + digest + ", doesn't match expected " + golden.md5 + "\n");
  return static_cast<int>(0xFFFFFFFFu);
}

// ====================================================================== timer 0

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::TMR0_ReadCounter(bool lock) {
  if (DeviceRead(kShellVersion, lock) > kShellOld) return DeviceRead(kTimerCounter, lock);
  return 0;
}

template <typename Card>
void BoardXilinxCRTP<Card>::WriteTimer(uint32_t load, bool lock) {
  DeviceWrite(kTimerControl, kTimerFlag, lock);
  DeviceWrite(kTimerLoad, load, lock);
  DeviceWrite(kTimerControl, kTimerStart, lock);
  DeviceWrite(kTimerControl, kTimerRun, lock);
}

template <typename Card>
void BoardXilinxCRTP<Card>::TMR0_StartIfNotRunning(bool lock) {
  if (GetType() != kBoardU250Fat) return;
  VEVA_TRACE("TMR0_StartIfNotRunning(): Type = %d (%s)\n", static_cast<int>(GetType()), GetTypeName().c_str());
  WriteTimer(kTimerLoadValue, lock);
  const uint64_t start = NowMs();
  while (NowMs() - start < kTimerStartMs) {
    if ((DeviceRead(kTimerControl, lock) & kTimerFlag) != 0) return;
    LayerSleepUs(10 * kMs);
  }
  veva_fail(Site::kXlxTimerStart, "Failed to start ICAP timer");
}

template <typename Card>
void BoardXilinxCRTP<Card>::TMR0_StartForRescan(uint32_t milliseconds) {
  if (GetType() != kBoardU250Fat) return;
  const uint32_t load = milliseconds * kTimerTicksPerMs;
  WriteTimer(load, false);
  const uint64_t start = NowMs();
  while (NowMs() - start < kTimerRescanMs) {
    if (TMR0_ReadCounter(false) != load) return;
    LayerSleepUs(kMs);
  }
  veva_fail(Site::kXlxTimerRescan, "Failed to start ICAP timer");
}

template <typename Card>
std::string BoardXilinxCRTP<Card>::DumpStats(const std::string& kind) {
  if (kind != "temp") return BoardOsprelAxi::DumpStats(kind);
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  char text[128];
  std::snprintf(text, sizeof(text), "FPGA(C) %.2f\npwr1(W) %.2f\npwr2(W) %.2f\n",
                static_cast<double>(GetCelcius(DeviceRead(kTempCurrent, false))), 0.0, 0.0);
  return text;
}

// ========================================================== the card class

BoardXilinxDefault::BoardXilinxDefault(int instance, int flags, void* device, BarPort* port)
    : BoardXilinxCRTP(instance, flags, device) {
  Construct(kBoardU200, flags, device, port);
}

BoardXilinxDefault::BoardXilinxDefault(int type, int instance, int flags, void* device, BarPort* port)
    : BoardXilinxCRTP(type, instance, flags, device) {
  Construct(type, flags, device, port);
}

BoardXilinxDefault::~BoardXilinxDefault() = default;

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

uint32_t BoardXilinxDefault::DeviceRead(uint32_t offset, bool lock) {
  const auto fpga = MaybeLock(lock, GetInstance());
  uint32_t value = 0;
  (void)ConfigRead(offset, value, nullptr);
  return value;
}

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

void BoardXilinxDefault::DeviceWrite64(uint32_t offset, uint64_t value, bool lock) {
  const auto fpga = MaybeLock(lock, GetInstance());
  (void)ConfigWrite(offset + 4, static_cast<uint32_t>(value >> 32), nullptr);
  (void)ConfigWrite(offset, static_cast<uint32_t>(value), nullptr);
}

void BoardXilinxDefault::I2C_WriteReg(uint32_t reg, uint32_t value) { DeviceWrite(kI2cBase + reg, value, false); }

uint32_t BoardXilinxDefault::I2C_ReadReg(uint32_t reg) { return DeviceRead(kI2cBase + reg, false); }

bool BoardXilinxDefault::DeisolateDone(bool lock) { return DeviceRead(kIsolation, lock) != 0; }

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
  DeviceWrite(kResetSwitch, old & 0xDF, false);
  const uint32_t now = DeviceRead(kResetReadBack, false);
  VEVA_TRACE("UnsetDDR4ResetGate(0x%x): 0x%x => 0x%x\n", kResetSwitch, old, now);
}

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
    DeviceWrite(kSrefControl[i], (DeviceRead(kSrefControl[i], false) & 0xFFFF) & 0xE, false);
  }
}

void BoardXilinxDefault::DisableSelfRefresh() {
  if (!EmbeddedMemorySelfRefreshSupported()) return;
  for (int i = 0; i < 3; ++i) {
    const uint32_t old = DeviceRead(kSrefControl[i], false) & 0xFFFF;
    DeviceWrite(kSrefControl[i], 0, false);
    VEVA_TRACE("DisableSelfRefresh[%d] (0x%x): 0x%x => 0\n", i, kSrefControl[i], old);
  }
}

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

uint32_t BoardXilinxDefault::ReadIcapCrc() { return m_icapCrc ? DeviceRead(kIcapCrc, false) : 0; }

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
  for (const CmsSubsystem::Sensor& s : CmsSubsystem::kSensors) {
    const uint32_t base = kCmcMap + s.offset;
    dumper.NamedValue(std::string("  ") + s.label,
                      three(DeviceRead(base, false), DeviceRead(base + 4, false), DeviceRead(base + 8, false)));
  }
  uint32_t power[3];
  for (uint32_t k = 0; k < 3; ++k) {
    auto at = [&](uint32_t offset) { return DeviceRead(kCmcMap + offset + 4 * k, false); };
    power[k] = (at(CmsSubsystem::k12VPex) * at(CmsSubsystem::k12VPexCurrent) +
                at(CmsSubsystem::k12VAux) * at(CmsSubsystem::k12VAuxCurrent)) /
               1000000u;
  }
  dumper.NamedValue("  Calc Power (W)", three(power[0], power[1], power[2]) + "\n");
  CmsSubsystem cms(this);
  cms.Dump(nullptr);
}

template class BoardXilinxCRTP<BoardXilinxDefault>;

// ================================================================= factories

Board* MakeXilinxBoard(int boardIndex, int flags, void* id) { return new BoardXilinxDefault(boardIndex, flags, id); }

Board* MakeXilinxFatBoard(int boardIndex, int flags, void* id) {
  return new BoardXilinxDefault(static_cast<int>(kBoardU250Fat), boardIndex, flags, id);
}

BoardFactory RegisterXilinxBoardFamily() {
  (void)RegisterBoardFamily(kBoardU250Fat, &MakeXilinxFatBoard);
  return RegisterBoardFamily(kBoardU200, &MakeXilinxBoard);
}

}  // namespace veva
