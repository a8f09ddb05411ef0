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
#include "veva/connection/packet_settings.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_packet.h"
#include "veva/dma/dma_pool.h"
#include "veva/flash/flash_programmer.h"
#include "veva/internal/console.h"
#include "veva/layer/veva_boardmanager.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/axi/connection/veva_connection_axi.h"
#include "veva/core/veva_image_check.h"
#include "veva/ipdriver/bar_register.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/ipdriver/veva_i2c_master.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_signal_mask.h"
#include "veva/core/veva_shmem.h"
#include "veva/core/veva_state.h"
#include "veva/core/veva_time.h"
#include "veva/core/veva_version.h"

namespace veva {

namespace {

constexpr uint32_t kBoardType = 3;
constexpr int kModeEmulation = 0x30;
constexpr uint32_t kEmulationWaitScale = 10000;
constexpr uint64_t kMinBarPages = 16;
constexpr uint64_t kMinBarBytes = 0x10000;
constexpr uint32_t kClusterResetBits = 0xFFFF0000u;
constexpr uint32_t kLowHalf = 0x0000FFFFu;
constexpr uint32_t kPrModeBit = 1;
constexpr uint32_t kResetPulseUs = 10000;
constexpr uint32_t kFencePauseUs = 100;
constexpr uint32_t kAfterLoadUs = 10000;
constexpr uint32_t kPrStatusNoError = 0x9;
constexpr int kConfigErrorAttempts = 5;
constexpr int kSendStatusReads = 101;
constexpr uint32_t kSendStatusPauseUs = 10000;
constexpr uint32_t kConfigRxBufferBytes = 1024;
constexpr uint32_t kNoRoute = 0xFFFFFFFFu;
constexpr uint32_t kRouteLimit = 256;
constexpr uint32_t kPoolBuffersInstance0 = 400;
constexpr uint32_t kPoolBuffersOther = 200;
constexpr uint32_t kBlankImageClusters3 = 3;
constexpr uint32_t kBlankImageClusters4 = 4;
constexpr char kVariant3[] = ".0005.";
constexpr char kVariant4[] = ".0006.";
constexpr int kBannerWidth = 66;
constexpr unsigned MAX_CLUSTERS_PER_BOARD = 16;
constexpr unsigned MAX_ENGINES_PER_BOARD = 16;
constexpr uint32_t kMaxAutoFlushTimeout = 1000000;
constexpr uint32_t kAutoFlushTicks = 250;
constexpr uint32_t kStreamsOffPauseUs = 1000;
constexpr uint32_t kDeepLeftOut = 0xFADED007u;

std::string HexLower(uint64_t v) { return gen_string_(std::hex, v); }

std::string Hex8Lower(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

std::string Hex8Upper(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08X", v);
  return text;
}

void LogInfo(const std::string& text) { SysLogger::Instance()->LogInfo(text, false); }

// Runs the cleanup unless the sequence ended normally.
template <typename F>
class OnFailure {
 public:
  explicit OnFailure(F f) : m_f(std::move(f)), m_exceptions(std::uncaught_exceptions()) {}
  ~OnFailure() {
    if (std::uncaught_exceptions() <= m_exceptions) return;
    try {
      m_f();
    } catch (...) {
      // The failure already on its way is the one the caller needs.
    }
  }
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;

 private:
  F m_f;
  int m_exceptions;
};

std::unique_ptr<FpgaLock> MaybeLock(bool lock, unsigned instance) {
  if (!lock) return nullptr;
  return std::make_unique<FpgaLock>(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
}

// Image files and their folders must not be replaceable by another user:
// owned by root or by us, and writable by nobody else.
bool PathPresent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ============================================================ construction

BoardOsprelAxi::BoardOsprelAxi(int instance, int flags, void* id)
    : Board(MakeId(kBoardType, static_cast<uint32_t>(instance)), kDetectedFeatures, &m_ipDriver, flags),
      m_ipDriver(this, (flags & kInitFlagVerbose) != 0) {
  if (static_cast<unsigned>(instance) >= kMaxInstances) {
    veva_fail(Site::kOaxInstances, "BoardOsprelAxi only supports up to 4 instances\n");
  }
  m_resetMode = (flags & kInitFlagResetTool) != 0;
  m_i2cTrace = (flags & kInitFlagVerbose) != 0;
  const int rc = Init(flags & kModeEmulation, static_cast<const pci_id_t*>(id), 0);
  if (rc != 0) {
    if (!m_openError.empty()) veva_throw(m_openError);
    veva_fail(Site::kOaxInitFailed, "BoardOsprelAxi init failed with error ", rc);
  }
  m_prName.clear();
  m_prCrcError = 0;
  SetQueryDefaults();
}

BoardOsprelAxi::BoardOsprelAxi(uint32_t boardId, uint32_t features, int flags)
    : Board(boardId, features, &m_ipDriver, flags), m_ipDriver(this, (flags & kInitFlagVerbose) != 0) {
  m_resetMode = (flags & kInitFlagResetTool) != 0;
  m_i2cTrace = (flags & kInitFlagVerbose) != 0;
  SetQueryDefaults();
}

BoardOsprelAxi::~BoardOsprelAxi() {
  try {
    (void)FlashClose();
  } catch (const std::exception&) {
    // A card already gone cannot take the flash back to synchronous reads.
  }
  (void)CloseDevice();
}

void BoardOsprelAxi::Sleep(uint32_t microseconds) { LayerSleepUs(microseconds); }

void BoardOsprelAxi::CheckImageOwnership(const std::string& path) { CheckImageFile(path, Site::kOaxBitFileUnsafe); }

void BoardOsprelAxi::RequireBoardFeature(Site site, Feature feature) const {
  if ((m_features & feature) == 0) veva_fail(site, "Board doesn't support feature '", FeatureName(feature), "'");
}

// ================================================================== device

int BoardOsprelAxi::Init(int mode, const pci_id_t* id, uint64_t barSize) {
  if (mode == kModeEmulation) {
    m_afuWaitScale = kEmulationWaitScale;
  } else if (mode == static_cast<int>(kModeHardware) || mode == static_cast<int>(kModeSoftware)) {
    m_afuWaitScale = 1;
  } else {
    veva_fail(Site::kOaxInvalidMode, "Invalid mode ", mode);
  }
  if (id == nullptr || id->syspath == nullptr) veva_check_failed_(Site::kOaxSyspath, "id->syspath");
  m_pciDevicePath = id->syspath;
  m_pciVendor = id->vendor;
  m_pciDevice = id->device;
  m_instance = GetInstance();
  m_openError.clear();
  try {
    (void)OpenDevice(barSize);
  } catch (const VevaException& e) {
    // The reason has been printed; the caller decides what to make of -1.
    m_openError = e.what();
    return -1;
  }
  return 0;
}

std::string BoardOsprelAxi::InitFailureCause() const {
  static const std::string kPrefix = "Assertion failed in ";
  static const std::string kSeparator = " -- ";
  const size_t end = m_openError.find(kSeparator);
  if (m_openError.rfind(kPrefix, 0) != 0 || end == std::string::npos) return m_openError;
  return m_openError.substr(end + kSeparator.size());
}

bool BoardOsprelAxi::OpenDevice(uint64_t barSize) {
  const uint64_t page = static_cast<uint64_t>(infra::GetKernelPageSize());
  std::string path;
  uint64_t size = 0;
  if (VEVA_UseVfioDriver()) {
    path = m_pciDevicePath + "/resource0";
    size = infra::FileUtils::FileSize(path, 0);
  } else {
    path = PlatformPaths::Instance().BoardDriverNode(m_instance);
    size = barSize != 0 ? barSize : std::max(kMinBarPages * page, kMinBarBytes);
    if (size < page || size % page != 0) {
      veva_fail(Site::kOaxBarSize, "Invalid BAR0 size ", size, ", should be a multiple of kernel page size ",
                page / 1024, "kB");
    }
  }
  // Opening again replaces the mapping instead of leaking it.
  (void)CloseDevice();
  m_devicePath = path;
  m_barSize = size;
  m_fd = ::open(m_devicePath.c_str(), O_RDWR | O_CLOEXEC);
  if (m_fd < 0) {
    const int err = errno;
    m_barSize = 0;
    veva_fail(Site::kOaxOpen, "Unable to open ", m_devicePath, ": ", std::strerror(err));
  }
  void* map = m_barSize == 0 ? MAP_FAILED
                             : ::mmap(nullptr, m_barSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (map == MAP_FAILED) {
    const int err = m_barSize == 0 ? EINVAL : errno;
    ::close(m_fd);
    m_fd = -1;
    m_barSize = 0;
    veva_fail(Site::kOaxMap, "Unable to map BAR0 memory: ", std::strerror(err));
  }
  m_bar = static_cast<uint8_t*>(map);
  return true;
}

bool BoardOsprelAxi::CloseDevice() {
  if (m_bar != nullptr) {
    (void)::munmap(m_bar, m_barSize);
    m_bar = nullptr;
  }
  // A closed board refuses every access by the offset check.
  m_barSize = 0;
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  return true;
}

int BoardOsprelAxi::Deinit() {
  (void)CloseDevice();
  return 0;
}

// ========================================================= register access

void BoardOsprelAxi::CheckRange(Site site, unsigned reg, unsigned width, bool hexOffset, const char* text) const {
  if (m_bar != nullptr && static_cast<uint64_t>(reg) + width <= m_barSize) return;
  if (hexOffset) veva_fail(site, text, std::hex, reg);
  veva_fail(site, text, reg);
}

int BoardOsprelAxi::ConfigRead(unsigned reg, uint32_t& value, void*) {
  CheckRange(Site::kOaxConfigRead, reg, 4, false, "Invalid read control register ");
  if (m_barPort != nullptr) {
    value = m_barPort->Read(reg);
    return 0;
  }
  value = *reinterpret_cast<volatile uint32_t*>(m_bar + reg);
  return 0;
}

int BoardOsprelAxi::ConfigRead64(unsigned reg, uint64_t& value, void*) {
  CheckRange(Site::kOaxConfigRead64, reg, 8, false, "Invalid read control register ");
  if (m_barPort != nullptr) {
    const uint64_t upper = m_barPort->Read(uint64_t{reg} + 4);
    value = upper << 32 | m_barPort->Read(reg);
    return 0;
  }
  const uint64_t high = *reinterpret_cast<volatile uint32_t*>(m_bar + reg + 4);
  const uint64_t low = *reinterpret_cast<volatile uint32_t*>(m_bar + reg);
  value = high << 32 | low;
  return 0;
}

int BoardOsprelAxi::ConfigWrite(unsigned reg, uint32_t value, void*) {
  CheckRange(Site::kOaxConfigWrite, reg, 4, true, "Invalid write control register 0x");
  if (m_barPort != nullptr) {
    m_barPort->Write(reg, value);
    return 0;
  }
  auto* word = reinterpret_cast<volatile uint32_t*>(m_bar + reg);
  *word = value;
  (void)*word;
  return 0;
}

int BoardOsprelAxi::ConfigWrite64(unsigned reg, uint64_t value, void*) {
  CheckRange(Site::kOaxConfigWrite64, reg, 8, true, "Invalid write64 control register 0x");
  if (m_barPort != nullptr) {
    m_barPort->Write(uint64_t{reg} + 4, static_cast<uint32_t>(value >> 32));
    m_barPort->Write(reg, static_cast<uint32_t>(value));
    return 0;
  }
  auto* high = reinterpret_cast<volatile uint32_t*>(m_bar + reg + 4);
  auto* low = reinterpret_cast<volatile uint32_t*>(m_bar + reg);
  *high = static_cast<uint32_t>(value >> 32);
  (void)*high;
  *low = static_cast<uint32_t>(value);
  (void)*low;
  return 0;
}

int BoardOsprelAxi::StatusRead(unsigned reg, uint32_t& value, void* context) {
  return ConfigRead(reg, value, context);
}

int BoardOsprelAxi::StatusRead64(unsigned reg, uint64_t& value, void* context) {
  return ConfigRead64(reg, value, context);
}

uint32_t BoardOsprelAxi::DirectRead(unsigned reg) {
  uint32_t value = 0;
  (void)ConfigRead(static_cast<unsigned>(m_regBlockOffset + reg), value, nullptr);
  return value;
}

void BoardOsprelAxi::DirectWrite(unsigned reg, uint32_t value) {
  (void)ConfigWrite(static_cast<unsigned>(m_regBlockOffset + reg), value, nullptr);
}

uint32_t BoardOsprelAxi::PciBarRead(unsigned offset, unsigned barnum) {
  RequireBoardFeature(Site::kOaxBarReadPci, kFeaturePci);
  VEVA_CHECK(Site::kOaxBarReadBar, barnum == 0, "Only BAR0 supported");
  std::lock_guard<std::recursive_mutex> lock(m_registerLock);
  return DirectRead(offset);
}

uint64_t BoardOsprelAxi::PciBarRead64(unsigned offset, bool lock, unsigned barnum) {
  RequireBoardFeature(Site::kOaxBarRead64Pci, kFeaturePci);
  VEVA_CHECK(Site::kOaxBarRead64Bar, barnum == 0, "Only BAR0 supported");
  const auto fpga = MaybeLock(lock, m_instance);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  const uint64_t low = DirectRead(offset);
  const uint64_t high = DirectRead(offset + 4);
  return high << 32 | low;
}

void BoardOsprelAxi::PciBarWrite(unsigned offset, unsigned value, unsigned barnum) {
  RequireBoardFeature(Site::kOaxBarWritePci, kFeaturePci);
  VEVA_CHECK(Site::kOaxBarWriteBar, barnum == 0, "Only BAR0 supported");
  std::lock_guard<std::recursive_mutex> lock(m_registerLock);
  DirectWrite(offset, value);
}

void BoardOsprelAxi::PciBarWrite64(unsigned offset, uint64_t value, bool lock, unsigned barnum) {
  RequireBoardFeature(Site::kOaxBarWrite64Pci, kFeaturePci);
  VEVA_CHECK(Site::kOaxBarWrite64Bar, barnum == 0, "Only BAR0 supported");
  const auto fpga = MaybeLock(lock, m_instance);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  DirectWrite(offset, static_cast<uint32_t>(value));
  DirectWrite(offset + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t BoardOsprelAxi::PciBarGetHwQueueBase(unsigned stream) {
  // Without a mapping the connections take the register path.
  if (m_bar == nullptr) return 0;
  if (m_barPort != nullptr) {
    return reinterpret_cast<uint64_t>(m_barPort->Map(m_regBlockOffset + kQueueBase + stream * kQueueStride));
  }
  return reinterpret_cast<uint64_t>(m_bar + m_regBlockOffset + kQueueBase + stream * kQueueStride);
}

void BoardOsprelAxi::IndirectRegisterPoll(unsigned address) {
  uint32_t control = 0;
  for (int attempt = 0; attempt < kIndirectPolls; ++attempt) {
    control = DirectRead(kRegIndirectControl);
    if ((control & 1u) == 0) {
      if ((control & 2u) == 0) return;
      const std::string text = gen_string_("Access to indirect register 0x", Hex8Lower(address),
                                           " caused an error -- control register 0x", "f000", " = 0x",
                                           std::hex, control);
      LogInfo(text);
      veva_fail(Site::kOaxIndirectError, text);
    }
    Sleep(kIndirectPollPauseUs);
  }
  const std::string text = gen_string_("Timeout during last indirect operation -- indirect control register 0x",
                                       "f000", " = 0x", std::hex, control);
  LogInfo(text);
  veva_fail(Site::kOaxIndirectTimeout, text);
}

uint32_t BoardOsprelAxi::IndirectReadLocked(unsigned address) {
  DirectWrite(kRegIndirectControl, (address & ~3u) | 2u);
  IndirectRegisterPoll(address);
  return DirectRead(kRegIndirectReadData);
}

void BoardOsprelAxi::IndirectWriteLocked(unsigned address, uint32_t value) {
  DirectWrite(kRegIndirectWriteData, value);
  DirectWrite(kRegIndirectControl, address & ~3u);
  IndirectRegisterPoll(address);
}

uint32_t BoardOsprelAxi::PciIndirectRead(unsigned address, bool lock) {
  RequireBoardFeature(Site::kOaxIndirectReadPci, kFeaturePci);
  const auto fpga = MaybeLock(lock, m_instance);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  return IndirectReadLocked(address);
}

uint64_t BoardOsprelAxi::PciIndirectRead64(unsigned address, bool lock) {
  RequireBoardFeature(Site::kOaxIndirectRead64Pci, kFeaturePci);
  const auto fpga = MaybeLock(lock, m_instance);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  const uint64_t low = IndirectReadLocked(address);
  const uint64_t high = IndirectReadLocked(address + 4);
  return high << 32 | low;
}

void BoardOsprelAxi::PciIndirectWrite(unsigned address, unsigned value, bool lock) {
  RequireBoardFeature(Site::kOaxIndirectWritePci, kFeaturePci);
  const auto fpga = MaybeLock(lock, m_instance);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  IndirectWriteLocked(address, value);
}

void BoardOsprelAxi::PciIndirectWrite64(unsigned address, uint64_t value, bool lock) {
  RequireBoardFeature(Site::kOaxIndirectWrite64Pci, kFeaturePci);
  const auto fpga = MaybeLock(lock, m_instance);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  IndirectWriteLocked(address, static_cast<uint32_t>(value));
  IndirectWriteLocked(address + 4, static_cast<uint32_t>(value >> 32));
}

uint32_t BoardOsprelAxi::StatusReadClusterReg(unsigned reg) { return PciIndirectRead(reg, !m_resetMode); }

// ====================================================== small fixed answers

std::vector<VardexRegister>* BoardOsprelAxi::ConfigGetRegistersList() const { return VEVA_GetRegistersList(); }

int BoardOsprelAxi::GetDmaDriverName(std::string& text) const {
  text = VEVA_UseVfioDriver() ? "vfio-pci" : "vardex_drv";
  return 1;
}

int BoardOsprelAxi::GetDmaDriverVersion(std::string& text) const {
  if (VEVA_UseVfioDriver()) {
    text = infra::VfioDriverVersion();
    return 1;
  }
  return ReadSysFile(PlatformPaths::Instance().DriverPoolDir(m_instance), "version", text) ? 1 : 0;
}

DmaPool* BoardOsprelAxi::GetDmaPool() const {
  DmaPool* pool = DmaPool::Instance(static_cast<int>(m_instance), m_fd);
  const uint32_t expected = m_instance == 0 ? kPoolBuffersInstance0 : kPoolBuffersOther;
  if (pool != nullptr && pool->GetNumBuffers() < expected) {
    const std::string path = pool->GetPath();
    std::cout << "Warning: pool #" << m_instance << " has " << pool->GetNumBuffers()
              << " buffers, was expecting at least " << expected << "\n"
              << "  Try running commands manually:\n"
              << "    $ echo 1 | sudo tee /proc/sys/vm/compact_memory\n"
              << "    $ echo " << expected << " | sudo tee " << path << "/bufnr\n"
              << "    " << expected << "\n"
              << "    cat " << path << "/bufnr\n"
              << "    " << expected << "\n"
              << "  If not outputing " << expected << ", consider restarting the server or instance\n"
              << "\n";
    std::cout.flush();
  }
  return pool;
}

// ======================================================= I2C bus and identity

namespace {
constexpr unsigned kSerialOffset = 15;
constexpr unsigned kSerialWritten = 13;
constexpr uint8_t kCpldVersion = 0x08;
constexpr uint8_t kCpldControl = 0x10;
constexpr uint8_t kCpldLinkReset = 0x44;
constexpr uint8_t kCpldBootImage = 0x12;

std::string Hex(uint64_t v) { return gen_string_(std::hex, v); }

// This card's way with the shared I2C master: its own failure sites, the
// interface reset at every byte-level call, signals masked around writes.
const I2cMaster::Family kAxiI2c = {Site::kOaxI2cReadBuffer, Site::kOaxI2cMaxBytes, Site::kOaxI2cReadValue,
                                   nullptr, true};

}  // namespace

uint64_t BoardOsprelAxi::I2cRegisters::Read(uint32_t address) { return m_board.PciIndirectRead64(address, false); }
void BoardOsprelAxi::I2cRegisters::Write(uint32_t address, uint64_t value) {
  m_board.PciIndirectWrite64(address, value, false);
}

I2cMaster BoardOsprelAxi::Bus() { return I2cMaster(m_i2cRegisters, kAxiI2c, static_cast<int>(m_instance), m_i2cTrace); }

uint64_t BoardOsprelAxi::I2C_Read(unsigned reg) { return Bus().Read(reg); }
void BoardOsprelAxi::I2C_Write(unsigned reg, uint64_t value) { Bus().Write(reg, value); }
void BoardOsprelAxi::I2C_ResetLink() { Bus().ResetLink(); }
std::ostream& BoardOsprelAxi::I2C_PrintState(std::ostream& out, const std::string& prefix) {
  return Bus().PrintState(out, prefix);
}
bool BoardOsprelAxi::I2C_PollBusy() { return Bus().PollBusy(); }
bool BoardOsprelAxi::I2C_RunTransaction(int writes, int reads) { return Bus().RunTransaction(writes, reads); }
int BoardOsprelAxi::I2C_ReadByte(uint8_t device, uint8_t reg) { return Bus().ReadByte(device, reg); }
uint64_t BoardOsprelAxi::I2C_ReadMultBytes(uint8_t device, uint8_t reg, uint8_t count) {
  return Bus().ReadMultBytes(device, reg, count);
}
unsigned BoardOsprelAxi::I2C_SlaveReadBytes(uint8_t device, uint8_t reg, uint8_t* buffer, unsigned length) {
  return Bus().SlaveReadBytes(device, reg, buffer, length);
}
uint64_t BoardOsprelAxi::I2C_SlaveReadBytes(uint8_t device, uint8_t reg, unsigned count) {
  return Bus().SlaveReadBytes(device, reg, count);
}
bool BoardOsprelAxi::I2C_SlaveWriteByte(uint8_t device, uint8_t reg, uint8_t value) {
  return Bus().SlaveWriteByte(device, reg, value);
}
bool BoardOsprelAxi::I2C_SlaveWriteBytes(uint8_t device, uint8_t reg, const uint8_t* buffer, unsigned length) {
  return Bus().SlaveWriteBytes(device, reg, buffer, length);
}

int BoardOsprelAxi::I2cRead(uint8_t device, uint8_t reg, int count) {
  RequireBoardFeature(Site::kOaxI2cFeature, kFeatureI2c);
  return static_cast<int>(I2C_ReadMultBytes(device, reg, static_cast<uint8_t>(count)));
}

bool BoardOsprelAxi::ReadIdentity(unsigned offset, unsigned length, std::string& text) {
  std::vector<uint8_t> field(length + 1, 0);
  (void)I2C_SlaveReadBytes(kI2cEeprom, static_cast<uint8_t>(offset), field.data(), length);
  text = reinterpret_cast<const char*>(field.data());
  return true;
}

int BoardOsprelAxi::GetProductNumber(std::string& text) { return ReadIdentity(0, 15, text) ? 1 : 0; }
int BoardOsprelAxi::GetSerialNumber(std::string& serial) { return ReadIdentity(kSerialOffset, 14, serial) ? 1 : 0; }
int BoardOsprelAxi::GetProductRev(std::string& text) { return ReadIdentity(29, 3, text) ? 1 : 0; }

int BoardOsprelAxi::SetSerialNumber(const std::string& serial) {
  if (serial.size() != kSerialWritten) return 0;
  return EEPromWrite(kSerialOffset, reinterpret_cast<const uint8_t*>(serial.data()), kSerialWritten);
}

unsigned BoardOsprelAxi::EEPromGetSize() const {
  RequireFeature(kFeatureEEProm);
  return kEEPromSize;
}

int BoardOsprelAxi::EEPromGetTestArea(unsigned& offset, unsigned& size) {
  offset = 112;
  size = 16;
  return 1;
}

int BoardOsprelAxi::EEPromRead(unsigned offset, uint8_t* data, unsigned length) {
  RequireBoardFeature(Site::kOaxEEPromRead, kFeatureEEProm);
  if (static_cast<uint64_t>(offset) + length > EEPromGetSize()) return 0;
  (void)I2C_SlaveReadBytes(kI2cEeprom, static_cast<uint8_t>(offset), data, length);
  return 1;
}

int BoardOsprelAxi::EEPromWrite(unsigned offset, const uint8_t* data, unsigned length) {
  RequireBoardFeature(Site::kOaxEEPromWrite, kFeatureEEProm);
  if (static_cast<uint64_t>(offset) + length > EEPromGetSize()) return 0;
  // A failed byte is a failed write: callers must not take a half-written
  // identity for a stored one.
  return I2C_SlaveWriteBytes(kI2cEeprom, static_cast<uint8_t>(offset), data, length) ? 1 : 0;
}

int BoardOsprelAxi::CpldGetVersion() {
  RequireBoardFeature(Site::kOaxCpldVersion, kFeatureI2c);
  return static_cast<int>(I2C_SlaveReadBytes(kI2cCpld, kCpldVersion, 4u));
}

int BoardOsprelAxi::CpldRead(uint8_t reg, int count) {
  RequireBoardFeature(Site::kOaxCpldRead, kFeatureI2c);
  return static_cast<int>(I2C_SlaveReadBytes(kI2cCpld, reg, static_cast<unsigned>(count)));
}

int BoardOsprelAxi::BootGetImage() {
  RequireBoardFeature(Site::kOaxBootGetImage, kFeatureBoot);
  LogInfo(gen_string_("CPLD - Reading offset ", static_cast<int>(kCpldBootImage), " to determine FPGA configuration"));
  return static_cast<int>(I2C_SlaveReadBytes(kI2cCpld, kCpldBootImage, 1u));
}

void BoardOsprelAxi::BootSelectImage(uint8_t image) {
  RequireBoardFeature(Site::kOaxBootSelect, kFeatureBoot);
  LogInfo(gen_string_("CPLD - Setting offset ", static_cast<int>(kCpldBootImage), " to ", static_cast<int>(image)));
  if (I2C_SlaveWriteByte(kI2cCpld, kCpldBootImage, image)) return;
  const std::string message = "Could not write value 0x" + Hex(image) + " to CPLD register 0x" + Hex(kCpldBootImage);
  LogInfo(message);
  veva_fail(Site::kOaxBootSelectWrite, message);
}

void BoardOsprelAxi::BootSelectBackupImage() {
  RequireBoardFeature(Site::kOaxBootBackupFeature, kFeatureBoot);
  BootSelectImage(kBootBackupImage);
}

void BoardOsprelAxi::BootSelectDefaultImage() {
  RequireBoardFeature(Site::kOaxBootDefaultFeature, kFeatureBoot);
  BootSelectImage(kBootDefaultImage);
}

bool BoardOsprelAxi::ConfigBackupImageLoaded() {
  int image = 0;
  {
    ConnectScope connection(*this);
    image = CpldRead(kCpldBootImage, 1);
  }
  if (image == kBootDefaultImage) return false;
  m_currentImage = 0;
  LogInfo("WARNING - backup image is loaded!!");
  return true;
}

void BoardOsprelAxi::PciResetLink() {
  RequireBoardFeature(Site::kOaxPciResetLink, kFeaturePci);
  try {
    (void)I2C_SlaveWriteByte(kI2cCpld, kCpldControl, kCpldLinkReset);
  } catch (const std::exception&) {
    LogInfo("BoardOsprelAxi - Reset PCIE link");
    std::cout << "BoardOsprelAxi - Reset PCIE link\n";
    std::cout.flush();
  }
}

// ================================================ temperature sensor and monitor

namespace {
// The shared monitor sequences over this board's registers.
class AxiMonitorAccess : public HwMonitorAccess {
 public:
  explicit AxiMonitorAccess(BoardOsprelAxi& board) : m_board(board) {}
  uint32_t XAdcRead(uint32_t reg) override { return m_board.XAdcRead(reg); }
  void XAdcWrite(uint32_t reg, uint32_t value) override { m_board.XAdcWrite(reg, value); }
  uint32_t XAdcCsrRead(uint32_t offset) override { return m_board.XAdcCsrRead(offset); }
  void XAdcCsrWrite(uint32_t offset, uint32_t value) override { m_board.XAdcCsrWrite(offset, value); }
  uint32_t ChipStatusRead() override { return m_board.PciBarRead(BoardOsprelAxi::kRegChipStatus); }
  void ChipStatusWrite(uint32_t bits) override { m_board.PciBarWrite(BoardOsprelAxi::kRegChipStatus, bits); }
  void MaskAlarm(uint32_t bits) override { m_board.MaskAlarm(bits); }
  void SensorEnable() override { m_board.SensorEnable(0); }
  void SensorReadSet(int& current, int& minimum, int& maximum) override {
    m_board.SensorReadSet(0, current, minimum, maximum);
  }
  void Sleep(uint32_t microseconds) override { LayerSleepUs(microseconds); }

 private:
  BoardOsprelAxi& m_board;
};
constexpr uint32_t kXadcTemperature = 0x00;
constexpr uint32_t kXadcMaximum = 0x20;
constexpr uint32_t kXadcMinimum = 0x24;
constexpr uint8_t kSpdModuleByte = 5;
}  // namespace

uint32_t BoardOsprelAxi::XAdcCsrRead(uint32_t offset) { return PciIndirectRead(kXadcCsrBase + offset, true); }
void BoardOsprelAxi::XAdcCsrWrite(uint32_t offset, uint32_t value) {
  PciIndirectWrite(kXadcCsrBase + offset, value, true);
}
uint32_t BoardOsprelAxi::XAdcRead(uint32_t reg) { return PciIndirectRead(kXadcBase + 8 * reg, true); }
void BoardOsprelAxi::XAdcWrite(uint32_t reg, uint32_t value) { PciIndirectWrite(kXadcBase + 8 * reg, value, true); }

void BoardOsprelAxi::SensorEnable(int sensor) {
  RequireFeature(kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kOaxSensorReadNumber, "Sensor ", sensor, " not supported");
  XAdcCsrWrite(0, 1);
}

void BoardOsprelAxi::SensorDisable(int sensor) {
  RequireFeature(kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kOaxSensorReadNumber, "Sensor ", sensor, " not supported");
  XAdcCsrWrite(0, 0);
}

int BoardOsprelAxi::HwMonitorGetThresholds(int& temperature, int& softwareOverTemp, int& hardwareOverTemp) {
  temperature = 75;
  softwareOverTemp = 85;
  hardwareOverTemp = 100;
  return 1;
}

int BoardOsprelAxi::SensorRead(int sensor) {
  RequireBoardFeature(Site::kOaxSensorReadFeature, kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kOaxSensorReadNumber, "Sensor ", sensor, " not supported");
  return GetCelcius(XAdcRead(kXadcTemperature));
}

void BoardOsprelAxi::SensorReadSet(int sensor, int& current, int& minimum, int& maximum) {
  RequireBoardFeature(Site::kOaxSensorReadSetFeature, kFeatureSensor);
  if (sensor != 0) veva_fail(Site::kOaxSensorReadSetNumber, "Sensor ", sensor, " not supported");
  current = GetCelcius(XAdcRead(kXadcTemperature));
  minimum = GetCelcius(XAdcRead(kXadcMinimum));
  maximum = GetCelcius(XAdcRead(kXadcMaximum));
}

void BoardOsprelAxi::HwMonitorEnable(int temperature, int softwareOverTemp, int hardwareOverTemp) {
  RequireBoardFeature(Site::kOaxHwMonitorEnable, kFeatureHwMonitor);
  AxiMonitorAccess access(*this);
  HwMonitorProgram(access, temperature, softwareOverTemp, hardwareOverTemp, m_thresholds);
}

int BoardOsprelAxi::HwMonitorCheckAlarms(MessageLogger* logger) {
  RequireFeature(kFeatureHwMonitor);
  if (logger == nullptr) return 0;
  AxiMonitorAccess access(*this);
  return HwMonitorCheck(access, m_thresholds, *logger);
}

int BoardOsprelAxi::HwMonitorClearAlarm() {
  RequireBoardFeature(Site::kOaxHwMonitorClear, kFeatureHwMonitor);
  AxiMonitorAccess access(*this);
  return HwMonitorClear(access) ? 1 : 0;
}

void BoardOsprelAxi::HwMonitorDisable() {
  RequireFeature(kFeatureHwMonitor);
  SensorDisable(0);
}

uint64_t BoardOsprelAxi::EmbeddedMemoryGetModuleSize() {
  RequireBoardFeature(Site::kOaxMemModuleFeature, kFeatureEmbeddedMemory);
  return (I2C_SlaveReadBytes(kI2cSpd, kSpdModuleByte, 1u) & 1) != 0 ? 8 : 16;
}

// ================================================================ PCI remove and rescan

bool BoardOsprelAxi::PciSysPath(const std::string& name, std::string& path, std::string& error) const {
  // The detected device path ends in the device's address; sysfs itself is
  // reached only through the platform paths.
  const std::string& detected = GetPciDevicePath();
  const std::string address = detected.substr(detected.find_last_of('/') + 1);
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  char end = 0;
  if (std::sscanf(address.c_str(), "%x:%x:%x.%u%c", &domain, &bus, &device, &function, &end) != 4) {
    error = "Failed to open " + detected + "/" + name + ": " + std::strerror(ENODEV);
    return false;
  }
  path = PlatformPaths::Instance().PciDeviceDir(domain, bus, device, function) + "/" + name;
  return true;
}

bool BoardOsprelAxi::WritePciSysFile(const std::string& name, uint32_t value, std::string& error) {
  std::string path;
  if (!PciSysPath(name, path, error)) return false;
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    error = "Failed to open " + path + ": " + std::strerror(errno);
    return false;
  }
  out << value << "\n";
  out.flush();
  if (!out) {
    error = "Failed to write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool BoardOsprelAxi::ReadPciSysFile(const std::string& name, uint32_t& value, std::string& error) {
  std::string path;
  if (!PciSysPath(name, path, error)) return false;
  std::ifstream in(path);
  if (!in.is_open()) {
    error = "Failed to open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!(in >> std::hex >> value)) {
    error = "Failed to read " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool BoardOsprelAxi::PciRemove(std::string& message) {
  RequireFeature(kFeaturePci);
  if (IsOpen()) m_rescanBarSize = m_barSize;
  (void)CloseDevice();
  return WritePciSysFile("remove", 1, message);
}

bool BoardOsprelAxi::PciRescan(std::string& message) {
  {
    std::ofstream out(PlatformPaths::Instance().PciRescanFile(), std::ios::out | std::ios::trunc);
    if (out.is_open()) out << "1\n" << std::flush;
    if (!out.is_open() || !out) {
      message = std::strerror(errno);
      return false;
    }
  }
  std::cout << "  reload driver" << std::flush;
  LayerSleepMs(1000);
  std::cout << "." << std::flush;
  LayerSleepMs(1000);
  std::cout << "." << std::flush;
  std::cout << "\n";
  return OpenDevice(m_rescanBarSize & 0xFFFFFFFFu);
}

// ===================================================================== configuration flash

FlashProgrammer& BoardOsprelAxi::Programmer() {
  if (!m_flashProgrammer) {
    m_flashProgrammer = std::make_unique<FlashProgrammer>(this, FlashProgrammer::kUnlimitedBlocks, false);
  }
  return *m_flashProgrammer;
}

int BoardOsprelAxi::FlashParamConfig(int blockCount, int, bool verbose, const std::string& transcript) {
  RequireFeature(kFeatureFlash);
  if (m_flashProgrammer) return 0;
  m_flashProgrammer = std::make_unique<FlashProgrammer>(this, blockCount, verbose);
  // A transcript that cannot be opened is simply not written.
  if (!transcript.empty()) (void)m_flashProgrammer->OpenTranscript(transcript);
  return 0;
}

int BoardOsprelAxi::FlashProgram(const std::string& file) {
  RequireFeature(kFeatureFlash);
  return Programmer().Program(file) ? 0 : -1;
}

int BoardOsprelAxi::FlashValidate(const std::string& file) {
  RequireFeature(kFeatureFlash);
  // A mismatch is a failure, not only a line on standard output.
  return Programmer().Validate(file) ? 0 : -1;
}

int BoardOsprelAxi::FlashClose() {
  if (!m_flashProgrammer) return 0;
  std::unique_ptr<FlashProgrammer> programmer = std::move(m_flashProgrammer);
  programmer->Reset();
  return 0;
}

// ======================================== configuration, reset and query keys

void BoardOsprelAxi::SetQueryDefaults() {
  const uint32_t t = GetType();
  auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  m_queryMap["board-name"] = "Osprel";
  m_queryMap["hw-ip"] = "arch1.5";
  m_queryMap["ip"] = m_queryMap["hw-ip"];
  m_queryMap["dna-bitstream"] = getHardwareDnaMapperVersion(t);
  m_queryMap["rna-bitstream"] = getHardwareRnaMapperVersion(t);
  m_queryMap["vc-bitstream"] = getHardwareHmmVersion(t);
  m_queryMap["yib-bitstream"] = getHardwareZipVersion(t);
  m_queryMap["diag-bitstream"] = getHardwareDiagVersion(t);
  m_queryMap["dkpz-bitstream"] = getHardwareKpzVersion(t);
  m_queryMap["board-index"] = std::to_string(GetInstance());
  m_queryMap["boards-count"] = std::to_string(VEVA_GetBoardsCount());
  m_queryMap["base-bitstream"] = "00000000";
  m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
  // Asked during construction: this class's answer holds for derived boards.
  m_queryMap["hw-retention-support"] = flag(BoardOsprelAxi::EmbeddedMemorySelfRefreshSupported());
  m_queryMap["hw-memory-support"] = flag(HasFeatureEmbeddedMemory());
  m_queryMap["hw-pr-support"] = flag(HasFeaturePartialReconfig());
  m_queryMap["hw-eeprom-support"] = flag(HasFeatureEEProm());
  m_queryMap["hw-sensor-support"] = flag(HasFeatureSensor());
  m_queryMap["hw-flash-support"] = flag(HasFeatureFlash());
  m_queryMap["hw-blank-support"] = "false";
}

uint32_t BoardOsprelAxi::ConfigGetHwVersion() { return PciBarRead(kRegVersion); }

int BoardOsprelAxi::ConfigGetNumClusters() { return static_cast<int>(PciBarRead(kRegNumClusters)); }

unsigned BoardOsprelAxi::ConfigGetNumStreams() {
  const uint32_t reported = PciBarRead(kRegNumStreams);
  // A stream whose queue block lies outside the mapping cannot be served.
  if (m_bar == nullptr) return reported;
  const uint64_t start = m_regBlockOffset + kQueueBase;
  const uint64_t fit = m_barSize <= start ? 0 : (m_barSize - start) / kQueueStride;
  return static_cast<unsigned>(std::min<uint64_t>(reported, fit));
}

int BoardOsprelAxi::GetChipId(std::string& text) {
  uint32_t high = 0;
  uint32_t low = 0;
  (void)ConfigRead(static_cast<unsigned>(m_regBlockOffset + kRegDnaHigh), high, nullptr);
  (void)ConfigRead(static_cast<unsigned>(m_regBlockOffset + kRegDnaLow), low, nullptr);
  text = Hex8Upper(high) + Hex8Upper(low);
  return 1;
}

uint32_t BoardOsprelAxi::ConvertCapabilities(uint32_t c, uint32_t s) {
  uint32_t mask = 0;
  if ((c & 1u) != 0) {
    if ((c & 0x20u) != 0) {
      mask |= 0x02;
    } else if ((c & 0x10u) != 0) {
      mask |= 0x01;
    }
  }
  if ((c & 0x02u) != 0) mask |= 0x04;
  if ((c & 0x08u) != 0) mask |= 0x10;
  if ((c & 0x40u) != 0) mask |= 0x80;
  if ((s & 1u) != 0) mask |= 0x08;
  if ((s & 2u) != 0) mask |= 0x20;
  if ((s & 4u) != 0) mask |= 0x40;
  return mask;
}

bool BoardOsprelAxi::GetArch2StreamInfo(unsigned stream, unsigned& cluster, unsigned& engine) {
  if (stream >= m_streamsInfo.size()) return false;
  const uint32_t route = DirectRead(QueueReg(stream, kQueueRoute));
  if (route < kRouteLimit) {
    cluster = route >> 4;
    engine = route & 15;
  }
  return true;
}

void BoardOsprelAxi::ConfigEnableHardware() {
  LogInfo(gen_string_("Enabling hardware - writing 0x", "FFFFFFFF", " to 0x", "8160"));
  PciBarWrite(kRegSoftReset, 0xFFFFFFFFu);
  if (EmbeddedMemorySelfRefreshSupported()) ConfigSetReferenceDigest(m_referenceDigest);
}

void BoardOsprelAxi::ConfigReset(unsigned level) { DoConfigReset(level); }

void BoardOsprelAxi::DoConfigReset(unsigned level) {
  if (level < 2) return;
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  SignalMask signals;
  ConnectScope connection(*this);
  const uint32_t open = static_cast<uint32_t>(ConfigDisableAllStreams());
  FlushAllHwQueues(m_resetMode ? 0xFFFFFFFFu : open, "reset");
  if (!m_resetMode) {
    LogInfo("AXI: engine reset skipped because not a vardex_reset call");
    return;
  }
  LogInfo("AXI: engine reset start");
  PciBarWrite(kRegSoftReset, 0);
  Sleep(kResetPulseUs);
  ConfigEnableHardware();
  Sleep(kResetPulseUs);
  PciBarWrite(kRegIndirectControl, 1);
  LogInfo("AXI: engine reset done");
  Sleep(kResetPulseUs);
}

void BoardOsprelAxi::ConfigSetReferenceDigest(unsigned digest) {
  m_referenceDigest = digest;
  PciBarWrite(kRegMemoryDigest, digest);
}

void BoardOsprelAxi::ConfigSetCrc32cDigest(unsigned digest) {
  if (m_memConn == nullptr) return;
  const unsigned s = static_cast<unsigned>(m_memConn->StreamId());
  if (!IsNewImage()) {
    PciBarWrite(QueueReg(s, kQueueCrc32c), digest);
    return;
  }
  if (s >= m_streamsInfo.size()) return;
  const uint32_t route = DirectRead(QueueReg(s, kQueueRoute));
  const uint32_t cluster = route < kRouteLimit ? route >> 4 : 0;
  const uint32_t engine = route < kRouteLimit ? route & 15 : 0;
  PciIndirectWrite(kEngineRegisterBase | cluster << 24 | engine << 20 | 0xFF000 | kEngineCrc32c, digest, true);
}

void BoardOsprelAxi::MaskAlarm(uint32_t mask) {
  const uint32_t current = PciBarRead(kRegChipStatusMask);
  PciBarWrite(kRegChipStatusMask, current | mask);
  PciBarWrite(kRegChipStatus, mask);
}

void BoardOsprelAxi::ConfigPhase1(const PacketSettings& settings) {
  uint32_t enable = IsNewImage() ? 0 : 0x10;
  uint32_t allocation = 0;
  for (const auto& entry : settings.Streams()) {
    const int stream = entry.stream;
    const auto* s = settings.FindSettings(stream, true);
    enable |= 1u << (static_cast<unsigned>(stream) & 31);
    allocation |= static_cast<uint32_t>(s->s2cNumPackets) << ((8 * static_cast<unsigned>(stream)) % 32);
  }
  PciBarWrite(kRegS2CPacketSize, settings.m_s2cPacketSize);
  PciBarWrite(kRegS2CAllocation, allocation);
  if (IsNewImage()) return;
  LogInfo(gen_string_("Enabling streaming - setting register 0x", "8110", " to 0x", std::hex, std::uppercase, enable));
  PciBarWrite(kRegStreamEnable, enable);
}

void BoardOsprelAxi::SetS2CPacketSize(uint32_t bytes) { PciBarWrite(kRegS2CPacketSize, bytes); }

void BoardOsprelAxi::SetS2CPacketAllocation(uint32_t value) { PciBarWrite(kRegS2CAllocation, value); }

void BoardOsprelAxi::SetC2SPacketSize(unsigned stream, uint32_t bytes) {
  if (stream > 3) veva_fail(Site::kOaxC2SPacketSize, "0", " -- ", "Invalid StreamID ", stream);
  static const uint32_t kRegs[] = {kRegC2SPacketSize0, kRegC2SPacketSize1, kRegC2SPacketSize1 + 4,
                                   kRegC2SPacketSize1 + 8};
  PciBarWrite(kRegs[stream], bytes);
}

void BoardOsprelAxi::SetC2SNumDescriptors(unsigned stream, uint32_t count) {
  if (stream > 3) veva_fail(Site::kOaxC2SNumDescriptors, "0", " -- ", "Invalid StreamID ", stream);
  PciBarWrite(kRegC2SDescriptors0 + 4 * stream, count);
}

// ========================================== streams, routes and hardware queues

void BoardOsprelAxi::ConfigEnableStream(int stream) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> board(m_connectionLock);
  const uint32_t bit = stream >= 0 && stream < 32 ? 1u << stream : 0;
  const uint32_t old = PciBarRead(kRegStreamEnable);
  const uint32_t now = old | bit;
  m_openedStreamMask |= bit;
  LogInfo(gen_string_("Enabling stream ", stream, " - changing register 0x", "8110", " from 0x", std::hex, old,
                      " to 0x", now, " (opened mask so far 0x", m_openedStreamMask, ")"));
  PciBarWrite(kRegStreamEnable, now);
  uint32_t status = PciBarRead(kRegS2CBufferStatus);
  if (stream >= 0 && stream < 4) status &= ~(0xFFu << (8 * stream));
  PciBarWrite(kRegS2CBufferStatus, status);
}

void BoardOsprelAxi::ConfigDisableStream(int stream) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> board(m_connectionLock);
  const uint32_t bit = stream >= 0 && stream < 32 ? 1u << stream : 0;
  const uint32_t old = PciBarRead(kRegStreamEnable);
  const uint32_t now = old & ~bit;
  m_openedStreamMask &= ~bit;
  LogInfo(gen_string_("Disabling stream ", stream, " - changing register 0x", "8110", " from 0x", std::hex, old,
                      " to 0x", now, " (opened mask now 0x", m_openedStreamMask, ")"));
  PciBarWrite(kRegStreamEnable, now);
}

int BoardOsprelAxi::ConfigDisableAllStreams() {
  // The FPGA lock comes before the board's own lock here as on every path
  // (reset, detection, detach): the other order deadlocks against a thread
  // resetting the card. The SMW words below take it again, recursively.
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> board(m_connectionLock);
  const uint32_t open = m_openedStreamMask;
  m_openedStreamMask = 0;
  if (m_resetMode) {
    LogInfo(gen_string_("Disabling all streams because vardex_reset detected, writing 0x0 to 0x", "8110"));
    PciBarWrite(kRegStreamEnable, 0);
  } else {
    const uint32_t x = PciBarRead(kRegStreamEnable);
    LogInfo(gen_string_("Disabling streams ", std::hex, open, ": change register 0x", "8110", " from 0x", x, " to 0x",
                        x & ~open));
    PciBarWrite(kRegStreamEnable, x & ~open);
  }
  Sleep(kStreamsOffPauseUs);
  if (m_smwClusterMask != 0) WriteSmwControl(0, false);
  return static_cast<int>(open);
}

void BoardOsprelAxi::ClearStreamEntry(IpDriver::stream_desc_t& entry) const {
  entry.afumask = 0;
  entry.regaddr = 0;
  entry.cluster = 0xFFFF;
  entry.engine = 0xFFFF;
  entry.index = 0xFFFFFFFFu;
}

void BoardOsprelAxi::RouteClear() {
  if (!IsNewImage()) veva_fail(Site::kOaxRouteClear, "Call not supported");
  const unsigned n = ConfigGetNumStreams();
  m_streamsInfo.assign(n, IpDriver::stream_desc_t{});
  for (auto& entry : m_streamsInfo) ClearStreamEntry(entry);
  SyncStreamTable();
  for (unsigned s = 0; s < n; ++s) DirectWrite(QueueReg(s, kQueueRoute), kNoRoute);
  m_engineStreamMap.clear();
  m_afuMask = 0;
}

void BoardOsprelAxi::RouteClearOneStream(unsigned stream) {
  if (!IsNewImage()) veva_fail(Site::kOaxRouteClearOne, "Call not supported");
  if (stream >= m_streamsInfo.size()) {
    std::printf("Error: Stream ID %d is out of bounds!\n", static_cast<int>(stream));
    std::fflush(stdout);
    return;
  }
  DirectWrite(QueueReg(stream, kQueueRoute), kNoRoute);
  auto& entry = m_streamsInfo[stream];
  m_engineStreamMap.erase(MAKE_ENGINEID(entry.cluster, entry.engine));
  ClearStreamEntry(entry);
  m_afuMask = 0;
  for (const auto& e : m_streamsInfo) m_afuMask |= e.afumask;
}

void BoardOsprelAxi::FlushAllHwQueues(uint32_t mask, const std::string& reason) {
  LogInfo(gen_string_("flush HW queues 0x", std::hex, mask));
  bool failed = false;
  for (unsigned i = 0; i < m_streamsInfo.size() && i < 32; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    auto* qcb = reinterpret_cast<axiqueue_t*>(PciBarGetHwQueueBase(i));
    // Without a mapping the flush goes through this board's register path.
    if (!ConnectionAxi::FlushDescriptorQueue(qcb, qcb == nullptr ? this : nullptr, static_cast<int>(i))) {
      failed = true;
    }
  }
  if (failed) veva_fail(Site::kOaxFlushAll, "Flush all HW queues (", reason, ") failed");
}

void BoardOsprelAxi::ConfigSimpleLoopback(unsigned stream, unsigned mode) {
  if (!IsNewImage()) {
    if (mode == 0) return;
    veva_fail(Site::kOaxLoopbackOld, "Loopback IO test mode supported on v2 bitstreams only");
  }
  if (stream >= m_streamsInfo.size()) {
    veva_fail(Site::kOaxLoopbackStream, "Invalid stream ", stream, " (max is ", m_streamsInfo.size(), ")");
  }
  const uint32_t route = DirectRead(QueueReg(stream, kQueueRoute));
  const uint32_t cluster = route < kRouteLimit ? route >> 4 : 0;
  PciIndirectWrite(kLoopbackMode | cluster << 24, mode, true);
}

rxtx_config_t BoardOsprelAxi::MapperConfigUploadBuffers(uint32_t maxPacket) {
  rxtx_config_t config{};
  config.rxPacketSize = kConfigRxBufferBytes;
  config.rxHwBuffers = 1;
  config.rxBufferSize = kConfigRxBufferBytes;
  config.rxNumBuffers = 1;
  config.txPacketSize = maxPacket;
  config.txHwBuffers = 1;
  config.txBufferSize = maxPacket;
  config.txNumBuffers = 1;
  return config;
}

void BoardOsprelAxi::DetachAfterFailure(Connection* conn) noexcept {
  try {
    Board::Detach(conn);
  } catch (const std::exception& e) {
    SysLogger::Instance()->LogError(std::string("Detaching a connection after a failure failed too: ") + e.what());
  } catch (...) {
    SysLogger::Instance()->LogError("Detaching a connection after a failure failed too");
  }
}

void BoardOsprelAxi::ConfigSendConfig(const std::string& path, int, bool rna) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(0, std::ios::end);
  const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : -1;
  // A file that cannot be read is a failed upload, not an empty one.
  if (size < 0) veva_check_failed_(Site::kOaxSendConfigRead, "cfgFile.gcount() > 0", "Read from ", path, " failed");
  // Nor is an empty file a configuration: the mappers would keep what they had.
  if (size == 0) veva_fail(Site::kOaxSendConfigEmpty, "Mapper configuration file ", path, " is empty");
  const uint32_t maxPacket = PciBarRead(kRegS2CPacketSize);
  VEVA_CHECK(Site::kOaxSendConfigPacket, maxPacket > 0);
  const rxtx_config_t config = MapperConfigUploadBuffers(maxPacket);
  std::vector<int> vstreams;
  (void)ConfigGetStreamsForAfu(rna ? kAfuRnaMapper : kAfuDnaMapper, vstreams);
  if (vstreams.empty()) veva_fail(Site::kOaxSendConfigNoStream, "No mapper stream found");
  std::vector<char> chunk(maxPacket);
  for (const int vstream : vstreams) {
    file.clear();
    file.seekg(0, std::ios::beg);
    Connection* mconn = Board::Attach(rna ? kAfuRnaConfig : kAfuDnaConfig, vstream, config, false);
    VEVA_CHECK(Site::kOaxSendConfigAttach, mconn);
    // The configuration connection never outlives this stream's transfer;
    // a failed transfer raises its own failure, not the detach's.
    try {
      const int got = mconn->GetBoard()->GetInstance() << 4 | (mconn->StreamId() & 15);
      if (got != vstream) {
        veva_fail(Site::kOaxSendConfigVstream, "Inconsistent vstream values ", got, " and ", vstream);
      }
      const uint32_t flags = static_cast<uint32_t>(mconn->NextHwJobId()) << 16 | 5u;
      std::streamoff sent = 0;
      while (sent < size) {
        packet_t pkt;
        pkt.size = maxPacket;
        (void)mconn->GetSendBuffer(pkt);
        file.read(reinterpret_cast<char*>(pkt.ptr != nullptr ? pkt.ptr : reinterpret_cast<uint8_t*>(chunk.data())),
                  maxPacket);
        if (file.gcount() <= 0) {
          veva_check_failed_(Site::kOaxSendConfigRead, "cfgFile.gcount() > 0", "Read from ", path, " failed");
        }
        pkt.size = static_cast<uint32_t>(std::min<std::streamoff>(maxPacket, size - sent));
        pkt.flags = flags;
        if (!mconn->SendBuffer(pkt)) veva_fail(Site::kOaxSendConfigSend, "Failed to send mapper config");
        sent += pkt.size;
        bool done = false;
        for (int i = 0; i < kSendStatusReads && !done; ++i) {
          if (i > 0) Sleep(kSendStatusPauseUs);
          Connection::status_t st;
          mconn->GetSendStatus(st);
          done = (IsNewImage() ? st.hwQueueSize == st.hwQueueFree : st.queueSize == st.queueFree) &&
                 st.buffersUsed == 0;
        }
        if (!done) veva_fail(Site::kOaxSendConfigTimeout, "Timeout waiting for memory write to complete");
      }
    } catch (...) {
      DetachAfterFailure(mconn);
      throw;
    }
    Board::Detach(mconn);
  }
}

// ================================================== partial reconfiguration

void BoardOsprelAxi::EnablePrMode() {
  PciBarWrite(kRegSoftReset, PciBarRead(kRegSoftReset) & kLowHalf);
  PciBarWrite(kRegPrControl, PciBarRead(kRegPrControl) | kPrModeBit);
}

void BoardOsprelAxi::DisablePrMode() { PciBarWrite(kRegPrControl, PciBarRead(kRegPrControl) & ~kPrModeBit); }

void BoardOsprelAxi::EnablePrClamp() { PciBarWrite(kRegPrControl, PciBarRead(kRegPrControl) | kClusterResetBits); }

void BoardOsprelAxi::DisablePrClamp() { PciBarWrite(kRegPrControl, PciBarRead(kRegPrControl) & kLowHalf); }

void BoardOsprelAxi::EnableEngineClustersReset() {
  PciBarWrite(kRegSoftReset, PciBarRead(kRegSoftReset) & kLowHalf);
}

void BoardOsprelAxi::DisableEngineClustersReset() {
  PciBarWrite(kRegSoftReset, PciBarRead(kRegSoftReset) | kClusterResetBits);
}

void BoardOsprelAxi::ResetEngineClusters() {
  EnableEngineClustersReset();
  Sleep(kResetPulseUs);
  DisableEngineClustersReset();
  Sleep(kResetPulseUs);
}

void BoardOsprelAxi::WritePrIcapeRegister(uint32_t word) { PciBarWrite(kRegPrData, word); }

uint32_t BoardOsprelAxi::ReadPrIcapeRegister() {
  (void)PciBarRead(kRegPrData);
  return 0;
}

uint32_t BoardOsprelAxi::SwapBits(uint32_t word) { return BitFile::SwapBits(word); }

uint32_t BoardOsprelAxi::loadPartialReconfigBitFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!ReadImageFile(path, Site::kOaxBitFileUnsafe, bytes)) {
    veva_fail(Site::kOaxBitFileRead, "Unable to read bitstream file ", path, ": ", std::strerror(errno));
  }
  const std::string start = "Starting Partial Reconfiguration with " + path;
  LogInfo(start);
  if (m_trace) std::cout << start << std::endl;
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
    WritePrIcapeRegister(word);
    (void)ReadPrIcapeRegister();
  });
  if (m_trace) std::cout << std::endl;
  Sleep(kAfterLoadUs);
  return 0;
}

bool BoardOsprelAxi::PRConfigError() {
  const uint32_t value = PciBarRead(kRegPrData);
  if (((value >> 4) & 0xFu) == kPrStatusNoError) return false;
  LogInfo(gen_string_("PR CFGERR detected, register 0x", "9004", " = 0x", std::hex, value));
  return true;
}

void BoardOsprelAxi::DetectVardexArch2AfterPR() {
  const uint32_t v = PciBarRead(kRegVersion);
  m_archVersion = static_cast<int>(((v >> 16) & 0xFu) * 10 + ((v >> 12) & 0xFu));
  m_queryMap["hw-ip"] = std::to_string(m_archVersion);
  m_queryMap["ip"] = m_queryMap["hw-ip"];
}

void BoardOsprelAxi::PartialReconfigCrcError(unsigned value) {
  RequireBoardFeature(Site::kOaxPrCrcFeature, kFeaturePartialReconfig);
  m_prCrcError = value;
}

int BoardOsprelAxi::PartialReconfigLoadImage(const std::string& path, unsigned, std::string& error) {
  RequireBoardFeature(Site::kOaxPrFeature, kFeaturePartialReconfig);
  ConnectScope connection(*this);
  const std::string what = gen_string_("Downloading HW bitstream ", path, ", board ", m_instance);
  LogInfo(what);
  PciIndirectWrite(kPrFence, 0, false);
  Sleep(kFencePauseUs);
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
    EnablePrClamp();
    EnablePrMode();
    code = loadPartialReconfigBitFile(path);
  }
  DisablePrMode();
  ResetEngineClusters();
  ResetEngineClusters();
  DisablePrClamp();
  Sleep(kFencePauseUs);
  PciIndirectWrite(kPrFence, 1, false);
  Sleep(kFencePauseUs);
  LogInfo(what + ": done");
  DetectVardexArch2AfterPR();
  ConfigEnableHardware();
  if (code != 0) error = gen_string_("Error ", code, " while loading bitstream file ", path);
  ClearAfuData();
  return static_cast<int>(code);
}

void BoardOsprelAxi::printPRRegs() {
  for (const uint32_t reg : {0x9000u, 0x9004u, 0x900Cu, 0x9018u, 0x901Cu}) {
    const uint32_t v = PciBarRead(reg);
    std::cout << "Reg : 0x" << Hex8Lower(reg) << " : 0x" << HexLower(v) << "\n";
  }
  std::cout.flush();
}

void BoardOsprelAxi::printIndirectCtrlRegs() {
  for (const uint32_t reg : {0xF000u, 0xF004u, 0xF008u, 0xF00Cu, 0xF010u}) {
    const uint32_t v = PciBarRead(reg);
    std::cout << "Reg : 0x" << Hex8Lower(reg) << " : 0x" << Hex8Lower(v) << "\n";
  }
  std::cout.flush();
}

// =========================================================== image downloads

uint32_t BoardOsprelAxi::loadBitFile(const std::string& path) {
  const uint32_t code = loadPartialReconfigBitFile(path);
  if (code != 0) return code;
  if (!PRConfigError()) return 0;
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

void BoardOsprelAxi::LoadClusterFiles(const std::string& prefix, const char* variant, int clusters) {
  for (int cluster = 0; cluster < clusters; ++cluster) {
    m_bitstreamPath = gen_string_(prefix, variant, cluster, ".bit");
    if (!PathPresent(m_bitstreamPath)) veva_fail(Site::kOaxBitFileMissing, "File does not exist: ", m_bitstreamPath);
    if (loadBitFile(m_bitstreamPath) != 0) veva_fail(Site::kOaxBitFileFailed, "Partial reconfiguration failed.");
    std::cout << "." << std::flush;
  }
}

int BoardOsprelAxi::downloadEngineBlackBoxBitstreams(int clusters) {
  if (m_mode != kModeHardware) return 0;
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
    if (d.marksMemory) EmbeddedMemoryMarkCorrupted();
    const int n = ConfigGetNumClusters();
    const char* variant = n == static_cast<int>(kBlankImageClusters3)   ? kVariant3
                          : n == static_cast<int>(kBlankImageClusters4) ? kVariant4
                                                                        : nullptr;
    if (variant == nullptr) {
      veva_fail(Site::kOaxEngineCount, "Invalid number of engines. Partial reconfiguration failed.");
    }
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

// ============================== image generation and accelerator detection

uint32_t BoardOsprelAxi::MAKE_ENGINEID(unsigned c, unsigned e) {
  VEVA_CHECK(Site::kOaxClusterId, c < MAX_CLUSTERS_PER_BOARD, "Cluster ID ", c, " too large");
  VEVA_CHECK(Site::kOaxEngineId, e < MAX_ENGINES_PER_BOARD, "Engine ID ", e, " too large");
  return c << 4 | e;
}

int BoardOsprelAxi::EngineAfu(uint32_t type, uint32_t subType) {
  if (type >= static_cast<uint32_t>(AFUS_COUNT_MAX)) return -1;
  // Type 0 is a mapper engine; its sub-type tells RNA from DNA.
  if (type == 0) return subType == 3 || subType == 4 ? kAfuRnaMapper : kAfuDnaMapper;
  return ENGINE2AFUID(type, kBoardOsprelAxi);
}

BoardOsprelAxi::EngineInfo BoardOsprelAxi::ReadEngine(unsigned cluster, unsigned engine) {
  const uint32_t base = EngineBase(cluster, engine);
  EngineInfo info{};
  info.subType = PciIndirectRead(base + kEngineSubType, true);
  info.type = PciIndirectRead(base + kEngineType, true);
  info.caps = PciIndirectRead(base + kEngineCaps, true);
  return info;
}

uint32_t BoardOsprelAxi::EngineMask(const EngineInfo& info) {
  const int afu = EngineAfu(info.type, info.subType);
  uint32_t mask = afu >= 0 ? 1u << afu : 0;
  if ((info.caps & 1u) != 0) mask |= 1u << kAfuMemory;
  return mask;
}

uint32_t BoardOsprelAxi::ClusterEngineCount(unsigned cluster) {
  const uint32_t k = PciIndirectRead(ClusterBase(cluster) + kEngineCount, true);
  return k == kAbsent ? 0 : k;
}

int BoardOsprelAxi::GenerationFromVersion(const std::string& v) {
  return GenerationFromVersionText(
      v, [this] { return PciIndirectRead(kEngineRegisterBase | kEngineCount, true) == kAbsent; },
      Site::kOaxVersionFormat);
}

int BoardOsprelAxi::GenerationFromVersionText(const std::string& v, const std::function<bool()>& clusterZeroAbsent,
                                              Site site) {
  static const std::regex kFormat("([0-9A-Fa-f]+)\\.([[:digit:]]+)\\.([[:digit:]]+).*", std::regex::ECMAScript);
  std::smatch m;
  if (!std::regex_match(v, m, kFormat)) {
    veva_fail(site, "Format of version string '", v, " not recognized (needed for ARCH2 runtime detection)");
  }
  const std::string middle = m[2].str();
  if (middle.rfind("02", 0) == 0 && clusterZeroAbsent()) return 11;
  return std::stoi(middle.substr(1));
}

std::string BoardOsprelAxi::HardwareVersionText() const { return getHardwareVersion(GetType()); }

uint32_t BoardOsprelAxi::ImageForAfuMask(uint32_t loaded) {
  if ((loaded & 0x1u) != 0) return 1;
  if ((loaded & 0x2u) != 0) return 2;
  if ((loaded & 0x90u) != 0) return 3;
  if (loaded == 0x108u) return 5;
  if ((loaded & 0x8000u) != 0) return 6;
  return 4;
}

void BoardOsprelAxi::DetectVardexArch2() {
  m_archVersion = GenerationFromVersion(HardwareVersionText());
  m_queryMap["hw-ip"] = std::to_string(m_archVersion);
  m_queryMap["ip"] = m_queryMap["hw-ip"];
  m_queryMap["hw-retention-support"] = EmbeddedMemorySelfRefreshSupported() ? "true" : "false";
}

void BoardOsprelAxi::DoConfigDetectAfu(int route) {
  std::lock_guard<std::recursive_mutex> board(m_connectionLock);
  VEVA_CHECK(Site::kOaxAfuInUse, m_afuInUse == 0, "AFU detection requested while AFU in use");
  m_queryMap["boards-count"] = std::to_string(VEVA_GetBoardsCount());
  DetectVardexArch2();
  if (m_mode == kModeHardware) {
    m_afuMask = 0;
    ConnectScope connection(*this);
    const int n = m_ipDriver.GetNumClusters();
    if (n > 0) m_clustersInfo.assign(static_cast<size_t>(n), IpDriver::cluster_desc_t{});
    for (int c = 0; c < n; ++c) {
      const uint32_t base = ClusterBase(static_cast<unsigned>(c));
      auto& desc = m_clustersInfo[static_cast<size_t>(c)];
      if (!IsNewImage()) {
        desc.capabilities = m_ipDriver.GetClusterCapabilities(c, true);
        desc.version = PciIndirectRead(base + kClusterVersion, true);
        desc.word2 = PciIndirectRead(base + kClusterVersion2, true);
        desc.numengines = PciIndirectRead(base + kClusterEngines, true);
        if (c == 0) m_queryMap["base-bitstream"] = Hex8Lower(desc.version);
      } else {
        const uint32_t k = ClusterEngineCount(static_cast<unsigned>(c));
        for (uint32_t e = 0; e < k; ++e) {
          const uint32_t eb = EngineBase(static_cast<unsigned>(c), e);
          EngineInfo info{};
          info.subType = PciIndirectRead(eb + kEngineSubType, true);
          info.type = PciIndirectRead(eb + kEngineType, true);
          info.caps = PciIndirectRead(eb + kEngineCaps, true);
          const uint32_t version2 = PciIndirectRead(eb + kEngineVersion2, true);
          const uint32_t version = PciIndirectRead(eb + kEngineVersion, true);
          const uint32_t count = PciIndirectRead(eb + kEngineCount, true);
          if (c == 0 && e == 0) m_queryMap["base-bitstream"] = Hex8Lower(version);
          const int64_t type = info.type;
          VEVA_CHECK(Site::kOaxEngineTypeDetect, type < AFUS_COUNT_MAX, "Engine type ", type, " not supported");
          const uint32_t mask = EngineMask(info);
          desc.capabilities |= mask;
          desc.numengines += count;
          desc.word2 = version2;
          desc.engine_afus.push_back(mask);
          desc.engine_versions.push_back(version);
        }
      }
      m_afuMask |= desc.capabilities;
    }
    m_currentImage = ImageForAfuMask(m_afuMask);
  } else {
    m_afuMask = 0x107;
    m_currentImage = 1;
  }
  if (IsNewImage()) {
    ConnectScope connection(*this);
    if (route < 0) {
      ConfigDetectStreams();
    } else {
      ConfigRouteStreams(route);
    }
  } else {
    const unsigned num_streams = ConfigGetNumStreams();
    m_streamsInfo.clear();
    VEVA_CHECK(Site::kOaxClassicStreams, num_streams >= 4);
    m_streamsInfo.assign(num_streams, IpDriver::stream_desc_t{});
    if (num_streams == 4) {
      const uint32_t masks[] = {0x10C, 0x6C, 0x6C, 0x4C};
      for (unsigned i = 0; i < 4; ++i) m_streamsInfo[i].afumask = masks[i];
    } else {
      m_streamsInfo[0].afumask = 0x104;
      for (unsigned i = 1; i < num_streams; ++i) m_streamsInfo[i].afumask = 0x68;
    }
    m_streamsInfo.front().afumask |= m_afuMask & 0x13u;
    m_streamsInfo.back().afumask |= m_afuMask & 0x80u;
    for (auto& entry : m_streamsInfo) {
      m_afuMask |= entry.afumask;
      entry.regaddr = 0;
    }
    SyncStreamTable();
  }
  m_smwClusterMask = GetClusterMaskForAfuList(1 << kAfuSmw);
  m_queryMap["hw-bitstream-version"] = m_queryMap["base-bitstream"];
  std::string clusters;
  for (int c = 0; c < m_ipDriver.GetNumClusters(); ++c) {
    if (c > 0) clusters += ";";
    if (static_cast<size_t>(c) < m_clustersInfo.size()) {
      clusters += VEVA_AfuMaskToString(m_clustersInfo[static_cast<size_t>(c)].capabilities, false);
    }
  }
  m_queryMap["hw-clusters"] = clusters;
  std::string streams;
  for (unsigned s = 0; s < ConfigGetNumStreams(); ++s) {
    if (s > 0) streams += ";";
    if (s < m_streamsInfo.size()) streams += VEVA_AfuMaskToString(m_streamsInfo[s].afumask, false);
  }
  m_queryMap["hw-streams"] = streams;
}

int BoardOsprelAxi::ConfigDetectAfu(int route) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  DoConfigDetectAfu(route);
  return 0;
}

uint32_t BoardOsprelAxi::ConfigGetClusterCapabilities(int clusterid) {
  if (m_clustersInfo.empty()) (void)ConfigDetectAfu(-1);
  VEVA_CHECK(Site::kOaxClusterCaps, static_cast<uint32_t>(clusterid) < m_clustersInfo.size());
  uint32_t mask = m_clustersInfo[static_cast<size_t>(clusterid)].capabilities;
  if (!IsNewImage() && static_cast<size_t>(clusterid) < m_streamsInfo.size()) {
    mask |= m_streamsInfo[static_cast<size_t>(clusterid)].afumask;
  }
  return mask;
}

uint32_t BoardOsprelAxi::ConfigGetEngineVersion(int afu) {
  if (IsNewImage()) {
    const uint32_t mask = afu == kAfuDiag ? 0x8u : 1u << (static_cast<unsigned>(afu) & 31);
    for (const unsigned id : FindEnginesForAfuMask(mask, 0)) {
      unsigned c = 0;
      unsigned e = 0;
      if (SPLIT_ENGINEID(id, c, e)) return PciIndirectRead(EngineBase(c, e) + kEngineVersion, true);
    }
    return 0;
  }
  const int n = ConfigGetNumClusters();
  if (n == 0) return PciIndirectRead(kEngineRegisterBase | kClusterVersion, true);
  if (afu > 15) {
    (void)m_ipDriver.GetClusterCapabilities(0, true);
    return PciIndirectRead(ClusterBase(0) + kClusterVersion, true);
  }
  for (int c = 0; c < n; ++c) {
    if ((m_ipDriver.GetClusterCapabilities(c, true) & (1u << afu)) != 0) {
      return PciIndirectRead(ClusterBase(static_cast<unsigned>(c)) + kClusterVersion, true);
    }
  }
  return PciIndirectRead(kEngineRegisterBase | kClusterVersion, true);
}

int BoardOsprelAxi::ConfigGetClusterNumEngines(int id) {
  if (IsNewImage()) return static_cast<int>(FindEnginesForAfuMask(static_cast<uint32_t>(id), 0).size());
  VEVA_CHECK(Site::kOaxClusterEngines, static_cast<uint32_t>(id) < m_clustersInfo.size());
  return static_cast<int>(m_clustersInfo[static_cast<size_t>(id)].numengines);
}

void BoardOsprelAxi::WriteEngineWords(uint32_t afuMask, uint32_t reg, uint32_t value) {
  for (const unsigned id : FindEnginesForAfuMask(afuMask, 0)) {
    unsigned c = 0;
    unsigned e = 0;
    if (SPLIT_ENGINEID(id, c, e)) PciIndirectWrite(EngineBase(c, e) + reg, value, true);
  }
}

void BoardOsprelAxi::ConfigEnableClusters(int clusters) {
  uint32_t enable = (1u << (static_cast<unsigned>(clusters) % 32)) - 1;
  if (IsNewImage()) {
    WriteEngineWords(0x3, kEngineEnable, enable);
    return;
  }
  const unsigned mappers = GetClusterMaskForAfuList(0x3);
  if (mappers != 0) enable &= mappers;
  PciBarWrite(kRegClusterEnable, enable);
}

VardexRegister* BoardOsprelAxi::ConfigGetRegister(const std::string& name) const {
  return m_ipDriver.GetRegister(name.c_str());
}

std::vector<unsigned> BoardOsprelAxi::FindEnginesForAfuMask(uint32_t afuMask, uint32_t firstCluster) const {
  // Looking engines up reads the card; the board's own state is not changed.
  auto* self = const_cast<BoardOsprelAxi*>(this);
  std::vector<unsigned> ids;
  const int n = m_ipDriver.GetNumClusters();
  for (int ci = static_cast<int>(firstCluster); ci < n; ++ci) {
    const unsigned c = static_cast<unsigned>(ci);
    const uint32_t k = self->ClusterEngineCount(c);
    if (k == 0) continue;
    VEVA_CHECK(Site::kOaxClusterId, c < MAX_CLUSTERS_PER_BOARD, "Cluster ID ", c, " too large");
    for (uint32_t e = 0; e < k; ++e) {
      VEVA_CHECK(Site::kOaxEngineId, e < MAX_ENGINES_PER_BOARD, "Engine ID ", e, " too large");
      const EngineInfo info = self->ReadEngine(c, e);
      if (info.type >= static_cast<uint32_t>(AFUS_COUNT_MAX)) continue;
      const int afu = EngineAfu(info.type, info.subType);
      const bool byAfu = afu >= 0 && (afuMask & (1u << afu)) != 0;
      const bool byMemory = (afuMask & (1u << kAfuMemory)) != 0 && (info.caps & 1u) != 0;
      if (byAfu || byMemory) ids.push_back(c << 4 | e);
    }
  }
  return ids;
}

// ============================================ stream routing and engine control

void BoardOsprelAxi::ConfigDetectStreams() {
  if (!IsNewImage()) {
    std::cout << "Skip ConfigDetectStreams()\n" << std::flush;
    return;
  }
  const unsigned n = ConfigGetNumStreams();
  m_streamsInfo.assign(n, IpDriver::stream_desc_t{});
  for (auto& entry : m_streamsInfo) ClearStreamEntry(entry);
  SyncStreamTable();
  for (unsigned s = 0; s < n; ++s) {
    const uint32_t id = DirectRead(QueueReg(s, kQueueRoute));
    unsigned c = 0;
    unsigned e = 0;
    if (!SPLIT_ENGINEID(id, c, e)) continue;
    const EngineInfo info = ReadEngine(c, e);
    if (info.type >= static_cast<uint32_t>(AFUS_COUNT_MAX)) continue;
    auto& entry = m_streamsInfo[s];
    entry.regaddr = EngineBase(c, e) + kEngineType;
    entry.index = s;
    entry.afumask = EngineMask(info);
    entry.cluster = static_cast<uint16_t>(c);
    entry.engine = static_cast<uint16_t>(e);
    m_engineStreamMap[id] = s;
  }
}

void BoardOsprelAxi::SetRoute(unsigned stream, unsigned cluster, unsigned engine, uint32_t afuMask) {
  const uint32_t id = cluster << 4 | engine;
  DirectWrite(QueueReg(stream, kQueueRoute), id);
  auto& entry = m_streamsInfo[stream];
  entry.afumask = afuMask;
  entry.regaddr = EngineBase(cluster, engine) + kEngineType;
  entry.cluster = static_cast<uint16_t>(cluster);
  entry.engine = static_cast<uint16_t>(engine);
  entry.index = stream;
  m_engineStreamMap[id] = stream;
}

int BoardOsprelAxi::RouteStreamToEngine(unsigned s, unsigned e, unsigned c, unsigned a) {
  if (!IsNewImage()) veva_fail(Site::kOaxRouteToEngineOld, "Call not supported");
  if (s >= m_streamsInfo.size()) {
    PrintLine("Error: Requested stream is out of range of available streams!");
    return 0;
  }
  if (PciIndirectRead(ClusterBase(c) + kEngineCount, true) == kAbsent) {
    PrintLine("Error: Cluster doesn't support requested engine!");
    return 0;
  }
  const uint32_t id = MAKE_ENGINEID(c, e);
  if (m_engineStreamMap.count(id) != 0) {
    PrintLine("Error: Requested engine already routed to stream!");
    return 0;
  }
  const EngineInfo info = ReadEngine(c, e);
  const int64_t type = info.type;
  VEVA_CHECK(Site::kOaxRouteToEngineType, type < AFUS_COUNT_MAX, "Engine type ", type, " not supported");
  const int afu = EngineAfu(type, info.subType);
  if ((info.caps & 2u) == 0) {
    std::printf("C%d E%d  type=%08x cewcapa=%08x %s%s -> not attachable\n", static_cast<int>(c), static_cast<int>(e),
                info.type, info.caps, VEVA_GetAfuName(afu), (info.caps & 1u) != 0 ? "+mem" : "");
    std::fflush(stdout);
    return 0;
  }
  const bool fits = afu == static_cast<int>(a) || (a == static_cast<unsigned>(kAfuMemory) && (info.caps & 1u) != 0);
  if (!fits) {
    PrintLine("Error: Engine doesn't support the requested AFU Type!");
    return 0;
  }
  SetRoute(s, c, e, 1u << a);
  m_afuMask |= 1u << a;
  return 1;
}

bool BoardOsprelAxi::WalkFreeEngines(Site typeSite, const EngineVisitor& visit) {
  const int n = m_ipDriver.GetNumClusters();
  for (int ci = 0; ci < n; ++ci) {
    const unsigned c = static_cast<unsigned>(ci);
    const uint32_t k = ClusterEngineCount(c);
    if (k == 0) continue;
    VEVA_CHECK(Site::kOaxClusterId, c < MAX_CLUSTERS_PER_BOARD, "Cluster ID ", c, " too large");
    for (uint32_t e = 0; e < k; ++e) {
      VEVA_CHECK(Site::kOaxEngineId, e < MAX_ENGINES_PER_BOARD, "Engine ID ", e, " too large");
      if (m_engineStreamMap.count(c << 4 | e) != 0) continue;
      const EngineInfo info = ReadEngine(c, e);
      const int64_t type = info.type;
      VEVA_CHECK(typeSite, type < AFUS_COUNT_MAX, "Engine type ", type, " not supported");
      if ((info.caps & 2u) == 0) continue;
      if (visit(c, e, info)) return true;
    }
  }
  return false;
}

int BoardOsprelAxi::RouteOneStream(int a) {
  if (!IsNewImage()) veva_fail(Site::kOaxRouteOneOld, "Call not supported");
  int routed = -1;
  (void)WalkFreeEngines(Site::kOaxRouteOneType, [&](unsigned c, unsigned e, const EngineInfo& info) {
    const bool fits = EngineAfu(info.type, info.subType) == a || (a == kAfuMemory && (info.caps & 1u) != 0);
    if (!fits) return false;
    size_t j = 0;
    while (j < m_streamsInfo.size() && m_streamsInfo[j].afumask != 0) ++j;
    if (j == m_streamsInfo.size()) return false;
    const uint32_t bit = 1u << (static_cast<unsigned>(a) & 31);
    SetRoute(static_cast<unsigned>(j), c, e, m_streamsInfo[j].afumask | bit);
    m_afuMask |= bit;
    routed = static_cast<int>(j);
    return true;
  });
  return routed;
}

Connection* BoardOsprelAxi::RouteStream(int afu, const rxtx_config_t& config, bool attach) {
  const int stream = RouteOneStream(afu);
  if (stream < 0 || !attach) return nullptr;
  return Board::Attach(afu, static_cast<int>(m_instance) << 4 | stream, config, false);
}

void BoardOsprelAxi::ConfigRouteStreamsForMask(uint32_t mask, uint32_t& next) {
  if (mask == 0 || next >= m_streamsInfo.size()) return;
  (void)WalkFreeEngines(Site::kOaxRouteMaskType, [&](unsigned c, unsigned e, const EngineInfo& info) {
    int f = EngineAfu(info.type, info.subType);
    if ((info.caps & 1u) != 0 && (mask & (1u << kAfuMemory)) != 0) f = kAfuMemory;
    if (f < 0 || (mask & (1u << f)) == 0 || next >= m_streamsInfo.size()) return false;
    const uint32_t old = DirectRead(QueueReg(next, kQueueRoute));
    if (old != kNoRoute) {
      std::printf("WARNING: stream %d connected to engine %04x\n", static_cast<int>(next), old);
      std::fflush(stdout);
    }
    SetRoute(next, c, e, 1u << f);
    ++next;
    if (c < m_clustersInfo.size()) m_clustersInfo[c].capabilities |= 1u << f;
    m_afuMask |= 1u << f;
    return false;
  });
}

void BoardOsprelAxi::ConfigRouteStreams(int a) {
  std::vector<uint32_t> masks;
  switch (m_currentImage) {
    case 1:
      masks = {a == kAfuMemory ? 0x100u : 0x1u, 0x60u};
      break;
    case 2:
      masks = {a == kAfuMemory ? 0x100u : 0x2u, 0x60u};
      break;
    case 3:
      masks = {0x10u, 0x100u, 0x80u, 0x2000u, 0x40u, 0x820u};
      break;
    case 4:
      if (a == kAfuZip) {
        masks = {0x40u, 0x20u};
      } else if (a == kAfuUnzip) {
        masks = {0x20u, 0x40u};
      } else {
        masks = {0x60u};
      }
      break;
    case 5:
      masks = {0x100u, 0x8u};
      break;
    case 6:
      masks = {0x100u, 0x8000u, 0x20u, 0x40u};
      break;
    default:
      masks = {a < 0 ? 0x60u : 1u << (static_cast<unsigned>(a) & 31)};
      break;
  }
  RouteClear();
  uint32_t next = 0;
  uint32_t routed = 0;
  for (const uint32_t mask : masks) {
    if ((mask & routed) != 0) {
      veva_fail(Site::kOaxRouteTwice, "AFUs specified multiple times for streams routing: ",
                VEVA_AfuMaskToString(mask & routed, false));
    }
    routed |= mask;
    ConfigRouteStreamsForMask(mask, next);
  }
}

uint32_t BoardOsprelAxi::AutoFlushValue(uint32_t timeout) {
  return std::min<uint32_t>(timeout, kMaxAutoFlushTimeout) * kAutoFlushTicks;
}

void BoardOsprelAxi::WriteSmwControl(uint32_t value, bool flag) {
  if (!IsNewImage()) {
    PciBarWrite(kRegSmwControl, flag ? value | 0x10000u : value);
    return;
  }
  WriteEngineWords(1u << kAfuSmw, kEngineEnable, value != 0 ? 1 : 0);
}

void BoardOsprelAxi::WriteSmwAutoFlushControl(uint32_t timeout) {
  if (!IsNewImage()) {
    PciBarWrite(kRegSmwAutoFlush, AutoFlushValue(timeout));
    return;
  }
  WriteEngineWords(1u << kAfuSmw, kEngineConfig, AutoFlushValue(timeout));
}

void BoardOsprelAxi::SmwControlOff() {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  std::lock_guard<std::recursive_mutex> board(m_connectionLock);
  WriteSmwAutoFlushControl(0);
  WriteSmwControl(0, false);
}

void BoardOsprelAxi::WriteHmmAutoFlushControl(uint32_t timeout, uint32_t threshold) {
  if (!IsNewImage()) {
    if (timeout != 0) PciBarWrite(kRegHmmThreshold, threshold);
    PciBarWrite(kRegHmmAutoFlush, AutoFlushValue(timeout));
    return;
  }
  for (const unsigned id : FindEnginesForAfuMask(1u << kAfuHmm, 0)) {
    unsigned c = 0;
    unsigned e = 0;
    if (!SPLIT_ENGINEID(id, c, e)) continue;
    PciIndirectWrite(EngineBase(c, e) + kEngineConfig, AutoFlushValue(timeout), true);
    if (timeout != 0) PciIndirectWrite(EngineBase(c, e) + kEngineHmmThreshold, threshold, true);
  }
}

void BoardOsprelAxi::Signal(unsigned bits, void*) {
  if ((bits & 0x8u) != 0) SmwControlOff();
  if ((bits & 0x10u) != 0) WriteHmmAutoFlushControl(0, 0);
}

void BoardOsprelAxi::AddMapperControl(uint32_t bits) {
  m_mapperControl |= bits;
  if (!IsNewImage()) {
    PciBarWrite(kRegMapperControl, m_mapperControl);
    return;
  }
  WriteEngineWords(0x3, kEngineConfig, m_mapperControl);
}

void BoardOsprelAxi::ConfigPreserveMapAlignOrder(bool on) { AddMapperControl(on ? 1u : 0u); }

void BoardOsprelAxi::ConfigUseNewInputVBAMFormat(bool on) { AddMapperControl(on ? 0x10000u : 0u); }

void BoardOsprelAxi::ConfigEnableEnTags(bool on) {
  if (IsNewImage()) {
    uint32_t k = 0;
    for (const unsigned id : FindEnginesForAfuMask(0x3, 0)) {
      unsigned c = 0;
      unsigned e = 0;
      if (!SPLIT_ENGINEID(id, c, e)) continue;
      PciIndirectWrite(EngineBase(c, e) + kEngineEnTag, on ? ++k : 0, true);
    }
    return;
  }
  if ((ConfigGetClusterCapabilities(0) & 0x3u) == 0) return;
  for (int i = 0; i < ConfigGetNumClusters(); ++i) {
    PciIndirectWrite(ClusterBase(static_cast<unsigned>(i)) + kClusterEnTag, on ? static_cast<uint32_t>(i + 1) : 0,
                     true);
  }
}

// ================================================= statistics and dumps

int BoardOsprelAxi::DebugGetStreamStats(IpDriver::stream_stats_t& stats, unsigned stream) {
  stats = IpDriver::stream_stats_t{};
  if (stream >= m_streamsInfo.size()) {
    veva_fail(Site::kOaxStreamStatsStream, "Invalid stream ", stream, " (max is ", m_streamsInfo.size(), ")");
  }
  const uint32_t type = GetType();
  const uint64_t bytesmult = type == kBoardOsprelAxi ? 16 : (type == 4 || type == 6 || type == 7 || type == 10) ? 64 : 0;
  VEVA_CHECK(Site::kOaxStreamStatsMult, bytesmult != 0, "Board not recognized");
  auto word = [&](uint32_t reg) { return DirectRead(QueueReg(stream, reg)) & ~0xFu; };
  stats.active_ctr = word(0xE0);
  stats.iwait_desc = word(0xE4);
  stats.iwait_sys = word(0xE8);
  stats.ibytes = word(0xEC) * bytesmult;
  stats.owait_buff = word(0xF0);
  stats.owait_queue = word(0xF4);
  stats.owait_sys = word(0xF8);
  stats.obytes = word(0xFC) * bytesmult;
  return 1;
}

std::string BoardOsprelAxi::DumpStreamStats(const std::string& kind) {
  const size_t maxstreams = std::min<size_t>(m_streamsInfo.size(), IsNewImage() ? 16 : 4);
  static const char* const kLabels[] = {"active_ctr", "iwait_desc", "iwait_sys",   "ibytes",
                                        "owait_buff", "owait_queue", "owait_sys", "obytes"};
  std::string text;
  if (kind == "dma2labels") {
    for (size_t i = 0; i < maxstreams; ++i) {
      if (i > 0) text += ",";
      text += "engine";
      for (const char* label : kLabels) text += gen_string_(",", label, "(b", m_instance, "s", i, ")");
    }
    return text;
  }
  if (kind != "dma2") return text;
  const std::vector<int> afus = SHMEM_GetAfusForBoard(static_cast<int>(m_instance));
  VEVA_CHECK(Site::kOaxDumpStreamAfus, afus.size() >= maxstreams);
  for (size_t j = 0; j < maxstreams; ++j) {
    if (j > 0) text += ",";
    IpDriver::stream_stats_t st;
    (void)DebugGetStreamStats(st, static_cast<unsigned>(j));
    if (afus[j] != 255) text += VEVA_GetAfuName(afus[j]);
    for (const uint64_t v : {uint64_t{st.active_ctr}, uint64_t{st.iwait_desc}, uint64_t{st.iwait_sys}, st.ibytes,
                             uint64_t{st.owait_buff}, uint64_t{st.owait_queue}, uint64_t{st.owait_sys}, st.obytes}) {
      text += ",0x" + HexLower(v);
    }
  }
  return text;
}

std::string BoardOsprelAxi::DumpStats(const std::string& kind) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  if (infra::StringUtils::StartsWithIcmp(kind, "dma2")) return DumpStreamStats(kind);
  if (infra::StringUtils::StartsWithIcmp(kind, "mapper-")) return DoDumpMapperValue(kind, true);
  static const uint64_t kFactors[] = {1, 1, 1, 4, 4, 4, 4, 4, 0, 4, 4};
  const uint32_t type = GetType();
  const uint64_t FACTOR = type < kBoardTypes ? kFactors[type] : 0;
  VEVA_CHECK(Site::kOaxFactor, FACTOR > 0, "Invalid board type ", type);
  unsigned n = ConfigGetNumStreams();
  if (n > kMaxStreams) {
    LogInfo(gen_string_("Number of Streams less than 4 : ", n, "\n"));
    n = 4;
  }
  auto reg = [&](unsigned stream, uint32_t offset) -> uint64_t { return PciBarRead(0x20E0 + 0x100 * stream + offset); };
  auto cleared = [&](unsigned stream, uint32_t offset) { return reg(stream, offset) & ~uint64_t{0xF}; };
  auto tput = [&](unsigned stream, uint32_t offset) { return (reg(stream, offset) >> 4) * FACTOR * 16; };
  std::vector<uint64_t> values;
  if (kind == "dma") {
    return DmaSummary(n, FACTOR, false);
  } else if (kind == "dma-allstreams") {
    for (unsigned s = 0; s < n; ++s) {
      for (uint32_t offset = 0; offset < 0x20; offset += 4) {
        values.push_back(offset == 0x0C || offset == 0x1C ? tput(s, offset) : cleared(s, offset));
      }
    }
  } else if (kind == "dma-labels") {
    static const char* const kLabels[] = {"ACTV",         "WAIT DESC IN",   "WAIT SYS IN",  "TPUT IN",
                                          "WAIT BUF OUT", "WAIT QUEUE OUT", "WAIT SYS OUT", "TPUT OUT"};
    std::string line;
    for (unsigned s = 0; s < n; ++s) {
      for (const char* label : kLabels) {
        if (!line.empty()) line += ",";
        line += gen_string_("B", m_instance, "S", s, " ", label);
      }
    }
    return line + "\n";
  } else {
    std::cerr << "Board statistics '" << kind << "' not supported" << std::endl;
    return "";
  }
  return DumpNumbers(values);
}

std::string BoardOsprelAxi::DumpNumbers(const std::vector<uint64_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof(number), "0x%08llx", static_cast<unsigned long long>(values[i]));
    text += number;
    if (i + 1 < values.size()) text += "\n";
  }
  return text;
}

std::string BoardOsprelAxi::DmaSummary(unsigned streams, uint64_t factor, bool outputFromStreamOne) {
  auto reg = [&](unsigned stream, uint32_t offset) -> uint64_t { return PciBarRead(0x20E0 + 0x100 * stream + offset); };
  auto cleared = [&](unsigned stream, uint32_t offset) { return reg(stream, offset) & ~uint64_t{0xF}; };
  auto tput = [&](unsigned stream, uint32_t offset) { return (reg(stream, offset) >> 4) * factor * 16; };
  std::vector<uint64_t> values;
  values.push_back(cleared(0, 0x00));
  values.push_back(((reg(0, 0x04) >> 4) + (reg(0, 0x08) >> 4)) << 4);
  values.push_back(tput(0, 0x0C));
  for (unsigned s = 0; s < streams; ++s) {
    const unsigned shared = outputFromStreamOne ? 1 : s;
    values.push_back(cleared(shared, 0x00));
    values.push_back(((reg(s, 0x10) >> 4) + (reg(s, 0x14) >> 4) + (reg(s, 0x18) >> 4)) << 4);
    values.push_back(tput(shared, 0x1C));
  }
  return DumpNumbers(values);
}

std::string BoardOsprelAxi::DumpMapperValue(const std::string& name) { return DoDumpMapperValue(name, true); }

std::string BoardOsprelAxi::DoDumpMapperValue(const std::string& name, bool lock) {
  static const char* const kNames[] = {"mapper-reads0", "mapper-reads1", "mapper-reads2", "mapper-reads3"};
  unsigned k = 0;
  while (k < 4 && name != kNames[k]) ++k;
  if (k == 4) return "n/a";
  uint32_t high = 0;
  uint32_t low = 0;
  if (IsNewImage()) {
    const std::vector<unsigned> mappers = FindEnginesForAfuMask(0x3, 0);
    unsigned c = 0;
    unsigned e = 0;
    if (k >= mappers.size() || !SPLIT_ENGINEID(mappers[k], c, e)) return "n/a";
    high = EngineBase(c, e) + 0xFF01C;
    low = EngineBase(c, e) + 0xFF018;
  } else {
    if (k >= m_clustersInfo.size()) return "n/a";
    high = k << 24 | 0x1010001Cu;
    low = k << 24 | 0x10100018u;
  }
  const uint64_t hi = PciIndirectRead(high, lock);
  const uint64_t lo = PciIndirectRead(low, lock);
  return "0x" + HexLower(hi << 32 | lo);
}

void BoardOsprelAxi::DebugDumpCommonRegisters(RegDumper& dumper) {
  // Reading a queue block's word 0xC0 takes a descriptor off the card.
  DumpBarRegisters(*this, dumper, [](uint32_t address) { return (address & ~0xF00u) == kQueueBase + 0xC0; });
  uint32_t n = ConfigGetNumStreams();
  if (n == 0xFFFFFFFFu) n = 0;
  if ((PciBarRead(kRegCapabilities) & 1u) != 0) {
    dumper.BeginSection("SW queues");
    for (uint32_t a = kQueueBase; a <= 0x2FFC; a += 4) {
      if ((a & 0xFFu) == 0xC0) continue;
      const uint32_t v = PciBarRead(a);
      if (v != kAbsent) dumper.Register(a, v, "");
    }
    return;
  }
  dumper.BeginSection("HW queues");
  for (uint32_t g = 0; g < n; ++g) {
    for (uint32_t offset = 0; offset < kQueueStride; offset += 4) {
      if (offset == 0xC0) continue;
      const uint32_t v = PciBarRead(QueueReg(g, offset));
      if (v == kAbsent) break;
      std::string label;
      if (offset == 0x00) label = gen_string_("Stream ", g, " input desc");
      if (offset == 0x40) label = gen_string_("Stream ", g, " output buffer");
      if (offset == 0x80) label = gen_string_("Stream ", g, " output desc");
      if (offset == 0xE0) label = gen_string_("Stream ", g, " perf");
      dumper.Register(QueueReg(g, offset), v, label);
    }
  }
}

void BoardOsprelAxi::DebugDumpRegisters(axiqueue_t* queue) {
  const auto* words = reinterpret_cast<const volatile uint32_t*>(queue);
  for (int row = 0; row < 8; ++row) {
    std::cout << " |";
    for (int i = 0; i < 8; ++i) std::cout << " " << Hex8Lower(words[row * 8 + i]);
    std::cout << "\n";
  }
  std::cout << "\n" << std::flush;
}

void BoardOsprelAxi::DebugDumpRegisters(unsigned first, unsigned last) {
  unsigned offset = first & ~31u;
  while (offset < last) {
    char head[16];
    std::snprintf(head, sizeof(head), "%04x", offset);
    std::cout << head << " |";
    for (int i = 0; i < 8 && offset < last; ++i, offset += 4) {
      std::cout << " " << (offset < first ? std::string(8, ' ') : Hex8Lower(PciBarRead(offset)));
    }
    std::cout << "\n";
  }
  std::cout << std::flush;
}

void BoardOsprelAxi::DebugGetHmmStats(const std::string& file, unsigned& a, unsigned& b) {
  uint32_t x = 0;
  uint32_t y = 0;
  VintrakDriver::GetHmmStats(file, m_clustersInfo, x, y);
  a = x;
  b = y;
}

void BoardOsprelAxi::DebugGetSmwStats(const std::string& file, unsigned& a, unsigned& b) {
  uint32_t x = 0;
  uint32_t y = 0;
  VintrakDriver::GetSmwStats(file, m_clustersInfo, x, y);
  a = x;
  b = y;
}

void BoardOsprelAxi::GetMapperStats(IpDriver::mapper_stats_t& stats, int mask) {
  auto pair = [this](uint32_t lowAddress) {
    const uint64_t low = PciIndirectRead(lowAddress, true);
    const uint64_t high = PciIndirectRead(lowAddress + 4, true);
    return high << 32 | low;
  };
  const uint32_t bits = static_cast<uint32_t>(mask);
  if (IsNewImage()) {
    uint32_t b = 1;
    for (const unsigned id : FindEnginesForAfuMask(0x3, 0)) {
      unsigned c = 0;
      unsigned e = 0;
      if (SPLIT_ENGINEID(id, c, e) && (bits & b) != 0) {
        const uint32_t base = EngineBase(c, e);
        stats.reads += pair(base + 0x18);
        stats.aux_count += pair(base + 0x20);
        GetTrimmerStats(stats.trimmer, base);
      }
      b <<= 1;
    }
    return;
  }
  const int n = ConfigGetNumClusters();
  for (int i = 0; i < n && i < 32; ++i) {
    if ((bits & (1u << i)) == 0 || (ConfigGetClusterCapabilities(i) & 0x3u) == 0) continue;
    const uint32_t block = 0x10100000u | (static_cast<uint32_t>(i) & 0xF) << 24;
    stats.reads += pair(block + 0x18);
    stats.aux_count += pair(block + 0x20);
  }
}

void BoardOsprelAxi::GetTrimmerStats(IpDriver::trimmer_stats_t& stats, uint32_t base) {
  if (!IsNewImage()) return;
  GetTrimmerStatsForMate(stats, base, true);
  GetTrimmerStatsForMate(stats, base, false);
}

void BoardOsprelAxi::GetTrimmerStatsForMate(IpDriver::trimmer_stats_t& stats, uint32_t base, bool firstMate) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  PciIndirectWrite(base + 0x80350, firstMate ? 0 : 1, false);
  if (stats.extended != 0) {
    (void)ReadTrimmerStats(stats.hist0, base + 0x41000, firstMate, false);
    (void)ReadTrimmerStats(stats.hist1, base + 0x41200, firstMate, false);
    (void)ReadTrimmerStats(stats.hist2, base + 0x41700, firstMate, false);
  }
  (void)ReadTrimmerStats(stats.hist3, base + 0x417B0, firstMate, false);
  (void)ReadTrimmerStats(stats.hist4, base + 0x417C0, firstMate, false);
  (void)ReadTrimmerStats(stats.hist5, base + 0x417E0, firstMate, false);
}

size_t BoardOsprelAxi::ReadTrimmerStats(std::vector<IpDriver::counter_pair_t>& counters, uint32_t address, bool first,
                                        bool lock) {
  for (auto& pair : counters) {
    const uint64_t low = PciIndirectRead(address, lock);
    const uint64_t high = PciIndirectRead(address + 4, lock);
    (first ? pair.first : pair.second) += high << 32 | low;
    address += 8;
  }
  return counters.size();
}

void BoardOsprelAxi::GetFastQcData(IpDriver::fastqc_data_t& data, bool firstMate, int mask) {
  if (!IsNewImage() || (mask & 1) == 0) return;
  for (const unsigned id : FindEnginesForAfuMask(0x3, 0)) {
    unsigned c = 0;
    unsigned e = 0;
    if (!SPLIT_ENGINEID(id, c, e)) continue;
    const uint32_t base = EngineBase(c, e);
    PciIndirectWrite(base + 0x80350, firstMate ? 0 : 1, true);
    FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
    data.header = PciIndirectRead(base + 0x8034C, true);
    data.flags |= PciIndirectRead(base + 0x417A8, true);
    const std::pair<std::vector<uint64_t>*, uint32_t> tables[] = {
        {&data.counts64, 0x41400},   {&data.counts1024, 0x42000}, {&data.counts1280, 0x44000},
        {&data.counts256, 0x46800},  {&data.counts101a, 0x47400}, {&data.counts101b, 0x47000},
        {&data.counts4096, 0x48000}, {&data.counts16384, 0x60000}};
    for (const auto& table : tables) {
      // The caller's vectors decide how much is read; nothing outside them is written.
      for (size_t i = 0; i < table.first->size(); ++i) {
        (*table.first)[i] += PciIndirectRead64(base + table.second + static_cast<uint32_t>(8 * i), false);
      }
    }
  }
}

void BoardOsprelAxi::GetHmmConfig(IpDriver::hmm_config_t& config, int cluster) {
  if (!IsNewImage()) {
    Board::GetHmmConfig(config, cluster);
    return;
  }
  for (const unsigned id : FindEnginesForAfuMask(1u << kAfuHmm, 0)) {
    unsigned c = 0;
    unsigned e = 0;
    if (SPLIT_ENGINEID(id, c, e)) {
      Board::GetHmmConfig(config, static_cast<int>(c));
      return;
    }
  }
  veva_fail(Site::kOaxNoHmmCluster, "No HMM cluster found");
}

int BoardOsprelAxi::DebugGetLoopbackStats(IpDriver::loopback_stats_t& stats, unsigned stream) {
  stats = IpDriver::loopback_stats_t{};
  if (!IsNewImage()) return 0;
  if (stream >= m_streamsInfo.size()) {
    veva_fail(Site::kOaxLoopbackStats, "Invalid stream ", stream, " (max is ", m_streamsInfo.size(), ")");
  }
  unsigned c = 0;
  unsigned e = 0;
  (void)SPLIT_ENGINEID(DirectRead(QueueReg(stream, kQueueRoute)), c, e);
  const uint32_t base = ClusterBase(c);
  const uint32_t first = PciIndirectRead(base + 0xFF140, true);
  stats.counters[0] = first;
  stats.counters[1] = first;
  stats.counters[2] = PciIndirectRead(base + 0xFF144, true);
  for (int i = 3; i < 8; ++i) stats.counters[i] = PciIndirectRead(base + 0xFF14C + 4 * (i - 3), true);
  return 1;
}

// ========================================================= cluster dumps

void DumpIndirectRange(Board& board, Board::RegDumper& dumper, uint32_t first, uint32_t last, bool lock,
                       bool stopAtAbsent, uint32_t skip) {
  for (uint64_t a = first; a <= last; a += 4) {
    const uint32_t address = static_cast<uint32_t>(a);
    if (address == skip) continue;
    const uint32_t value = board.PciIndirectRead(address, lock);
    if (value == BoardOsprelAxi::kAbsent) {
      if (stopAtAbsent) return;
      continue;
    }
    dumper.Register(address, value, "");
  }
}

void DumpEngineBlock(Board& board, Board::RegDumper& dumper, uint32_t base, bool arch2, const char* common,
                     const char* own, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  if (arch2) {
    dumper.BeginSection(common);
    for (uint32_t r = 0; r < 64; ++r) {
      const uint32_t address = base + 0xFF000 + 4 * r;
      dumper.Register(address, board.PciIndirectRead(address, true), "");
    }
  }
  dumper.BeginSection(own);
  for (const auto& range : ranges) {
    DumpIndirectRange(board, dumper, base + range.first, base + range.second, true, true);
  }
}

void DumpMapperRegisterRow(Board& board, Board::RegDumper& dumper, uint32_t base, const MapperRegister& row) {
  static const std::set<std::string> kLeftOut = {"Trimmer Read Stats"};
  static const std::set<std::string> kTables = {"Qual Score Table", "Insert Score Table", "Ref Seq Index"};
  const std::string title = row.m_unit + " " + row.m_block;
  if (!dumper.m_dumpAll && (row.m_block.find("CRC Table") != std::string::npos || kTables.count(row.m_block) != 0 ||
                            kLeftOut.count(title) != 0)) {
    return;
  }
  const uint32_t first = base | static_cast<uint32_t>(row.m_first);
  uint32_t last = base | static_cast<uint32_t>(row.m_last);
  const bool multi = MapperRegisterList::IsMultiInstance(row.m_unit);
  const std::string heading = multi ? title + " " + std::to_string(row.m_instance) : title;
  if (row.m_block.find("Ref Seq Index") != std::string::npos) {
    last = first + 4 * board.PciIndirectRead(base | 0x1C026C, true);
  }
  if (multi && board.PciIndirectRead(first, true) == BoardOsprelAxi::kAbsent) return;
  const bool holes =
      row.m_unit.find("Aligner") != std::string::npos && row.m_block.find("Configuration") != std::string::npos;
  dumper.BeginSection(heading);
  DumpIndirectRange(board, dumper, first, last, true, !holes);
}

void BoardOsprelAxi::DumpRange(RegDumper& dumper, uint32_t first, uint32_t last, bool lock, bool stopAtAbsent,
                               uint32_t skip) {
  DumpIndirectRange(*this, dumper, first, last, lock, stopAtAbsent, skip);
}

void BoardOsprelAxi::DumpKind(RegDumper& dumper, uint32_t base, const char* common, const char* own,
                              const std::vector<std::pair<uint32_t, uint32_t>>& blocks) {
  DumpEngineBlock(*this, dumper, base, IsNewImage(), common, own, blocks);
}

void BoardOsprelAxi::DebugDumpSwmRegisters(uint32_t base, RegDumper& dumper) {
  DumpKind(dumper, base, "SMW (ARCH2 common)", "SWM", {{0x00, 0x34}});
}

void BoardOsprelAxi::DebugDumpHmmRegisters(uint32_t base, RegDumper& dumper) {
  DumpKind(dumper, base, "HMM (ARCH2 common)", "HMM", {{0x00, 0x38}, {0x10000, 0x1007C}});
}

void BoardOsprelAxi::DebugDumpRansRegisters(uint32_t base, RegDumper& dumper) {
  DumpKind(dumper, base, "rANS (ARCH2 common)", "rANS", {{0x00, 0x80}});
}

void BoardOsprelAxi::DebugDumpMapperRegisters(uint32_t base, RegDumper& dumper) {
  for (const auto& row : MapperRegisterList::Instance().Blocks()) DebugDumpMapperRegisters(base, dumper, row);
}

void BoardOsprelAxi::DebugDumpMapperRegisters(uint32_t base, RegDumper& dumper, const MapperRegister& row) {
  DumpMapperRegisterRow(*this, dumper, base, row);
}

void BoardOsprelAxi::DebugDumpClusterRegisters(int cluster, RegDumper& dumper) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  const unsigned c = static_cast<unsigned>(cluster);
  if (c >= PciBarRead(kRegNumClusters)) return;
  const uint32_t cb = ClusterBase(c);
  if (!IsNewImage()) {
    dumper.BeginSection("Info");
    DumpRange(dumper, cb, cb + 0xFC, false, true, cb + 0x1C);
    dumper.BeginSection("Debug");
    DumpRange(dumper, cb + 0x100, cb + 0x1FC, false, true);
    const uint32_t caps = ConfigGetClusterCapabilities(cluster);
    if ((caps & 0x3u) != 0) {
      DebugDumpMapperRegisters(EngineBase(c, 1), dumper);
    } else if ((caps & 0x10u) != 0) {
      DebugDumpHmmRegisters(EngineBase(c, 4), dumper);
    } else if ((caps & 0x80u) != 0) {
      DebugDumpSwmRegisters(EngineBase(c, 5), dumper);
    }
    return;
  }
  const uint32_t n = PciIndirectRead(cb + kEngineCount, false);
  if (n == 0 || n == kAbsent) return;
  for (uint32_t e = 0; e < n; ++e) {
    const uint32_t eb = EngineBase(c, e);
    const uint32_t subType = PciIndirectRead(eb + kEngineSubType, false);
    const uint32_t type = PciIndirectRead(eb + kEngineType, false);
    const int afu = type < static_cast<uint32_t>(AFUS_COUNT_MAX) ? EngineAfu(type, subType) : -1;
    const std::string name = type < static_cast<uint32_t>(AFUS_COUNT_MAX) ? VEVA_GetAfuName(afu) : "?afutype?";
    const std::string head = gen_string_("ARCH2 Cluster #", c, ", engine #", e, " ");
    dumper.BeginSection(head + "common registers");
    DumpRange(dumper, eb + 0xFF000, eb + 0xFF1FC, false, true);
    dumper.BeginSection(head + name + "-specific registers");
    switch (afu) {
      case kAfuDnaMapper:
      case kAfuRnaMapper:
        DebugDumpMapperRegisters(eb, dumper);
        break;
      case kAfuHmm:
        DebugDumpHmmRegisters(eb, dumper);
        break;
      case kAfuSmw:
        DebugDumpSwmRegisters(eb, dumper);
        break;
      case kAfuRans:
        DebugDumpRansRegisters(eb, dumper);
        break;
      case kAfuGraph:
        DumpRange(dumper, eb, eb + 0xFFC, false, false);
        break;
      case kAfuDeepKpz:
        for (uint32_t k = 0; k < 15; ++k) {
          for (uint32_t r = 0; r < 0x400; r += 4) {
            const uint32_t address = eb + 0x1000 * k + r;
            const uint32_t value = PciIndirectRead(address, false);
            if (value != kAbsent && value != kDeepLeftOut) dumper.Register(address, value, "");
          }
        }
        break;
      default:
        break;
    }
  }
}

// ================================================== loading by image number

int BoardOsprelAxi::PartialReconfigLoadImage(int image, unsigned flags, std::string& error) {
  FpgaLock fpga(static_cast<int>(m_instance), infra::SharedRecursiveLock::WAIT);
  SignalMask signals;
  RequireBoardFeature(Site::kOaxLoadImageFeature, kFeaturePartialReconfig);
  int (BoardOsprelAxi::*download)() = nullptr;
  switch (image) {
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
      return PartialReconfigLoadImage(std::string(VEVA_GetImageLocation(image)), flags, error);
    default: {
      const std::string name = VEVA_GetImageName(image);
      error = gen_string_("image ", name, " (", image, ") not supported");
      ConfigEnableHardware();
      return -1;
    }
  }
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
  const bool lock = !m_resetMode;
  ConnectScope connection(*this);
  DisablePrMode();
  PciBarWrite(kRegSoftReset, (PciBarRead(kRegSoftReset) & kLowHalf) | kClusterResetBits);
  DisablePrClamp();
  afuMask = IsNewImage() ? m_afuMask : m_ipDriver.GetClusterCapabilities(0, lock) | m_ipDriver.GetStreamCapabilities(1);
  baseVersion = m_clustersInfo.empty() ? PciIndirectRead(kEngineRegisterBase | kClusterVersion, lock)
                                       : m_clustersInfo.front().version;
  m_referenceDigest = PciBarRead(kRegMemoryDigest);
}

uint32_t BoardOsprelAxi::ConfigGetCrc32cDigest() {
  if (m_memConn == nullptr) return 0;
  const unsigned s = static_cast<unsigned>(m_memConn->StreamId());
  if (!IsNewImage()) return PciBarRead(QueueReg(s, kQueueCrc32c));
  if (s >= m_streamsInfo.size()) return 0;
  unsigned c = 0;
  unsigned e = 0;
  (void)SPLIT_ENGINEID(DirectRead(QueueReg(s, kQueueRoute)), c, e);
  return PciIndirectRead(EngineBase(c, e) + kEngineDigest, true);
}

// ================================================================= family

Board* MakeOsprelAxiBoard(int boardIndex, int flags, void* id) { return new BoardOsprelAxi(boardIndex, flags, id); }

BoardFactory RegisterAxiBoardFamily() { return RegisterBoardFamily(kBoardOsprelAxi, &MakeOsprelAxiBoard); }

}  // namespace veva
