/*
 * Implements the cloud slot board. Every register access takes the slot's inter-process FPGA lock
 * and then the register mutex before handing the call to the AXI board. Every mailbox operation
 * makes, attaches and drops its own AwsFpga client. RefreshStatus caches the slot status and shell
 * version in m_fpgaStatus and m_shellVersion, which ConfigDetectAfu, the prolog and the loads read
 * and update. A load by image number resolves a cloud image id, masks signals, marks the card
 * memory corrupted and passes the id to the string overload, which retries the mailbox load and,
 * on success, re-enables the hardware and rewrites the bitstream query keys.
 */
#include "veva/cloud/veva_aws_board.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "infra/util/sys_logger.h"
#include "veva/internal/console.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/public/platform_paths.h"
#include "veva/core/veva_afu.h"
#include "veva/cloud/veva_aws_fpga.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_time.h"

namespace veva {

// Cloud image ids have the provider's global form: "agfi-" and 17
// lower-case hexadecimal digits. The ids are those of this deployment's
// published images.
const BoardAws::Image BoardAws::g_bitstreams_private[kImages] = {
    {"", ""},
    {"DNA Map/Align", "agfi-0d5a1c7e93b2f4a60"},
    {"RNA Map/Align", "agfi-0e6b2d8fa4c305b71"},
    {"HMM", "agfi-0f7c3e9ab5d416c82"},
    {"Zip/Unzip", "agfi-0a8d4fabc6e527d93"},
    {"Diag", ""},
    {"Deep KPZ", ""},
};

const BoardAws::Image BoardAws::g_bitstreams_public[kImages] = {
    {"", ""},
    {"DNA Map/Align (public)", "agfi-01b9e5acd7f638ea4"},
    {"RNA Map/Align (public)", "agfi-02cafbde8a0749fb5"},
    {"HMM           (public)", "agfi-03db0cef9b185a0c6"},
    {"Zip/Unzip     (public)", "agfi-04ec1df0ac296b1d7"},
    {"Diag          (public)", ""},
    {"Deep KPZ      (public)", ""},
};

namespace {

// The bits of the construction flags that are passed to Init as the open mode.
constexpr int kModeBits = 0x30;
// The prolog reads the image version from the first register on architectures up to
// kLastClassicArchitecture and from the second after it.
constexpr uint32_t kClassicVersionReg = 0x10000020;
constexpr uint32_t kEngineVersionReg = 0x100FF010;
// AFU masks of the images of rows 1 to 4: DNA mapper; RNA mapper; HMM and
// SmW; unzip and zip.
constexpr uint32_t kRowAfuMasks[] = {0, 0x1, 0x2, 0x90, 0x60};
// Serves as both display name and image id for image 0; the string load overload recognises it and
// clears the slot instead of loading an image.
constexpr char kBlank[] = "blank";

void LogInfo(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }

// The lock is held until the returned pointer is destroyed, and WAIT blocks until it is free.
// Nested accesses (PciIndirectRead64 calling PciIndirectRead) take it again while it is held.
std::unique_ptr<FpgaLock> LockSlot(unsigned instance) {
  return std::make_unique<FpgaLock>(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
}

// True only when stat succeeds and the path is a regular file; a missing path and a directory both
// give false.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Lower-case hexadecimal without a prefix, e.g. 0x1F gives "1f".
std::string Hex(uint64_t v) { return gen_string_(std::hex, v); }

// Handed to BoardCloud: the provider name, both image tables, the card memory geometry and the
// failure sites that BoardCloud reports under.
const BoardCloud::CloudBoardTraits kTraits = {
    "AWS",
    BoardAws::g_bitstreams_private,
    BoardAws::g_bitstreams_public,
    BoardAws::kCardMemoryBytes,
    BoardAws::kModuleSize,
    {Site::kAwsSetSerial, Site::kAwsMemSizeFeature, Site::kAwsModuleSizeFeature, Site::kAwsFlashParam,
     Site::kAwsFlashProgram, Site::kAwsFlashValidate, Site::kAwsFlashClose},
};

}  // namespace

// ============================================================ construction

BoardAws::BoardAws(int instance, int flags, void* id)
    : BoardCloud(MakeId(kBoardType, static_cast<uint32_t>(instance)), kFeatures, flags, kTraits) {
  // The cast to unsigned makes a negative instance fail here too, e.g. -1 becomes 0xFFFFFFFF,
  // which is not below 8.
  if (static_cast<unsigned>(instance) >= kMaxInstances) {
    veva_fail(Site::kAwsInstances, "BoardAws supports a maximum of 8 instances\n");
  }
  // Remembered so that the prolog can read the status without taking the FPGA lock.
  m_resetToolMode = (flags & static_cast<int>(kInitFlagResetTool)) != 0;
  // Only the mode bits reach Init; a non-zero code raises together with the cause text.
  const int rc = Init(flags & kModeBits, static_cast<const pci_id_t*>(id));
  if (rc != 0) veva_fail(Site::kAwsInitFailed, "BoardAws init failed with error ", rc, ": ", InitFailureCause());
  m_queryMap["board-name"] = "AWS";
  WriteImageKeys();
  m_queryMap["hw-blank-support"] = "true";
}

BoardAws::~BoardAws() { (void)Deinit(); }

int BoardAws::Init(int mode, const pci_id_t* id) {
  // A missing management node raises here rather than returning a code, so the constructor's rc
  // check only sees failures of the AXI open.
  const int rc = BoardOsprelAxi::Init(mode, id, 0);
  if (rc != 0) return rc;
  m_mgmtPath = PlatformPaths::Instance().BoardMgmtNode(GetInstance());
  if (!IsRegularFile(m_mgmtPath)) veva_fail(Site::kAwsMgmtMissing, "AWS management driver ", m_mgmtPath, " not found");
  return 0;
}

bool BoardAws::AttachMailbox(AwsFpga& client) { return client.Attach(m_mgmtPath, static_cast<int>(GetInstance())) == 0; }

// On an attach failure the cache is reset to kNoStatus and shell version 0, and imageId and error
// are left as the caller passed them; the client's destructor detaches on every return.
void BoardAws::RefreshStatus(std::string& imageId, std::string& error) {
  AwsFpga client;
  if (!AttachMailbox(client)) {
    m_fpgaStatus = kNoStatus;
    m_shellVersion = 0;
    return;
  }
  m_fpgaStatus = client.GetHwStatus(imageId, error);
  m_shellVersion = client.GetShellVersion();
}

void BoardAws::GetFpgaInfo(std::string& imageId, std::string& error) { RefreshStatus(imageId, error); }

std::string BoardAws::GetBitstreamAgfi(int image, std::string* name) const { return ImageId(image, name); }

// ============================================================ card memory

void BoardAws::EmbeddedMemoryInit(const rxtx_config_t& config, unsigned flags) {
  // The mask is read back after it is written; only an exact match with kDramMask counts as
  // success.
  RequireBoardFeature(Site::kAwsMemInitFeature, kFeatureEmbeddedMemory);
  BoardOsprelAxi::EmbeddedMemoryInit(config, flags);
  PciBarWrite(kRegDramMaskHigh, kDramMask);
  if (PciBarRead(kRegDramMaskHigh) == kDramMask) return;
  // A memory that cannot be addressed leaves no connection behind, so the
  // set-up can be tried again.
  EmbeddedMemoryClose();
  veva_fail(Site::kAwsMemMask, "Could not write mask ", "810c");
}

// ========================================================= register access

uint32_t BoardAws::PciBarRead(unsigned offset, unsigned bar) {
  // Each access below takes the FPGA lock before m_registerLock, whatever the lock argument says,
  // and passes its arguments unchanged to the AXI board.
  const auto fpga = LockSlot(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  return BoardOsprelAxi::PciBarRead(offset, bar);
}

uint64_t BoardAws::PciBarRead64(unsigned offset, bool lock, unsigned bar) {
  const auto fpga = LockSlot(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  return BoardOsprelAxi::PciBarRead64(offset, lock, bar);
}

void BoardAws::PciBarWrite(unsigned offset, unsigned value, unsigned bar) {
  const auto fpga = LockSlot(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  BoardOsprelAxi::PciBarWrite(offset, value, bar);
}

void BoardAws::PciBarWrite64(unsigned offset, uint64_t value, bool lock, unsigned bar) {
  const auto fpga = LockSlot(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  BoardOsprelAxi::PciBarWrite64(offset, value, lock, bar);
}

uint32_t BoardAws::PciIndirectRead(unsigned address, bool lock) {
  const auto fpga = LockSlot(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  return BoardOsprelAxi::PciIndirectRead(address, lock);
}

uint64_t BoardAws::PciIndirectRead64(unsigned address, bool) {
  RequireBoardFeature(Site::kAwsIndirect64Pci, kFeaturePci);
  // The pair holds the FPGA lock before the register mutex, as every access
  // of this board does; holding the register mutex alone while the halves
  // wait for the FPGA lock would invert that order.
  const auto fpga = LockSlot(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  // Both halves are read with lock false under the locks already held: the low word at address,
  // the high word at address + 4, e.g. 0x1 and 0x2 give 0x0000000200000001.
  const uint64_t low = PciIndirectRead(address, false);
  const uint64_t high = PciIndirectRead(address + 4, false);
  return high << 32 | low;
}

void BoardAws::PciIndirectWrite(unsigned address, unsigned value, bool lock) {
  const auto fpga = LockSlot(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  BoardOsprelAxi::PciIndirectWrite(address, value, lock);
}

void BoardAws::PciIndirectWrite64(unsigned address, uint64_t value, bool lock) {
  const auto fpga = LockSlot(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  BoardOsprelAxi::PciIndirectWrite64(address, value, lock);
}

// ============================================== diagnostics, reset, attach

void BoardAws::DebugDumpMisc(RegDumper& dumper) {
  // The section is opened before the attach, so an attach failure leaves it empty.
  dumper.BeginSection(gen_string_("AWS FPGA instance #", GetInstance(), " metrics"));
  AwsFpga client;
  {
    // Only the mailbox exchange runs under the lock. ReadStats copies the fields into the client,
    // so they are formatted below after the detach, outside the lock.
    const auto fpga = LockSlot(GetInstance());
    if (!AttachMailbox(client)) return;
    std::string error;
    const int rc = client.ReadStats(error);
    client.Detach();
    if (rc != 0) {
      dumper.NamedValue("error", error);
      return;
    }
  }
  std::string name, value;
  // The indexed ReadStats returns false past the last field or when no copy was made, which ends
  // the loop.
  for (uint32_t index = 0; client.ReadStats(index, name, value); ++index) dumper.NamedValue(name, value);
}

void BoardAws::ConfigReset(unsigned level) {
  DoConfigReset(level);
  // Only levels with bit 1 set also reset the slot's metrics. An attach failure skips that step,
  // and its result is discarded.
  if ((level & 0x2u) == 0) return;
  AwsFpga client;
  if (!AttachMailbox(client)) return;
  std::string error;
  (void)client.ResetStats(error);
}

Connection* BoardAws::DoAttach(int afu, int stream, const rxtx_config_t& config, bool option) {
  Connection* conn = BoardOsprelAxi::DoAttach(afu, stream, config, option);
  // The clock register is written only when GetAttachedCount still reports zero after the AXI
  // attach.
  if (GetAttachedCount() == 0) PciBarWrite(kRegReferenceClock, kReferenceClockHz);
  return conn;
}

// ================================================================ images

uint32_t BoardAws::ConfigGetHwVersion() {
  // Makes a fresh status query without updating m_fpgaStatus or m_shellVersion. The shell version
  // is returned only when an image id came back; otherwise the result is 0, as it is after an
  // attach failure.
  const auto fpga = LockSlot(GetInstance());
  AwsFpga client;
  if (!AttachMailbox(client)) return 0;
  std::string imageId, error;
  (void)client.GetHwStatus(imageId, error);
  const uint32_t version = client.GetShellVersion();
  return imageId.empty() ? 0 : version;
}

int BoardAws::ConfigDetectAfu(int cluster) {
  const auto fpga = LockSlot(GetInstance());
  m_queryMap["boards-count"] = std::to_string(VEVA_GetBoardsCount());
  // The status is re-read only when the cache does not say loaded, so a loaded slot skips the
  // mailbox.
  if (m_fpgaStatus != AwsFpga::kLoaded) {
    std::string imageId, error;
    RefreshStatus(imageId, error);
  }
  if (m_fpgaStatus == AwsFpga::kLoaded) {
    DoConfigDetectAfu(cluster);
    // A negative cluster detects without writing base-bitstream. hw-bitstream-version then copies
    // whatever base-bitstream holds, and operator[] creates that key empty if it was never set.
    if (cluster >= 0) {
      char version[9];
      // Eight hexadecimal digits plus the terminator fill the nine-byte buffer, e.g. 0x1A2B gives
      // 00001a2b.
      std::snprintf(version, sizeof version, "%08x", ConfigGetEngineVersion(cluster));
      m_queryMap["base-bitstream"] = version;
    }
  }
  m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
  return 0;
}

void BoardAws::PartialReconfigProlog(unsigned& afuMask, unsigned& imageVersion) {
  RequireBoardFeature(Site::kAwsPrologFeature, kFeaturePartialReconfig);
  std::string imageId;
  // Makes up to kPrologAttempts status reads. A loaded, cleared or blank status ends the loop. Any
  // other status, including kNoStatus after an attach failure, prints a warning and tries again,
  // and the last attempt raises with the error text.
  for (int attempt = 1;; ++attempt) {
    std::string error;
    {
      // In reset-tool mode the empty pointer holds no lock, so the status is read unlocked.
      const auto fpga = m_resetToolMode ? std::unique_ptr<FpgaLock>() : LockSlot(GetInstance());
      RefreshStatus(imageId, error);
    }
    if (m_fpgaStatus == AwsFpga::kLoaded || m_fpgaStatus == AwsFpga::kCleared || m_fpgaStatus == AwsFpga::kBlank) {
      break;
    }
    if (attempt == kPrologAttempts) veva_fail(Site::kAwsPrologFailed, "PR prolog failed with error ", error);
    PrintLine("WARNING: PR prolog failed with error " + error);
  }
  // An empty id, as on a cleared or blank slot, reports mask 0 and version 0 without connecting.
  if (imageId.empty()) {
    afuMask = 0;
    imageVersion = 0;
    PrintLine("INFO: Loaded empty agfi");
    return;
  }
  PrintLine("INFO: AGFI currently loaded " + imageId);
  ConnectScope connection(*this);
  afuMask = 0;
  bool known = false;
  // Only rows 1 to 4 of the active table have fixed masks. Any other id, such as an image from the
  // layer's catalogue, takes its mask from Vintrak's capabilities for cluster 0 and stream 1.
  for (int row = 1; row <= 4 && !known; ++row) {
    if (imageId == Table()[row].id) {
      afuMask = kRowAfuMasks[row];
      known = true;
    }
  }
  if (!known) afuMask = Vintrak().GetClusterCapabilities(0, true) | Vintrak().GetStreamCapabilities(1);
  imageVersion = StatusReadClusterReg(m_archVersion > kLastClassicArchitecture ? kEngineVersionReg : kClassicVersionReg);
  // The memory digest read here is kept as the reference value.
  m_referenceDigest = PciBarRead(kRegMemoryDigest);
}

void BoardAws::PartialReconfigCrcError(unsigned) {
  RequireBoardFeature(Site::kAwsCrcFeature, kFeaturePartialReconfig);
  veva_fail(Site::kAwsCrcApi, "API not supported");
}

int BoardAws::PartialReconfigLoadImage(int image, unsigned prFlags, std::string& error) {
  // The FPGA lock is taken before the feature check and held for the whole load, including the
  // string overload's retries.
  const auto fpga = LockSlot(GetInstance());
  RequireBoardFeature(Site::kAwsLoadImageFeature, kFeaturePartialReconfig);
  std::string name;
  std::string imageId;
  // Image 0 is blank, 11 to 14 come from the layer's catalogue (a null location counts as
  // unsupported) and 1 to 6 come from the active table. Any other number, and any row with an
  // empty id such as Diag, returns -1 before anything is touched.
  if (image == 0) {
    name = kBlank;
    imageId = kBlank;
  } else if (image >= 11 && image <= 14) {
    name = VEVA_GetImageName(image);
    const char* location = VEVA_GetImageLocation(image);
    imageId = location != nullptr ? location : "";
  } else if (image >= 1 && image <= 6) {
    name = Table()[image].name;
    imageId = Table()[image].id;
  }
  if (imageId.empty()) {
    error = gen_string_("Image ", VEVA_GetImageName(image), " (ID ", image, ") not supported");
    return -1;
  }
  SignalMask signals;
  PrintImageLoadBanner(name, imageId);
  // This board's self-refresh override returns false, so an uncorrupted reference is marked
  // corrupted before the load.
  if (!EmbeddedMemoryIsCorrupted() && !EmbeddedMemorySelfRefreshSupported()) {
    LogInfo("VEVA: mark reference corruption because AWS shell " + Hex(m_shellVersion) +
            " doesn't support self-refresh");
    EmbeddedMemoryMarkCorrupted();
  }
  const int rc = PartialReconfigLoadImage(imageId, prFlags, error);
  // kPrSkipped counts as success but keeps the AFU data; only kOk clears it.
  if (rc == AwsFpga::kOk || rc == AwsFpga::kPrSkipped) {
    if (rc == AwsFpga::kOk) ClearAfuData();
    m_currentImage = static_cast<uint32_t>(image);
    m_fpgaStatus = AwsFpga::kLoaded;
    return 0;
  }
  // Any other code, including -1 after an attach failure and -99 after the last attempt, clears
  // the AFU data and forgets the current image. The string overload's error text is then replaced;
  // GetCmdStatusString gives "invalid" for -1 and -99.
  ClearAfuData();
  if (!EmbeddedMemoryIsCorrupted()) {
    LogInfo("VEVA: mark reference corruption because of PR error");
    EmbeddedMemoryMarkCorrupted();
  }
  m_currentImage = 0;
  error = gen_string_("PR failed with status ", rc, " (", AwsFpga::GetCmdStatusString(rc), "), memory marked corrupted");
  return -1;
}

void BoardAws::WaitWhileBusy(AwsFpga& client, const std::string& imageId) {
  for (int i = 0;; ++i) {
    std::string loaded, error;
    // Returns as soon as a query is not busy, including a failed query that gives kNoStatus, or on
    // query index kLastBusyQuery: at most 300 queries with 299 one-second pauses.
    if (client.GetHwStatus(loaded, error) != AwsFpga::kBusy || i == kLastBusyQuery) return;
    const std::string line = gen_string_("Downloading HW bitstream ", imageId, ", board ", GetInstance(),
                                         ": waiting for non-busy FPGA (", i, " = ",
                                         AwsFpga::GetHwStatusString(AwsFpga::kBusy), ")");
    PrintLine(line);
    LogInfo(line);
    LayerSleepMs(kBusyPauseMs);
  }
}

int BoardAws::PartialReconfigLoadImage(const std::string& imageId, unsigned prFlags, std::string& error) {
  RequireBoardFeature(Site::kAwsLoadIdFeature, kFeaturePartialReconfig);
  AwsFpga client;
  if (!AttachMailbox(client)) {
    error = "Unable to connect to FPGA";
    return -1;
  }
  std::string how;
  uint32_t loadFlags = 0;
  // Reload takes priority over retention. Retention alone uses kLoadRetention only when
  // self-refresh is supported, and this board's override never reports it, so the load flags stay
  // 0.
  if ((prFlags & kPrReload) != 0) {
    how = "use shell reload";
    if ((prFlags & kPrRetention) != 0) how += ", ignore retention";
    loadFlags = kLoadShellReload;
  } else if ((prFlags & kPrRetention) != 0) {
    if (EmbeddedMemorySelfRefreshSupported()) {
      how = "use retention";
      loadFlags = kLoadRetention;
    } else {
      how = "ignore retention (not supported on shell 0x" + Hex(m_shellVersion) + ")";
    }
  } else {
    how = "use default";
  }
  LogInfo(gen_string_("AWS PR board ", GetInstance(), ", prflags=", VEVA_PrFlagsToString(prFlags), ": ", how));
  const std::string what = gen_string_("Downloading HW bitstream ", imageId, ", board ", GetInstance());
  for (int attempt = 1;; ++attempt) {
    std::string local;
    // The blank keyword clears the slot; any other id is loaded with loadFlags. Each failure is
    // logged and printed, then the slot is awaited out of busy before the next attempt, and the
    // kLoadAttempts-th failure returns -99.
    const int rc = imageId == kBlank ? client.Clear(local) : client.PartialReconfig(imageId, local, loadFlags);
    if (rc == AwsFpga::kOk || rc == AwsFpga::kPrSkipped) {
      LogInfo(what + ": OK (" + AwsFpga::GetCmdStatusString(rc) + ")");
      client.Detach();
      std::cout << "\nAGFI: Downloaded HW bitstream " << imageId << std::endl;
      // After success the hardware is re-enabled and the architecture detected again.
      // base-bitstream comes from the cached shell version, which this function does not refresh.
      ConfigEnableHardware();
      DetectVardexArch2AfterPR();
      m_queryMap["base-bitstream"] = Hex(m_shellVersion);
      m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
      return 0;
    }
    local = gen_string_("FPGA error board ", GetInstance(), ", ", rc, " (", AwsFpga::GetCmdStatusString(rc), "): ", local);
    LogInfo(what + ": " + local);
    PrintLine(local);
    if (attempt == kLoadAttempts) {
      client.Detach();
      local = what + ": " + "PR attempt failed too many times, giving up";
      LogInfo(local);
      error = local;
      return -99;
    }
    WaitWhileBusy(client, imageId);
  }
}

// ================================================================= family

Board* MakeAwsCloudBoard(int boardIndex, int flags, void* id) { return new BoardAws(boardIndex, flags, id); }

// Registers the factory for kBoardAws and returns the factory registered for that type before.
BoardFactory RegisterAwsBoardFamily() { return RegisterBoardFamily(kBoardAws, &MakeAwsCloudBoard); }

}  // namespace veva
