/*
 * Drives a card through the runtime_device calls. The constructor probes for a device and opens
 * device 0. It then reads the loaded image's id from an external query tool, opens a shared
 * context on that image, and fills the query map with the board's identity and features. BAR
 * accesses take the board lock and become one or two 32-bit register calls. Indirect accesses
 * write an address to the indirect control register and poll it until it reports done, error or
 * timeout. Image loading reads a file into memory, closes the context, loads the image through the
 * runtime with retries, and reopens the context on the new image.
 */
#include "veva/xrt/veva_xrt_board.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "infra/debug/process_utils.h"
#include "infra/util/sys_logger.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/axi/veva_card_memory.h"
#include "veva/axi/veva_osprelaxi_board.h"
#include "veva/connection/packet_settings.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_memory.h"
#include "veva/connection/veva_packet.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_image_check.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"
#include "veva/dma/dma_pool.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/xrt/internal/xrt_board_steps.h"

namespace veva {

using namespace xrt_board;

// Packs the cluster above the low 4 bits and the engine into them; for example, cluster 2 and
// engine 5 give 0x25. Both must be below 16.
uint32_t MAKE_ENGINEID(uint32_t c, uint32_t e) {
  VEVA_CHECK(Site::kXrtClusterId, c < MAX_CLUSTERS_PER_BOARD, "Cluster ID ", c, " too large");
  VEVA_CHECK(Site::kXrtEngineId, e < MAX_ENGINES_PER_BOARD, "Engine ID ", e, " too large");
  return c << 4 | e;
}

// ============================================================ device and identity

BoardXrt::BoardXrt(int instance, int flags, void*)
    : Board(MakeId(kBoardType, static_cast<uint32_t>(instance)), kFeatures, &m_vintrakDriver, flags),
      m_vintrakDriver(this, (flags & 0x2) != 0) {
  m_resetCall = (flags & kInitFlagResetCall) != 0;
  // Construction fails when the probe reports no devices. Device 0 is then opened whatever the
  // instance number.
  const unsigned numDevices = runtime_device::Probe();
  VEVA_CHECK(Site::kXrtNoDevice, numDevices > 0, "");
  uuid_clear(m_xclbinId);
  OpenDevice();
  (void)OpenContext();
  const uint32_t t = GetType();
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  m_queryMap["board-name"] = GetTypeName();
  m_queryMap["hw-ip"] = "21";
  m_queryMap["ip"] = m_queryMap["hw-ip"];
  m_queryMap["hw-retention-support"] = "false";
  m_queryMap["dna-bitstream"] = getHardwareDnaMapperVersion(t);
  m_queryMap["rna-bitstream"] = getHardwareRnaMapperVersion(t);
  m_queryMap["vc-bitstream"] = getHardwareHmmVersion(t);
  m_queryMap["yib-bitstream"] = getHardwareZipVersion(t);
  m_queryMap["diag-bitstream"] = getHardwareDiagVersion(t);
  m_queryMap["dkpz-bitstream"] = getHardwareKpzVersion(t);
  m_queryMap["board-index"] = std::to_string(GetInstance());
  m_queryMap["hw-blank-support"] = "false";
  m_queryMap["hw-memory-support"] = flag(HasFeatureEmbeddedMemory());
  m_queryMap["hw-pr-support"] = flag(HasFeaturePartialReconfig());
  m_queryMap["hw-eeprom-support"] = flag(HasFeatureEEProm());
  m_queryMap["hw-sensor-support"] = flag(HasFeatureSensor());
  m_queryMap["hw-flash-support"] = flag(HasFeatureFlash());
  m_queryMap["boards-count"] = std::to_string(VEVA_GetBoardsCount());
  m_queryMap["base-bitstream"] = "00000000";
  m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
}

BoardXrt::~BoardXrt() {
  // The context is closed before the device, while its handle is still open.
  CloseContext();
  CloseDevice();
  m_engineStreams.clear();
}

void BoardXrt::OpenDevice() {
  m_xclDeviceHandle = runtime_device::Open(0);
  if (m_xclDeviceHandle == nullptr) veva_fail(Site::kXrtOpenDevice, "Unable to open device");
}

void BoardXrt::CloseDevice() {
  if (m_xclDeviceHandle == nullptr) return;
  runtime_device::Close(m_xclDeviceHandle);
  m_xclDeviceHandle = nullptr;
}

// uuid_is_null returns 0 for a non-null id, so this is true only after an id has been parsed.
bool BoardXrt::HasContextImage() const { return uuid_is_null(m_xclbinId) == 0; }

int BoardXrt::OpenContext() {
  // The id is read again at every open, so the context follows whatever image the tool reports
  // now. A null id opens nothing and returns 0.
  GetLoadedXclbinId(m_xclbinId);
  if (!HasContextImage()) return 0;
  const int rc = runtime_device::OpenContext(m_xclDeviceHandle, m_xclbinId, kIpIndex, true);
  if (rc != 0) LogInfo("Warning: xclOpenContext " + std::to_string(rc));
  return rc;
}

void BoardXrt::CloseContext() {
  if (!HasContextImage()) return;
  const int rc = runtime_device::CloseContext(m_xclDeviceHandle, m_xclbinId, kIpIndex);
  if (rc != 0) LogInfo("Warning: xclCloseContext " + std::to_string(rc));
  // The id is cleared even after a failed close, so a second call does nothing.
  uuid_clear(m_xclbinId);
}

void BoardXrt::GetLoadedXclbinId(runtime_device::ImageId id) {
  char text[kIdChars + 1] = {};
  // No shell: the tool's path comes from the platform, its argument is fixed.
  FILE* cmdFile = vforkArgvToFile({PlatformPaths::Instance().XrtQueryTool(), "query"});
  if (cmdFile == nullptr) {
    // errno is captured before any other call can change it.
    const int e = errno;
    veva_check_failed_(Site::kXrtCmdFile, "cmdFile", "Failed to execute command: ", std::strerror(e),
                       " errno=", e);
  }
  ReadXclbinIdFromQuery(cmdFile, text);
  if (std::fclose(cmdFile) != 0) LogInfo("Warning: Failed to close xbutil query file");
  // An empty or malformed id is replaced by the null id, which HasContextImage treats as no image.
  if (uuid_parse(text, id) != 0) {
    LogInfo("Warning: Unable to parse UUID");
    uuid_clear(id);
  }
}

void BoardXrt::ReadXclbinIdFromQuery(FILE* file, char text[37]) {
  char chunk[kChunkBytes];
  bool atLineStart = true;
  // Reads in 128-byte chunks and tests for the header only at a line start. A chunk that did not
  // end in a newline continues the same line, so text in the middle of a long line never matches.
  while (std::fgets(chunk, sizeof chunk, file) != nullptr) {
    if (atLineStart && std::strncmp(chunk, "Xclbin UUID", kHeaderLength) == 0) break;
    const size_t n = std::strlen(chunk);
    atLineStart = n == 0 || chunk[n - 1] == '\n';
  }
  std::memset(text, 0, kIdChars + 1);
  // The id is the first 36 characters of the line after the header, assuming the header line fits
  // in one chunk. If the header never appears, this read hits end of file and the text stays
  // empty, so uuid_parse rejects it.
  if (std::fgets(text, kIdChars + 1, file) == nullptr) text[0] = '\0';
}

int BoardXrt::GetSerialNumber(std::string& serial) {
  // Serial, product number and revision are built from the instance; for example, instance 2 gives
  // XRT-SN2. Each returns true, that is 1.
  serial = "XRT-SN" + std::to_string(GetInstance());
  return true;
}

int BoardXrt::SetSerialNumber(const std::string&) { veva_fail(Site::kXrtSetSerial, "Not Implemented"); }

int BoardXrt::GetProductNumber(std::string& text) {
  text = "XRT-PN" + std::to_string(GetInstance());
  return true;
}

int BoardXrt::GetProductRev(std::string& text) {
  text = "XRT-PR" + std::to_string(GetInstance());
  return true;
}

int BoardXrt::GetChipId(std::string& text) {
  std::ostringstream os;
  // High DNA register first, then low, each as 8 upper-case hex digits, for 16 characters in all.
  os << std::uppercase << std::hex << std::setfill('0') << std::setw(8) << PciBarRead(kRegDnaHigh) << std::setw(8)
     << PciBarRead(kRegDnaLow);
  text = os.str();
  return true;
}

uint32_t BoardXrt::ConfigGetHwVersion() {
  // Returns 0 when there is no image or the device info read fails. Otherwise HAL major fills the
  // top 16 bits and minor the low 16; for example, 2.12 gives 0x2000C.
  if (!HasContextImage()) return 0;
  runtime_device::DeviceInfo info;
  if (runtime_device::GetDeviceInfo(m_xclDeviceHandle, info) != 0) return 0;
  return static_cast<uint32_t>(info.halMajor) << 16 | info.halMinor;
}

int BoardXrt::GetFpgaTempInCelcius() {
  runtime_device::DeviceInfo info;
  // A failed read gives 0 degrees rather than an error.
  if (runtime_device::GetDeviceInfo(m_xclDeviceHandle, info) != 0) return 0;
  return static_cast<int>(info.onChipTemp);
}

void BoardXrt::RequireBoardFeature(Site site, Feature feature) const {
  if ((m_features & feature) == 0) veva_fail(site, "Board doesn't support feature '", FeatureName(feature), "'");
}

namespace {
// Only sensor 0 exists; any other number fails.
void CheckSensor(int sensor) {
  if (sensor != 0) veva_fail(Site::kXrtSensorNumber, "Sensor ", sensor, " not supported");
}
}  // namespace

void BoardXrt::SensorEnable(int sensor) {
  RequireBoardFeature(Site::kXrtSensorFeature, kFeatureSensor);
  CheckSensor(sensor);
}

void BoardXrt::SensorDisable(int sensor) {
  RequireBoardFeature(Site::kXrtSensorFeature, kFeatureSensor);
  CheckSensor(sensor);
}

int BoardXrt::SensorRead(int sensor) {
  RequireBoardFeature(Site::kXrtSensorFeature, kFeatureSensor);
  CheckSensor(sensor);
  return GetFpgaTempInCelcius();
}

void BoardXrt::SensorReadSet(int sensor, int& value, int& second, int& third) {
  RequireBoardFeature(Site::kXrtSensorFeature, kFeatureSensor);
  CheckSensor(sensor);
  value = GetFpgaTempInCelcius();
  // Only the first value carries data; the second and third are always 0.
  second = 0;
  third = 0;
}

namespace {
int Sync(runtime_device::Handle device, const Memory& memory, int direction) {
  uint64_t paddr = 0;
  const int propResp = runtime_device::GetBufferAddress(device, memory.m_bo, paddr);
  VEVA_CHECK(Site::kXrtSyncProperties, propResp == 0, "");
  // The sync offset is the memory's physical address minus the buffer object's base; for example,
  // base 0x1000 and m_pa 0x1400 give offset 0x400. A failed property lookup fails the check before
  // any sync.
  return runtime_device::SyncBuffer(device, memory.m_bo, direction, memory.m_size, memory.m_pa - paddr);
}
}  // namespace

int BoardXrt::SyncToDevice(const Memory& memory) {
  return Sync(m_xclDeviceHandle, memory, runtime_device::kSyncToDevice);
}

int BoardXrt::SyncFromDevice(const Memory& memory) {
  return Sync(m_xclDeviceHandle, memory, runtime_device::kSyncFromDevice);
}

// The pool is looked up by this board's device handle.
DmaPool* BoardXrt::GetDmaPool() const { return DmaPool::Instance(m_xclDeviceHandle); }

// ================================================================ register access

uint32_t BoardXrt::RegRead(uint32_t offset) {
  // Starts at 0, so a failed read that stores nothing returns 0. Errors are only logged.
  uint32_t value = 0;
  const int rc = runtime_device::RegRead(m_xclDeviceHandle, kIpIndex, offset, value);
  if (rc != 0) LogInfo("Warning: xclRegRead(0x" + Hex(offset) + ") returned error " + std::to_string(rc));
  return value;
}

void BoardXrt::RegWrite(uint32_t offset, uint32_t value) {
  const int rc = runtime_device::RegWrite(m_xclDeviceHandle, kIpIndex, offset, value);
  if (rc != 0) {
    LogInfo("Warning: xclRegWrite(0x" + Hex(offset) + ", 0x" + Hex(value) + ") returned error " + std::to_string(rc));
  }
}

uint32_t BoardXrt::PciBarRead(unsigned offset, unsigned) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  // Each access holds the board lock. The 64-bit forms hold it across both halves so no other
  // access falls between them.
  const auto lock = LockBoard(GetInstance());
  return RegRead(offset);
}

uint64_t BoardXrt::PciBarRead64(unsigned offset, bool, unsigned) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  // Low word at offset, high word at offset + 4.
  const uint64_t low = RegRead(offset);
  const uint64_t high = RegRead(offset + 4);
  return high << 32 | low;
}

void BoardXrt::PciBarWrite(unsigned offset, unsigned value, unsigned) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  RegWrite(offset, value);
}

void BoardXrt::PciBarWrite64(unsigned offset, uint64_t value, bool, unsigned) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  // The low half is written first, then the high half at offset + 4.
  RegWrite(offset, static_cast<uint32_t>(value));
  RegWrite(offset + 4, static_cast<uint32_t>(value >> 32));
}

void BoardXrt::PciIndirectReadControl(uint32_t address) {
  const auto lock = LockBoard(GetInstance());
  // The address is word-aligned, with bit 1 set for a read and both low bits clear for a write.
  // For example, 0x1007 becomes 0x1006 for a read and 0x1004 for a write.
  RegWrite(kRegIndirectControl, (address & ~3u) | 2u);
  IndirectRegisterPoll(address);
}

void BoardXrt::PciIndirectWriteControl(uint32_t address) {
  const auto lock = LockBoard(GetInstance());
  RegWrite(kRegIndirectControl, address & ~3u);
  IndirectRegisterPoll(address);
}

void BoardXrt::IndirectRegisterPoll(uint32_t address) {
  uint32_t status = 0;
  // Polls up to kIndirectPolls times. Bit 0 set means busy, so it pauses and retries. Once bit 0
  // clears, bit 1 clear means success and bit 1 set fails at once. Running out of polls fails with
  // a timeout.
  for (int i = 0; i < kIndirectPolls; ++i) {
    status = RegRead(kRegIndirectControl);
    if ((status & 1u) != 0) {
      LayerSleepUs(kIndirectPollPauseUs);
      continue;
    }
    if ((status & 2u) == 0) return;
    std::ostringstream os;
    os << "Access to indirect register 0x" << std::hex << std::setw(8) << std::setfill('0') << address
       << " caused an error -- control register 0x" << "f000" << " = 0x" << status;
    LogInfo(os.str());
    veva_fail(Site::kXrtIndirectError, os.str());
  }
  const std::string text =
      "Timeout during last indirect operation -- indirect control register 0xf000 = 0x" + Hex(status);
  LogInfo(text);
  veva_fail(Site::kXrtIndirectTimeout, text);
}

uint32_t BoardXrt::PciIndirectRead(unsigned address, bool) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  PciIndirectReadControl(address);
  return RegRead(kRegIndirectReadData);
}

uint64_t BoardXrt::PciIndirectRead64(unsigned address, bool) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  PciIndirectReadControl(address);
  // Each half is a separate indirect read, at address and then address + 4, low half first.
  const uint64_t low = RegRead(kRegIndirectReadData);
  PciIndirectReadControl(address + 4);
  const uint64_t high = RegRead(kRegIndirectReadData);
  return high << 32 | low;
}

void BoardXrt::PciIndirectWrite(unsigned address, unsigned value, bool) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  // The data is staged before the control write that starts the operation.
  RegWrite(kRegIndirectWriteData, value);
  PciIndirectWriteControl(address);
}

void BoardXrt::PciIndirectWrite64(unsigned address, uint64_t value, bool) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  RegWrite(kRegIndirectWriteData, static_cast<uint32_t>(value));
  // The high half's control address is the aligned address plus 4, each half polled separately;
  // for example, 0x1007 uses 0x1004 then 0x1008.
  RegWrite(kRegIndirectControl, address & ~3u);
  IndirectRegisterPoll(address);
  RegWrite(kRegIndirectWriteData, static_cast<uint32_t>(value >> 32));
  RegWrite(kRegIndirectControl, (address & ~3u) + 4);
  IndirectRegisterPoll(address + 4);
}

// Config and status register access is not offered on this board; each of these calls fails.
int BoardXrt::ConfigRead(unsigned, uint32_t&, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }
int BoardXrt::ConfigRead64(unsigned, uint64_t&, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }
int BoardXrt::ConfigWrite(unsigned, uint32_t, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }
int BoardXrt::ConfigWrite64(unsigned, uint64_t, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }
int BoardXrt::StatusRead(unsigned, uint32_t&, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }
int BoardXrt::StatusRead64(unsigned, uint64_t&, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }

// Cluster registers are read through the locked indirect path.
uint32_t BoardXrt::StatusReadClusterReg(unsigned address) { return PciIndirectRead(address, true); }

// ================================================================== image loading

void BoardXrt::PartialReconfigProlog(unsigned& afuMask, unsigned& clusterRegister) {
  RequireBoardFeature(Site::kXrtPrFeature, kFeaturePartialReconfig);
  // With no image or no device info, the version is 0 and the prolog reports an empty mask and
  // cluster register.
  if (ConfigGetHwVersion() == 0) {
    afuMask = 0;
    clusterRegister = 0;
    std::cout << "INFO: No bitstream loaded" << std::endl;
    return;
  }
  Connect();
  afuMask = GetLoadedAfuMask();
  clusterRegister = StatusReadClusterReg(0x100FF010);
  // The memory digest is read and kept in m_referenceDigest, while the connection is still open.
  m_referenceDigest = PciBarRead(kRegMemoryDigest);
  Disconnect();
}

int BoardXrt::PartialReconfigLoadImage(int image, unsigned flags, std::string& error) {
  const auto lock = LockBoard(GetInstance());
  RequireBoardFeature(Site::kXrtPrFeature, kFeaturePartialReconfig);
  // Image 0 asks to clear the FPGA, which this board refuses with -1.
  if (image == 0) {
    error = "Clearing FPGA not supported for this platform";
    return -1;
  }
  // The file is the path prefix plus .xclbin. An empty prefix means this image id has no file.
  const std::string prefix = GetBitstreamPathPrefix(image, 4);
  if (prefix.empty()) {
    error = "Image ID " + std::to_string(image) + " not supported";
    return -1;
  }
  const std::string file = prefix + ".xclbin";
  int rc = 0;
  // Makes up to kLoadAttempts whole-file loads, and m_currentImage changes only on success. After
  // the last failure, error is replaced by the file name and the last code is returned.
  for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
    rc = PartialReconfigLoadImage(file, flags, error);
    if (rc == 0) {
      m_currentImage = static_cast<uint32_t>(image);
      return 0;
    }
    LogInfo("PartialReconfig Failed (" + std::to_string(rc) + ": " + error + "), retrying (" +
            std::to_string(attempt) + ")");
  }
  error = "Error loading xclbin " + file;
  return rc;
}

int BoardXrt::PartialReconfigLoadImage(const std::string& path, unsigned, std::string& error) {
  RequireBoardFeature(Site::kXrtPrFeature, kFeaturePartialReconfig);
  // Each refusal stores its text in error, logs it and returns its own code, from -1 to -4.
  auto refuse = [&error](int rc, const std::string& text) {
    error = text;
    LogInfo(text);
    return rc;
  };
  if (m_xclDeviceHandle == nullptr) return refuse(-1, "Device is not open");
  CheckImageFile(path, Site::kXrtImageUnsafe);
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return refuse(-2, "Unable to open file: " + path);
  in.seekg(0, std::ios::end);
  // The size comes from the end position. An empty file or a failed tellg (-1) gives a size of 0
  // or less and is refused with -3.
  const auto size = static_cast<int32_t>(static_cast<int64_t>(in.tellg()));
  if (size <= 0) return refuse(-3, "Invalid file size (" + std::to_string(size) + ") for file: " + path);
  in.seekg(0, std::ios::beg);
  std::vector<char> buffer(static_cast<size_t>(size));
  in.read(buffer.data(), size);
  const std::ios::iostate state = in.rdstate();
  in.close();
  // Any state bit left after the read, including eof from a short read, refuses with -4.
  if (state != std::ios::goodbit) {
    return refuse(-4, "Read error (" + std::to_string(static_cast<int>(state)) + ") for file: " + path);
  }
  // The context on the old image is closed before loading. It is reopened, with the id read again,
  // only after a successful load.
  CloseContext();
  int rc = 0;
  {
    // Signals stay masked from the banner through the load and the setup after it.
    const SignalMask masked;
    DisplayPrBanner(path);
    // Makes up to kRuntimeLoadCalls runtime calls within each attempt, stopping at the first
    // success.
    for (int call = 0; call < kRuntimeLoadCalls; ++call) {
      rc = runtime_device::LoadImage(m_xclDeviceHandle, buffer.data(), buffer.size());
      if (rc == 0) break;
    }
    if (rc != 0) {
      const std::string text = "Partial Reconfiguration Failed: " + std::to_string(rc);
      std::cout << text << std::endl;
      LogInfo(text);
    } else {
      (void)OpenContext();
      ConfigEnableHardware();
      // The plugin is looked for where detection looks for it, so both agree.
      struct stat st {};
      // The plugin register is set only when the plugin file exists, and its value is then read
      // back and printed.
      if (::stat(PlatformPaths::Instance().XrtAzurePlugin().c_str(), &st) == 0) {
        PciBarWrite(kRegAzurePlugin, 1);
        std::printf("Register 0x%x = 0x%x\n", kRegAzurePlugin, PciBarRead(kRegAzurePlugin));
        std::fflush(stdout);
      }
      std::cout << "Partial Reconfiguration Complete" << std::endl;
      LogInfo("Partial Reconfiguration Complete");
    }
  }
  return rc;
}

void BoardXrt::DisplayPrBanner(const std::string& path) {
  // A rule of 66 '=' characters is printed above and below the message.
  const std::string rule(66, '=');
  std::cout << ("\n" + rule + "\nDownloading HW bitstream from " + path + " - do not interrupt\n" + rule + "\n");
  std::cout.flush();
}

}  // namespace veva
