// The AXI board's images: partial reconfiguration, the built-in image
// downloads and the loading of an image by its number.
#include "veva/axi/veva_osprelaxi_board.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "infra/linux/memory_info.h"
#include "infra/storage/file_utils.h"
#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/axi/internal/osprelaxi_board_steps.h"
#include "veva/connection/packet_settings.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_packet.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_image_check.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_shmem.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/dma/dma_pool.h"
#include "veva/flash/flash_programmer.h"
#include "veva/internal/console.h"
#include "veva/ipdriver/bar_register.h"
#include "veva/ipdriver/veva_i2c_master.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"

namespace veva {

using namespace osprelaxi_board;

// ================================================== partial reconfiguration

void BoardOsprelAxi::EnablePrMode() {
  // Drives partial reconfiguration of the AXI card: PR mode, clamp and cluster-reset bits in BAR
  // registers, bitstream words pushed one at a time into the PR data register, and a fence written
  // by indirect access around each load. PartialReconfigLoadImage(int) takes the FPGA lock, masks
  // signals and picks a download by image number. Images 1 to 4 go through RunDownload, which
  // loads the blank cluster bitstreams and then the image's own per-cluster files through
  // loadBitFile; images 11 to 14 load a single file by path. Each sequence runs inside an
  // OnFailure guard that leaves PR mode, resets clusters, unclamps and reopens the fence, and the
  // normal path repeats those steps with a double cluster reset.
  PciBarWrite(kRegSoftReset, PciBarRead(kRegSoftReset) & kLowHalf);
  // PR mode is set only after the soft-reset register's upper half is cleared, the same write
  // EnableEngineClustersReset makes.
  PciBarWrite(kRegPrControl, PciBarRead(kRegPrControl) | kPrModeBit);
}

void BoardOsprelAxi::DisablePrMode() { PciBarWrite(kRegPrControl, PciBarRead(kRegPrControl) & ~kPrModeBit); }

void BoardOsprelAxi::EnablePrClamp() { PciBarWrite(kRegPrControl, PciBarRead(kRegPrControl) | kClusterResetBits); }

// Masking with kLowHalf clears every upper-half bit of the PR control register, not only
// kClusterResetBits.
void BoardOsprelAxi::DisablePrClamp() { PciBarWrite(kRegPrControl, PciBarRead(kRegPrControl) & kLowHalf); }

void BoardOsprelAxi::EnableEngineClustersReset() {
  // Reset is asserted by clearing the upper half of the soft-reset register, and
  // DisableEngineClustersReset releases it by setting kClusterResetBits.
  PciBarWrite(kRegSoftReset, PciBarRead(kRegSoftReset) & kLowHalf);
}

void BoardOsprelAxi::DisableEngineClustersReset() {
  PciBarWrite(kRegSoftReset, PciBarRead(kRegSoftReset) | kClusterResetBits);
}

// One pulse: assert, hold for kResetPulseUs, release, then wait kResetPulseUs again before the
// clusters are used.
void BoardOsprelAxi::ResetEngineClusters() {
  EnableEngineClustersReset();
  Sleep(kResetPulseUs);
  DisableEngineClustersReset();
  Sleep(kResetPulseUs);
}

void BoardOsprelAxi::WritePrIcapeRegister(uint32_t word) { PciBarWrite(kRegPrData, word); }

// Reads the PR data register and discards the value; the result is always 0.
uint32_t BoardOsprelAxi::ReadPrIcapeRegister() {
  (void)PciBarRead(kRegPrData);
  return 0;
}

uint32_t BoardOsprelAxi::SwapBits(uint32_t word) { return BitFile::SwapBits(word); }

uint32_t BoardOsprelAxi::loadPartialReconfigBitFile(const std::string& path) {
  // An unreadable file raises through veva_fail; otherwise the result is 0 on success and 1 when
  // the sync word is missing or the user ID does not match.
  std::vector<uint8_t> bytes;
  if (!ReadImageFile(path, Site::kOaxBitFileUnsafe, bytes)) {
    veva_fail(Site::kOaxBitFileRead, "Unable to read bitstream file ", path, ": ", std::strerror(errno));
  }
  const std::string start = "Starting Partial Reconfiguration with " + path;
  LogInfo(start);
  if (m_trace) std::cout << start << std::endl;
  // The bitstream's user ID must equal the base image's hardware version; base 0x1234 with file ID
  // 0x1235 logs both in hex and returns 1 before any word reaches the card.
  const uint32_t base = ConfigGetHwVersion();
  const BitFile image(std::move(bytes));
  if (!image.Synced()) {
    SysLogger::Instance()->LogError("Sync word was not detected in the bit file!", true);
    return 1;
  }
  if (image.UserId() != base) {
    SysLogger::Instance()->LogError(
        gen_string_("Bit file ID ", std::hex, image.UserId(), " does not match base image ID ", base), true);
    return 1;
  }
  (void)image.ForEachPortWord([this](uint32_t word) {
    // Each port word is written to the PR data register and followed by a read of the same
    // register; ForEachPortWord's result is not used.
    WritePrIcapeRegister(word);
    (void)ReadPrIcapeRegister();
  });
  if (m_trace) std::cout << std::endl;
  // Waits kAfterLoadUs after the last word before the caller checks status.
  Sleep(kAfterLoadUs);
  return 0;
}

bool BoardOsprelAxi::PRConfigError() {
  const uint32_t value = PciBarRead(kRegPrData);
  // Bits 7 to 4 of the PR data register hold the status: 0x35 gives (0x35 >> 4) & 0xF = 3, which
  // is compared with kPrStatusNoError.
  if (((value >> 4) & 0xFu) == kPrStatusNoError) return false;
  LogInfo(gen_string_("PR CFGERR detected, register 0x", "9004", " = 0x", std::hex, value));
  return true;
}

void BoardOsprelAxi::DetectVardexArch2AfterPR() {
  const uint32_t v = PciBarRead(kRegVersion);
  // Bits 19 to 16 give the tens and bits 15 to 12 the units: 0x00023000 gives 2 * 10 + 3 = 23,
  // stored under both "hw-ip" and "ip".
  m_archVersion = static_cast<int>(((v >> 16) & 0xFu) * 10 + ((v >> 12) & 0xFu));
  m_queryMap["hw-ip"] = std::to_string(m_archVersion);
  m_queryMap["ip"] = m_queryMap["hw-ip"];
}

void BoardOsprelAxi::PartialReconfigCrcError(unsigned value) {
  RequireBoardFeature(Site::kOaxPrCrcFeature, kFeaturePartialReconfig);
  // After the feature check the value is only recorded in m_prCrcError.
  m_prCrcError = value;
}

int BoardOsprelAxi::PartialReconfigLoadImage(const std::string& path, unsigned, std::string& error) {
  RequireBoardFeature(Site::kOaxPrFeature, kFeaturePartialReconfig);
  // The connection is held for the whole load, and the flags argument is not used.
  ConnectScope connection(*this);
  const std::string what = gen_string_("Downloading HW bitstream ", path, ", board ", m_instance);
  LogInfo(what);
  // The fence at kPrFence is closed (0) and given kFencePauseUs before the card is clamped and put
  // in PR mode.
  PciIndirectWrite(kPrFence, 0, false);
  Sleep(kFencePauseUs);
  // Stays 1 if loadPartialReconfigBitFile raises; in that case the guard's restore steps run
  // instead of the ones below.
  uint32_t code = 1;
  {
    // A reader that raises still leaves the card out of PR mode, released
    // and unclamped, and the reservations dropped.
    OnFailure restore([this] {
      DisablePrMode();
      ResetEngineClusters();
      DisablePrClamp();
      PciIndirectWrite(kPrFence, 1, false);
      ClearAfuData();
    });
    // Clamp comes before PR mode, the reverse of the release order below.
    EnablePrClamp();
    EnablePrMode();
    code = loadPartialReconfigBitFile(path);
  }
  // Reached also when the load returned a nonzero code: leave PR mode, reset clusters twice,
  // unclamp, then reopen the fence with a pause on each side.
  DisablePrMode();
  ResetEngineClusters();
  ResetEngineClusters();
  DisablePrClamp();
  Sleep(kFencePauseUs);
  PciIndirectWrite(kPrFence, 1, false);
  Sleep(kFencePauseUs);
  LogInfo(what + ": done");
  // The architecture is re-read and hardware enabled even when code is nonzero; the error text is
  // set only after that.
  DetectVardexArch2AfterPR();
  ConfigEnableHardware();
  if (code != 0) error = gen_string_("Error ", code, " while loading bitstream file ", path);
  ClearAfuData();
  return static_cast<int>(code);
}

void BoardOsprelAxi::printPRRegs() {
  // Prints five fixed PR registers with their values to stdout; no register is written.
  for (const uint32_t reg : {0x9000u, 0x9004u, 0x900Cu, 0x9018u, 0x901Cu}) {
    const uint32_t v = PciBarRead(reg);
    std::cout << "Reg : 0x" << Hex8Lower(reg) << " : 0x" << HexLower(v) << "\n";
  }
  std::cout.flush();
}

void BoardOsprelAxi::printIndirectCtrlRegs() {
  // The same dump for five registers of the indirect-access control block.
  for (const uint32_t reg : {0xF000u, 0xF004u, 0xF008u, 0xF00Cu, 0xF010u}) {
    const uint32_t v = PciBarRead(reg);
    std::cout << "Reg : 0x" << Hex8Lower(reg) << " : 0x" << Hex8Lower(v) << "\n";
  }
  std::cout.flush();
}

// =========================================================== image downloads

uint32_t BoardOsprelAxi::loadBitFile(const std::string& path) {
  // A file rejected by loadPartialReconfigBitFile returns its code at once; only a file that
  // loaded but left a PR config error is retried.
  const uint32_t code = loadPartialReconfigBitFile(path);
  if (code != 0) return code;
  if (!PRConfigError()) return 0;
  // Each attempt loads the file twice, ignoring both codes, then checks again; after
  // kConfigErrorAttempts failed attempts veva_fail ends the call.
  for (int attempt = 0; attempt < kConfigErrorAttempts; ++attempt) {
    LogInfo(gen_string_("Reloading bitstream twice to fix config error - attempt ", attempt));
    (void)loadPartialReconfigBitFile(path);
    (void)loadPartialReconfigBitFile(path);
    if (!PRConfigError()) {
      LogInfo("PR config error has been cleared");
      return 0;
    }
  }
  veva_fail(Site::kOaxConfigErrorUnrecoverable, "An unrecoverable error occurred during hardware",
            " configuration -- please power cycle this system");
}

// Loads prefix, variant, cluster number and ".bit" for clusters 0 to clusters - 1, so cluster 2
// ends in variant "2.bit". m_bitstreamPath keeps the last path tried, and a missing file or failed
// load raises, leaving earlier clusters loaded.
void BoardOsprelAxi::LoadClusterFiles(const std::string& prefix, const char* variant, int clusters) {
  for (int cluster = 0; cluster < clusters; ++cluster) {
    m_bitstreamPath = gen_string_(prefix, variant, cluster, ".bit");
    if (!PathPresent(m_bitstreamPath)) veva_fail(Site::kOaxBitFileMissing, "File does not exist: ", m_bitstreamPath);
    if (loadBitFile(m_bitstreamPath) != 0) veva_fail(Site::kOaxBitFileFailed, "Partial reconfiguration failed.");
    std::cout << "." << std::flush;
  }
}

int BoardOsprelAxi::downloadEngineBlackBoxBitstreams(int clusters) {
  // Outside kModeHardware nothing is loaded and 0 is returned; RunDownload does the same.
  if (m_mode != kModeHardware) return 0;
  // Only the two blank-image cluster counts have a variant; any other count raises.
  const char* variant = clusters == static_cast<int>(kBlankImageClusters3)   ? kVariant3
                        : clusters == static_cast<int>(kBlankImageClusters4) ? kVariant4
                                                                             : nullptr;
  if (variant == nullptr) {
    veva_fail(Site::kOaxEngineCount, "Invalid number of engines. Partial reconfiguration failed.");
  }
  LoadClusterFiles(GetBlankBitstreamPathPrefix(), variant, clusters);
  return 0;
}

int BoardOsprelAxi::RunDownload(const Download& d) {
  if (m_mode != kModeHardware) return 0;
  // The banner is written to stdout before the connection is taken, framed by kBannerWidth '='
  // characters.
  const std::string rule(kBannerWidth, '=');
  std::string text = d.banner;
  if (m_instance != 0) text += gen_string_(" (board ", m_instance, ")");
  text += " - do not interrupt";
  std::cout << "\n" << rule << "\n" << text << "\n" << rule << "\n" << std::flush;
  ConnectScope connection(*this);
  {
    // Whatever fails, the card leaves PR mode, unclamped and released; the
    // failure itself reaches the caller unchanged.
    OnFailure restore([this, &d] {
      DisablePrMode();
      ResetEngineClusters();
      DisablePrClamp();
      PciIndirectWrite(d.endFence, 1, false);
    });
    LogInfo(text);
    // Embedded memory is flagged as corrupted only for downloads that ask for it, before anything
    // is loaded.
    if (d.marksMemory) EmbeddedMemoryMarkCorrupted();
    const int n = ConfigGetNumClusters();
    const char* variant = n == static_cast<int>(kBlankImageClusters3)   ? kVariant3
                          : n == static_cast<int>(kBlankImageClusters4) ? kVariant4
                                                                        : nullptr;
    if (variant == nullptr) {
      veva_fail(Site::kOaxEngineCount, "Invalid number of engines. Partial reconfiguration failed.");
    }
    // The start fence is always kDownloadFence; the end fence is the d.endFence supplied by each
    // download method.
    PciIndirectWrite(kDownloadFence, 0, false);
    Sleep(kFencePauseUs);
    EnablePrClamp();
    EnablePrMode();
    (void)downloadEngineBlackBoxBitstreams(n);
    LoadClusterFiles(GetBitstreamPathPrefix(d.image, static_cast<unsigned>(n)), variant, n);
    std::cout << "\n";
  }
  DisablePrMode();
  ResetEngineClusters();
  ResetEngineClusters();
  DisablePrClamp();
  Sleep(kFencePauseUs);
  PciIndirectWrite(d.endFence, 1, false);
  Sleep(kFencePauseUs);
  // The version is read after the fence reopens and printed as 8 uppercase hex digits.
  const uint32_t v = ConfigGetHwVersion();
  std::cout << "Partial Reconfiguration Complete: Version 0x" << Hex8Upper(v) << std::endl;
  LogInfo("Partial Reconfiguration Complete");
  return 0;
}

int BoardOsprelAxi::downloadDnaMapAlignBitstream() {
  return RunDownload({1, "Downloading DNA Map/Align HW bitstream", kDownloadFence, false});
}

int BoardOsprelAxi::downloadRnaMapAlignBitstream() {
  return RunDownload({2, "Downloading RNA Map/Align HW bitstream", kPrFence, false});
}

int BoardOsprelAxi::downloadHmmBitstream() { return RunDownload({3, "Downloading HMM HW bitstream", kPrFence, true}); }

int BoardOsprelAxi::downloadZipBitstream() {
  return RunDownload({4, "Downloading ZIP/UNZIP HW bitstream", kPrFence, false});
}

// ================================================== loading by image number

int BoardOsprelAxi::PartialReconfigLoadImage(int image, unsigned flags, std::string& error) {
  // The board's FPGA lock is waited for, and signals stay masked for the whole call, including the
  // path overload used for images 11 to 14.
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  SignalMask signals;
  RequireBoardFeature(Site::kOaxLoadImageFeature, kFeaturePartialReconfig);
  int (BoardOsprelAxi::*download)() = nullptr;
  switch (image) {
    // Image 0 is refused with -1, but hardware is still enabled, as in the default case.
    case 0:
      error = "Clearing FPGA not supported for this platform";
      ConfigEnableHardware();
      return -1;
    case 1:
      download = &BoardOsprelAxi::downloadDnaMapAlignBitstream;
      break;
    case 2:
      download = &BoardOsprelAxi::downloadRnaMapAlignBitstream;
      break;
    case 3:
      download = &BoardOsprelAxi::downloadHmmBitstream;
      break;
    case 4:
      download = &BoardOsprelAxi::downloadZipBitstream;
      break;
    case 11:
    case 12:
    case 13:
    case 14:
      // Images 11 to 14 are single files found by VEVA_GetImageLocation; this path returns
      // directly and leaves m_currentImage unchanged.
      return PartialReconfigLoadImage(std::string(VEVA_GetImageLocation(image)), flags, error);
    default: {
      const std::string name = VEVA_GetImageName(image);
      error = gen_string_("image ", name, " (", image, ") not supported");
      ConfigEnableHardware();
      return -1;
    }
  }
  // ConfigEnableHardware runs whatever the result; only 0 records the image in m_currentImage and
  // clears AFU data.
  const int rc = (this->*download)();
  ConfigEnableHardware();
  if (rc == 0) {
    m_currentImage = static_cast<uint32_t>(image);
    ClearAfuData();
  }
  return rc;
}

void BoardOsprelAxi::PartialReconfigProlog(unsigned& afuMask, unsigned& baseVersion) {
  RequireBoardFeature(Site::kOaxPrologFeature, kFeaturePartialReconfig);
  // In reset mode the indirect reads below run with the lock flag false.
  const bool lock = !m_resetMode;
  ConnectScope connection(*this);
  DisablePrMode();
  // One write clears the upper half and sets kClusterResetBits, so any other upper-half bits are
  // dropped, unlike in DisableEngineClustersReset.
  PciBarWrite(kRegSoftReset, (PciBarRead(kRegSoftReset) & kLowHalf) | kClusterResetBits);
  DisablePrClamp();
  // New images report the stored m_afuMask; otherwise the mask is cluster 0's capabilities ORed
  // with stream 1's.
  afuMask = IsNewImage() ? m_afuMask : m_ipDriver.GetClusterCapabilities(0, lock) | m_ipDriver.GetStreamCapabilities(1);
  // The first entry of m_clustersInfo gives the version when there is one; otherwise it is read
  // from the engine register block.
  baseVersion = m_clustersInfo.empty() ? PciIndirectRead(kEngineRegisterBase | kClusterVersion, lock)
                                       : m_clustersInfo.front().version;
  // The current memory digest register is stored in m_referenceDigest.
  m_referenceDigest = PciBarRead(kRegMemoryDigest);
}

uint32_t BoardOsprelAxi::ConfigGetCrc32cDigest() {
  // Without a memory connection there is no digest, and 0 is returned.
  if (m_memConn == nullptr) return 0;
  const unsigned s = static_cast<unsigned>(m_memConn->StreamId());
  // Old images read the CRC from the stream's own queue register; new images read it from the
  // engine that the stream's route register names.
  if (!IsNewImage()) return PciBarRead(QueueReg(s, kQueueCrc32c));
  // A stream id past the end of m_streamsInfo gives 0.
  if (s >= m_streamsInfo.size()) return 0;
  unsigned c = 0;
  unsigned e = 0;
  (void)SPLIT_ENGINEID(DirectRead(QueueReg(s, kQueueRoute)), c, e);
  return PciIndirectRead(EngineBase(c, e) + kEngineDigest, true);
}

}  // namespace veva
