// The Xilinx card's image loading: bitstream files through the ICAP with its
// CRC check, partial reconfiguration by file and by image number, and the
// PCIe link reset.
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

#define VEVA_TRACE(...) DLOG_TRACE(3, "VEVA", __VA_ARGS__)

namespace veva {

using namespace xilinx_board;

// ================================================================ image loading

template <typename Card>
uint64_t BoardXilinxCRTP<Card>::FindSivOpcode(const std::string& words) {
  // Scans whole big-endian words at 4-byte steps and returns the byte offset of the first
  // kSivOpcode; trailing bytes short of a word are ignored. 0 means not found, so an opcode in the
  // very first word is treated the same way.
  const auto n = static_cast<uint32_t>(words.size());
  for (uint32_t i = 0; i + 4 <= n; i += 4) {
    if (BigEndianWord(words, i) == kSivOpcode) return i;
  }
  return 0;
}

template <typename Card>
int BoardXilinxCRTP<Card>::LoadBitFileData(const std::string& words, std::string& error, bool quiet) {
  // Streams words in bursts of kBurstBytes: the inner loop stops at a burst boundary or the end of
  // data, then the control write and the wait let the FIFO drain before the next burst. Empty data
  // streams nothing and returns 0, which LoadBitFile relies on when no blank bitstream is set.
  // With 1024-byte bursts, 2500 bytes go as 1024, 1024 and 452.
  const auto n = static_cast<uint32_t>(words.size());
  uint32_t i = 0;
  while (i < n) {
    do {
      DeviceWrite(kIcapFifo, BigEndianWord(words, i), false);
      i += 4;
      // A dot is printed every kDotsEvery bytes and once more at the end, unless quiet.
      if (!quiet && (i % kDotsEvery == 0 || i >= n)) Print(".");
    } while (i % kBurstBytes != 0 && i < n);
    DeviceWrite(kIcapControl, 1, false);
    const uint64_t start = NowMs();
    // Draining counts as done only when the vacancy reads exactly kFifoEmpty; after kIcapFlushMs
    // the error text is set and -1 returned with the rest of the data unsent.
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
  // Writes 0xC and then 0 to the control register with a kMs pause between, then polls the status
  // up to kIcapPolls times, kMs apart, for the exact value kIcapResetDone. False lets LoadBitFile
  // and PciResetLink count the try as failed and move on.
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
  // Waits for bit 0 of the status register; unlike ICAP_Reset it does not return a failure but
  // goes to veva_fail.
  for (int read = 0; read < kIcapPolls; ++read) {
    if ((DeviceRead(kIcapStatus, lock) & 1u) != 0) return;
    LayerSleepUs(kMs);
  }
  veva_fail(Site::kXlxIcapBusy, "ICAP still busy after ", 1000, "ms");
}

template <typename Card>
void BoardXilinxCRTP<Card>::ResetIcapCrc() {
  // Both CRC hooks forward to the card class through Self(), which holds the register details.
  Self().ResetIcapCrc();
}

template <typename Card>
uint32_t BoardXilinxCRTP<Card>::ReadIcapCrc() {
  return Self().ReadIcapCrc();
}

template <typename Card>
int BoardXilinxCRTP<Card>::LoadBitFile(const std::string& path, unsigned prflags, std::string& error,
                                       bool banner) {
  // Stores and prints the message and returns the code: -1 for a missing file, -2 for an
  // unreadable or empty file or a bad blank size, -3 for an image that is not a multiple of 4
  // bytes.
  auto fail = [&](int code, const std::string& text) {
    error = text;
    Print(text + "\n");
    return code;
  };
  if (!infra::FileUtils::FileExists(path)) return fail(-1, "File " + path + " doesn't exist or is not accessible");
  std::string blank;
  // The blank bitstream is optional; when set it must load, be non-empty and be a multiple of 4
  // bytes, and it is streamed before the image on every try. When unset, blank stays empty and
  // streams nothing.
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
  // Up to kImageReads attempts, each requiring a regular file that loads, with a kReadRetryUs
  // pause after each failure.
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
  // Bit value 8 of prflags asks for memory retention. Without self-refresh support the embedded
  // memory is marked corrupted whether or not retention was asked for.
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
    // A negative m_prImageId means the load came by path (PartialReconfigProlog sets -1); the
    // image-number overload stores its number first.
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
  // The card is taken down in this order and brought back below: Deisolate, UnsetDDR4ResetGate and
  // EnginesResetOff undo Isolate, SetDDR4ResetGate and EnginesResetOn. Calibration is saved first
  // so a successful load can restore it.
  SaveCalibrationData();
  TMR0_StartIfNotRunning(false);
  EnableSelfRefresh();
  SetDDR4ResetGate();
  EnginesResetOn();
  ResetIcapCrc();
  Isolate(false);

  bool loaded = false;
  // Up to kLoadAttempts tries; a failed ICAP reset uses one up. Each try streams the blank
  // bitstream and then the image.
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
        // If the opcode is found at byte v, the image goes in four pieces: [0, v), [v, v+200),
        // [v+200, v+440) and [v+440, end), each cut at the image size. For a 10000-byte image with
        // v = 4000 the pieces are 4000, 200, 240 and 5560 bytes. Since v, 200 and 440 are
        // multiples of 4, each cut falls on a word boundary.
        const uint64_t v = FindSivOpcode(image);
        if (v == 0) {
          r = LoadBitFileData(image, error, false);
        } else {
          const uint64_t cuts[5] = {0, v, v + 200, v + 440, image.size()};
          for (int c = 0; c < 4 && r == 0; ++c) {
            const uint64_t from = std::min<uint64_t>(cuts[c], image.size());
            const uint64_t to = std::min<uint64_t>(cuts[c + 1], image.size());
            // Empty pieces are skipped except the last, which always runs so its dots and newline
            // print; the first three pieces are sent quietly.
            if (to > from || c == 3) r = LoadBitFileData(image.substr(from, to - from), error, c != 3);
          }
        }
        if (r == 0) {
          // Clearing error keeps the text of a failed earlier try from surviving a successful one.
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

  // These steps run whether or not the load succeeded. The guard is disarmed only after
  // EnginesResetOff, so a throw from ICAP_WaitFinished still brings the card back, and calibration
  // is restored only after a good load.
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
  // Clears the soft-reset register and pauses 10 * kMs before waiting for the memory controller.
  // The result is 0 only if a try loaded.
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
  // Each call to LoadBitFile makes its own kLoadAttempts tries, so up to kLoadAttempts squared
  // loads are attempted; with 3 that is 9. Only the first call prints the banner.
  for (int call = 0; call < kLoadAttempts && result != 0; ++call) {
    result = LoadBitFile(path, prflags, error, call == 0);
  }
  if (result == 0) {
    // ConfigEnableHardware runs on success and on failure. On success base-bitstream records
    // m_hwVersion in hex and the shell version is read again for the message.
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
  // On failure hw-bitstream-version takes the value of base-bitstream; operator[] creates an empty
  // base-bitstream entry if none exists yet.
  m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
  return result;
}

template <typename Card>
int BoardXilinxCRTP<Card>::PartialReconfigLoadImage(int image, unsigned prflags, std::string& error) {
  RequireBoardFeature(Site::kXlxPrLoadIdFeature, kFeaturePartialReconfig);
  // The lock spans the path lookup and the whole load. Image 0 is refused; numbers above 10 come
  // from the image location table, where a null location becomes an empty path, and the others
  // from a prefix that depends on the cluster count.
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
  // The image-number path always sets the blank bitstream; the path overload uses whatever
  // m_blankBitstream holds.
  m_blankBitstream = GetBlankBitstreamPathPrefix() + ".bin";
  const int result = PartialReconfigLoadImage(path, prflags, error);
  // On failure the detailed error from LoadBitFile is replaced by the path message; on success the
  // image number is recorded and AFU data cleared.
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
  // The shell version is read with the lock unless the card is in reset mode, and m_prImageId is
  // reset so the next load by path announces the path. The guard disconnects on a throw; after it
  // is disarmed Disconnect runs once explicitly. The architecture version chooses where
  // capabilities and status come from.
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
  // Only the feature check runs.
  RequireBoardFeature(Site::kXlxPrCrcFeature, kFeaturePartialReconfig);
}

template <typename Card>
void BoardXilinxCRTP<Card>::PciResetLink() {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  SignalMask mask;
  // An attempt is skipped when the ICAP reset fails or when writing one NOP leaves the vacancy
  // unchanged, which shows the FIFO took nothing. If every attempt is skipped the function returns
  // without any report to the caller.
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
    // Shells at or below kShellOld get kOldShellNops extra NOP words before the command sequence.
    if (DeviceRead(kShellVersion, false) <= kShellOld) {
      for (int i = 0; i < kOldShellNops; ++i) DeviceWrite(kIcapFifo, kNop, false);
    }
    for (uint32_t word : {0xFFFFFFFFu, 0xAA995566u, kNop, 0x30020001u, 0x00000000u, 0x30008001u, 0x0000000Fu, kNop}) {
      DeviceWrite(kIcapFifo, word, false);
    }
    // After the fixed words the rescan timer starts, the control write sends the FIFO, and the
    // 1000 * kMs sleep gives the link time; the loop then ends after one sent sequence.
    TMR0_StartForRescan(1500);
    DeviceWrite(kIcapControl, 1, false);
    LayerSleepUs(1000 * kMs);
    break;
  }
}

// The members defined in this file, for the one card class (the class
// itself is instantiated with veva_xilinx_card.cc).
template uint64_t BoardXilinxCRTP<BoardXilinxDefault>::FindSivOpcode(const std::string& words);
template int BoardXilinxCRTP<BoardXilinxDefault>::LoadBitFileData(const std::string& words, std::string& error,
    bool quiet);
template bool BoardXilinxCRTP<BoardXilinxDefault>::ICAP_Reset(bool lock);
template void BoardXilinxCRTP<BoardXilinxDefault>::ICAP_WaitFinished(bool lock);
template void BoardXilinxCRTP<BoardXilinxDefault>::ResetIcapCrc();
template uint32_t BoardXilinxCRTP<BoardXilinxDefault>::ReadIcapCrc();
template int BoardXilinxCRTP<BoardXilinxDefault>::LoadBitFile(const std::string& path, unsigned prflags,
    std::string& error, bool banner);
template int BoardXilinxCRTP<BoardXilinxDefault>::PartialReconfigLoadImage(const std::string& path, unsigned prflags,
    std::string& error);
template int BoardXilinxCRTP<BoardXilinxDefault>::PartialReconfigLoadImage(int image, unsigned prflags,
    std::string& error);
template void BoardXilinxCRTP<BoardXilinxDefault>::PartialReconfigProlog(unsigned& capabilities, unsigned& status);
template void BoardXilinxCRTP<BoardXilinxDefault>::PartialReconfigCrcError(unsigned);
template void BoardXilinxCRTP<BoardXilinxDefault>::PciResetLink();

}  // namespace veva
