// Image loading of the NWL board: black boxes and images by partial
// reconfiguration through the card's configuration port.
#include "veva/nwl/board/veva_osprelnwl_board.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <utility>
#include <vector>

#include "infra/util/sys_logger.h"
#include "infra/util/vardex_run_log.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_image_check.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_time.h"

namespace veva {
namespace {

// Configuration-port registers: PR control, with the clamp in its upper half and PR mode in bit 0;
// the data port every bitstream word is written to; and a hardware-enable register whose upper
// half the file-path load clears.
constexpr uint64_t kPrControl = 0x9000;
constexpr uint64_t kPrData = 0x9004;
constexpr uint64_t kHardwareEnable = 0x8160;
constexpr uint32_t kClamp = 0xFFFF0000u;
constexpr uint32_t kLowHalf = 0x0000FFFFu;
constexpr uint32_t kPrModeBit = 1;
// Compared with bits 4 to 7 of the data port read back after a retry: a read of 0x95 gives (0x95
// >> 4) & 0xF = 9, a match.
constexpr uint32_t kPrStatusNoError = 0x9;
// Indirect word that keeps the card's fabric away from the regions being
// written: 0 while loading, 1 after.
constexpr uint64_t kPrFence = 0xF0000018;
constexpr uint64_t kCluster0Version = 0x10000020;
// 100 µs pauses follow the fence's lowering and surround its raising; the 10 ms pause follows
// every bitstream's last port word.
constexpr uint64_t kFencePauseUs = 100;
constexpr uint64_t kAfterLoadMs = 10;
// Rounds of config-error recovery, each loading the file twice: at most 1 + 5 x 2 = 11 loads of
// one file.
constexpr int kConfigErrorAttempts = 5;
constexpr int kBannerWidth = 66;
constexpr char kBlackBoxPrefix[] = "0099";
constexpr char kNoFeature[] = "Board doesn't support feature 'PartialReconfig'";
constexpr char kBadClusterCount[] = "Invalid number of engines. Partial reconfiguration failed.";

void LogInfo(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }
void LogError(const std::string& text) { SysLogger::Instance()->LogError(text, true); }
// A run-log line, echoed on standard output.
void RunLog(const std::string& text) { VardexRunLog::Instance()->log(text.c_str(), true, false); }

// Upper-case hex, zero-padded to width: HexUpper(0x1A2B, 8) gives "00001A2B", the default width 0
// gives "1A2B".
std::string HexUpper(uint32_t v, int width = 0) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", width, v);
  return text;
}

// The file-name code of a card's cluster count, null for a count no image
// set exists for.
const char* ClusterCountCode(int clusters) {
  // Only 3 and 4 clusters have files; with 4 the DNA images are named 0000.0006.0.bit to
  // 0000.0006.3.bit after the bitstream directory.
  if (clusters == 3) return "0005";
  if (clusters == 4) return "0006";
  return nullptr;
}

}  // namespace

struct BoardOsprelNwl::DownloadSites {
  Site count;
  Site missing;
  Site failed;
};

// From its construction to the end of its scope: when the scope is left by
// an exception, the card leaves PR mode, its clusters are reset, the clamp
// comes off and the fence is raised. The exception already on its way is
// the one the caller gets.
class BoardOsprelNwl::PrRestore {
 public:
  // Counting the exceptions in flight, not testing for any, lets a PrRestore built during another
  // unwinding act only for a new exception.
  explicit PrRestore(BoardOsprelNwl& board) : m_board(board), m_exceptions(std::uncaught_exceptions()) {}
  ~PrRestore() {
    // A normal exit does nothing, so the success path must call EndPrLoad itself before the scope
    // ends.
    if (std::uncaught_exceptions() <= m_exceptions) return;
    try {
      RegisterMgr& regs = *m_board.m_regMgr;
      regs.DisablePrMode();
      regs.ResetEngineClusters();
      regs.DisablePrClamp();
      regs.WriteIndirectRegisterNoLock(kPrFence, 1, false);
    } catch (...) {
      // The card did not answer; the first failure is the one to report.
    }
  }
  PrRestore(const PrRestore&) = delete;
  PrRestore& operator=(const PrRestore&) = delete;

 private:
  BoardOsprelNwl& m_board;
  int m_exceptions;
};

uint32_t BoardOsprelNwl::SwapBits(uint32_t word) { return BitFile::SwapBits(word); }

void BoardOsprelNwl::PartialReconfigLoadImage(int image) {
  // The lock for this board instance is waited for, and signals stay masked, before the feature
  // check and for the whole download.
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  const SignalMask masked;
  if (!HasFeaturePartialReconfig()) veva_fail(Site::kNwlPrLoadImageFeature, kNoFeature);
  switch (image) {
    case 1:
      (void)downloadDnaMapAlignBitstream();
      break;
    case 2:
      (void)downloadRnaMapAlignBitstream();
      break;
    case 3:
      (void)downloadHmmBitstream();
      break;
    default:
      veva_fail(Site::kNwlPrLoadImageId, "Invalid image ID ", image);
  }
  // Set only when the download returned; outside hardware mode RunDownload loads nothing and
  // returns 0, yet the id is still recorded.
  m_currentImage = static_cast<uint32_t>(image);
}

// Loads one given file without RunDownload's mode check, black boxes or config-error retries;
// returns 0 on success and 1 when the file was unreadable, had no sync word or did not match the
// base image, and EndPrLoad still runs then.
int BoardOsprelNwl::PartialReconfigLoadImage(const std::string& path) {
  if (!HasFeaturePartialReconfig()) veva_fail(Site::kNwlPrLoadFileFeature, kNoFeature);
  const SignalMask masked;
  const ConnectScope connection(*this);
  const std::string what = "Downloading HW bitstream " + path;
  LogInfo(what);
  uint32_t result = 1;
  {
    const PrRestore restore(*this);
    m_regMgr->WriteIndirectRegisterNoLock(kPrFence, 0, false);
    LayerSleepUs(kFencePauseUs);
    m_regMgr->WriteRegister(kPrControl, m_regMgr->ReadRegister(kPrControl) | kClamp);
    m_regMgr->WriteRegister(kHardwareEnable, m_regMgr->ReadRegister(kHardwareEnable) & kLowHalf);
    m_regMgr->WriteRegister(kPrControl, m_regMgr->ReadRegister(kPrControl) | kPrModeBit);
    result = loadPartialReconfigBitFile(path);
    EndPrLoad();
  }
  LogInfo(what + ": done");
  return static_cast<int>(result);
}

// Undoes the loading set-up in reverse: PR mode off, clusters reset, clamp off, then the fence
// raised between two pauses; callers run it inside a PrRestore scope, so a failure here still gets
// the restore.
void BoardOsprelNwl::EndPrLoad() {
  m_regMgr->WriteRegister(kPrControl, m_regMgr->ReadRegister(kPrControl) & ~kPrModeBit);
  m_regMgr->ResetEngineClusters();
  m_regMgr->ResetEngineClusters();
  m_regMgr->WriteRegister(kPrControl, m_regMgr->ReadRegister(kPrControl) & kLowHalf);
  LayerSleepUs(kFencePauseUs);
  m_regMgr->WriteIndirectRegisterNoLock(kPrFence, 1, false);
  LayerSleepUs(kFencePauseUs);
}

int BoardOsprelNwl::downloadDnaMapAlignBitstream() {
  return RunDownload("Downloading DNA Map/Align HW bitstream", "0000",
                     {Site::kNwlPrDnaCount, Site::kNwlPrDnaMissing, Site::kNwlPrDnaFailed});
}

int BoardOsprelNwl::downloadRnaMapAlignBitstream() {
  return RunDownload("Downloading RNA Map/Align HW bitstream", "0010",
                     {Site::kNwlPrRnaCount, Site::kNwlPrRnaMissing, Site::kNwlPrRnaFailed});
}

int BoardOsprelNwl::downloadHmmBitstream() {
  return RunDownload("Downloading HMM HW bitstream", "0020",
                     {Site::kNwlPrHmmCount, Site::kNwlPrHmmMissing, Site::kNwlPrHmmFailed});
}

// A cluster count other than 3 or 4 fails before the fence is lowered, so the card is left
// untouched; inside, black boxes for every cluster load before the images, each file printing a
// dot, and any failure ends the download with the PrRestore undoing the set-up.
int BoardOsprelNwl::RunDownload(const char* banner, const char* prefix, const DownloadSites& sites) {
  if (m_mode != kModeHardware) return 0;
  const std::string rule(kBannerWidth, '=');
  std::cout << "\n" << rule << "\n" << banner << " - do not interrupt\n" << rule << "\n" << std::flush;
  const ConnectScope connection(*this);
  LogInfo(banner);
  const int n = ConfigGetNumClusters();
  const char* code = ClusterCountCode(n);
  if (code == nullptr) veva_fail(sites.count, kBadClusterCount);
  {
    const PrRestore restore(*this);
    m_regMgr->WriteIndirectRegisterNoLock(kPrFence, 0, false);
    LayerSleepUs(kFencePauseUs);
    m_regMgr->WriteRegister(kPrControl, m_regMgr->ReadRegister(kPrControl) | kClamp);
    m_regMgr->EnablePrMode();
    (void)downloadEngineBlackBoxBitstreams(n);
    LoadClusterFiles(gen_string_(prefix, ".", code, "."), n, sites);
    std::cout << "\n";
    EndPrLoad();
  }
  // Read after the fence is raised, the cluster-0 version is printed as 8 hex digits.
  const auto version = static_cast<uint32_t>(m_regMgr->ReadIndirectRegisterNoLock(kCluster0Version, false));
  std::cout << "Partial Reconfiguration Complete: Version 0x" << HexUpper(version, 8) << std::endl;
  LogInfo("Partial Reconfiguration Complete");
  return 0;
}

int BoardOsprelNwl::downloadEngineBlackBoxBitstreams(int clusters) {
  if (m_mode != kModeHardware) return 0;
  const char* code = ClusterCountCode(clusters);
  // The count is checked here too; failures carry the black-box sites whatever image the caller is
  // loading.
  if (code == nullptr) veva_fail(Site::kNwlPrBlackBoxCount, kBadClusterCount);
  LoadClusterFiles(gen_string_(kBlackBoxPrefix, ".", code, "."), clusters,
                   {Site::kNwlPrBlackBoxCount, Site::kNwlPrBlackBoxMissing, Site::kNwlPrBlackBoxFailed});
  return 0;
}

void BoardOsprelNwl::LoadClusterFiles(const std::string& prefix, int clusters, const DownloadSites& sites) {
  // With a count of 4, clusters 0 to 3 load in order; m_bitFilePath keeps the last path tried, and
  // a file that does not exist fails before any load of it.
  for (int cluster = 0; cluster < clusters; ++cluster) {
    m_bitFilePath = gen_string_(m_bitstreamDir, prefix, cluster, ".bit");
    if (::access(m_bitFilePath.c_str(), F_OK) != 0) veva_fail(sites.missing, "File does not exist: ", m_bitFilePath);
    if (loadBitFile(m_bitFilePath) != 0) veva_fail(sites.failed, "Partial reconfiguration failed.");
    std::cout << "." << std::flush;
  }
}

uint32_t BoardOsprelNwl::loadBitFile(const std::string& path) {
  const uint32_t result = loadPartialReconfigBitFile(path);
  // The first load's result is returned as is when it failed or when no config error is flagged;
  // only a clean load with a config error enters the retries, and a cleared error still returns
  // that first 0.
  if (result != 0 || !m_regMgr->PRConfigError()) return result;
  for (int attempt = 0; attempt < kConfigErrorAttempts; ++attempt) {
    LogInfo(gen_string_("Reloading bitstream twice to fix config error - attempt ", attempt));
    (void)loadPartialReconfigBitFile(path);
    (void)loadPartialReconfigBitFile(path);
    const uint32_t status = m_regMgr->ReadRegister(kPrData);
    if (((status >> 4) & 0xFu) == kPrStatusNoError) {
      LogInfo("PR config error has been cleared");
      return result;
    }
    LogInfo(gen_string_("PR CFGERR detected, register 0x", "9004", " = 0x", std::hex, status));
  }
  // Five rounds without the status reading 9 end the call with a failure asking for a power cycle.
  veva_fail(Site::kNwlPrConfigErrorUnrecoverable, "An unrecoverable error occurred during hardware",
            " configuration -- please power cycle this system");
}

uint32_t BoardOsprelNwl::loadPartialReconfigBitFile(const std::string& path) {
  const std::string start = "Starting Partial Reconfiguration with " + path;
  LogInfo(start);
  if (m_trace) std::cout << start << std::endl;
  const uint32_t base = ConfigGetHwVersion();
  std::vector<uint8_t> bytes;
  if (!ReadImageFile(path, Site::kNwlPrBitFileUnsafe, bytes)) {
    LogError(gen_string_("Unable to read bitstream file ", path, ": ", std::strerror(errno)));
    return 1;
  }
  const BitFile image(std::move(bytes));
  if (!image.Synced()) {
    LogError("Sync word was not detected in the bit file!");
    return 1;
  }
  // The file's user id must equal the hardware version: with a base of 0x12 and a file id of 0x13
  // nothing is written to the port and 1 is returned.
  if (image.UserId() != base) {
    LogError("Bit file ID " + HexUpper(image.UserId()) + " does not match base image ID " + HexUpper(base));
    return 1;
  }
  // Each port word goes to the data port in the order BitFile yields it; the count is used only by
  // the trace output.
  const std::size_t writes = image.ForEachPortWord([this](uint32_t word) { m_regMgr->WriteRegister(kPrData, word); });
  if (m_trace) {
    std::cout << std::endl;
    RunLog("PR: Completed downloading bitfile through ICAPE interface, sleeping 10ms...");
  }
  LayerSleepMs(kAfterLoadMs);
  if (m_trace) RunLog(gen_string_("Total number of ICAPE2 writes: ", writes));
  return 0;
}

}  // namespace veva
