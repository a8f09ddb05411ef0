/*
 * Driver for one card instance. It opens the device file, which is either the PCI resource0 file
 * or the platform's board driver node, and maps BAR0 into the process. All register access goes
 * through that mapping or through an optional register port, and every offset is range-checked.
 * CloseDevice sets m_barSize to 0, so the range check refuses every later access until OpenDevice
 * maps the BAR again. Indirect registers are reached through a control/data register pair in the
 * direct block: data is written first, then the control word, then the control register is polled.
 * PciRemove remembers the mapped size, and PciRescan reopens the device with it. Flash operations
 * share one programmer, created on first use.
 */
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

// ============================================================ construction

BoardOsprelAxi::BoardOsprelAxi(int instance, int flags, void* id)
    : Board(MakeId(kBoardType, static_cast<uint32_t>(instance)), kDetectedFeatures, &m_ipDriver, flags),
      m_ipDriver(this, (flags & kInitFlagVerbose) != 0) {
  // The instance is compared as unsigned, so a negative value such as -1 also fails this check.
  if (static_cast<unsigned>(instance) >= kMaxInstances) {
    veva_fail(Site::kOaxInstances, "BoardOsprelAxi only supports up to 4 instances\n");
  }
  m_resetMode = (flags & kInitFlagResetTool) != 0;
  m_i2cTrace = (flags & kInitFlagVerbose) != 0;
  // A BAR size of 0 lets OpenDevice choose its default size.
  const int rc = Init(flags & kModeEmulation, static_cast<const pci_id_t*>(id), 0);
  if (rc != 0) {
    // The reason saved by Init is raised as it stands; the numeric code is used only when no
    // reason was saved.
    if (!m_openError.empty()) veva_throw(m_openError);
    veva_fail(Site::kOaxInitFailed, "BoardOsprelAxi init failed with error ", rc);
  }
  m_prName.clear();
  m_prCrcError = 0;
  SetQueryDefaults();
}

// Opens no device, so every register access fails the range check until OpenDevice succeeds. The
// instance limit is not checked here.
BoardOsprelAxi::BoardOsprelAxi(uint32_t boardId, uint32_t features, int flags)
    : Board(boardId, features, &m_ipDriver, flags), m_ipDriver(this, (flags & kInitFlagVerbose) != 0) {
  m_resetMode = (flags & kInitFlagResetTool) != 0;
  m_i2cTrace = (flags & kInitFlagVerbose) != 0;
  SetQueryDefaults();
}

BoardOsprelAxi::~BoardOsprelAxi() {
  // The programmer is reset before the mapping it uses is removed. Exceptions are caught so the
  // destructor never throws.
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
  // Emulation stretches waits by kEmulationWaitScale; hardware and software modes use a factor of
  // 1; any other mode fails before the device is touched.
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
    // Failure is reported as -1, with the reason kept in m_openError for the constructor and
    // InitFailureCause.
    return -1;
  }
  return 0;
}

std::string BoardOsprelAxi::InitFailureCause() const {
  static const std::string kPrefix = "Assertion failed in ";
  static const std::string kSeparator = " -- ";
  const size_t end = m_openError.find(kSeparator);
  // Removes an "Assertion failed in <unit> -- " prefix. "Assertion failed in u -- Unable to open
  // /dev/x: No such file" becomes "Unable to open /dev/x: No such file". A message lacking the
  // prefix or the separator is returned whole.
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
    // With the driver node, an explicit BAR size wins; otherwise the larger of kMinBarPages pages
    // and kMinBarBytes is used. Either way the size must be a non-zero multiple of the page size.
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
  // O_CLOEXEC keeps the device descriptor out of child processes.
  m_fd = ::open(m_devicePath.c_str(), O_RDWR | O_CLOEXEC);
  if (m_fd < 0) {
    // errno is saved before anything else can overwrite it.
    const int err = errno;
    m_barSize = 0;
    veva_fail(Site::kOaxOpen, "Unable to open ", m_devicePath, ": ", std::strerror(err));
  }
  // A zero size, possible when the resource0 file is empty, is not passed to mmap; it is reported
  // as EINVAL.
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

// Safe to call twice: each resource is released only while it is still held.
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
  // The sum is taken in 64 bits so it cannot wrap. With m_barSize 0x10000, reg 0xFFFC passes with
  // width 4 and fails with width 8.
  if (m_bar != nullptr && static_cast<uint64_t>(reg) + width <= m_barSize) return;
  // The hex flag picks whether the failing offset is printed in hexadecimal.
  if (hexOffset) veva_fail(site, text, std::hex, reg);
  veva_fail(site, text, reg);
}

int BoardOsprelAxi::ConfigRead(unsigned reg, uint32_t& value, void*) {
  CheckRange(Site::kOaxConfigRead, reg, 4, false, "Invalid read control register ");
  // A register port, when set, takes every access instead of the mapping.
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
    // A 64-bit value is two 32-bit accesses, with the high word at reg + 4 and read first; the
    // direct path below uses the same order.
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
  // 32-bit BAR accesses take only the register lock; the 64-bit ones can also take the FPGA lock.
  std::lock_guard<std::recursive_mutex> lock(m_registerLock);
  return DirectRead(offset);
}

uint64_t BoardOsprelAxi::PciBarRead64(unsigned offset, bool lock, unsigned barnum) {
  RequireBoardFeature(Site::kOaxBarRead64Pci, kFeaturePci);
  VEVA_CHECK(Site::kOaxBarRead64Bar, barnum == 0, "Only BAR0 supported");
  const auto fpga = MaybeLock(lock, m_instance);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  // Here the low word at offset is read before the high word at offset + 4; PciBarWrite64 writes
  // in the same low-then-high order.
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
    // Bit 0 clear ends the wait. If bit 1 is then set, the access is reported as failed. While bit
    // 0 stays set, the loop pauses and retries up to kIndirectPolls times, then reports a
    // time-out.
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
  // The address is word-aligned and bit 1 is set for a read; 0x1007 gives 0x1006. The result comes
  // from the read-data register only after the poll has succeeded.
  DirectWrite(kRegIndirectControl, (address & ~3u) | 2u);
  IndirectRegisterPoll(address);
  return DirectRead(kRegIndirectReadData);
}

void BoardOsprelAxi::IndirectWriteLocked(unsigned address, uint32_t value) {
  // The data is written before the control word, so it is in place when the write starts; the
  // control word carries only the aligned address.
  DirectWrite(kRegIndirectWriteData, value);
  DirectWrite(kRegIndirectControl, address & ~3u);
  IndirectRegisterPoll(address);
}

uint32_t BoardOsprelAxi::PciIndirectRead(unsigned address, bool lock) {
  RequireBoardFeature(Site::kOaxIndirectReadPci, kFeaturePci);
  // When both are needed, the FPGA lock is taken before the register lock, in every access path.
  const auto fpga = MaybeLock(lock, m_instance);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  return IndirectReadLocked(address);
}

uint64_t BoardOsprelAxi::PciIndirectRead64(unsigned address, bool lock) {
  RequireBoardFeature(Site::kOaxIndirectRead64Pci, kFeaturePci);
  const auto fpga = MaybeLock(lock, m_instance);
  std::lock_guard<std::recursive_mutex> guard(m_registerLock);
  // Both halves are read under one hold of the register lock, so no other thread's indirect access
  // can fall between them.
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

// The FPGA lock is skipped only in reset-tool mode.
uint32_t BoardOsprelAxi::StatusReadClusterReg(unsigned reg) { return PciIndirectRead(reg, !m_resetMode); }

// ====================================================== small fixed answers

std::vector<VardexRegister>* BoardOsprelAxi::ConfigGetRegistersList() const { return VEVA_GetRegistersList(); }

int BoardOsprelAxi::GetDmaDriverName(std::string& text) const {
  text = VEVA_UseVfioDriver() ? "vfio-pci" : "vardex_drv";
  // Always returns 1; the name follows the driver in use.
  return 1;
}

int BoardOsprelAxi::GetDmaDriverVersion(std::string& text) const {
  if (VEVA_UseVfioDriver()) {
    text = infra::VfioDriverVersion();
    return 1;
  }
  // Returns 1 only when the pool's "version" file could be read.
  return ReadSysFile(PlatformPaths::Instance().DriverPoolDir(m_instance), "version", text) ? 1 : 0;
}

DmaPool* BoardOsprelAxi::GetDmaPool() const {
  DmaPool* pool = DmaPool::Instance(static_cast<int>(m_instance), m_fd);
  // Instance 0 expects a different minimum number of buffers than the other instances. A short
  // pool only prints the hint below; the pool is returned either way.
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

// ================================================================ PCI remove and rescan

bool BoardOsprelAxi::PciSysPath(const std::string& name, std::string& path, std::string& error) const {
  // The detected device path ends in the device's address; sysfs itself is
  // reached only through the platform paths.
  const std::string& detected = GetPciDevicePath();
  // Takes the last path component; a path without '/' gives npos + 1 = 0, so the whole string is
  // used.
  const std::string address = detected.substr(detected.find_last_of('/') + 1);
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  char end = 0;
  // Exactly 4 conversions are needed; a trailing character would fill end and make the count 5.
  // "0000:3b:00.0" gives domain 0, bus 0x3b, device 0, function 0. The function is parsed in
  // decimal.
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
  // Written in decimal and flushed before the stream is checked, so a failed write is reported.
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
  // The file's content is parsed as hexadecimal.
  if (!(in >> std::hex >> value)) {
    error = "Failed to read " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool BoardOsprelAxi::PciRemove(std::string& message) {
  RequireFeature(kFeaturePci);
  // The mapped size is saved only while the board is open, so PciRescan maps the same size again;
  // the device is closed before it is removed.
  if (IsOpen()) m_rescanBarSize = m_barSize;
  (void)CloseDevice();
  return WritePciSysFile("remove", 1, message);
}

bool BoardOsprelAxi::PciRescan(std::string& message) {
  {
    std::ofstream out(PlatformPaths::Instance().PciRescanFile(), std::ios::out | std::ios::trunc);
    // Any failure to open or write the rescan file ends the call with the errno text, before the
    // driver is reloaded.
    if (out.is_open()) out << "1\n" << std::flush;
    if (!out.is_open() || !out) {
      message = std::strerror(errno);
      return false;
    }
  }
  std::cout << "  reload driver" << std::flush;
  // Two one-second pauses, each printing a dot, come before the device is reopened.
  LayerSleepMs(1000);
  std::cout << "." << std::flush;
  LayerSleepMs(1000);
  std::cout << "." << std::flush;
  std::cout << "\n";
  // Only the low 32 bits of the saved size are used. A saved size of 0 lets OpenDevice choose its
  // default, and a failure raises instead of returning false.
  return OpenDevice(m_rescanBarSize & 0xFFFFFFFFu);
}

// ===================================================================== configuration flash

FlashProgrammer& BoardOsprelAxi::Programmer() {
  if (!m_flashProgrammer) {
    // Used when FlashParamConfig was not called first: unlimited blocks and no verbose output.
    m_flashProgrammer = std::make_unique<FlashProgrammer>(this, FlashProgrammer::kUnlimitedBlocks, false);
  }
  return *m_flashProgrammer;
}

int BoardOsprelAxi::FlashParamConfig(int blockCount, int, bool verbose, const std::string& transcript) {
  RequireFeature(kFeatureFlash);
  // Once a programmer exists, new settings are ignored, so they take effect only before the first
  // flash operation. The second argument is not used.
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
  // The programmer is moved out first, so m_flashProgrammer is empty even if Reset throws. The
  // next flash operation then creates a fresh programmer.
  std::unique_ptr<FlashProgrammer> programmer = std::move(m_flashProgrammer);
  programmer->Reset();
  return 0;
}

// ================================================================= family

Board* MakeOsprelAxiBoard(int boardIndex, int flags, void* id) { return new BoardOsprelAxi(boardIndex, flags, id); }

// Registers the factory under kBoardOsprelAxi; each call to the factory allocates a new board.
BoardFactory RegisterAxiBoardFamily() { return RegisterBoardFamily(kBoardOsprelAxi, &MakeOsprelAxiBoard); }

}  // namespace veva
