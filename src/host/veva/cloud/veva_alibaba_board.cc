/*
 * Drives an FPGA in an Alibaba cloud instance by putting cloud services in front of the AXI
 * board's register logic. The constructor checks the instance number, runs the AXI initialisation
 * with the mode bits and fills the query keys. Hardware version and the partial-reconfiguration
 * prolog read the shell through CloudServices status calls, retried kStatusAttempts times. Loading
 * an image maps an image number to a table id, then requests the load and polls status until the
 * image is in place or the time limit passes. A successful load re-enables the hardware. A factory
 * function lets the board family registry create instances.
 */
#include "veva/cloud/veva_alibaba_board.h"

#include <cstdio>
#include <iostream>

#include "infra/storage/cloud_services.h"
#include "infra/util/string_utils.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_exception.h"
#include "veva/internal/console.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_time.h"

namespace veva {

// The compression image published for this board; the other kinds have no
// cloud image here.
const BoardAlibaba::Image BoardAlibaba::g_bitstreams_private[kImages] = {
    {"", ""},
    {"DNA Map/Align", ""},
    {"RNA Map/Align", ""},
    {"HMM", ""},
    {"Zip/Unzip", "alibaba-fpga-zip-7e3c91b5d2a84f60c19be4370"},
    {"Diag", ""},
    {"Deep KPZ", ""},
};

// Every entry has an empty id, so loading an image by number reports it as not supported whenever
// this table is the one in use.
const BoardAlibaba::Image BoardAlibaba::g_bitstreams_public[kImages] = {
    {"", ""},
    {"DNA Map/Align (public)", ""},
    {"RNA Map/Align (public)", ""},
    {"HMM           (public)", ""},
    {"Zip/Unzip     (public)", ""},
    {"Diag          (public)", ""},
    {"Deep KPZ      (public)", ""},
};

namespace {

using infra::CloudServices;

// Only these bits of the constructor flags reach Init as the mode.
constexpr int kModeBits = 0x30;
// The prolog reads the version from the engine register on arch2 images and from the classic
// register otherwise.
constexpr uint32_t kClassicVersionReg = 0x10000020;
constexpr uint32_t kEngineVersionReg = 0x100FF010;
// DumpStats gives its summary only for boards with at least this many streams.
constexpr unsigned kSummaryStreams = 4;

void LogInfo(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }

void Progress(char c) {
  std::fputc(c, stdout);
  std::fflush(stdout);
}

FpgaLock LockInstance(unsigned instance) {
  return FpgaLock(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
}

// These statuses end the load poll; the loaded image name then decides success.
bool InPlace(const std::string& status) {
  return status == "valid" || status == "committed" || status == "operating";
}

const BoardCloud::CloudBoardTraits kTraits = {
    "ALIBABA",
    BoardAlibaba::g_bitstreams_private,
    BoardAlibaba::g_bitstreams_public,
    BoardAlibaba::kCardMemoryBytes,
    BoardAlibaba::kModuleSize,
    {Site::kAliSetSerial, Site::kAliMemSizeFeature, Site::kAliModuleSizeFeature, Site::kAliFlashParam,
     Site::kAliFlashProgram, Site::kAliFlashValidate, Site::kAliFlashClose},
};

}  // namespace

// ============================================================ construction

BoardAlibaba::BoardAlibaba(int instance, int flags, void* id)
    : BoardCloud(MakeId(kBoardType, static_cast<uint32_t>(instance)), kFeatures, flags, kTraits) {
  // The unsigned cast makes a negative instance fail as well.
  if (static_cast<unsigned>(instance) >= kMaxInstances) {
    veva_fail(Site::kAliInstances, "BoardAlibaba supports a maximum of 8 instances\n");
  }
  const int rc = Init(flags & kModeBits, static_cast<const pci_id_t*>(id));
  if (rc != 0) veva_fail(Site::kAliInitFailed, "BoardAlibaba init failed with error ", rc, ": ", InitFailureCause());
  m_queryMap["board-name"] = "Alibaba";
  m_queryMap["ip"] = "arch1.5";
  WriteImageKeys();
}

BoardAlibaba::~BoardAlibaba() { (void)Deinit(); }

int BoardAlibaba::Init(int mode, const pci_id_t* id) { return BoardOsprelAxi::Init(mode, id, 0); }

std::string BoardAlibaba::GetBitstreamId(int n, std::string* name) const { return ImageId(n, name); }

// ============================================================== identity

int BoardAlibaba::GetChipId(std::string& text) {
  (void)CloudServices::AlibabaInit();
  std::string instance, region, shell, fpga;
  // Returns 1 with the FPGA id from the instance info. It returns 0 and leaves text untouched when
  // the lookup fails.
  if (!CloudServices::GetAlibabaInstanceInfo(instance, region, shell, fpga)) return 0;
  text = fpga;
  return 1;
}

int BoardAlibaba::ConfigDetectAfu(int route) {
  (void)CloudServices::AlibabaInit();
  return BoardOsprelAxi::ConfigDetectAfu(route);
}

uint32_t BoardAlibaba::ConfigGetHwVersion() {
  const FpgaLock fpga = LockInstance(GetInstance());
  std::string shell, image, status;
  const std::string id = CloudServices::GetAlibabaFpgaId(shell, 0);
  // The status is retried until it succeeds, sleeping kShellRetryMs between attempts, and fails at
  // attempt kStatusAttempts.
  for (int attempt = 1;; ++attempt) {
    if (CloudServices::GetAlibabaFpgaStatus(id, shell, image, status)) break;
    if (attempt == kStatusAttempts) {
      const std::string text = "Shell version retrieval failed too many times, giving up";
      LogInfo(text);
      veva_fail(Site::kAliShellVersion, text);
    }
    LogInfo(gen_string_("Shell version retrieval failed (", attempt, "/5)"));
    LayerSleepMs(kShellRetryMs);
  }
  // An empty shell version gives 0. A non-numeric one makes std::stoi throw.
  return shell.empty() ? 0 : static_cast<uint32_t>(std::stoi(shell));
}

// ============================================================ statistics

std::string BoardAlibaba::DumpStats(const std::string& kind) {
  // Any kind starting with "dma2", ignoring case, goes to per-stream statistics before the FPGA
  // lock is taken.
  if (infra::StringUtils::StartsWithIcmp(kind, "dma2")) return DumpStreamStats(kind);
  const FpgaLock fpga = LockInstance(GetInstance());
  const unsigned n = ConfigGetNumStreams();
  if (static_cast<int>(n) < static_cast<int>(kSummaryStreams)) {
    const std::string text = gen_string_("Number of Streams less than 4 : ", static_cast<int>(n), "\n");
    LogInfo(text);
    return text;
  }
  // Kinds other than "dma" produce an empty string.
  if (kind != "dma") return "";
  return DmaSummary(n, kThroughputFactor, true);
}

// ================================================================ images

void BoardAlibaba::PartialReconfigProlog(unsigned& afuMask, unsigned& baseVersion) {
  RequireBoardFeature(Site::kAliPrologFeature, kFeaturePartialReconfig);
  std::string shell, image, status;
  const std::string id = CloudServices::GetAlibabaFpgaId(shell, 0);
  for (int attempt = 1;; ++attempt) {
    if (CloudServices::GetAlibabaFpgaStatus(id, shell, image, status)) break;
    if (attempt == kStatusAttempts) {
      const std::string text = "PR prolog failed too many times, giving up";
      LogInfo(text);
      veva_fail(Site::kAliPrologFailed, text);
    }
    LogInfo(gen_string_("PR prolog failed (", attempt, "/5)"));
    LayerSleepMs(kPrologRetryMs);
  }
  baseVersion = static_cast<unsigned>(std::stoi(shell));
  // Only a "valid" status is read further. The AFU mask and version then come from the hardware
  // through a connection, and the version replaces the shell number. Any other status leaves
  // afuMask 0 with the shell number as version.
  if (status == "valid") {
    std::cout << "Bitstream currently Loaded " << image << ", shell " << baseVersion << std::endl;
    ConnectScope connection(*this);
    afuMask = Vintrak().GetClusterCapabilities(0, true) | Vintrak().GetStreamCapabilities(1);
    baseVersion = StatusReadClusterReg(IsVardexArch2() ? kEngineVersionReg : kClassicVersionReg);
    return;
  }
  afuMask = 0;
  std::cout << "PR prolog returned unexpected status " << status << ", shell " << shell << ", image " << image
            << std::endl;
}

int BoardAlibaba::PartialReconfigLoadImage(const std::string& imageId, unsigned, std::string& message) {
  RequireBoardFeature(Site::kAliLoadIdFeature, kFeaturePartialReconfig);
  std::string shell;
  const std::string fpga = CloudServices::GetAlibabaFpgaId(shell, 0);
  int result = -1;
  bool requested = false;
  uint32_t elapsed = 0;
  std::string lastImage;
  const std::string what = gen_string_("Downloading HW bitstream ", imageId, ", board ", GetInstance());
  // The request is repeated kPollMs apart until the service accepts it. Status is then polled
  // until an in-place status appears or the summed sleeps pass kLoadLimitMs; time spent in the
  // calls themselves is not counted.
  do {
    bool refused = false;
    if (!requested) {
      // The service's tool failing to take the request is a refusal like
      // any other: the request is asked again a second later.
      try {
        refused = !CloudServices::AlibabaPartialReconfig(fpga, shell, imageId);
      } catch (const infra::InfraException&) {
        refused = true;
      }
      if (refused) {
        LogInfo(what + ": retrying PR");
        Progress('#');
      } else {
        Progress('.');
        LayerSleepMs(kFirstQueryMs);
        elapsed += kFirstQueryMs;
      }
    }
    if (!refused) {
      std::string status;
      if (CloudServices::GetAlibabaFpgaStatus(fpga, shell, lastImage, status) && InPlace(status)) {
        // An in-place status ends the loop even when another image is loaded, giving -1.
        result = lastImage == imageId ? 0 : -1;
        break;
      }
      Progress('.');
      requested = true;
    }
    LayerSleepMs(kPollMs);
    elapsed += kPollMs;
  } while (elapsed <= kLoadLimitMs);
  if (result == 0) {
    LogInfo(what + ": OK");
    std::cout << "\nAGFI: Downloaded HW bitstream " << imageId << std::endl;
    // Only after a matching image is the architecture redetected and the hardware enabled.
    DetectVardexArch2AfterPR();
    ConfigEnableHardware();
    return 0;
  }
  const std::string reason = lastImage != imageId ? "PR attempt failed, requested " + imageId + ", got " + lastImage
                                                  : std::string("PR attempt failed too many times, giving up");
  message = what + ": " + reason;
  LogInfo(message);
  return result;
}

int BoardAlibaba::PartialReconfigLoadImage(int image, unsigned flags, std::string& message) {
  const FpgaLock fpga = LockInstance(GetInstance());
  RequireBoardFeature(Site::kAliLoadImageFeature, kFeaturePartialReconfig);
  // An image number outside the table, or an entry with an empty id, is refused with a message and
  // -1.
  const std::string id = image >= 0 && image < kImages ? Table()[image].id : "";
  if (id.empty()) {
    message = gen_string_("Image ", VEVA_GetImageName(image), " (ID ", image, ") not supported");
    return -1;
  }
  // The signal mask is held for the whole download.
  SignalMask signals;
  PrintImageLoadBanner(Table()[image].name, id);
  const int rc = PartialReconfigLoadImage(id, flags, message);
  if (rc == 0) {
    m_currentImage = static_cast<uint32_t>(image);
    return 0;
  }
  // Any failure resets the current image to 0 and replaces the detailed message with the status
  // code.
  m_currentImage = 0;
  message = gen_string_("PR failed with status ", rc);
  return -1;
}

void BoardAlibaba::PartialReconfigCrcError(unsigned) {
  RequireBoardFeature(Site::kAliCrcFeature, kFeaturePartialReconfig);
  // Always fails once the feature check passes.
  veva_fail(Site::kAliCrcApi, "API not supported");
}

// ================================================================= family

Board* MakeAlibabaCloudBoard(int boardIndex, int flags, void* id) { return new BoardAlibaba(boardIndex, flags, id); }

// Registers the factory under kBoardAlibaba.
BoardFactory RegisterAlibabaBoardFamily() { return RegisterBoardFamily(kBoardAlibaba, &MakeAlibabaCloudBoard); }

}  // namespace veva
