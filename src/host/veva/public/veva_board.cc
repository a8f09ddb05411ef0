/*
 * Implements the shared part of every board family: the board id and name, connection counting,
 * the stream owner table, the masks linking AFUs, clusters and streams, image path prefixes, a
 * simulated sensor, the binary register file and configuration queries. Most virtual methods here
 * are defaults for families to override. They either stop through RequireFeature or NotSupported,
 * print a stub notice, or return a neutral value. The IpDriver defaults hand back zeroed
 * statistics. A recursive connection lock guards the connect count and the stream table. A
 * per-type table of atomic factories lets each family register its constructor.
 */
#include "veva/public/veva_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "infra/util/sys_logger.h"
#include "veva/public/platform_paths.h"
#include "veva/internal/console.h"
#include "veva/public/veva_error.h"
#include "veva/public/veva_registers.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_shmem.h"
#include "veva/core/veva_version.h"

namespace veva {

// Indexed by board type number, so the order must follow the type numbering; GetTypeName() reads
// it only after ValidType().
const char* const g_board_type_name[kBoardTypes] = {
    "Osprel/nwl", "Intel/mcp", "IBM/capi", "Osprel/axi", "AWS", "Alibaba",
    "u200",       "kcu1500",   "nohw",     "u250",       "u250-fat",
};

namespace {

constexpr uint32_t kModeBits = 0x30;
constexpr uint32_t kTypeShift = 4;
constexpr uint32_t kTypeMask = 0xFF0;
constexpr uint32_t kInstanceMask = 15;
// Flag bits decoded in the constructor: bit 0, trace and model.
constexpr int kFlagBit0 = 0x1;
constexpr int kFlagTrace = 0x2;
constexpr int kFlagModel = 0x4;
constexpr const char* kBoardSourcePath = "src/host/veva/veva_board";
// Line the stub notices name: the defaults share one place in the source.
constexpr int kStubNoticeLine = 1024;

// Image file prefixes by image id; both cluster-count columns hold the same
// texts, so one column serves.
constexpr const char* kImagePrefix[] = {"", "0000", "0010", "0020", "0030", "0001", "0070", "",
                                        "", "",     "",     "",     "",     "",     ""};
// Image ids run from 0 to kLastImage, matching the 15 prefix entries. Ids from
// kFirstRegisteredOnlyImage on take only their registered location.
constexpr int kLastImage = 14;
constexpr int kFirstRegisteredOnlyImage = 11;
constexpr const char* kBlankPrefix = "0099";

// The images' install directory, with its trailing separator.
std::string InstallDirectory() { return PlatformPaths::Instance().BitstreamDir(); }

// Simulated sensor: first rise ends at 99, then it swings 73..105.
constexpr int kSensorStart = 73;
// kSensorFirstPeak is the top of the first climb; later climbs reach kSensorPeak.
constexpr int kSensorFirstPeak = 99;
constexpr int kSensorPeak = 105;

// Pattern pair of the writability test of a PCI register.
constexpr uint32_t kPatternA = 0xA5A5A5A5u;
// The two patterns are bitwise complements, so every bit under the mask is written both as 1 and
// as 0.
constexpr uint32_t kPatternB = 0x5A5A5A5Au;

// Reload flag of the image loads.
constexpr unsigned kPrFlagReload = 4;

// DumpStats without statistics: fourteen zero lines.
constexpr int kStatsLines = 14;

constexpr const char* kFeatureNames[] = {"EmbeddedMemory", "BufferMemory", "PartialReconfig", "EEProm",
                                         "Sensor",         "HwMonitor",    "I2c",             "Cpld",
                                         "Pci",            "Boot",         "Flash"};

// One factory per board type, starting null. Registration swaps the entry atomically, so lookups
// from other threads see either the old or the new factory.
std::atomic<BoardFactory> g_families[kBoardTypes];

// Marked noreturn, so the defaults below that return a value can end with this call alone.
[[noreturn]] void NotSupported() { veva_fail(Site::kBoardNotSupported, "Call not supported"); }

}  // namespace

// ---- IP driver defaults ------------------------------------------------------

IpDriver::~IpDriver() = default;

// assign() drops each histogram's old contents and refills it with kTrimmerBuckets[i] zero pairs,
// one size per histogram in the order listed.
void IpDriver::mapper_stats_t::clear() {
  reads = 0;
  aux_count = 0;
  trimmer.extended = 0;
  std::vector<counter_pair_t>* hists[] = {&trimmer.hist0, &trimmer.hist1, &trimmer.hist2,
                                          &trimmer.hist3, &trimmer.hist4, &trimmer.hist5};
  for (size_t i = 0; i < 6; ++i) hists[i]->assign(kTrimmerBuckets[i], counter_pair_t{0, 0});
}

VardexParameterList* IpDriver::GetParameterList() const { return nullptr; }
uint32_t IpDriver::GetClusterCapabilities(int) { return 0; }
uint32_t IpDriver::GetStreamCapabilities(int) { return 0; }
void IpDriver::GetMapperStats(mapper_stats_t& stats, uint32_t) { stats.clear(); }
void IpDriver::GetFastQcData(fastqc_data_t& data, bool, uint32_t) {
  // A fresh record, so that the lists held before are released.
  fastqc_data_t empty;
  empty.counts64.assign(64, 0);
  empty.counts1024.assign(1024, 0);
  empty.counts1280.assign(1280, 0);
  empty.counts256.assign(256, 0);
  empty.counts101a.assign(101, 0);
  empty.counts101b.assign(101, 0);
  empty.counts16.assign(16, 0);
  empty.counts4096.assign(4096, 0);
  empty.counts16384.assign(16384, 0);
  // Move-assignment replaces every field of the caller's record, including fields not filled
  // above, which keep their default values.
  data = std::move(empty);
}
// Value-initialisation zeroes every scalar member of the statistics.
void IpDriver::GetHmmStats(hmm_stats_t& stats, uint32_t) { stats = hmm_stats_t{}; }
void IpDriver::GetSmwStats(smw_stats_t& stats, uint32_t) { stats = smw_stats_t{}; }
void IpDriver::DumpSmwDebugState(std::ostream&, const std::string&) {}

// ---- Construction and identity -------------------------------------------

Board::Board(uint32_t boardId, uint32_t features, IpDriver* driver, int flags)
    : m_mode(static_cast<uint32_t>(flags) & kModeBits),
      m_flagBit0((flags & kFlagBit0) != 0),
      m_trace((flags & kFlagTrace) != 0),
      m_model((flags & kFlagModel) != 0),
      m_id(boardId),
      m_features(features),
      m_driver(driver) {
  // Builds a name of four zero-padded hex digits, for example "board#0032" for id 0x32.
  std::ostringstream name;
  name << "board#" << std::hex << std::setw(4) << std::setfill('0') << boardId;
  m_name = name.str();
  // The type comes from bits 4..11 of the id, so an id whose type field is out of range fails
  // here; a null driver fails next.
  if (!ValidType(GetType())) veva_fail(Site::kBoardBadTypeInId, "Invalid type in board ID ", boardId);
  VEVA_CHECK(Site::kBoardNoDriver, m_driver != NULL, "No driver provided for board");
}

Board::~Board() = default;

// The type is checked, then shifted and masked. Type 3 with instance 2 gives 0x32. Only the low 4
// bits of the instance survive, so instance 17 becomes 1.
uint32_t Board::MakeId(uint32_t type, uint32_t instance) {
  if (!ValidType(type)) veva_fail(Site::kBoardMakeIdType, "Invalid board type ", type);
  return ((type << kTypeShift) & kTypeMask) | (instance & kInstanceMask);
}

bool Board::ValidType(uint32_t type) { return type < kBoardTypes; }

int Board::GetSystemMutexForBoard(int board, int n) {
  // Casting to unsigned makes a negative n fail here as well.
  if (static_cast<unsigned>(n) >= static_cast<unsigned>(kSystemMutexesPerBoard)) {
    veva_fail(Site::kBoardSyslock, "Invalid syslock ", n);
  }
  // Computed in 64 bits so a large board number cannot overflow. Board 1, n 2 lands at
  // kFirstBoardMutexSlot + kSystemMutexesPerBoard + 2; a negative board falls below the first slot
  // and fails.
  const int64_t slot = kFirstBoardMutexSlot + int64_t{kSystemMutexesPerBoard} * board + n;
  if (slot < kFirstBoardMutexSlot || slot >= kMutexSlots) {
    veva_fail(Site::kBoardSystemMutex, "Invalid VEVA mutex ", slot, ", board ", board, ", n=", n);
  }
  return static_cast<int>(slot);
}

std::string Board::GetTypeName() const { return ValidType(GetType()) ? g_board_type_name[GetType()] : "?"; }

// Expects a feature with exactly one set bit and uses that bit's index into kFeatureNames: 1 << 4
// gives index 4, "Sensor".
const char* Board::FeatureName(Feature feature) {
  int bit = 0;
  while ((1u << bit) != static_cast<uint32_t>(feature)) ++bit;
  return kFeatureNames[bit];
}

void Board::RequireFeature(Feature feature) const {
  // Passes when any bit of the feature is in the board's feature set.
  if ((m_features & feature) != 0) return;
  veva_fail(Site::kBoardFeature, "Board doesn't support feature '", FeatureName(feature), "'");
}

void Board::StubNotice(const char* function) {
  PrintLine(gen_string_("VEVA stub file ", kBoardSourcePath, ", line ", kStubNoticeLine, ": function ", function,
                        " not implemented"));
}

// ---- Connects ------------------------------------------------------------

void Board::Connect() {
  // The count grows only when DoConnect() returns 0; a failure is printed, not raised, and leaves
  // the count as it was.
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  const int rc = DoConnect();
  if (rc == 0) {
    ++m_numConnects;
    return;
  }
  PrintLine(gen_string_("Connect to board 0x", std::hex, m_id, " failed with code ", std::dec, rc));
}

void Board::Disconnect() {
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  // With no connection counted, DoDisconnect() is not called, so extra disconnects do nothing.
  if (m_numConnects <= 0) return;
  const int rc = DoDisconnect();
  if (rc == 0) {
    --m_numConnects;
    return;
  }
  PrintLine(gen_string_("Connect to board 0x", std::hex, m_id, " failed with code ", std::dec, rc));
}

// The lock is recursive, so code already holding it, such as Dump() called from inside a connect,
// can still read the count.
int Board::GetConnectCount() const {
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  return m_numConnects;
}

int Board::GetAttachedCount() const {
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  return m_numAttached;
}

// ---- Stream owner table ----------------------------------------------------

void Board::SyncStreamTable() {
  // When the number of streams changed, every owner is reset to -1 (free), which drops all earlier
  // allocations. Callers hold m_connectionLock.
  if (m_streamOwners.size() != m_streamsInfo.size()) m_streamOwners.assign(m_streamsInfo.size(), -1);
}

// Takes no lock, because each caller already holds m_connectionLock. The maximum is printed as
// size - 1 in signed form.
void Board::CheckStream(unsigned stream) const {
  if (m_streamsInfo.empty()) veva_fail(Site::kBoardNoStream, "No stream detected");
  if (stream >= m_streamOwners.size()) {
    veva_fail(Site::kBoardInvalidStream, "Invalid stream ", stream, " (max is ",
              static_cast<int64_t>(m_streamOwners.size()) - 1, ")");
  }
}

void Board::AllocateStream(unsigned stream, int owner) {
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  if (m_streamsInfo.empty()) veva_fail(Site::kBoardNoStream, "No stream detected");
  SyncStreamTable();
  CheckStream(stream);
  // -1 marks a free stream, so an owner of -1 would leave the stream free.
  if (m_streamOwners[stream] != -1) veva_fail(Site::kBoardStreamAllocated, "Stream ", stream, " already allocated");
  m_streamOwners[stream] = owner;
}

void Board::DeallocateStream(unsigned stream) {
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  // This does not resize the table first, so before any allocation or query a valid stream number
  // still fails as out of range.
  CheckStream(stream);
  if (m_streamOwners[stream] == -1) veva_fail(Site::kBoardStreamNotAllocated, "Stream ", stream, " not allocated");
  m_streamOwners[stream] = -1;
}

bool Board::IsStreamAllocated(unsigned stream) {
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  if (m_streamsInfo.empty()) veva_fail(Site::kBoardNoStream, "No stream detected");
  SyncStreamTable();
  CheckStream(stream);
  return m_streamOwners[stream] != -1;
}

void Board::ClearAfuData() {
  // Each board owns 16 global stream numbers starting at instance * 16; instance 2 releases
  // 32..47. Each release result is ignored.
  for (int s = 0; s < 16; ++s) (void)SHMEM_ReleaseStream(static_cast<int>(GetInstance() * 16) + s);
}

// ---- AFU masks -------------------------------------------------------------

bool Board::ConfigHasAfu(int afu) const {
  // Numbers outside 0..63 give false. Widening the mask to 64 bits keeps every shift in range
  // defined.
  if (afu < 0 || afu >= 64) return false;
  return ((uint64_t{m_afuMask} >> afu) & 1u) != 0;
}

// True when every bit of mask is loaded; an empty mask is always true.
bool Board::ConfigHasAfuMask(unsigned mask) const { return (mask & m_afuMask) == mask; }

// Bit i is set when cluster i's capabilities share any bit with afuMask. Only the first 32
// clusters fit in the result.
unsigned Board::GetClusterMaskForAfuList(int afuMask) const {
  unsigned result = 0;
  for (size_t i = 0; i < m_clustersInfo.size() && i < 32; ++i) {
    if ((m_clustersInfo[i].capabilities & static_cast<uint32_t>(afuMask)) != 0) result |= 1u << i;
  }
  return result;
}

unsigned Board::GetStreamMaskForAfuList(int afuMask) const {
  unsigned result = 0;
  for (size_t i = 0; i < m_streamsInfo.size() && i < 32; ++i) {
    if ((m_streamsInfo[i].afumask & static_cast<uint32_t>(afuMask)) != 0) result |= 1u << i;
  }
  return result;
}

// Appends global stream numbers (instance * 16 + stream), so stream 3 on instance 1 adds 19. The
// return value is the board's total stream count, not the number of matches.
int Board::ConfigGetStreamsForAfu(int afu, std::vector<int>& vstreams) const {
  vstreams.reserve(vstreams.size() + m_streamsInfo.size());
  for (size_t s = 0; s < m_streamsInfo.size(); ++s) {
    if (afu >= 0 && afu < 32 && ((m_streamsInfo[s].afumask >> afu) & 1u) != 0) {
      vstreams.push_back(static_cast<int>(GetInstance() * 16 + s));
    }
  }
  return static_cast<int>(m_streamsInfo.size());
}

void Board::Dump(std::ostream& os, const std::string& prefix) const {
  os << prefix << "Board " << m_name << "\n";
  // Switches between hex and dec field by field, and ends in dec so the caller's stream is left in
  // decimal.
  os << prefix << "  type=" << std::dec << GetType() << ", instance=" << GetInstance() << "  features=0x" << std::hex
     << m_features << ", model=" << (m_model ? "yes" : "no") << ", num connections=" << std::dec
     << GetConnectCount() << "\n";
  os << prefix << "  AFU loaded=0x" << std::hex << m_afuMask << ", AFU in use=0x" << m_afuInUse << std::dec << "\n";
}

// ---- Simulated sensor --------------------------------------------------------

int Board::SensorReadFake(int sensor) {
  if (sensor != 0) veva_fail(Site::kBoardSensor, "sensor ", sensor, " not supported");
  // Returns the current value without advancing it; before the first SensorReadSetFake() call this
  // is the kSensorNotStarted value.
  return m_sensorValue;
}

void Board::SensorReadSetFake(int sensor, int& a, int& b, int& c) {
  if (sensor != 0) veva_fail(Site::kBoardSensor, "sensor ", sensor, " not supported");
  // Starting from the sentinel, successive calls return 73, 74, ... 99, then 98 down to 73, then
  // 74 up to 105, and from then on swing between 73 and 105. Each call returns the value before it
  // is stepped.
  if (m_sensorValue == kSensorNotStarted) {
    m_sensorMax = kSensorFirstPeak;
    m_sensorValue = kSensorStart;
    m_sensorStep = 1;
  } else if (m_sensorValue >= m_sensorMax) {
    m_sensorStep = -1;
  } else if (m_sensorValue <= kSensorStart) {
    m_sensorStep = 1;
    m_sensorMax = kSensorPeak;
  }
  a = b = c = m_sensorValue;
  m_sensorValue += m_sensorStep;
}

// ---- Files, paths and configuration queries ------------------------------------

std::string Board::GetBitstreamPathPrefix(int image, unsigned) const {
  const std::string release = getHardwareVersion(GetType());
  // A negative image turns into a large unsigned value and also gets an empty prefix.
  if (static_cast<unsigned>(image) > static_cast<unsigned>(kLastImage)) return "";
  if (image >= kFirstRegisteredOnlyImage) return VEVA_GetImageLocation(image);
  const std::string registered = VEVA_GetImageLocation(0);
  // A registered location for image 0 is used as is, with no separator added. Otherwise release
  // "R" and image 2 give "<bitstream dir>R/0010", because the install directory already ends in
  // '/'.
  const std::string base = registered.empty() ? InstallDirectory() + release + "/" : registered;
  return base + kImagePrefix[image];
}

std::string Board::GetBlankBitstreamPathPrefix() const {
  const std::string registered = VEVA_GetImageLocation(0);
  // Same base choice as the image prefixes, with the fixed blank prefix appended.
  if (!registered.empty()) return registered + kBlankPrefix;
  return InstallDirectory() + std::string(getHardwareVersion(GetType())) + "/" + kBlankPrefix;
}

// Unlike the prefixes, this directory has no trailing separator.
std::string Board::GetMcsDirectory() const { return InstallDirectory() + std::string(getHardwareVersion(GetType())); }

void Board::GetPciInfo(uint16_t& vendor, uint16_t& device) const {
  // The stored ids are cut to their low 16 bits.
  vendor = static_cast<uint16_t>(m_pciVendor);
  device = static_cast<uint16_t>(m_pciDevice);
}

namespace {
bool OpenSysFile(const std::string& path, std::ifstream& in) {
  in.open(path);
  if (in.is_open()) return true;
  // errno is copied at once, because building the message and printing it can overwrite it.
  const int err = errno;
  PrintLine("Can't open file " + path + ": " + std::strerror(err));
  return false;
}
}  // namespace

// Reads the first whitespace-separated word. An empty file leaves value unchanged but still
// returns true; false means only that the file could not be opened.
bool Board::ReadSysFile(const std::string& dir, const char* name, std::string& value) {
  std::ifstream in;
  if (!OpenSysFile(dir + "/" + name, in)) return false;
  std::string word;
  if (in >> word) value = word;
  return true;
}

bool Board::ReadSysFile(const std::string& dir, const char* name, uint32_t& value) {
  std::ifstream in;
  if (!OpenSysFile(dir + "/" + name, in)) return false;
  uint32_t number = 0;
  // The number is always parsed as hex, so "1af4" gives 0x1af4. A parse failure leaves value
  // unchanged and still returns true.
  if (in >> std::hex >> number) value = number;
  return true;
}

void Board::ConfigMakeConfigFile(const std::vector<VardexRegister>* regs, const std::string& path) {
  VEVA_CHECK(Site::kBoardRegsNull, regs != NULL);
  const size_t slash = path.rfind('/');
  // The directory is what comes before the last '/': "cfg.bin" gives ".", "/cfg.bin" gives "/",
  // and "a/b/c.bin" gives "a/b".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::access(dir.c_str(), W_OK) != 0) {
    veva_fail(Site::kBoardNoPermission, "ERROR: You do not have permissions to create ", path);
  }
  // Readable by everyone, writable by the owner only; a planted symbolic
  // link is refused rather than followed.
  constexpr mode_t kConfigFileMode = 0644;
  // O_TRUNC empties an existing file. If the open fails, the function returns without any message.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kConfigFileMode);
  if (fd < 0) return;
  std::string bytes;
  // Writes each 32-bit word low byte first, whatever the host's byte order.
  auto put32 = [&bytes](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
  };
  // Each value becomes an (address, value) word pair, and the address moves by 4 per value. A
  // register at 0x100 with two values writes 0x100, v0, 0x104, v1, which is 16 bytes.
  for (const VardexRegister& reg : *regs) {
    for (size_t k = 0; k < reg.m_values.size(); ++k) {
      put32(reg.m_address + static_cast<uint32_t>(4 * k));
      put32(reg.m_values[k]);
    }
  }
  size_t done = 0;
  // Repeats short writes until all bytes are out, retrying after EINTR and stopping on any other
  // error or a zero-byte write.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  (void)::fchmod(fd, kConfigFileMode);
  ::close(fd);
}

// "list" prints one key per line and "all" prints "key: value" lines, both in the map's order. Any
// other key prints its value, or only a newline when the key is unknown. Output is flushed so it
// appears before later writes.
void Board::ConfigQuery(const std::string& key) const {
  std::string out;
  if (key == "list") {
    for (const auto& [k, v] : m_queryMap) out += k + "\n";
  } else if (key == "all") {
    for (const auto& [k, v] : m_queryMap) out += k + ": " + v + "\n";
  } else {
    const auto it = m_queryMap.find(key);
    out = (it == m_queryMap.end() ? std::string() : it->second) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

int Board::PartialReconfigReloadImage() {
  RequireFeature(kFeaturePartialReconfig);
  unsigned mask = 0;
  unsigned other = 0;
  PartialReconfigProlog(mask, other);
  // Bit meanings of the AFU mask that PartialReconfigProlog() returns.
  constexpr unsigned kDna = 1u << 0, kRna = 1u << 1, kLoopbacks = (1u << 2) | (1u << 3), kHmm = 1u << 4,
                     kUnzip = 1u << 5, kZip = 1u << 6, kSmw = 1u << 7, kMemory = 1u << 8;
  int image = 1;
  std::string word = "DNA ";
  // Order decides: DNA wins over RNA, RNA over HMM/SMW, and the zip image needs exactly unzip and
  // zip once loopback and memory bits are ignored. Mask 0x160 (unzip, zip, memory) gives image 4.
  // Image 1 (DNA) is both the first case and the default.
  if ((mask & kDna) != 0) {
  } else if ((mask & kRna) != 0) {
    image = 2;
    word = "RNA ";
  } else if ((mask & (kHmm | kSmw)) != 0) {
    image = 3;
    word = "HMM ";
  } else if ((mask & ~(kLoopbacks | kMemory)) == (kUnzip | kZip)) {
    image = 4;
    word = "ZIP/UNZIP ";
  } else {
    SysLogger::Instance()->LogInfo("No image currently loaded - defaulting to DNA-MAPPER");
  }
  const std::string message = "Reloading " + word + "image";
  std::cerr << "\n\n" << message << std::endl;
  SysLogger::Instance()->LogInfo(message);
  std::string error;
  // Loads with the reload flag; the error text is not passed on, only the return code.
  return PartialReconfigLoadImage(image, kPrFlagReload, error);
}

// Writes mask & A, reads it back, then does the same with mask & B, returning false at the first
// mismatch. Mask 0xFF tests 0xA5 and then 0x5A. The register is left holding the second pattern.
bool Board::PciBarIsWritable(unsigned offset, unsigned mask) {
  const uint32_t first = mask & kPatternA;
  PciBarWrite(offset, first, 0);
  if (PciBarRead(offset, 0) != first) return false;
  const uint32_t second = mask & kPatternB;
  PciBarWrite(offset, second, 0);
  return PciBarRead(offset, 0) == second;
}

// ---- Virtual defaults ---------------------------------------------------------

int Board::GetSystemMutex(int n) { return GetSystemMutexForBoard(static_cast<int>(GetInstance()), n); }
// These end in NotSupported(), which never returns, so they need no return statement.
void Board::RouteClear() { NotSupported(); }
int Board::RouteOneStream(int) { NotSupported(); }
Connection* Board::RouteStream(int, const rxtx_config_t&, bool) { NotSupported(); }
// Reports 1 without routing anything; RouteClearOneStream() below does nothing.
int Board::RouteStreamToEngine(unsigned, unsigned, unsigned, unsigned) { return 1; }
void Board::RouteClearOneStream(unsigned) {}
void Board::StopSender(bool) { StubNotice("StopSender"); }

// Product number and revision report "n/a" with 0, the chip id is empty with 0, while the two DMA
// driver queries report "n/a" with 1.
int Board::GetProductNumber(std::string& text) {
  text = "n/a";
  return 0;
}
int Board::GetProductRev(std::string& text) {
  text = "n/a";
  return 0;
}
int Board::GetChipId(std::string& text) {
  text.clear();
  return 0;
}
int Board::GetDmaDriverName(std::string& text) const {
  text = "n/a";
  return 1;
}
int Board::GetDmaDriverVersion(std::string& text) const {
  text = "n/a";
  return 1;
}
DmaPool* Board::GetDmaPool() const { return nullptr; }

// The feature check comes first, so a board without the feature fails, and a board with it prints
// the stub notice.
#define VEVA_FEATURE_STUB(feature, name) \
  RequireFeature(feature);               \
  StubNotice(name)

uint64_t Board::EmbeddedMemoryGetSize() {
  VEVA_FEATURE_STUB(kFeatureEmbeddedMemory, "EmbeddedMemoryGetSize");
  return 0;
}
uint64_t Board::EmbeddedMemoryGetModuleSize() {
  VEVA_FEATURE_STUB(kFeatureEmbeddedMemory, "EmbeddedMemoryGetModuleSize");
  return 0;
}
bool Board::EmbeddedMemorySelfRefreshSupported() const { return false; }
void Board::EmbeddedMemoryMarkCorrupted() {
  // Both digests are cleared through the virtual setters, the cached reference digest is zeroed,
  // and the board is flagged. The flag is cleared again only by EmbeddedMemoryClose() after its
  // feature check passes.
  ConfigSetReferenceDigest(0);
  m_referenceDigest = 0;
  ConfigSetCrc32cDigest(0);
  m_memoryCorrupted = true;
}
void Board::EmbeddedMemoryInit(const rxtx_config_t&, unsigned) {
  VEVA_FEATURE_STUB(kFeatureEmbeddedMemory, "EmbeddedMemoryInit");
}
void Board::EmbeddedMemoryReadData(uint8_t*, uint64_t, uint64_t) {
  VEVA_FEATURE_STUB(kFeatureEmbeddedMemory, "EmbeddedMemoryReadData");
}
void Board::EmbeddedMemoryWriteData(uint8_t*, uint64_t, uint64_t) {
  VEVA_FEATURE_STUB(kFeatureEmbeddedMemory, "EmbeddedMemoryWriteData");
}
void Board::EmbeddedMemoryWriteDataMultiThreaded(uint8_t* data, uint64_t address, uint64_t size) {
  // The default writes on the calling thread only, through the possibly overridden single-threaded
  // write.
  EmbeddedMemoryWriteData(data, address, size);
}
void Board::EmbeddedMemoryClose() {
  VEVA_FEATURE_STUB(kFeatureEmbeddedMemory, "EmbeddedMemoryClose");
  m_memoryCorrupted = false;
}
void Board::EmbeddedMemoryControllerInit() { VEVA_FEATURE_STUB(kFeatureEmbeddedMemory, "EmbeddedMemoryControllerInit"); }
Connection* Board::GetMemoryConnection() const { return nullptr; }
int Board::EmbeddedMemorySelfTest(const selftest_params_t&) {
  VEVA_FEATURE_STUB(kFeatureEmbeddedMemory, "EmbeddedMemorySelfTest");
  return 0;
}
uint64_t Board::BufferMemoryGetSize() const {
  RequireFeature(kFeatureBufferMemory);
  return 0;
}

uint32_t Board::PartialReconfigGetImage() { return m_currentImage; }
// Requires the feature and reports an empty mask, so PartialReconfigReloadImage() falls back to
// the DNA image.
void Board::PartialReconfigProlog(unsigned& afuMask, unsigned& other) {
  RequireFeature(kFeaturePartialReconfig);
  afuMask = 0;
  other = 0;
}
int Board::PartialReconfigLoadImage(int, unsigned, std::string&) {
  VEVA_FEATURE_STUB(kFeaturePartialReconfig, "PartialReconfigLoadImage");
  return 0;
}
int Board::PartialReconfigLoadImage(const std::string&, unsigned, std::string&) {
  VEVA_FEATURE_STUB(kFeaturePartialReconfig, "PartialReconfigLoadImage");
  return 0;
}
void Board::PartialReconfigCrcError(unsigned) { VEVA_FEATURE_STUB(kFeaturePartialReconfig, "PartialReconfigCrcError"); }

unsigned Board::EEPromGetSize() const {
  RequireFeature(kFeatureEEProm);
  return 0;
}
int Board::EEPromWrite(unsigned, const uint8_t*, unsigned) {
  RequireFeature(kFeatureEEProm);
  return 0;
}
int Board::EEPromRead(unsigned, uint8_t*, unsigned) {
  RequireFeature(kFeatureEEProm);
  return 0;
}
// Reports an empty test area (offset 0, size 0) with no feature check.
int Board::EEPromGetTestArea(unsigned& offset, unsigned& size) {
  offset = 0;
  size = 0;
  return 0;
}

void Board::SensorEnable(int) { VEVA_FEATURE_STUB(kFeatureSensor, "SensorEnable"); }
void Board::SensorDisable(int) { VEVA_FEATURE_STUB(kFeatureSensor, "SensorDisable"); }
int Board::SensorRead(int) {
  VEVA_FEATURE_STUB(kFeatureSensor, "SensorRead");
  return 0;
}
void Board::SensorReadSet(int, int& a, int& b, int& c) {
  RequireFeature(kFeatureSensor);
  // The outputs are zeroed before the stub notice is printed.
  a = b = c = 0;
  StubNotice("SensorReadSet");
}
// Leaves its three outputs untouched and reports 0.
int Board::HwMonitorGetThresholds(int&, int&, int&) { return 0; }
void Board::HwMonitorEnable(int, int, int) { RequireFeature(kFeatureHwMonitor); }
int Board::HwMonitorCheckAlarms(MessageLogger*) {
  RequireFeature(kFeatureHwMonitor);
  return 0;
}
int Board::HwMonitorClearAlarm() {
  RequireFeature(kFeatureHwMonitor);
  return 0;
}
void Board::HwMonitorDisable() { RequireFeature(kFeatureHwMonitor); }

int Board::I2cRead(uint8_t, uint8_t, int) {
  RequireFeature(kFeatureI2c);
  return 0;
}
// Gives kStatsLines lines of "0" joined by newlines, with no trailing newline.
std::string Board::DumpStats(const std::string&) {
  std::string text = "0";
  for (int i = 1; i < kStatsLines; ++i) text += "\n0";
  return text;
}
int Board::CpldGetVersion() {
  RequireFeature(kFeatureCpld);
  return 0;
}
int Board::CpldRead(uint8_t, int) {
  RequireFeature(kFeatureCpld);
  return 0;
}

uint32_t Board::PciBarRead(unsigned, unsigned) {
  RequireFeature(kFeaturePci);
  return 0;
}
uint64_t Board::PciBarRead64(unsigned, bool, unsigned) {
  RequireFeature(kFeaturePci);
  return 0;
}
void Board::PciBarWrite(unsigned, unsigned, unsigned) { RequireFeature(kFeaturePci); }
void Board::PciBarWrite64(unsigned, uint64_t, bool, unsigned) { RequireFeature(kFeaturePci); }
// Answers 0 with no feature check, unlike the other PCI defaults.
uint64_t Board::PciBarGetHwQueueBase(unsigned) { return 0; }
uint32_t Board::PciIndirectRead(unsigned, bool) {
  RequireFeature(kFeaturePci);
  return 0;
}
uint64_t Board::PciIndirectRead64(unsigned, bool) {
  RequireFeature(kFeaturePci);
  return 0;
}
void Board::PciIndirectWrite(unsigned, unsigned, bool) { RequireFeature(kFeaturePci); }
void Board::PciIndirectWrite64(unsigned, uint64_t, bool) { RequireFeature(kFeaturePci); }
void Board::PciResetLink() { VEVA_FEATURE_STUB(kFeaturePci, "PciResetLink"); }
bool Board::PciRemove(std::string&) { NotSupported(); }
bool Board::PciRescan(std::string&) { NotSupported(); }

// A board with the boot feature gets -1 here, meaning no image is known.
int Board::BootGetImage() {
  RequireFeature(kFeatureBoot);
  return -1;
}
void Board::BootSelectImage(uint8_t) { VEVA_FEATURE_STUB(kFeatureBoot, "BootSelectImage"); }
void Board::BootSelectBackupImage() { VEVA_FEATURE_STUB(kFeatureBoot, "BootSelectBackupImage"); }
void Board::BootSelectDefaultImage() { VEVA_FEATURE_STUB(kFeatureBoot, "BootSelectDefaultImage"); }

uint64_t Board::FlashGetSize() const {
  VEVA_FEATURE_STUB(kFeatureFlash, "FlashGetSize");
  return 0;
}
// The flash defaults print the notice and then report -1.
int Board::FlashParamConfig(int, int, bool, const std::string&) {
  VEVA_FEATURE_STUB(kFeatureFlash, "FlashParamConfig");
  return -1;
}
int Board::FlashProgram(const std::string&) {
  VEVA_FEATURE_STUB(kFeatureFlash, "FlashProgram");
  return -1;
}
int Board::FlashValidate(const std::string&) {
  VEVA_FEATURE_STUB(kFeatureFlash, "FlashValidate");
  return -1;
}
int Board::FlashClose() {
  VEVA_FEATURE_STUB(kFeatureFlash, "FlashClose");
  return -1;
}
int Board::FlashErase(uint64_t, uint64_t) {
  VEVA_FEATURE_STUB(kFeatureFlash, "FlashErase");
  return -1;
}
int Board::FlashValidateGolden() {
  VEVA_FEATURE_STUB(kFeatureFlash, "FlashValidateGolden");
  return -1;
}

void Board::DebugDisableVerboseSysLog() { StubNotice("DebugDisableVerboseSysLog"); }
void Board::DebugDumpCommonRegisters(RegDumper&) { StubNotice("DebugDumpCommonRegisters"); }
void Board::DebugDumpClusterRegisters(int, RegDumper&) { StubNotice("DebugDumpClusterRegisters"); }
// Unlike SensorReadSet(), the outputs are zeroed after the notice.
void Board::DebugGetHmmStats(const std::string&, unsigned& a, unsigned& b) {
  StubNotice("DebugGetHmmStats");
  a = b = 0;
}
void Board::DebugGetSmwStats(const std::string&, unsigned& a, unsigned& b) {
  StubNotice("DebugGetSmwStats");
  a = b = 0;
}
void Board::DebugDumpMisc(RegDumper&) {}
int Board::DebugGetLoopbackStats(IpDriver::loopback_stats_t&, unsigned) { return 0; }
int Board::DebugGetStreamStats(IpDriver::stream_stats_t&, unsigned) { return 0; }
void Board::PrepareForAbnormalExit() {}

void Board::ConfigReset(unsigned) {}
void Board::ConfigEnableHardware() {}
// Image 0 counts as the backup image, so this is true until m_currentImage changes.
bool Board::ConfigBackupImageLoaded() { return m_currentImage == 0; }
// Detection is refused while any AFU is in use. The default then clears the loaded-AFU mask and
// reports 0.
int Board::ConfigDetectAfu(int) {
  VEVA_CHECK(Site::kBoardAfuInUse, m_afuInUse == 0, "AFU detection requested while AFU in use");
  m_afuMask = 0;
  return 0;
}
uint32_t Board::ConfigGetHwVersion() { return 0; }
// The stream count comes from the IP driver; a null driver fails the check first.
unsigned Board::ConfigGetNumStreams() {
  VEVA_CHECK(Site::kBoardNoDriverStreams, m_driver != NULL);
  return static_cast<unsigned>(m_driver->GetNumStreams());
}
std::vector<VardexRegister>* Board::ConfigGetRegistersList() const {
  StubNotice("ConfigGetRegistersList");
  return nullptr;
}
VardexRegister* Board::ConfigGetRegister(const std::string&) const {
  StubNotice("ConfigGetRegister");
  return nullptr;
}
void Board::ConfigSendConfig(const std::string&, int, bool) { StubNotice("ConfigSendConfig"); }
uint32_t Board::ConfigGetReferenceDigest() {
  StubNotice("ConfigGetReferenceDigest");
  return 0;
}
void Board::ConfigSetReferenceDigest(unsigned) { StubNotice("ConfigSetReferenceDigest"); }
uint32_t Board::ConfigGetCrc32cDigest() {
  StubNotice("ConfigGetCrc32cDigest");
  return 0;
}
void Board::ConfigSetCrc32cDigest(unsigned) { StubNotice("ConfigSetCrc32cDigest"); }
int Board::ConfigGetNumClusters() {
  StubNotice("ConfigGetNumClusters");
  return 0;
}
void Board::ConfigEnableClusters(int) { StubNotice("ConfigEnableClusters"); }
uint32_t Board::ConfigGetClusterCapabilities(int) {
  StubNotice("ConfigGetClusterCapabilities");
  return 0;
}
uint32_t Board::ConfigGetEngineVersion(int) {
  StubNotice("ConfigGetEngineVersion");
  return 0;
}
int Board::ConfigGetClusterNumEngines(int) {
  StubNotice("ConfigGetClusterNumEngines");
  return 0;
}
void Board::ConfigEnableStream(int) { StubNotice("ConfigEnableStream"); }
// Ids are cluster << 4 | engine, so engine 3 of cluster 2 is 0x23. Clusters come first, then
// engines, in index order.
std::vector<unsigned> Board::FindEnginesForAfuMask(uint32_t afuMask, uint32_t) const {
  std::vector<unsigned> ids;
  for (size_t c = 0; c < m_clustersInfo.size(); ++c) {
    const std::vector<uint32_t>& engines = m_clustersInfo[c].engine_afus;
    for (size_t e = 0; e < engines.size(); ++e) {
      if ((engines[e] & afuMask) != 0) ids.push_back(static_cast<unsigned>((c << 4) | e));
    }
  }
  return ids;
}
void Board::ConfigSimpleLoopback(unsigned, unsigned) { StubNotice("ConfigSimpleLoopback"); }
void Board::ConfigDisableStream(int) { StubNotice("ConfigDisableStream"); }
int Board::ConfigDisableAllStreams() {
  StubNotice("ConfigDisableAllStreams");
  return 0;
}
void Board::ConfigEnablePublicBitstream(bool enable) {
  // Disabling is accepted silently; only a request to enable fails.
  if (enable) veva_fail(Site::kBoardPublicBitstream, "Board doesn't support public bitstreams");
}
void Board::ConfigPreserveMapAlignOrder(bool) { StubNotice("ConfigPreserveMapAlignOrder"); }
void Board::ConfigUseNewInputVBAMFormat(bool) { StubNotice("ConfigUseNewInputVBAMFormat"); }
void Board::ConfigEnableEnTags(bool) { StubNotice("ConfigEnableEnTags"); }
void Board::ConfigPhase1(const PacketSettings&) { StubNotice("ConfigPhase1"); }
void Board::ConfigMapOrientation(unsigned) { StubNotice("ConfigMapOrientation"); }
void Board::ConfigSupplementaryAlignments(unsigned) { StubNotice("ConfigSupplementaryAlignments"); }
void Board::ConfigSecondaryAlignments(unsigned) { StubNotice("ConfigSecondaryAlignments"); }
void Board::ConfigRouteStreams(int) { StubNotice("ConfigRouteStreams"); }

void Board::GetMapperStats(IpDriver::mapper_stats_t& stats, int cluster) {
  // These forward to the IP driver, which the constructor requires to be non-null. The cluster is
  // passed as unsigned, except to GetHmmConfig().
  m_driver->GetMapperStats(stats, static_cast<unsigned>(cluster));
}
void Board::GetFastQcData(IpDriver::fastqc_data_t& data, bool clear, int cluster) {
  m_driver->GetFastQcData(data, clear, static_cast<unsigned>(cluster));
}
void Board::GetHmmConfig(IpDriver::hmm_config_t& config, int cluster) { m_driver->GetHmmConfig(config, cluster); }
void Board::GetHmmStats(IpDriver::hmm_stats_t& stats, int cluster) {
  m_driver->GetHmmStats(stats, static_cast<unsigned>(cluster));
}
void Board::GetSmwStats(IpDriver::smw_stats_t& stats, int cluster) {
  m_driver->GetSmwStats(stats, static_cast<unsigned>(cluster));
}

// Signals and device syncs are no-ops that report success.
void Board::Signal(unsigned, void*) {}
int Board::SyncToDevice(const Memory&) { return 0; }
int Board::SyncFromDevice(const Memory&) { return 0; }

#undef VEVA_FEATURE_STUB

// ---- Family registration --------------------------------------------------------

BoardFactory RegisterBoardFamily(uint32_t boardType, BoardFactory factory) {
  // An out-of-range type changes nothing and returns null. Otherwise the previous factory is
  // returned, null if there was none, so a second registration replaces the first and a null
  // factory removes it.
  if (!Board::ValidType(boardType)) return nullptr;
  return g_families[boardType].exchange(factory);
}

// Null for an out-of-range type or a type with no family registered.
BoardFactory BoardFamilyFor(uint32_t boardType) {
  return Board::ValidType(boardType) ? g_families[boardType].load() : nullptr;
}

}  // namespace veva
