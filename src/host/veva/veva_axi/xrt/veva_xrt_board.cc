/*
 * Implements the XRT board family. A BoardXrt opens runtime device 0, reads the loaded image's id
 * from the runtime query tool and opens a context on it. On that handle it then serves register
 * access, image loading, stream and engine routing, and attach. Direct registers go through
 * RegRead and RegWrite. Engine registers are reached indirectly, through a control word, data
 * registers and a busy/error poll. Detection fills m_clustersInfo, m_streamsInfo and
 * m_engineStreams, which the routing, digest and attach calls later read. Register sequences hold
 * the per-instance FPGA lock; stream and detection paths also take m_registerLock, always after
 * it.
 */
#include "veva/veva_axi/xrt/veva_xrt_board.h"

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
#include "veva/connection/packet_settings.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_memory.h"
#include "veva/connection/veva_packet.h"
#include "veva/dma/dma_pool.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/veva_afu.h"
#include "veva/veva_axi/veva_card_memory.h"
#include "veva/veva_axi/veva_connection_axi.h"
#include "veva/veva_image_check.h"
#include "veva/veva_axi/veva_osprelaxi_board.h"
#include "veva/veva_fpga_lock.h"
#include "veva/veva_signal_mask.h"
#include "veva/veva_state.h"
#include "veva/veva_time.h"
#include "veva/veva_version.h"

namespace veva {
namespace {

// IP index passed to every context, register read and register write call, so all of them address
// the same IP of the loaded image.
constexpr unsigned kIpIndex = 0;
// All-ones value written to the soft-reset register to release the hardware; ConfigReset writes 0
// there first to hold it.
constexpr uint32_t kAllReleased = 0xFFFFFFFFu;
// Route register value meaning a stream is not routed. RouteClear writes it to every stream, and
// ConfigRouteStreamsForMask warns when a route register holds anything else.
constexpr uint32_t kNotRoutedWord = 0xFFFFFFFFu;
// Length of the text "Xclbin UUID", so the strncmp matches only that prefix of a query output
// line.
constexpr int kHeaderLength = 11;
// Size of the fgets buffer used to skip query output. Longer lines arrive in several chunks, and
// ReadXclbinIdFromQuery keeps track of which chunk starts a line.
constexpr int kChunkBytes = 128;
// Length of a UUID in text form (32 hex digits and 4 hyphens). The buffers hold one more byte for
// the terminator.
constexpr int kIdChars = 36;
// AFU mask passed to FindEnginesForAfuMask to select the mapper engines for the tag,
// cluster-enable and mapper-config writes.
constexpr uint32_t kMapperEngines = 0x3;
// AFU mask that selects the SMW engines. It is also passed to GetClusterMaskForAfuList to build
// m_smwClusterMask.
constexpr uint32_t kSmwEngines = 0x80;
constexpr uint32_t kHmmEngines = 0x10;
// Reference clock that DoAttach writes for a DNA or RNA mapper attach; kOtherClockHz is written
// for any other AFU.
constexpr uint32_t kMapperClockHz = 300000000;
constexpr uint32_t kOtherClockHz = 250000000;
// The names are the check texts of the failures.
constexpr uint32_t MAX_CLUSTERS_PER_BOARD = 16;
constexpr uint32_t MAX_ENGINES_PER_BOARD = 16;

// Sends every warning and progress line of this file to the system logger; the second argument is
// always false here.
void LogInfo(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }

// Lowercase hex with no prefix or padding: 0x8110 becomes "8110". The log texts add their own
// "0x".
std::string Hex(uint64_t value) {
  std::ostringstream os;
  os << std::hex << value;
  return os.str();
}

// Takes the cross-process lock for this board instance and waits until it is granted. It is
// released when the returned pointer goes out of scope, so each caller holds it for its whole
// block. Calls nested inside a locked block take it again.
std::unique_ptr<FpgaLock> LockBoard(uint32_t instance) {
  return std::make_unique<FpgaLock>(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
}

}  // namespace

// Packs a cluster and an engine into one byte, cluster in the high nibble: cluster 2, engine 5
// gives 0x25. The checks keep both values below 16, so the inverse used throughout the file (id >>
// 4, id & 15) recovers them exactly.
uint32_t MAKE_ENGINEID(uint32_t c, uint32_t e) {
  VEVA_CHECK(Site::kXrtClusterId, c < MAX_CLUSTERS_PER_BOARD, "Cluster ID ", c, " too large");
  VEVA_CHECK(Site::kXrtEngineId, e < MAX_ENGINES_PER_BOARD, "Engine ID ", e, " too large");
  return c << 4 | e;
}

// ============================================================ device and identity

BoardXrt::BoardXrt(int instance, int flags, void*)
    : Board(MakeId(kBoardType, static_cast<uint32_t>(instance)), kFeatures, &m_vintrakDriver, flags),
      m_vintrakDriver(this, (flags & 0x2) != 0) {
  // m_resetCall decides later whether ConfigDisableAllStreams clears every enable bit and whether
  // ConfigReset performs the engine reset.
  m_resetCall = (flags & kInitFlagResetCall) != 0;
  // Construction fails at kXrtNoDevice when the runtime reports no device. OpenDevice then always
  // opens device 0, whatever the instance number.
  const unsigned numDevices = runtime_device::Probe();
  VEVA_CHECK(Site::kXrtNoDevice, numDevices > 0, "");
  // The id is cleared first so that HasContextImage is false until OpenContext has read a valid
  // id. The destructor's CloseContext then does nothing if no context was ever opened.
  uuid_clear(m_xclbinId);
  OpenDevice();
  (void)OpenContext();
  // These query entries are defaults. DetectVardexArch2 and ConfigDetectAfu later overwrite hw-ip,
  // ip, hw-retention-support, boards-count, base-bitstream and hw-bitstream-version with values
  // read from the card.
  const uint32_t t = GetType();
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  m_queryMap["board-name"] = GetTypeName();
  m_queryMap["hw-ip"] = "21";
  // "ip" repeats "hw-ip", and DetectVardexArch2 keeps the two equal when it updates them.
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
  // The context is closed before the device, because closing it needs the device handle.
  CloseContext();
  CloseDevice();
  m_engineStreams.clear();
}

void BoardXrt::OpenDevice() {
  m_xclDeviceHandle = runtime_device::Open(0);
  // A null handle fails at kXrtOpenDevice. Every later runtime call relies on m_xclDeviceHandle
  // being set; only PartialReconfigLoadImage checks it again.
  if (m_xclDeviceHandle == nullptr) veva_fail(Site::kXrtOpenDevice, "Unable to open device");
}

void BoardXrt::CloseDevice() {
  if (m_xclDeviceHandle == nullptr) return;
  runtime_device::Close(m_xclDeviceHandle);
  m_xclDeviceHandle = nullptr;
}

// uuid_is_null returns nonzero for an all-zero id. A context image therefore exists only when a
// non-zero id was read and parsed.
bool BoardXrt::HasContextImage() const { return uuid_is_null(m_xclbinId) == 0; }

// Returns 0 without opening anything when no image id could be read. A nonzero runtime result is
// only logged and returned, and the constructor and the image loader both discard it.
int BoardXrt::OpenContext() {
  GetLoadedXclbinId(m_xclbinId);
  if (!HasContextImage()) return 0;
  const int rc = runtime_device::OpenContext(m_xclDeviceHandle, m_xclbinId, kIpIndex, true);
  if (rc != 0) LogInfo("Warning: xclOpenContext " + std::to_string(rc));
  return rc;
}

void BoardXrt::CloseContext() {
  // CloseContext clears the id even when the runtime reports an error, so a second call does
  // nothing.
  if (!HasContextImage()) return;
  const int rc = runtime_device::CloseContext(m_xclDeviceHandle, m_xclbinId, kIpIndex);
  if (rc != 0) LogInfo("Warning: xclCloseContext " + std::to_string(rc));
  uuid_clear(m_xclbinId);
}

// Runs the query tool, scans its output for the UUID and parses it. Parse failure, including
// missing output, leaves an all-zero id, so HasContextImage and ConfigGetHwVersion report that no
// image is loaded.
void BoardXrt::GetLoadedXclbinId(runtime_device::ImageId id) {
  char text[kIdChars + 1] = {};
  // No shell: the tool's path comes from the platform, its argument is fixed.
  FILE* cmdFile = vforkArgvToFile({PlatformPaths::Instance().XrtQueryTool(), "query"});
  if (cmdFile == nullptr) {
    const int e = errno;
    // Failing to start the tool raises a check failure carrying the errno text, so cmdFile is
    // never null below.
    veva_check_failed_(Site::kXrtCmdFile, "cmdFile", "Failed to execute command: ", std::strerror(e),
                       " errno=", e);
  }
  ReadXclbinIdFromQuery(cmdFile, text);
  if (std::fclose(cmdFile) != 0) LogInfo("Warning: Failed to close xbutil query file");
  if (uuid_parse(text, id) != 0) {
    LogInfo("Warning: Unable to parse UUID");
    uuid_clear(id);
  }
}

// Reads chunks until one that starts a line begins with "Xclbin UUID". The next fgets then takes
// up to 36 characters, which is the UUID on the line after the header. If the header never
// appears, the second fgets hits end of file and the text stays empty.
void BoardXrt::ReadXclbinIdFromQuery(FILE* file, char text[37]) {
  char chunk[kChunkBytes];
  bool atLineStart = true;
  while (std::fgets(chunk, sizeof chunk, file) != nullptr) {
    if (atLineStart && std::strncmp(chunk, "Xclbin UUID", kHeaderLength) == 0) break;
    const size_t n = std::strlen(chunk);
    // An empty chunk or a chunk ending in a newline means the next chunk starts a new line. A
    // 300-character line arrives as chunks of 127, 127 and 46 characters, and only the first of
    // them is compared.
    atLineStart = n == 0 || chunk[n - 1] == '\n';
  }
  std::memset(text, 0, kIdChars + 1);
  if (std::fgets(text, kIdChars + 1, file) == nullptr) text[0] = '\0';
}

// The serial, product number and revision are built from the instance number and are not read from
// the card: instance 1 gives "XRT-SN1". Each getter returns true as its int result.
int BoardXrt::GetSerialNumber(std::string& serial) {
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

// Prints the high word, then the low word, each as 8 uppercase zero-padded hex digits, giving 16
// characters. Each read passes the PCI feature check and takes the board lock.
int BoardXrt::GetChipId(std::string& text) {
  std::ostringstream os;
  os << std::uppercase << std::hex << std::setfill('0') << std::setw(8) << PciBarRead(kRegDnaHigh) << std::setw(8)
     << PciBarRead(kRegDnaLow);
  text = os.str();
  return true;
}

// Packs the HAL major version into the high 16 bits and the minor version into the low 16: major
// 2, minor 5 gives 0x20005. It returns 0 when no image is loaded or the query fails, and
// PartialReconfigProlog takes 0 to mean no bitstream.
uint32_t BoardXrt::ConfigGetHwVersion() {
  if (!HasContextImage()) return 0;
  runtime_device::DeviceInfo info;
  if (runtime_device::GetDeviceInfo(m_xclDeviceHandle, info) != 0) return 0;
  return static_cast<uint32_t>(info.halMajor) << 16 | info.halMinor;
}

// Returns 0 when the device query fails, so a 0 reading does not tell a failed query from a real
// temperature.
int BoardXrt::GetFpgaTempInCelcius() {
  runtime_device::DeviceInfo info;
  if (runtime_device::GetDeviceInfo(m_xclDeviceHandle, info) != 0) return 0;
  return static_cast<int>(info.onChipTemp);
}

void BoardXrt::RequireBoardFeature(Site site, Feature feature) const {
  // m_features is the feature set fixed at construction. The failure text names the missing
  // feature.
  if ((m_features & feature) == 0) veva_fail(site, "Board doesn't support feature '", FeatureName(feature), "'");
}

namespace {
// Sensor 0 is the only one accepted; it reads the on-chip temperature.
void CheckSensor(int sensor) {
  if (sensor != 0) veva_fail(Site::kXrtSensorNumber, "Sensor ", sensor, " not supported");
}
}  // namespace

// Enable and disable do nothing on the card; they only run the feature and sensor-number checks.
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

// Only the first value carries a reading; the other two are always zeroed.
void BoardXrt::SensorReadSet(int sensor, int& value, int& second, int& third) {
  RequireBoardFeature(Site::kXrtSensorFeature, kFeatureSensor);
  CheckSensor(sensor);
  value = GetFpgaTempInCelcius();
  second = 0;
  third = 0;
}

namespace {
// Syncs only the part of the buffer object that the Memory covers. The offset is the Memory's
// device address minus the buffer's base address: a buffer at 0x1000 and m_pa 0x1400 give offset
// 0x400 with length m_size. Failing to read the buffer's address is a check failure.
int Sync(runtime_device::Handle device, const Memory& memory, int direction) {
  uint64_t paddr = 0;
  const int propResp = runtime_device::GetBufferAddress(device, memory.m_bo, paddr);
  VEVA_CHECK(Site::kXrtSyncProperties, propResp == 0, "");
  return runtime_device::SyncBuffer(device, memory.m_bo, direction, memory.m_size, memory.m_pa - paddr);
}
}  // namespace

int BoardXrt::SyncToDevice(const Memory& memory) {
  return Sync(m_xclDeviceHandle, memory, runtime_device::kSyncToDevice);
}

int BoardXrt::SyncFromDevice(const Memory& memory) {
  return Sync(m_xclDeviceHandle, memory, runtime_device::kSyncFromDevice);
}

// Returns the pool that DmaPool::Instance keeps for this device handle.
DmaPool* BoardXrt::GetDmaPool() const { return DmaPool::Instance(m_xclDeviceHandle); }

// ================================================================ register access

uint32_t BoardXrt::RegRead(uint32_t offset) {
  uint32_t value = 0;
  // A failing runtime read is logged and returns 0, so callers cannot tell it from a register that
  // really holds 0.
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

// The trailing bar argument is ignored: every BAR access goes to the same IP through RegRead and
// RegWrite.
uint32_t BoardXrt::PciBarRead(unsigned offset, unsigned) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  return RegRead(offset);
}

uint64_t BoardXrt::PciBarRead64(unsigned offset, bool, unsigned) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  // The low word is at offset and the high word at offset + 4. Both reads happen under one lock,
  // so no other locked access on this instance falls between them.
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
  // The low word is written first, then the high word at offset + 4.
  RegWrite(offset, static_cast<uint32_t>(value));
  RegWrite(offset + 4, static_cast<uint32_t>(value >> 32));
}

void BoardXrt::PciIndirectReadControl(uint32_t address) {
  const auto lock = LockBoard(GetInstance());
  // The control word is the word-aligned address with bit 1 set to request a read: address
  // 0x100FF013 gives 0x100FF012. The write variant below leaves bit 1 clear.
  RegWrite(kRegIndirectControl, (address & ~3u) | 2u);
  IndirectRegisterPoll(address);
}

void BoardXrt::PciIndirectWriteControl(uint32_t address) {
  const auto lock = LockBoard(GetInstance());
  RegWrite(kRegIndirectControl, address & ~3u);
  IndirectRegisterPoll(address);
}

// Reads the control register up to kIndirectPolls times. Bit 0 set means busy, so it sleeps and
// polls again. Otherwise bit 1 set means the access failed, which fails at kXrtIndirectError. Both
// clear means the access is done and it returns. Staying busy through every poll fails at
// kXrtIndirectTimeout.
void BoardXrt::IndirectRegisterPoll(uint32_t address) {
  uint32_t status = 0;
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
  // The control request has to complete before the data register holds the value, so the poll
  // inside PciIndirectReadControl comes before the read.
  PciIndirectReadControl(address);
  return RegRead(kRegIndirectReadData);
}

uint64_t BoardXrt::PciIndirectRead64(unsigned address, bool) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  PciIndirectReadControl(address);
  const uint64_t low = RegRead(kRegIndirectReadData);
  // The two halves are separate indirect reads at address and address + 4; the lock held here
  // keeps them together.
  PciIndirectReadControl(address + 4);
  const uint64_t high = RegRead(kRegIndirectReadData);
  return high << 32 | low;
}

void BoardXrt::PciIndirectWrite(unsigned address, unsigned value, bool) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  // The data register is loaded before the control word, because writing the control word starts
  // the transfer.
  RegWrite(kRegIndirectWriteData, value);
  PciIndirectWriteControl(address);
}

void BoardXrt::PciIndirectWrite64(unsigned address, uint64_t value, bool) {
  RequireBoardFeature(Site::kXrtPciFeature, kFeaturePci);
  const auto lock = LockBoard(GetInstance());
  // Each half needs its own data write, control write and poll. The high half goes to the aligned
  // address plus 4.
  RegWrite(kRegIndirectWriteData, static_cast<uint32_t>(value));
  RegWrite(kRegIndirectControl, address & ~3u);
  IndirectRegisterPoll(address);
  RegWrite(kRegIndirectWriteData, static_cast<uint32_t>(value >> 32));
  RegWrite(kRegIndirectControl, (address & ~3u) + 4);
  IndirectRegisterPoll(address + 4);
}

// None of the config or status register calls exists on this board family; each fails at
// kXrtNotImplemented.
int BoardXrt::ConfigRead(unsigned, uint32_t&, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }
int BoardXrt::ConfigRead64(unsigned, uint64_t&, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }
int BoardXrt::ConfigWrite(unsigned, uint32_t, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }
int BoardXrt::ConfigWrite64(unsigned, uint64_t, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }
int BoardXrt::StatusRead(unsigned, uint32_t&, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }
int BoardXrt::StatusRead64(unsigned, uint64_t&, void*) { veva_fail(Site::kXrtNotImplemented, "Not implemented"); }

// Cluster status registers are reached through the indirect path with its busy/error poll.
uint32_t BoardXrt::StatusReadClusterReg(unsigned address) { return PciIndirectRead(address, true); }

// ================================================================== image loading

void BoardXrt::PartialReconfigProlog(unsigned& afuMask, unsigned& clusterRegister) {
  // Without a loaded image it reports an empty AFU mask and cluster register and captures nothing.
  // Otherwise it records the loaded AFUs, the cluster register and the memory digest between
  // Connect and Disconnect. ConfigEnableHardware writes that digest back after a reload when
  // self-refresh is supported.
  RequireBoardFeature(Site::kXrtPrFeature, kFeaturePartialReconfig);
  if (ConfigGetHwVersion() == 0) {
    afuMask = 0;
    clusterRegister = 0;
    std::cout << "INFO: No bitstream loaded" << std::endl;
    return;
  }
  Connect();
  afuMask = GetLoadedAfuMask();
  clusterRegister = StatusReadClusterReg(0x100FF010);
  m_referenceDigest = PciBarRead(kRegMemoryDigest);
  Disconnect();
}

int BoardXrt::PartialReconfigLoadImage(int image, unsigned flags, std::string& error) {
  // The board lock is held across every retry, so no other process touches the card during the
  // reload.
  const auto lock = LockBoard(GetInstance());
  RequireBoardFeature(Site::kXrtPrFeature, kFeaturePartialReconfig);
  // Image 0 would mean clearing the FPGA, which this family refuses with -1 and a message instead
  // of failing.
  if (image == 0) {
    error = "Clearing FPGA not supported for this platform";
    return -1;
  }
  const std::string prefix = GetBitstreamPathPrefix(image, 4);
  if (prefix.empty()) {
    error = "Image ID " + std::to_string(image) + " not supported";
    return -1;
  }
  const std::string file = prefix + ".xclbin";
  int rc = 0;
  // Up to kLoadAttempts file loads, each of which itself tries the runtime load up to
  // kRuntimeLoadCalls times. m_currentImage changes only on success; RoutingPlan later picks its
  // plan from it.
  for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
    rc = PartialReconfigLoadImage(file, flags, error);
    if (rc == 0) {
      m_currentImage = static_cast<uint32_t>(image);
      return 0;
    }
    LogInfo("PartialReconfig Failed (" + std::to_string(rc) + ": " + error + "), retrying (" +
            std::to_string(attempt) + ")");
  }
  // After the last failure the detailed error is replaced by this generic one, and the last return
  // code is returned.
  error = "Error loading xclbin " + file;
  return rc;
}

int BoardXrt::PartialReconfigLoadImage(const std::string& path, unsigned, std::string& error) {
  RequireBoardFeature(Site::kXrtPrFeature, kFeaturePartialReconfig);
  // Every refusal stores the text in error, logs it and returns its code: -1 device not open, -2
  // open failed, -3 size not positive, -4 read failed.
  auto refuse = [&error](int rc, const std::string& text) {
    error = text;
    LogInfo(text);
    return rc;
  };
  if (m_xclDeviceHandle == nullptr) return refuse(-1, "Device is not open");
  // An unsafe file or folder raises a failure at kXrtImageUnsafe instead of returning a code, and
  // it does so before the file is opened.
  CheckImageFile(path, Site::kXrtImageUnsafe);
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return refuse(-2, "Unable to open file: " + path);
  in.seekg(0, std::ios::end);
  // The size is narrowed to 32 bits, and only a positive result goes on to the read.
  const auto size = static_cast<int32_t>(static_cast<int64_t>(in.tellg()));
  if (size <= 0) return refuse(-3, "Invalid file size (" + std::to_string(size) + ") for file: " + path);
  in.seekg(0, std::ios::beg);
  std::vector<char> buffer(static_cast<size_t>(size));
  in.read(buffer.data(), size);
  const std::ios::iostate state = in.rdstate();
  in.close();
  // Any state bit after the read, end of file included, counts as a read error. The state number
  // goes into the message.
  if (state != std::ios::goodbit) {
    return refuse(-4, "Read error (" + std::to_string(static_cast<int>(state)) + ") for file: " + path);
  }
  // The context belongs to the image being replaced, so it is closed before the load. After a
  // successful load OpenContext reads the new image's id. After a failed load the board is left
  // with no context.
  CloseContext();
  int rc = 0;
  {
    // Signals stay masked for the whole download and the re-enable steps, and come back when this
    // block ends.
    const SignalMask masked;
    DisplayPrBanner(path);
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
      // Releasing the hardware also restores the memory digest captured by PartialReconfigProlog
      // when self-refresh is supported.
      ConfigEnableHardware();
      // The plugin is looked for where detection looks for it, so both agree.
      struct stat st {};
      if (::stat(PlatformPaths::Instance().XrtAzurePlugin().c_str(), &st) == 0) {
        // The register is set and read back only when the plugin file exists at the platform path.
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
  // The banner is 66 '=' characters above and below the path, flushed at once so it shows before
  // the long download starts.
  const std::string rule(66, '=');
  std::cout << ("\n" + rule + "\nDownloading HW bitstream from " + path + " - do not interrupt\n" + rule + "\n");
  std::cout.flush();
}

// ================================================================== configuration

std::vector<unsigned> BoardXrt::FindEnginesForAfuMask(uint32_t afuMask, uint32_t firstCluster) const {
  // Looking engines up reads the card; the board's own state is not changed.
  auto* self = const_cast<BoardXrt*>(this);
  // Walks the clusters from firstCluster up, and their engines in order. An engine matches when it
  // is memory-capable and the mask has the memory bit, or when its own AFU bit is in the mask.
  // Engines with an unknown type are skipped here rather than failed. The result is in
  // cluster-then-engine order.
  std::vector<unsigned> ids;
  const int n = m_vintrakDriver.GetNumClusters();
  for (int ci = static_cast<int>(firstCluster); ci < n; ++ci) {
    const auto c = static_cast<uint32_t>(ci);
    const uint32_t count = self->PciIndirectRead(EngineBase(c, 0) | kEngineCount, true);
    // A count of kAbsent or 0 means the cluster has no engines to scan.
    if (count == kAbsent || count == 0) continue;
    for (uint32_t e = 0; e != count; ++e) {
      const uint32_t id = MAKE_ENGINEID(c, e);
      const uint32_t base = EngineBase(c, e);
      const uint32_t variant = self->PciIndirectRead(base | kEngineVariant, true);
      const uint32_t type = self->PciIndirectRead(base | kEngineType, true);
      const uint32_t capability = self->PciIndirectRead(base | kEngineCapability, true);
      if (type >= static_cast<uint32_t>(AFUS_COUNT_MAX)) continue;
      const int a = BoardOsprelAxi::EngineAfu(type, variant);
      const bool byMemory = (capability & 1u) != 0 && (afuMask & (1u << kAfuMemory)) != 0;
      const bool byAfu = a >= 0 && (afuMask & (1u << a)) != 0;
      if (byMemory || byAfu) ids.push_back(id);
    }
  }
  return ids;
}

// The stream count is read from the card each time; AddressableStreams caps it.
unsigned BoardXrt::ConfigGetNumStreams() { return PciBarRead(kRegNumStreams); }

int BoardXrt::ConfigGetNumClusters() { return static_cast<int>(PciBarRead(kRegNumClusters)); }

// Packs each listed stream's s2cNumPackets into byte (stream % 4) of one word: stream 1 goes to
// bits 8-15, and so does stream 5, where its value is ORed with stream 1's. The packet size is
// written before the allocation word.
void BoardXrt::ConfigPhase1(const PacketSettings& settings) {
  uint32_t word = 0;
  for (const auto& entry : settings.Streams()) {
    const auto* s = settings.FindSettings(entry.stream, true);
    // FindSettings is called with true and its result is used at once, so every stream listed in
    // Streams() must have settings.
    word |= static_cast<uint32_t>(s->s2cNumPackets) << (8 * (static_cast<unsigned>(entry.stream) % 4));
  }
  PciBarWrite(kRegS2CPacketSize, settings.m_s2cPacketSize);
  PciBarWrite(kRegS2CAllocation, word);
}

void BoardXrt::SetS2CPacketSize(uint32_t bytes) { PciBarWrite(kRegS2CPacketSize, bytes); }

void BoardXrt::SetS2CPacketAllocation(uint32_t value) { PciBarWrite(kRegS2CAllocation, value); }

// kAllReleased releases every engine at once. The reset path depends on this after it has held the
// hardware in reset.
void BoardXrt::ConfigEnableHardware() {
  LogInfo("Enabling hardware - writing 0xFFFFFFFF to 0x8160");
  PciBarWrite(kRegSoftReset, kAllReleased);
  if (EmbeddedMemorySelfRefreshSupported()) ConfigSetReferenceDigest(m_referenceDigest);
}

void BoardXrt::ConfigEnableStream(int stream) {
  // The FPGA lock is always taken before the register lock, as detection
  // takes them; the other order deadlocks against a detecting thread.
  const auto lock = LockBoard(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  const auto s = static_cast<unsigned>(stream);
  // The register bit and m_enabledStreams are both updated, so ConfigDisableAllStreams later knows
  // which streams this board opened. Stream 2 sets bit 2 (0x4).
  const uint32_t old = PciBarRead(kRegStreamEnable);
  const uint32_t now = old | (1u << s);
  m_enabledStreams |= 1u << s;
  LogInfo("Enabling stream " + std::to_string(stream) + " - changing register 0x8110 from 0x" + Hex(old) + " to 0x" +
          Hex(now) + " (opened mask so far 0x" + Hex(m_enabledStreams) + ")");
  PciBarWrite(kRegStreamEnable, now);
  // One status byte for each of streams 0 to 3; a higher stream has none, and
  // another stream's byte must not be lost.
  if (s < 4) {
    // Clears only this stream's byte: for stream 2 the mask ~(0xFF << 16) keeps the other three
    // bytes.
    const uint32_t status = PciBarRead(kRegS2CBufferStatus) & ~(0xFFu << (8 * s));
    PciBarWrite(kRegS2CBufferStatus, status);
  }
}

// Takes the two locks in the same order as ConfigEnableStream and clears only this stream's bit,
// in the register and in m_enabledStreams.
void BoardXrt::ConfigDisableStream(int stream) {
  const auto lock = LockBoard(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  const auto s = static_cast<unsigned>(stream);
  const uint32_t old = PciBarRead(kRegStreamEnable);
  const uint32_t now = old & ~(1u << s);
  m_enabledStreams &= ~(1u << s);
  LogInfo("Disabling stream " + std::to_string(stream) + " - changing register 0x8110 from 0x" + Hex(old) +
          " to 0x" + Hex(now) + " (opened mask now 0x" + Hex(m_enabledStreams) + ")");
  PciBarWrite(kRegStreamEnable, now);
}

// Returns the mask of streams this board had opened. ConfigReset flushes those queues, or every
// queue on a reset call.
int BoardXrt::ConfigDisableAllStreams() {
  const uint32_t mask = m_enabledStreams;
  m_enabledStreams = 0;
  // A reset call clears every enable bit, including bits this board did not open. Otherwise only
  // the opened bits are cleared and the rest of the register is kept.
  if (m_resetCall) {
    LogInfo("Disabling all streams because vardex_reset detected, writing 0x0 to 0x8110");
    PciBarWrite(kRegStreamEnable, 0);
  } else {
    const uint32_t old = PciBarRead(kRegStreamEnable);
    LogInfo("Disabling streams " + Hex(mask) + ": change register 0x8110 from 0x" + Hex(old) + " to 0x" +
            Hex(old & ~mask));
    PciBarWrite(kRegStreamEnable, old & ~mask);
  }
  // The 1 ms pause comes after the enable write and before the SMW engines are switched off. That
  // switch-off happens only when detection found SMW clusters.
  LayerSleepMs(1);
  if (m_smwClusterMask != 0) WriteSmwControl(0, false);
  return static_cast<int>(mask);
}

void BoardXrt::ConfigReset(unsigned level) {
  // Nothing is done without a loaded image or below level 2.
  if (!HasContextImage() || level < 2) return;
  const auto lock = LockBoard(GetInstance());
  // Signals come back and the connect count is restored on every path,
  // a failure included.
  const SignalMask masked;
  Connect();
  // Declared after the signal mask, so Disconnect runs first, while signals are still masked.
  struct Disconnector {
    Board* board;
    ~Disconnector() { board->Disconnect(); }
  } disconnect{this};
  const uint32_t mask = static_cast<uint32_t>(ConfigDisableAllStreams());
  // When this is not a reset call, the queues are flushed but the engines are left running.
  FlushAllHwQueues(m_resetCall ? 0xFFFFFFFFu : mask, "reset");
  if (!m_resetCall) {
    LogInfo("XRT: engine reset skipped because not a vardex_reset call");
    return;
  }
  LogInfo("XRT: engine reset start");
  // Writing 0 holds the hardware in reset. The memory controllers must calibrate before
  // ConfigEnableHardware releases the engines again.
  PciBarWrite(kRegSoftReset, 0);
  LayerSleepMs(10);
  EmbeddedMemoryWaitForMemc();
  ConfigEnableHardware();
  LayerSleepMs(10);
  // Writes 1 to the indirect control register after the release, before reset is reported done.
  PciBarWrite(kRegIndirectControl, 1);
  LogInfo("XRT: engine reset done");
  LayerSleepMs(10);
}

void BoardXrt::EmbeddedMemoryWaitForMemc() {
  // Polls the status register until every controller bit in the mask is set or more than
  // kMemcWaitMs has passed, sleeping kMemcPollMs between reads. The status is tested once more
  // after the loop, so a read that completes just as time runs out still counts as success.
  const uint32_t mask = MemoryControllerMask(PciBarRead(kRegNumMemc), Site::kXrtMemcCount);
  const uint64_t start = LayerNowUs();
  uint32_t status = 0;
  uint64_t elapsedMs = 0;
  for (;;) {
    status = PciBarRead(kRegMemcStatus);
    elapsedMs = (LayerNowUs() - start) / 1000;
    if ((status & mask) == mask || elapsedMs > kMemcWaitMs) break;
    LayerSleepMs(kMemcPollMs);
  }
  if ((status & mask) == mask) {
    std::printf("INFO: MEMCs calibrated in %ums\n", static_cast<unsigned>(elapsedMs));
    std::fflush(stdout);
    return;
  }
  char text[128];
  std::snprintf(text, sizeof text, "MEMC calibration not complete after %dms with status %08x",
                static_cast<int>(elapsedMs), status);
  std::printf("WARNING: %s, giving up\n", text);
  std::printf("         FPGA hardware may be in a bad state\n");
  std::printf("         If the problem persists, please contact Orbrey support\n");
  std::fflush(stdout);
  // Engines released onto uncalibrated card memory would compute on garbage:
  // the reset fails instead of reporting success.
  veva_fail(Site::kXrtMemcTimeout, text);
}

// Flushes each stream whose bit is in the mask, limited to the detected streams and to 32 bits. A
// failing flush does not stop the others; a single failure naming the reason is raised at the end.
void BoardXrt::FlushAllHwQueues(uint32_t streamMask, const std::string& reason) {
  LogInfo("flush HW queues 0x" + Hex(streamMask));
  bool failed = false;
  for (size_t s = 0; s < m_streamsInfo.size() && s < 32; ++s) {
    if ((streamMask & (1u << s)) == 0) continue;
    if (!ConnectionAxi::FlushDescriptorQueue(nullptr, this, static_cast<int>(s))) failed = true;
  }
  if (failed) veva_fail(Site::kXrtFlushFailed, "Flush all HW queues (", reason, ") failed");
}

// The digest is kept in m_referenceDigest as well as written, so ConfigEnableHardware can write it
// again after a reset or reload.
void BoardXrt::ConfigSetReferenceDigest(unsigned digest) {
  m_referenceDigest = digest;
  PciBarWrite(kRegMemoryDigest, digest);
}

// Each stream owns a block of kQueueStride bytes from kQueueBase; the route word sits at
// kQueueRoute inside that block.
uint32_t BoardXrt::StreamRoute(unsigned stream) { return PciBarRead(kQueueBase + kQueueStride * stream + kQueueRoute); }

// Finds the engine that the memory connection's stream is routed to and reads its CRC32C register.
// It returns 0 when there is no memory connection or its stream is beyond the detected streams.
uint32_t BoardXrt::ConfigGetCrc32cDigest() {
  if (m_memConn == nullptr) return 0;
  const auto s = static_cast<unsigned>(m_memConn->StreamId());
  if (s >= m_streamsInfo.size()) return 0;
  unsigned cluster = 0, engine = 0;
  (void)SPLIT_ENGINEID(StreamRoute(s), cluster, engine);
  return PciIndirectRead(EngineBase(cluster, engine) | kEngineCrc32c, true);
}

// Same lookup as ConfigGetCrc32cDigest, then writes the digest to that engine. It does nothing in
// the same two cases.
void BoardXrt::ConfigSetCrc32cDigest(unsigned digest) {
  if (m_memConn == nullptr) return;
  const auto s = static_cast<unsigned>(m_memConn->StreamId());
  if (s >= m_streamsInfo.size()) return;
  unsigned cluster = 0, engine = 0;
  (void)SPLIT_ENGINEID(StreamRoute(s), cluster, engine);
  PciIndirectWrite(EngineBase(cluster, engine) | kEngineCrc32c, digest, true);
}

// Ids are the packed values from MAKE_ENGINEID, so id >> 4 is the cluster and id & 15 the engine.
void BoardXrt::WriteEngines(const std::vector<unsigned>& engines, uint32_t offset, uint32_t value) {
  for (unsigned id : engines) PciIndirectWrite(EngineBase(id >> 4, id & 15) | offset, value, true);
}

void BoardXrt::WriteSmwControl(uint32_t on, bool) {
  // Every SMW engine gets 1 for any nonzero argument and 0 otherwise. DoAttach passes
  // m_smwClusterMask only as an on/off value.
  WriteEngines(FindEnginesForAfuMask(kSmwEngines, 0), kEngineControl, on != 0 ? 1 : 0);
}

void BoardXrt::WriteSmwAutoFlushControl(uint32_t period) {
  // A period of 0 writes 0 to the config register. Any other period is converted by
  // BoardOsprelAxi::AutoFlushValue.
  WriteEngines(FindEnginesForAfuMask(kSmwEngines, 0), kEngineConfig,
               period == 0 ? 0 : BoardOsprelAxi::AutoFlushValue(period));
}

void BoardXrt::SmwControlOff() {
  // Same lock order as the stream calls: FPGA lock first, then m_registerLock.
  const auto lock = LockBoard(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  WriteSmwAutoFlushControl(0);
  WriteSmwControl(0, false);
}

// For period 0 only the config register is cleared and the parameter register is left as it was.
// Otherwise both are written for each HMM engine.
void BoardXrt::WriteHmmAutoFlushControl(uint32_t period, uint32_t parameter) {
  for (unsigned id : FindEnginesForAfuMask(kHmmEngines, 0)) {
    const uint32_t base = EngineBase(id >> 4, id & 15);
    if (period == 0) {
      PciIndirectWrite(base | kEngineConfig, 0, true);
      continue;
    }
    PciIndirectWrite(base | kEngineConfig, BoardOsprelAxi::AutoFlushValue(period), true);
    PciIndirectWrite(base | kEngineHmmParameter, parameter, true);
  }
}

// Bit 0x8 switches the SMW engines off and bit 0x10 stops HMM auto-flush. Other bits do nothing
// here.
void BoardXrt::Signal(unsigned bits, void*) {
  if ((bits & 0x8u) != 0) SmwControlOff();
  if ((bits & 0x10u) != 0) WriteHmmAutoFlushControl(0, 0);
}

void BoardXrt::ConfigEnableEnTags(bool on) {
  uint32_t tag = 0;
  for (unsigned id : FindEnginesForAfuMask(kMapperEngines, 0)) {
    // With on set, the mapper engines get tags 1, 2, 3 and so on in cluster-then-engine order;
    // otherwise every tag is 0.
    PciIndirectWrite(EngineBase(id >> 4, id & 15) | kEngineTagId, on ? ++tag : 0, true);
  }
}

void BoardXrt::ConfigEnableClusters(int count) {
  // Counts outside 0-31 are clamped rather than shifted past the word.
  const uint32_t value = count <= 0 ? 0 : count >= 32 ? 0xFFFFFFFFu : (1u << static_cast<unsigned>(count)) - 1u;
  WriteEngines(FindEnginesForAfuMask(kMapperEngines, 0), kEngineControl, value);
}

void BoardXrt::ConfigPreserveMapAlignOrder(bool on) {
  // m_mapperConfig collects the option bits, and the whole word is written to every mapper engine,
  // so each call also writes the bits set by the other option.
  if (on) m_mapperConfig |= 1u;
  WriteEngines(FindEnginesForAfuMask(kMapperEngines, 0), kEngineConfig, m_mapperConfig);
}

void BoardXrt::ConfigUseNewInputVBAMFormat(bool on) {
  if (on) m_mapperConfig |= 0x10000u;
  WriteEngines(FindEnginesForAfuMask(kMapperEngines, 0), kEngineConfig, m_mapperConfig);
}

// Does nothing on boards before generation 2. The value goes to register 0x100FF020 of the cluster
// the stream is routed to, with the cluster placed in bits 24-27.
void BoardXrt::ConfigSimpleLoopback(unsigned stream, unsigned value) {
  if (!IsVardexArch2()) return;
  if (stream >= m_streamsInfo.size()) {
    veva_fail(Site::kXrtLoopbackStream, "Invalid stream ", stream, " (max is ", m_streamsInfo.size(), ")");
  }
  unsigned cluster = 0, engine = 0;
  (void)SPLIT_ENGINEID(StreamRoute(stream), cluster, engine);
  PciIndirectWrite(0x100FF020u | (cluster << 24 & 0x0F000000u), value, true);
}

// Sends the whole file to every stream serving the DNA or RNA mapper, chosen by rna. For each
// stream it attaches a config connection, sends packets of at most the card's S2C packet size and
// waits for each to drain before the next, then detaches. A 10000-byte file with 4096-byte packets
// goes out as 4096, 4096 and 1808 bytes.
void BoardXrt::ConfigSendConfig(const std::string& path, int, bool rna) {
  std::cout << path << std::endl;
  std::ifstream file(path, std::ios::binary);
  file.seekg(0, std::ios::end);
  // A file that cannot be opened has no size: its first read fails below,
  // after the first attach, instead of passing as an empty configuration.
  const uint64_t size = file ? static_cast<uint32_t>(file.tellg()) : UINT64_MAX;
  // Nor is an empty file a configuration: the mappers would keep what they had.
  if (size == 0) veva_fail(Site::kXrtSendConfigEmpty, "Mapper configuration file ", path, " is empty");
  const uint32_t maxPacketSize = PciBarRead(kRegS2CPacketSize);
  VEVA_CHECK(Site::kXrtSendConfigPacket, maxPacketSize > 0, "");
  const rxtx_config_t config = BoardOsprelAxi::MapperConfigUploadBuffers(maxPacketSize);
  std::vector<int> vstreams;
  (void)ConfigGetStreamsForAfu(rna ? kAfuRnaMapper : kAfuDnaMapper, vstreams);
  if (vstreams.empty()) veva_fail(Site::kXrtSendConfigNoStream, "No mapper stream found");
  for (const int v : vstreams) {
    file.clear();
    // The stream state and position are reset so that each stream receives the file from its first
    // byte.
    file.seekg(0, std::ios::beg);
    Connection* mconn = Board::Attach(rna ? kAfuRnaConfig : kAfuDnaConfig, v, config, false);
    VEVA_CHECK(Site::kXrtSendConfigAttach, mconn, "");
    // The connection goes back on every path; a failed transfer raises its
    // own failure, not the detach's.
    try {
      const int got = mconn->GetVstreamId();
      if (got != v) veva_fail(Site::kXrtSendConfigVstream, "Inconsistent vstream values ", got, " and ", v);
      packet_t packet;
      packet.buf = buffer_t::INVALID;
      packet.ptr = nullptr;
      packet.size = 0;
      // Each stream gets one job id taken once, in bits 16 and up, with the low bits 0x5. The
      // flags are written again before every packet because the send call's handling of the packet
      // is not relied on.
      packet.flags = static_cast<uint32_t>(mconn->NextHwJobId()) << 16 | 0x5u;
      const uint32_t flags = packet.flags;
      uint64_t sent = 0;
      while (sent < size) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(maxPacketSize, size - sent));
        (void)mconn->GetSendBuffer(packet);
        std::streamsize read = 0;
        if (packet.ptr != nullptr) {
          // The read may return fewer bytes than maxPacketSize on the last chunk. packet.size is
          // set from the planned chunk length, not from the read count.
          file.read(reinterpret_cast<char*>(packet.ptr), maxPacketSize);
          read = file.gcount();
        }
        if (read <= 0) {
          veva_check_failed_(Site::kXrtSendConfigRead, "cfgFile.gcount() > 0", "Read from ", path, " failed");
        }
        packet.size = chunk;
        packet.flags = flags;
        if (!mconn->SendBuffer(packet)) veva_fail(Site::kXrtSendConfigSend, "Failed to send mapper config");
        WaitForSendDrained(*mconn);
        sent += chunk;
      }
    } catch (...) {
      BoardOsprelAxi::DetachAfterFailure(mconn);
      throw;
    }
    Board::Detach(mconn);
  }
}

// Done when the queue is empty and no buffers are in use. Generation-2 boards compare the hardware
// queue counters, older boards the software ones. The kSendDrainPolls-th poll that is still busy
// fails without sleeping again.
void BoardXrt::WaitForSendDrained(Connection& conn) {
  for (int poll = 1;; ++poll) {
    Connection::status_t st;
    conn.GetSendStatus(st);
    const bool queueEmpty = IsVardexArch2() ? st.hwQueueSize == st.hwQueueFree : st.queueSize == st.queueFree;
    if (queueEmpty && st.buffersUsed == 0) return;
    if (poll == kSendDrainPolls) {
      veva_fail(Site::kXrtSendConfigTimeout, "Timeout waiting for memory write to complete");
    }
    LayerSleepMs(kSendDrainPollMs);
  }
}

// Each stream's queue block is 0x100 bytes, starting at stream 32: stream 0 gives 0x2000 and
// stream 1 gives 0x2100.
uint64_t BoardXrt::PciBarGetHwQueueBase(unsigned stream) { return static_cast<uint64_t>(stream + 32) << 8; }

std::vector<VardexRegister>* BoardXrt::ConfigGetRegistersList() const { return VEVA_GetRegistersList(); }

VardexRegister* BoardXrt::ConfigGetRegister(const std::string& name) const {
  return m_vintrakDriver.GetRegister(name.c_str());
}

// ============================================================ detection and routing

void BoardXrt::SetStreamRoute(unsigned stream, uint32_t engineId) {
  PciBarWrite(kQueueBase + kQueueStride * stream + kQueueRoute, engineId);
}

// Reads the three registers that classify an engine: variant and type give its AFU, and capability
// bit 0 marks memory support and bit 1 marks routability.
BoardXrt::EngineRegs BoardXrt::ReadEngine(uint32_t cluster, uint32_t engine) {
  const uint32_t base = EngineBase(cluster, engine);
  EngineRegs r{};
  r.variant = PciIndirectRead(base | kEngineVariant, true);
  r.type = PciIndirectRead(base | kEngineType, true);
  r.capability = PciIndirectRead(base | kEngineCapability, true);
  return r;
}

void BoardXrt::CheckEngineType(uint32_t type) {
  // The name is the check text of the failure.
  constexpr uint32_t AFUS_COUNT_MAX = static_cast<uint32_t>(veva::AFUS_COUNT_MAX);
  VEVA_CHECK(Site::kXrtEngineType, type < AFUS_COUNT_MAX, "Engine type ", type, " not supported");
}

// Already-routed engines are rejected before any register is read, so r is filled only when this
// continues. An unknown type fails the check instead of being skipped.
bool BoardXrt::FreeRoutableEngine(uint32_t id, EngineRegs& r) {
  if (m_engineStreams.count(id) != 0) return false;
  r = ReadEngine(id >> 4, id & 15);
  CheckEngineType(r.type);
  return (r.capability & 2u) != 0;
}

uint32_t BoardXrt::ClusterEngineCount(uint32_t cluster) {
  return PciIndirectRead(EngineBase(cluster, 0) | kEngineCount, true);
}

// Fills the stream's descriptor and the reverse map from engine id to stream. FreeRoutableEngine
// and RouteClearOneStream depend on that map.
void BoardXrt::RouteEntry(unsigned stream, uint32_t cluster, uint32_t engine, uint32_t afuMask) {
  IpDriver::stream_desc_t& entry = m_streamsInfo[stream];
  entry.afumask = afuMask;
  entry.regaddr = EngineBase(cluster, engine) | kEngineType;
  entry.cluster = static_cast<uint16_t>(cluster);
  entry.engine = static_cast<uint16_t>(engine);
  entry.index = stream;
  m_engineStreams[MAKE_ENGINEID(cluster, engine)] = stream;
}

namespace {
// An unrouted descriptor has an AFU mask of 0. RouteOneStream looks for a free stream by that 0.
IpDriver::stream_desc_t Unrouted() {
  IpDriver::stream_desc_t d{};
  d.cluster = IpDriver::kNotRouted;
  d.engine = IpDriver::kNotRouted;
  d.index = 0xFFFFFFFFu;
  return d;
}
}  // namespace

// The generation comes from the hardware version text. The probe reports whether the first engine
// window's count register reads kAbsent, and a badly formatted version text fails at
// kXrtVersionFormat.
void BoardXrt::DetectVardexArch2() {
  m_archVersion = BoardOsprelAxi::GenerationFromVersionText(getHardwareVersion(GetType()), [this] {
    return PciIndirectRead(kEngineWindow | kEngineCount, true) == kAbsent;
  }, Site::kXrtVersionFormat);
  m_queryMap["hw-ip"] = std::to_string(m_archVersion);
  m_queryMap["ip"] = m_queryMap["hw-ip"];
  m_queryMap["hw-retention-support"] = EmbeddedMemorySelfRefreshSupported() ? "true" : "false";
}

int BoardXrt::ConfigDetectAfu(int afu) {
  const auto lock = LockBoard(GetInstance());
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  // Detection rewrites the stream and engine tables, so it is refused while any AFU is attached.
  VEVA_CHECK(Site::kXrtAfuInUse, m_afuInUse == 0, "AFU detection requested while AFU in use");
  m_queryMap["boards-count"] = std::to_string(VEVA_GetBoardsCount());
  DetectVardexArch2();
  m_afuMask = 0;
  Connect();
  const int n = m_vintrakDriver.GetNumClusters();
  if (n > 0) {
    // The cluster table is rebuilt only when the driver reports clusters; with none, the old table
    // stays.
    m_clustersInfo.assign(static_cast<size_t>(n), IpDriver::cluster_desc_t{});
    for (uint32_t c = 0; c < static_cast<uint32_t>(n); ++c) {
      IpDriver::cluster_desc_t& desc = m_clustersInfo[c];
      const uint32_t count = ClusterEngineCount(c);
      if (count != kAbsent && count != 0) {
        for (uint32_t e = 0; e != count; ++e) {
          const uint32_t base = EngineBase(c, e);
          const EngineRegs r = ReadEngine(c, e);
          const uint32_t word = PciIndirectRead(base | kEngineWord, true);
          const uint32_t version = PciIndirectRead(base | kEngineVersion, true);
          const uint32_t engines = PciIndirectRead(base | kEngineCount, true);
          // The version of engine 0 in cluster 0 becomes base-bitstream, as 8 lowercase hex
          // digits.
          if (c == 0 && e == 0) {
            char text[9];
            std::snprintf(text, sizeof text, "%08x", version);
            m_queryMap["base-bitstream"] = text;
          }
          CheckEngineType(r.type);
          const int a = BoardOsprelAxi::EngineAfu(r.type, r.variant);
          uint32_t bits = a >= 0 ? 1u << a : 0;
          if ((r.capability & 1u) != 0) bits |= 1u << kAfuMemory;
          desc.capabilities |= bits;
          desc.word2 = word;
          desc.numengines += engines;
          desc.engine_afus.push_back(bits);
          desc.engine_versions.push_back(version);
        }
      }
      // The board's AFU mask is the union of every cluster's capabilities: an AFU bit for each
      // known engine type, plus the memory bit for each memory-capable engine.
      m_afuMask |= desc.capabilities;
    }
  }
  Disconnect();
  // The image number is derived from the detected AFUs; ConfigRouteStreams picks its routing plan
  // from it.
  m_currentImage = BoardOsprelAxi::ImageForAfuMask(m_afuMask);
  Connect();
  // A negative afu reads the routes already on the card; any other value clears them and routes
  // again for that AFU.
  if (afu < 0) {
    ConfigDetectStreams();
  } else {
    ConfigRouteStreams(afu);
  }
  Disconnect();
  m_smwClusterMask = GetClusterMaskForAfuList(static_cast<int>(kSmwEngines));
  m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
  // Per-cluster and per-stream AFU lists are joined with ';', one field per cluster or stream, so
  // an empty field keeps the positions aligned.
  std::string clusters, streams;
  for (int c = 0; c < m_vintrakDriver.GetNumClusters(); ++c) {
    if (c > 0) clusters += ";";
    if (static_cast<size_t>(c) < m_clustersInfo.size()) {
      clusters += VEVA_AfuMaskToString(m_clustersInfo[static_cast<size_t>(c)].capabilities, false);
    }
  }
  const unsigned numStreams = AddressableStreams();
  for (unsigned s = 0; s < numStreams; ++s) {
    if (s > 0) streams += ";";
    if (s < m_streamsInfo.size()) streams += VEVA_AfuMaskToString(m_streamsInfo[s].afumask, false);
  }
  m_queryMap["hw-clusters"] = clusters;
  m_queryMap["hw-streams"] = streams;
  return 0;
}

// Reads the existing route registers without writing them. Streams whose route word does not split
// into a cluster and an engine, or whose engine has an unknown type, stay unrouted.
void BoardXrt::ConfigDetectStreams() {
  const unsigned n = AddressableStreams();
  m_streamsInfo.assign(n, Unrouted());
  for (unsigned s = 0; s < n; ++s) {
    const uint32_t id = StreamRoute(s);
    unsigned cluster = 0, engine = 0;
    if (!SPLIT_ENGINEID(id, cluster, engine)) continue;
    const EngineRegs r = ReadEngine(cluster, engine);
    if (r.type >= static_cast<uint32_t>(AFUS_COUNT_MAX)) continue;
    const int a = BoardOsprelAxi::EngineAfu(r.type, r.variant);
    uint32_t bits = a >= 0 ? 1u << a : 0;
    if ((r.capability & 1u) != 0) bits |= 1u << kAfuMemory;
    RouteEntry(s, cluster, engine, m_streamsInfo[s].afumask | bits);
  }
}

unsigned BoardXrt::AddressableStreams() {
  // A stream past the sixteen queue blocks has no route register or queue of
  // its own, and a vstream id holds four bits of stream.
  return std::min(ConfigGetNumStreams(), kMaxStreams);
}

// Writes kNotRoutedWord to every addressable stream and empties the descriptor, reverse-map and
// AFU-mask state, so routing starts from nothing.
void BoardXrt::RouteClear() {
  const unsigned n = AddressableStreams();
  m_streamsInfo.assign(n, Unrouted());
  for (unsigned s = 0; s < n; ++s) SetStreamRoute(s, kNotRoutedWord);
  m_engineStreams.clear();
  m_afuMask = 0;
}

// Returns, for an image number and requested AFU, the ordered list of AFU masks to route; each
// mask takes the next free streams in turn. Image 4 with afu 6 routes mask 0x40 first and then
// 0x20, and afu 5 gives the reverse order. An unknown image routes only the requested AFU's bit,
// or 0x60 when afu is negative.
std::vector<uint32_t> BoardXrt::RoutingPlan(uint32_t image, int afu) {
  switch (image) {
    case 1:
      return afu == kAfuMemory ? std::vector<uint32_t>{0x100, 0x60} : std::vector<uint32_t>{0x1, 0x60};
    case 2:
      return afu == kAfuMemory ? std::vector<uint32_t>{0x100, 0x60} : std::vector<uint32_t>{0x2, 0x60};
    case 3:
      return {0x10, 0x100, 0x80, 0x2000, 0x40, 0x820};
    case 4:
      if (afu == 6) return {0x40, 0x20};
      if (afu == 5) return {0x20, 0x40};
      return {0x60};
    case 5:
      return {0x100, 0x8};
    case 6:
      return {0x100, 0x8000, 0x20, 0x40};
    default:
      if (afu < 0) return {0x60};
      return {1u << static_cast<unsigned>(afu & 31)};
  }
}

void BoardXrt::ConfigRouteStreams(int afu) {
  const std::vector<uint32_t> plan = RoutingPlan(m_currentImage, afu);
  RouteClear();
  uint32_t used = 0;
  uint32_t next = 0;
  for (uint32_t m : plan) {
    // A mask that shares a bit with an earlier one fails at kXrtRouteOverlap and names the shared
    // AFUs.
    if ((m & used) != 0) {
      veva_fail(Site::kXrtRouteOverlap, "AFUs specified multiple times for streams routing: ",
                VEVA_AfuMaskToString(m & used, false));
    }
    ConfigRouteStreamsForMask(m, next);
    used |= m;
  }
}

// Gives each free routable engine that matches the mask the next stream, counting up from
// nextStream. A memory-capable engine counts as the memory AFU whenever the mask asks for memory,
// whatever its own type. Scanning stops assigning when the streams run out, and nextStream is left
// after the last one used.
void BoardXrt::ConfigRouteStreamsForMask(uint32_t afuMask, uint32_t& nextStream) {
  if (afuMask == 0 || nextStream >= m_streamsInfo.size() || m_vintrakDriver.GetNumClusters() == 0) return;
  const int n = m_vintrakDriver.GetNumClusters();
  for (uint32_t c = 0; c < static_cast<uint32_t>(n); ++c) {
    const uint32_t count = ClusterEngineCount(c);
    if (count == kAbsent || count == 0) continue;
    for (uint32_t e = 0; e != count; ++e) {
      const uint32_t id = MAKE_ENGINEID(c, e);
      EngineRegs r{};
      if (!FreeRoutableEngine(id, r)) continue;
      int a = BoardOsprelAxi::EngineAfu(r.type, r.variant);
      if ((r.capability & 1u) != 0 && (afuMask & (1u << kAfuMemory)) != 0) a = kAfuMemory;
      if (a < 0 || (afuMask & (1u << a)) == 0) continue;
      const uint32_t s = nextStream;
      if (s >= m_streamsInfo.size()) continue;
      const uint32_t old = StreamRoute(s);
      // A route found already set is reported and then overwritten.
      if (old != kNotRoutedWord) std::printf("WARNING: stream %d connected to engine %04x\n", s, old);
      SetStreamRoute(s, id);
      RouteEntry(s, c, e, 1u << a);
      nextStream = s + 1;
      if (c < m_clustersInfo.size()) m_clustersInfo[c].capabilities |= 1u << a;
      m_afuMask |= 1u << a;
    }
  }
  std::fflush(stdout);
}

// Routes the first free routable engine serving afu to the lowest stream whose AFU mask is 0. It
// returns that stream, or -1 when there is no cluster, no such engine or no free stream.
int BoardXrt::RouteOneStream(int afu) {
  const int n = m_vintrakDriver.GetNumClusters();
  if (n == 0) return -1;
  for (uint32_t c = 0; c < static_cast<uint32_t>(n); ++c) {
    const uint32_t count = ClusterEngineCount(c);
    if (count == kAbsent) continue;
    for (uint32_t e = 0; e != count; ++e) {
      const uint32_t id = MAKE_ENGINEID(c, e);
      EngineRegs r{};
      if (!FreeRoutableEngine(id, r)) continue;
      const bool serves = BoardOsprelAxi::EngineAfu(r.type, r.variant) == afu ||
                          (afu == kAfuMemory && (r.capability & 1u) != 0);
      if (!serves) continue;
      unsigned s = 0;
      while (s < m_streamsInfo.size() && m_streamsInfo[s].afumask != 0) ++s;
      if (s == m_streamsInfo.size()) continue;
      SetStreamRoute(s, id);
      RouteEntry(s, c, e, m_streamsInfo[s].afumask | 1u << afu);
      m_afuMask |= 1u << afu;
      return static_cast<int>(s);
    }
  }
  return -1;
}

Connection* BoardXrt::RouteStream(int afu, const rxtx_config_t& config, bool attach) {
  const int s = RouteOneStream(afu);
  // Attach happens only when a stream was routed and attach was requested; otherwise the result is
  // null.
  if (s >= 0 && attach) return Board::Attach(afu, s, config, false);
  return nullptr;
}

// Generation-2 only. Each refusal prints a message and returns false as the int result, without
// changing any route. Checks run in order: stream range, cluster presence, engine already routed,
// routability, AFU match.
int BoardXrt::RouteStreamToEngine(unsigned stream, unsigned engine, unsigned cluster, unsigned afu) {
  if (!IsVardexArch2()) veva_fail(Site::kXrtCallNotSupported, "Call not supported");
  if (stream >= m_streamsInfo.size()) {
    std::cout << "Error: Requested stream is out of range of available streams!" << std::endl;
    return false;
  }
  if (ClusterEngineCount(cluster) == kAbsent) {
    std::cout << "Error: Cluster doesn't support requested engine!" << std::endl;
    return false;
  }
  const uint32_t id = MAKE_ENGINEID(cluster, engine);
  if (m_engineStreams.count(id) != 0) {
    std::cout << "Error: Requested engine already routed to stream!" << std::endl;
    return false;
  }
  const EngineRegs r = ReadEngine(cluster, engine);
  CheckEngineType(r.type);
  const int a = BoardOsprelAxi::EngineAfu(r.type, r.variant);
  if ((r.capability & 2u) == 0) {
    std::printf("C%d E%d  type=%08x cewcapa=%08x %s%s -> not attachable\n", cluster, engine, r.type, r.capability,
                VEVA_GetAfuName(a), (r.capability & 1u) != 0 ? "+mem" : "");
    std::fflush(stdout);
    return false;
  }
  // A memory request is accepted by any memory-capable engine, whatever its own AFU.
  if (!(a == static_cast<int>(afu) || (afu == kAfuMemory && (r.capability & 1u) != 0))) {
    std::cout << "Error: Engine doesn't support the requested AFU Type!" << std::endl;
    return false;
  }
  SetStreamRoute(stream, id);
  RouteEntry(stream, cluster, engine, 1u << afu);
  m_afuMask |= 1u << afu;
  return true;
}

void BoardXrt::RouteClearOneStream(unsigned stream) {
  if (!IsVardexArch2()) veva_fail(Site::kXrtCallNotSupported, "Call not supported");
  if (stream >= m_streamsInfo.size()) {
    std::printf("Error: Stream ID %d is out of bounds!\n", stream);
    std::fflush(stdout);
    return;
  }
  // The hardware route is cleared first. The engine id then comes from the stored descriptor, so
  // it must be computed before the descriptor is reset.
  SetStreamRoute(stream, kNotRoutedWord);
  const uint32_t id = MAKE_ENGINEID(m_streamsInfo[stream].cluster, m_streamsInfo[stream].engine);
  m_streamsInfo[stream] = Unrouted();
  m_engineStreams.erase(id);
  m_afuMask = 0;
  // The board mask is rebuilt from the remaining streams, so an AFU still served by another stream
  // keeps its bit.
  for (const auto& entry : m_streamsInfo) m_afuMask |= entry.afumask;
}

// The cluster and engine come from the live route register, not from the stored descriptor. The
// split's result is ignored, so an unrouted stream still returns true.
bool BoardXrt::GetArch2StreamInfo(unsigned stream, unsigned& cluster, unsigned& engine) {
  if (stream >= m_streamsInfo.size()) return false;
  (void)SPLIT_ENGINEID(StreamRoute(stream), cluster, engine);
  return true;
}

uint32_t BoardXrt::ConfigGetEngineVersion(int afu) {
  // For kAfuDiag the search mask is 0x8 rather than the AFU's own bit. The version is read from
  // the first matching engine, and 0 is returned when none matches.
  const uint32_t mask = afu == kAfuDiag ? 0x8u : 1u << static_cast<unsigned>(afu & 31);
  const std::vector<unsigned> engines = FindEnginesForAfuMask(mask, 0);
  if (engines.empty()) return 0;
  return PciIndirectRead(EngineBase(engines[0] >> 4, engines[0] & 15) | kEngineVersion, true);
}

int BoardXrt::ConfigGetClusterNumEngines(int cluster) {
  const uint32_t count = ClusterEngineCount(static_cast<uint32_t>(cluster));
  // An absent cluster reports 0 engines.
  return count == kAbsent ? 0 : static_cast<int>(count);
}

uint32_t BoardXrt::ConfigGetClusterCapabilities(int clusterid) {
  // Runs a full detection the first time, when no cluster table exists yet. A cluster id outside
  // the table fails at kXrtClusterRange.
  if (m_clustersInfo.empty()) (void)ConfigDetectAfu(-1);
  VEVA_CHECK(Site::kXrtClusterRange, static_cast<uint32_t>(clusterid) < m_clustersInfo.size(), "");
  uint32_t mask = m_clustersInfo[static_cast<size_t>(clusterid)].capabilities;
  // Before generation 2, the stream with the same index as the cluster adds its AFU mask.
  if (!IsVardexArch2() && m_streamsInfo.size() > static_cast<size_t>(clusterid)) {
    mask |= m_streamsInfo[static_cast<size_t>(clusterid)].afumask;
  }
  return mask;
}

// ========================================================================= attach

Connection* BoardXrt::DoAttach(int afu, int stream, const rxtx_config_t& config, bool flag) {
  // The reference clock is written before the connection is created and stays set even when the
  // attach fails.
  PciBarWrite(kRegRefClock, afu == kAfuDnaMapper || afu == kAfuRnaMapper ? kMapperClockHz : kOtherClockHz);
  // The vstream packs the instance above four bits of stream: instance 1, stream 3 gives 0x13.
  const int vstream = static_cast<int>(GetInstance() << 4) | (stream & 0xF);
  std::unique_ptr<Connection> conn;
  try {
    conn.reset(ConnectionAxi::Create(afu, vstream, nullptr, flag ? 3u : 0u, config));
  } catch (const VevaException&) {
    // The queue set-up has printed its cause and undone what it set up; the
    // attach answers null. The clock written above stays.
    std::cout << "Attach failed" << std::endl;
    return nullptr;
  }
  // The receive packet size becomes the HMM parameter. AFUs 2 and 3 switch SMW control and both
  // auto-flushes off. AFUs 4 and 7 switch them on with periods 100 and 1000. A memory attach
  // releases the hardware and waits 1 ms.
  const uint32_t w = config.rxPacketSize;
  switch (afu) {
    case 2:
    case 3:
      WriteSmwControl(0, false);
      WriteSmwAutoFlushControl(0);
      WriteHmmAutoFlushControl(0, w);
      break;
    case 4:
    case 7:
      WriteSmwControl(m_smwClusterMask, false);
      WriteSmwAutoFlushControl(100);
      WriteHmmAutoFlushControl(1000, w);
      break;
    case kAfuMemory:
      PciBarWrite(kRegSoftReset, kAllReleased);
      LayerSleepUs(1000);
      break;
    default:
      break;
  }
  m_vintrakDriver.Detect();
  // The connection stays owned by the unique pointer until this point, so a failure in the engine
  // writes above destroys it. Only a completed attach hands it to the caller.
  return conn.release();
}

namespace {
// Factory that the family registration uses to build one board per instance; the id pointer is
// passed on and ignored by the constructor.
Board* MakeXrtBoard(int instance, int flags, void* id) { return new BoardXrt(instance, flags, id); }
}  // namespace

// Registers the factory under BoardXrt::kBoardType and returns the handle that RegisterBoardFamily
// gives back.
BoardFactory RegisterXrtBoardFamily() { return RegisterBoardFamily(BoardXrt::kBoardType, &MakeXrtBoard); }

}  // namespace veva
